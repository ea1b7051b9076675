import { Editor } from "@tiptap/core";
import { createEditorExtensions } from "./extensions";
import { setMarkdownContent } from "./extensions/parse";

/** A real editor on a detached element, loaded from Markdown as a file is, the cursor at its start. */
export function makeEditor(markdown = ""): Editor {
  const element = document.createElement("div");
  document.body.appendChild(element);
  const editor = new Editor({ element, extensions: createEditorExtensions({ placeholder: "" }) });
  setMarkdownContent(editor, markdown, true);
  editor.commands.setTextSelection(0);
  return editor;
}
