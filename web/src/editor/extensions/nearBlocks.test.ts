import { afterEach, describe, expect, it, vi } from "vitest";
import type { Editor } from "@tiptap/core";
import { Selection } from "@tiptap/pm/state";
import { makeEditor } from "../../test/testEditor";
import { highlightPending } from "./codeHighlight";
import { jumpTo, layOutBlocks, NEAR_BLOCKS_FROM, nearRange } from "./nearBlocks";
import { loadInStretches, setMarkdownContent } from "./parse";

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

  it("loaded in stretches, keeps its beginning laid out as it was on screen, the cursor's block at its end out of the way", async () => {
    const markdown = Array.from({ length: LONG }, (_, i) => (i % 10 === 0 ? `## 标题 ${i}` : `段落 ${i}`)).join("\n\n");
    const editor = makeEditor("");
    made.push(editor);
    await new Promise<void>((resolve) => loadInStretches(editor, markdown, 1_000, resolve));
    expect(editor.state.doc.childCount).toBe(LONG);
    expect(nearRange(editor.state)?.first).toBe(0);
    expect(laidOut(editor)[0]).toBe(0);
    expect(cursorBlock(editor)).toEqual({ text: `段落 ${LONG - 1}`, laidOut: false, away: true });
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

  it("a jump lays out the block jumped to and the screen below it, in the change that moves the cursor there", () => {
    const editor = editorOf(LONG);
    const heading = 1_500;
    let pos = 0;
    for (let i = 0; i < heading; i++) pos += editor.state.doc.child(i).nodeSize;
    const before = laidOut(editor);
    editor.view.dispatch(jumpTo(editor.state.tr, pos + 1));
    expect(cursorBlock(editor)).toEqual({ text: `标题 ${heading}`, laidOut: true, away: false });
    const shown = laidOut(editor);
    expect(shown[0]).toBe(heading);
    expect(shown.length).toBeGreaterThan(10);
    expect(shown.length).toBeLessThan(before.length);
    // A short document has nothing left out: the jump only moves the cursor.
    const short = editorOf(20);
    short.view.dispatch(jumpTo(short.state.tr, short.state.doc.child(0).nodeSize + 1));
    expect(nearRange(short.state)).toBeNull();
    expect(cursorBlock(short).text).toBe("段落 1");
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

describe("blocks not laid out", { timeout: 30_000 }, () => {
  /** A long document of headings, paragraphs, tables and code (blocks with views of their own and without). */
  function mixedEditor(): Editor {
    const parts = Array.from({ length: LONG / 4 }, (_, i) =>
      [`## 标题 ${i}`, `段落 ${i}`, `| 区域 | 金额 |\n| --- | --- |\n| 华东 ${i} | ${i} |`, "```ts\nconst total = 1;\n```"].join("\n\n"),
    );
    // Loaded as a file is: its headings get their anchors.
    const editor = makeEditor();
    made.push(editor);
    setMarkdownContent(editor, parts.join("\n\n"), true);
    return editor;
  }

  /** Each top-level block's element: drawn empty, or whole with its text. */
  function drawing(editor: Editor) {
    const blocks: { i: number; empty: boolean; text: string; expected: string }[] = [];
    editor.state.doc.forEach((block, pos, i) => {
      const element = editor.view.nodeDOM(pos) as HTMLElement;
      blocks.push({ i, empty: element.classList.contains("is-far"), text: element.textContent ?? "", expected: block.textContent });
    });
    return blocks;
  }

  it("are drawn empty, and whole as they come near, whatever view draws them", () => {
    const editor = mixedEditor();
    const range = nearRange(editor.state);
    if (range === null) throw new Error("a long document lays out only some blocks");
    const before = drawing(editor);
    expect(before.filter((block) => block.i >= range.first && block.i < range.last).every((b) => !b.empty && b.text === b.expected)).toBe(true);
    const far = before.filter((block) => (block.i < range.first || block.i >= range.last) && block.i !== 0);
    expect(far.length).toBeGreaterThan(LONG / 2);
    expect(far.filter((block) => !block.empty || block.text !== "").slice(0, 3)).toEqual([]);
    // Tables and code blocks among them, not only paragraphs.
    const kinds = new Set(far.map((block) => editor.state.doc.child(block.i).type.name));
    expect([...kinds].sort()).toEqual(["codeBlock", "heading", "paragraph", "table"]);

    // The file opens at its end; the screen goes to its beginning.
    expect(range.last).toBe(editor.state.doc.childCount);
    layOutBlocks(editor.view, { from: 0, to: 200 });
    const after = drawing(editor);
    expect(after.slice(0, 8).every((block) => !block.empty && block.text === block.expected)).toBe(true);
    expect(editor.view.dom.querySelector(".tableWrapper table")).not.toBeNull();
    // The blocks the screen left are empty again, but for the cursor's.
    const cursor = editor.state.selection.$head.index(0);
    expect(after[cursor - 1]).toMatchObject({ empty: true, text: "" });
    expect(after[cursor]).toMatchObject({ empty: false, text: after[cursor]?.expected });
  });

  it("get their code colours as they come near", async () => {
    const editor = mixedEditor();
    const coloured = (index: number) => {
      const pos = editor.state.doc.resolve(0).posAtIndex(index, 0);
      return (editor.view.nodeDOM(pos) as HTMLElement).querySelector("[class*='hljs-']") !== null;
    };
    await vi.waitFor(() => expect(highlightPending(editor.state)).toBe(false), { timeout: 15_000 });
    const cursor = editor.state.selection.$head.index(0);
    expect(editor.state.doc.child(cursor).type.name).toBe("codeBlock");
    expect(coloured(cursor)).toBe(true);
    layOutBlocks(editor.view, { from: 0, to: 200 });
    await vi.waitFor(() => expect(coloured(3)).toBe(true), { timeout: 15_000 });
  });

  it("keep a heading's anchor, by which the outline finds it", () => {
    const editor = mixedEditor();
    const headings: { id: string; pos: number }[] = [];
    editor.state.doc.forEach((block, pos) => {
      if (block.type.name === "heading" && typeof block.attrs.id === "string") headings.push({ id: block.attrs.id, pos });
    });
    const far = headings.at(-10);
    if (far === undefined) throw new Error("the document has headings");
    const element = editor.view.dom.ownerDocument.getElementById(far.id);
    expect(element?.classList.contains("is-far")).toBe(true);
    expect(editor.view.posAtDOM(element as HTMLElement, 0)).toBe(far.pos + 1);
  });

  it("take changes while empty, and show them once near", () => {
    const editor = mixedEditor();
    const index = 21;
    const pos = editor.state.doc.resolve(0).posAtIndex(index, 0);
    const block = editor.state.doc.child(index);
    editor.view.dispatch(editor.state.tr.insertText("改", pos + block.nodeSize - 1));
    expect(drawing(editor)[index]).toMatchObject({ empty: true, text: "" });
    editor.commands.setTextSelection(pos + 1);
    expect(drawing(editor)[index]).toMatchObject({ empty: false, text: editor.state.doc.child(index).textContent });
    expect(editor.state.doc.child(index).textContent).toMatch(/改$/);
  });

  it("are all drawn whole again when the document becomes short", () => {
    const editor = mixedEditor();
    const keep = editor.state.doc.resolve(0).posAtIndex(40, 0);
    editor.view.dispatch(editor.state.tr.delete(keep, editor.state.doc.content.size));
    expect(nearRange(editor.state)).toBeNull();
    const blocks = drawing(editor);
    expect(blocks.length).toBeLessThan(50);
    expect(blocks.filter((block) => block.empty || block.text !== block.expected)).toEqual([]);
    // And stay so after the next change.
    editor.commands.insertContentAt(1, "新");
    expect(drawing(editor).filter((block) => block.empty || block.text !== block.expected)).toEqual([]);
  });
});
