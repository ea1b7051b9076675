import { afterEach, describe, expect, it } from "vitest";
import type { Editor } from "@tiptap/core";
import { Selection } from "@tiptap/pm/state";
import { makeEditor } from "../testEditor";
import { layOutBlocks, NEAR_BLOCKS_FROM, nearRange } from "./nearBlocks";

const made: Editor[] = [];
afterEach(() => {
  for (const editor of made.splice(0)) editor.destroy();
});

function editorOf(blocks: number): Editor {
  const markdown = Array.from({ length: blocks }, (_, i) => (i % 10 === 0 ? `## 标题 ${i}` : `段落 ${i}`)).join("\n\n");
  const editor = makeEditor(markdown);
  made.push(editor);
  return editor;
}

/** Indexes of the top-level blocks the page lays out. */
function laidOut(editor: Editor): number[] {
  return [...editor.view.dom.children].flatMap((element, i) => (element.classList.contains("is-near") ? [i] : []));
}

/** The text of the top-level block that holds the cursor, whether the page lays it out in its place, or out of the way. */
function cursorBlock(editor: Editor): { text: string; laidOut: boolean; away: boolean } {
  const { selection, doc } = editor.state;
  const index = Math.min(doc.childCount - 1, selection.$head.index(0));
  const element = editor.view.dom.children[index] as HTMLElement;
  return { text: doc.child(index).textContent, laidOut: element.classList.contains("is-near"), away: element.classList.contains("is-away") };
}

const LONG = NEAR_BLOCKS_FROM + 100;

/** A key pressed with Ctrl, as the page receives it. */
function pressWithCtrl(editor: Editor, key: string, shiftKey = false): void {
  editor.view.dom.dispatchEvent(new KeyboardEvent("keydown", { key, ctrlKey: true, shiftKey, bubbles: true, cancelable: true }));
}

describe("a document of thousands of blocks", { timeout: 30_000 }, () => {
  it("is laid out whole while it is short", () => {
    const editor = editorOf(NEAR_BLOCKS_FROM - 1);
    expect(nearRange(editor.state)).toBeNull();
    expect(editor.view.dom.classList.contains("is-near-only")).toBe(false);
    expect(laidOut(editor)).toEqual([]);
  });

  it("lays out only the blocks around the cursor, and the cursor's block wherever the cursor goes", () => {
    const editor = editorOf(LONG);
    const range = nearRange(editor.state);
    expect(range).not.toBeNull();
    expect(editor.view.dom.classList.contains("is-near-only")).toBe(true);
    const shown = laidOut(editor);
    expect(shown).toEqual(Array.from({ length: (range?.last ?? 0) - (range?.first ?? 0) }, (_, i) => (range?.first ?? 0) + i));
    expect(shown.length).toBeLessThan(200);
    expect(cursorBlock(editor).laidOut).toBe(true);

    const middle = editor.state.doc.content.size / 2;
    editor.commands.setTextSelection(middle);
    expect(cursorBlock(editor).laidOut).toBe(true);
    expect(laidOut(editor)).not.toContain(0);
    // The room of the blocks left out stands above and below.
    expect(nearRange(editor.state)?.above).toBeGreaterThan(0);
    expect(nearRange(editor.state)?.below).toBeGreaterThan(0);
  });

  it("reaches the document's ends with Ctrl+Home and Ctrl+End, which the browser would stop at the blocks laid out", () => {
    const editor = editorOf(LONG);
    pressWithCtrl(editor, "End");
    expect(editor.state.selection.head).toBe(Selection.atEnd(editor.state.doc).head);
    expect(cursorBlock(editor)).toEqual({ text: `段落 ${LONG - 1}`, laidOut: true, away: false });
    pressWithCtrl(editor, "Home", true);
    expect(editor.state.selection.from).toBe(Selection.atStart(editor.state.doc).from);
    expect(editor.state.selection.to).toBe(Selection.atEnd(editor.state.doc).head);
    pressWithCtrl(editor, "Home");
    expect(editor.state.selection.head).toBe(Selection.atStart(editor.state.doc).head);
    expect(cursorBlock(editor)).toEqual({ text: "标题 0", laidOut: true, away: false });
  });

  it("keeps the cursor's block laid out out of the way when the screen leaves it, and back in its place before typing goes into it", () => {
    const editor = editorOf(LONG);
    const cursor = editor.state.selection.head;
    const end = editor.state.doc.content.size;
    layOutBlocks(editor.view, { from: end - 10, to: end });
    expect(cursorBlock(editor)).toMatchObject({ laidOut: false, away: true });
    expect(editor.view.dom.querySelectorAll(".is-away")).toHaveLength(1);
    editor.view.dom.dispatchEvent(new InputEvent("beforeinput", { inputType: "insertText", data: "x", bubbles: true, cancelable: true }));
    expect(cursorBlock(editor)).toMatchObject({ laidOut: true, away: false });
    expect(editor.view.dom.querySelectorAll(".is-away")).toHaveLength(0);
    expect(editor.state.selection.head).toBe(cursor);
  });

  it("lays out a block made at the cursor, and keeps the text and its Markdown as they were", () => {
    const editor = editorOf(LONG);
    const before = editor.getMarkdown();
    const range = nearRange(editor.state);
    const last = editor.state.doc.child((range?.last ?? 1) - 1);
    editor.commands.setTextSelection((range?.to ?? 0) - 1);
    // One change, so that one undo takes it back however slowly the steps run.
    editor.chain().enter().insertContent("新段落").run();
    expect(cursorBlock(editor)).toEqual({ text: "新段落", laidOut: true, away: false });
    expect(laidOut(editor)).toContain((range?.last ?? 0) - 1);
    editor.commands.undo();
    expect(editor.getMarkdown()).toBe(before);
    expect(editor.state.doc.child((range?.last ?? 1) - 1).textContent).toBe(last.textContent);
  });
});
