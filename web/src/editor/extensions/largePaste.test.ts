import { Editor } from "@tiptap/core";
import { Selection } from "@tiptap/pm/state";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createEditorExtensions } from ".";
import { setMarkdownContent } from "./parse";
import { PASTE_LIMITS } from "./largePaste";

const made: Editor[] = [];
afterEach(() => {
  for (const editor of made.splice(0)) editor.destroy();
});

function editorWith(markdown: string, onPasteRefused = vi.fn()): Editor {
  const element = document.createElement("div");
  document.body.appendChild(element);
  const editor = new Editor({ element, extensions: createEditorExtensions({ placeholder: "", onPasteRefused }) });
  setMarkdownContent(editor, markdown, true);
  made.push(editor);
  return editor;
}

/** Pastes as the page hands a paste to the editor; true when the editor took it. */
function paste(editor: Editor, data: Record<string, string>): boolean {
  const event = { clipboardData: { getData: (type: string) => data[type] ?? "" }, preventDefault: vi.fn() } as unknown as ClipboardEvent;
  return editor.view.someProp("handleDOMEvents", (handlers) => handlers.paste?.(editor.view, event)) === true;
}

const putCursorAfter = (editor: Editor, text: string) => {
  let at = -1;
  editor.state.doc.descendants((node, pos) => {
    const found = node.isText ? (node.text ?? "").indexOf(text) : -1;
    if (at < 0 && found >= 0) at = pos + found + text.length;
    return at < 0;
  });
  editor.view.dispatch(editor.state.tr.setSelection(Selection.near(editor.state.doc.resolve(at))));
};

/** A text over the limit of a direct paste: `count` lines, some blank, some in Markdown shorthand. */
function longText(count: number): string {
  const lines: string[] = [];
  let length = -1;
  for (let i = 0; length <= PASTE_LIMITS.direct || lines.length < count; i++) {
    const line = i % 3 === 2 ? "" : `line ${i} with **stars** and https://example.org/${i}`;
    lines.push(line);
    length += line.length + 1;
  }
  return lines.join("\n");
}

describe("a long plain text pasted", { timeout: 30_000 }, () => {
  it("lands in one step: its lines become paragraphs, the first joins the text at the cursor, shorthand stays as typed", () => {
    const editor = editorWith("Before after.\n");
    putCursorAfter(editor, "Before");
    const text = longText(0);
    expect(paste(editor, { "text/plain": text })).toBe(true);
    const lines = text.split(/\n+/);
    const paragraphs: string[] = [];
    editor.state.doc.forEach((block) => paragraphs.push(block.textContent));
    expect(paragraphs).toEqual([`Before${lines[0]}`, ...lines.slice(1, -1), `${lines.at(-1)} after.`]);
    let bold = false;
    editor.state.doc.descendants((node) => {
      bold ||= node.marks.some((mark) => mark.type.name === "bold");
    });
    expect(bold).toBe(false);
    editor.commands.undo();
    expect(editor.getMarkdown()).toBe("Before after.\n");
  });

  // Plain text as the block's language: guessing a language for 64 KB of code took seconds on a busy machine.
  it("into code lands as the text itself, line ends and all", () => {
    const editor = editorWith("```plaintext\ncode\n```\n");
    putCursorAfter(editor, "code");
    const lines = "\nline **one**\n\n  line two\r\nline three\r";
    const text = `${lines}${"x".repeat(PASTE_LIMITS.direct + 1 - lines.length)}`;
    expect(paste(editor, { "text/plain": text })).toBe(true);
    expect(editor.state.doc.firstChild?.type.name).toBe("codeBlock");
    expect(editor.state.doc.firstChild?.textContent).toBe(`code${text.replace(/\r\n?/g, "\n")}`);
  });

  it.each([
    ["plain text", { "text/plain": "x".repeat(PASTE_LIMITS.most + 1) }],
    ["rich text", { "text/plain": "x".repeat(PASTE_LIMITS.most + 1), "text/html": `<p>${"x".repeat(PASTE_LIMITS.most + 1)}</p>` }],
    ["markup with no plain text", { "text/html": `<p>${"x".repeat(PASTE_LIMITS.most)}</p>` }],
  ])("over the most the editor takes, %s is refused with a message and the document stays as it was", (_name, data) => {
    const refused = vi.fn();
    const editor = editorWith("Before after.\n", refused);
    putCursorAfter(editor, "Before");
    expect(paste(editor, data)).toBe(true);
    expect(refused).toHaveBeenCalledTimes(1);
    expect(editor.getMarkdown()).toBe("Before after.\n");
  });

  it("markup over the most with a short text beside it lands as that text, without its styles", () => {
    const refused = vi.fn();
    const editor = editorWith("Before after.\n", refused);
    putCursorAfter(editor, "Before");
    const styled = `<p><span style="font-family: Calibri; color: #000">${" ".repeat(PASTE_LIMITS.most)}</span>copied</p>`;
    expect(paste(editor, { "text/plain": " copied", "text/html": styled })).toBe(true);
    expect(refused).not.toHaveBeenCalled();
    expect(editor.state.doc.textContent).toBe("Before copied after.");
  });

  it("into a document that is read-only is neither taken nor refused", () => {
    const refused = vi.fn();
    const editor = editorWith("Before after.\n", refused);
    editor.setEditable(false);
    expect(paste(editor, { "text/plain": "x".repeat(PASTE_LIMITS.most + 1) })).toBe(false);
    expect(refused).not.toHaveBeenCalled();
  });

  it("a short one is left to the editor's own paste", () => {
    const editor = editorWith("Before after.\n");
    expect(paste(editor, { "text/plain": "short **text**" })).toBe(false);
  });
});
