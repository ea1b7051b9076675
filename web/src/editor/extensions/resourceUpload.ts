import { Extension, type Editor, type JSONContent } from "@tiptap/core";
import { Plugin, PluginKey } from "@tiptap/pm/state";

export type UploadKind = "image" | "video" | "audio" | "other";

/** A file stored as a resource: where the document finds it and what it is. */
export interface UploadedResource {
  url: string;
  name: string;
  mimeType: string;
  kind: UploadKind;
}

export type UploadFile = (file: File) => Promise<UploadedResource | null>;

/** An image shows itself, audio gets a player; anything else is a link named after the file. */
export function uploadedContent(resource: UploadedResource): JSONContent {
  if (resource.kind === "image") return { type: "image", attrs: { src: resource.url, alt: resource.name } };
  if (resource.kind === "audio") return { type: "audio", attrs: { src: resource.url } };
  return { type: "text", text: resource.name, marks: [{ type: "link", attrs: { href: resource.url } }] };
}

const filesOf = (data: DataTransfer | null): File[] => Array.from(data?.files ?? []);

/**
 * Uploads the files one after another and puts each where it was dropped
 * or pasted; the place moves with whatever is typed meanwhile.
 */
async function insertUploads(editor: Editor, files: File[], at: number, upload: UploadFile): Promise<void> {
  let pos = at;
  const follow = ({ transaction }: { transaction: { mapping: { map: (pos: number, assoc?: number) => number } } }) => {
    pos = transaction.mapping.map(pos);
  };
  editor.on("transaction", follow);
  try {
    for (const file of files) {
      const resource = await upload(file);
      if (resource === null || editor.isDestroyed) continue;
      const end = Math.min(pos, editor.state.doc.content.size);
      editor.chain().insertContentAt(end, uploadedContent(resource)).run();
    }
  } finally {
    editor.off("transaction", follow);
  }
}

const key = new PluginKey("resourceUpload");

/**
 * Files dropped or pasted into the text are stored as resources and
 * referred to. A paste that also carries text (a copy from a word processor
 * brings a picture of the copied text) stays a paste of that text.
 */
export const ResourceUpload = Extension.create<{ upload: UploadFile | null }>({
  name: "resourceUpload",

  addOptions() {
    return { upload: null };
  },

  addProseMirrorPlugins() {
    const { upload } = this.options;
    const editor = this.editor;
    if (upload === null) return [];
    return [
      new Plugin({
        key,
        props: {
          handleDrop(view, event, _slice, moved) {
            const files = filesOf(event.dataTransfer);
            if (moved || files.length === 0 || !view.editable) return false;
            event.preventDefault();
            const at = view.posAtCoords({ left: event.clientX, top: event.clientY })?.pos ?? view.state.selection.from;
            void insertUploads(editor, files, at, upload);
            return true;
          },
          handlePaste(view, event) {
            const files = filesOf(event.clipboardData);
            if (files.length === 0 || (event.clipboardData?.getData("text/plain") ?? "") !== "" || !view.editable) return false;
            event.preventDefault();
            void insertUploads(editor, files, view.state.selection.from, upload);
            return true;
          },
        },
      }),
    ];
  },
});
