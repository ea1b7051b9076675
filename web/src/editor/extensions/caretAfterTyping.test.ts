import { describe, expect, it } from "vitest";
import { TextSelection, type Transaction } from "@tiptap/pm/state";
import type { Editor } from "@tiptap/core";
import { editorsPerTest } from "../../test/testEditor";

const editorWith = editorsPerTest();

/** The caret in a new empty paragraph after "第一段", as after Enter at its end. */
function emptyParagraphAfterText(): { editor: Editor; at: number } {
  const editor = editorWith("第一段");
  editor.commands.setTextSelection(editor.state.doc.content.size - 1);
  editor.commands.splitBlock();
  return { editor, at: editor.state.selection.from };
}

/**
 * Types `text` over `from`..`to` as the editor does when it reads typing back
 * from the page: the insertion, with the caret where the page's selection was read.
 */
function typeReadingCaretAt(editor: Editor, from: number, text: string, caretRead: number, to = from): void {
  const view = editor.view;
  const insert = (): Transaction => {
    const tr = view.state.tr.insertText(text, from, to);
    return tr.setSelection(TextSelection.create(tr.doc, caretRead));
  };
  const handled = view.someProp("handleTextInput", (handler) => handler(view, from, to, text, insert));
  if (!handled) view.dispatch(insert());
}

describe("the caret after typing", () => {
  it.each([
    ["read before the character just typed (a busy page)", 0],
    ["read after it", 1],
  ])("stays after a character typed into an empty paragraph when %s", (_, offset) => {
    const { editor, at } = emptyParagraphAfterText();
    typeReadingCaretAt(editor, at, "立", at + offset);
    expect(editor.state.selection.from).toBe(at + 1);
    const next = editor.state.selection.from;
    typeReadingCaretAt(editor, next, "即", next + 1);
    expect(editor.state.doc.lastChild?.textContent).toBe("立即");
  });

  it("keeps a caret the page put elsewhere when text replaced a selection", () => {
    const { editor, at } = emptyParagraphAfterText();
    typeReadingCaretAt(editor, at, "立即保存", at + 4);
    editor.commands.setTextSelection({ from: at, to: at + 2 });
    typeReadingCaretAt(editor, at, "回", at, at + 2);
    expect(editor.state.doc.lastChild?.textContent).toBe("回保存");
    expect(editor.state.selection.from).toBe(at);
  });
});
