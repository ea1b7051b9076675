/**
 * A long plain text pasted lands in one step, or is refused with a message.
 * The editor's own way with a plain text paste builds the page's elements of
 * every line to read them back and then runs every paste rule over every
 * line, each match a step mapped through all the steps before it: seconds
 * for 50 KB, minutes and a crashed page for megabytes.
 *
 * Above `PASTE_LIMITS.direct` characters the lines become paragraphs here,
 * as the editor makes them (blank lines between them dropped; in code, the
 * text as it is), with no paste rule run over them: a text that long is not
 * typed Markdown shorthand. A text above `PASTE_LIMITS.most` is refused:
 * laying out that much at once freezes the page (on a busy machine 400,000
 * characters took 4 s into a short document, 500,000 took 18 s into one of
 * 2 MB).
 */
import { Extension } from "@tiptap/core";
import { Fragment, Slice, type Node as ProseMirrorNode, type Schema } from "@tiptap/pm/model";
import { Plugin, PluginKey } from "@tiptap/pm/state";
import type { EditorView } from "@tiptap/pm/view";

export const PASTE_LIMITS = { direct: 65_536, most: 200_000 };

/** The paragraphs of a plain text, one a line, as the editor makes them from a paste. */
function paragraphsOf(schema: Schema, text: string): Fragment {
  const paragraph = schema.nodes.paragraph;
  if (paragraph === undefined) return Fragment.empty;
  const blocks: ProseMirrorNode[] = text
    .split(/(?:\r\n?|\n)+/)
    .map((line) => paragraph.create(null, line === "" ? null : schema.text(line)));
  return Fragment.fromArray(blocks);
}

function pasteText(view: EditorView, text: string): void {
  const { state } = view;
  const tr = state.selection.$from.parent.type.spec.code
    ? state.tr.insertText(text.replace(/\r\n?/g, "\n"))
    : state.tr.replaceSelection(new Slice(paragraphsOf(state.schema, text), 1, 1));
  view.dispatch(tr.scrollIntoView().setMeta("paste", true));
}

/** Takes a paste too long for the editor's own way with it: true when it did (landed or refused). */
function takePaste(view: EditorView, event: ClipboardEvent, onRefused: () => void): boolean {
  // The editor hands a paste to this handler even while it is read-only (a long document still loading).
  if (!view.editable) return false;
  const data = event.clipboardData;
  const text = data?.getData("text/plain") ?? "";
  const html = data?.getData("text/html") ?? "";
  if (text.length > PASTE_LIMITS.most || (text === "" && html.length > PASTE_LIMITS.most)) {
    event.preventDefault();
    onRefused();
    return true;
  }
  // A word processor or a spreadsheet puts markup many times longer than its text on the clipboard: what
  // costs the page is the text laid out, so past the most markup the text is taken alone, without its styles.
  if (html.length <= PASTE_LIMITS.most && (html !== "" || text.length <= PASTE_LIMITS.direct)) return false;
  event.preventDefault();
  pasteText(view, text);
  return true;
}

export const LargePaste = Extension.create<{ onRefused: () => void }>({
  name: "largePaste",

  addOptions() {
    return { onRefused: () => {} };
  },

  addProseMirrorPlugins() {
    const { onRefused } = this.options;
    return [
      new Plugin({
        key: new PluginKey("largePaste"),
        props: {
          // Before the editor's own paste, which reads the whole clipboard into a slice before any paste handler is asked.
          handleDOMEvents: {
            paste: (view, event) => takePaste(view, event, onRefused),
          },
        },
      }),
    ];
  },
});
