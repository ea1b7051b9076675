/**
 * The caret stays after what was just typed. The editor reads a typed
 * character back from the page and takes the caret from the page's selection
 * at that moment. Chromium, when busy, can insert the first character of an
 * empty paragraph and report the selection still before it; the editor then
 * puts the caret there, and every later key lands in front of that character
 * ("立即保存" became "即保存立"). Text typed at a collapsed caret always ends with
 * the caret after it, so a reading that says otherwise is corrected.
 */
import { Extension } from "@tiptap/core";
import { Plugin, PluginKey, TextSelection, type Transaction } from "@tiptap/pm/state";
import type { EditorView } from "@tiptap/pm/view";

const key = new PluginKey("caretAfterTyping");

/** Whether `tr`, the insertion of `text` at a collapsed caret `at`, left the caret in front of that text. */
function caretLeftBehind(view: EditorView, at: number, to: number, text: string, tr: Transaction): boolean {
  const before = view.state.selection;
  if (view.composing || text === "" || at !== to || !before.empty || before.from !== at) return false;
  const after = tr.selection;
  return after.empty && after.head === at && tr.doc.textBetween(at, Math.min(at + text.length, tr.doc.content.size)) === text;
}

function typedText(view: EditorView, from: number, to: number, text: string, insert: () => Transaction): Transaction {
  const tr = insert();
  if (caretLeftBehind(view, from, to, text, tr)) tr.setSelection(TextSelection.create(tr.doc, from + text.length));
  return tr;
}

export const CaretAfterTyping = Extension.create({
  name: "caretAfterTyping",
  // Last among the text-input handlers: input rules and the like see the key first.
  priority: 1,

  addProseMirrorPlugins() {
    return [
      new Plugin({
        key,
        props: {
          handleTextInput(view, from, to, text, insert) {
            view.dispatch(typedText(view, from, to, text, insert));
            return true;
          },
        },
      }),
    ];
  },
});
