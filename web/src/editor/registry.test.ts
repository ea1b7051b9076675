import type { Editor } from "@tiptap/core";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AI_COMMANDS, COMMAND_NAMES, runBatch, runCommand, type EditorCommand } from "./registry";
import { makeEditor } from "../test/testEditor";

let editor: Editor | null = null;

afterEach(() => {
  editor?.destroy();
  editor = null;
});

/** An editor with the cursor at the end of the first text that contains `at` (or the document start). */
function open(markdown: string, at?: string): Editor {
  editor = makeEditor(markdown);
  if (at !== undefined) {
    let found = -1;
    editor.state.doc.descendants((node, pos) => {
      if (found < 0 && node.isText && node.text?.includes(at)) found = pos + node.text.indexOf(at) + at.length;
    });
    editor.commands.setTextSelection(found);
  }
  return editor;
}

function select(e: Editor, text: string) {
  e.state.doc.descendants((node, pos) => {
    if (node.isText && node.text?.includes(text)) {
      const from = pos + node.text.indexOf(text);
      e.commands.setTextSelection({ from, to: from + text.length });
    }
  });
}

describe("command table", { timeout: 30_000 }, () => {
  it("has 61 commands, 44 of them for the AI, in table order", () => {
    expect(COMMAND_NAMES).toHaveLength(61);
    expect(new Set(COMMAND_NAMES).size).toBe(61);
    expect(AI_COMMANDS).toHaveLength(44);
    expect(AI_COMMANDS.map((c) => c.name).slice(0, 3)).toEqual(["history.undo", "history.redo", "format.bold"]);
    expect(AI_COMMANDS.at(-1)?.name).toBe("doc.selectAll");
  });

  it("describes the AI arguments as JSON schemas", () => {
    const byName = new Map(AI_COMMANDS.map((c) => [c.name, c]));
    const heading = byName.get("block.heading")?.parameters as { properties: Record<string, Record<string, unknown>>; required: string[] };
    expect(heading.properties.level).toMatchObject({ type: "integer", minimum: 1, maximum: 6, description: "标题级别 1-6" });
    expect(heading.required).toEqual(["level"]);
    const color = byName.get("format.color")?.parameters as { properties: Record<string, unknown> };
    expect(JSON.stringify(color.properties.color)).toContain("null");
    const family = byName.get("format.fontFamily")?.parameters as { properties: Record<string, { description: string }> };
    expect(family.properties.family?.description).toBe('字体族名,如 "宋体", "serif"');
    const link = byName.get("insert.link")?.parameters as { required: string[] };
    expect(link.required).toEqual(["href"]);
    expect(byName.get("block.align")?.parameters).toMatchObject({ properties: { align: { enum: ["left", "center", "right", "justify"] } } });
  });
});

describe("running commands", { timeout: 30_000 }, () => {
  it("answers false for an unknown name with a warning, and without an editor", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const e = open("text");
    expect(runCommand(e, { cmd: "format.nothing" })).toBe(false);
    expect(warn).toHaveBeenCalledWith("[torva] unknown command: format.nothing");
    expect(runCommand(null, { cmd: "format.bold" })).toBe(false);
    expect(runBatch(null, [{ cmd: "format.bold" }])).toBe(false);
  });

  it("runs every command of a batch, also after a failure, and answers false", () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const e = open("hello");
    select(e, "hello");
    expect(runBatch(e, [{ cmd: "format.bold" }, { cmd: "nope" }, { cmd: "format.italic" }])).toBe(false);
    expect(e.getMarkdown()).toBe("***hello***");
  });

  const cases: { name: string; markdown: string; at?: string; select?: string; commands: EditorCommand[]; result: boolean; expected: string | RegExp; style?: string }[] = [
    { name: "heading 2 on a heading 2 gives a paragraph", markdown: "## Title", at: "Title", commands: [{ cmd: "block.heading", level: 2 }], result: true, expected: "Title" },
    { name: "heading 3 on a paragraph", markdown: "Title", at: "Title", commands: [{ cmd: "block.heading", level: 3 }], result: true, expected: "### Title" },
    { name: "a heading level of the wrong kind", markdown: "Title", at: "Title", commands: [{ cmd: "block.heading", level: "x" }], result: false, expected: "Title" },
    { name: "a heading level out of range", markdown: "Title", at: "Title", commands: [{ cmd: "block.heading", level: 7 }], result: false, expected: "Title" },
    { name: "colour set", markdown: "red", select: "red", commands: [{ cmd: "format.color", color: "#e60000" }], result: true, expected: '<span style="color: #e60000">red</span>' },
    { name: "colour null clears", markdown: '<span style="color: #e60000">red</span>', select: "red", commands: [{ cmd: "format.color", color: null }], result: true, expected: "red" },
    { name: "highlight with a colour", markdown: "hi", select: "hi", commands: [{ cmd: "format.highlight", color: "#a5d6a7" }], result: true, expected: '<mark data-color="#a5d6a7">hi</mark>' },
    { name: "font size", markdown: "big", select: "big", commands: [{ cmd: "format.fontSize", size: "24px" }], result: true, expected: '<span style="font-size: 24px">big</span>' },
    { name: "lower-roman in a paragraph makes an ordered list", markdown: "item", at: "item", commands: [{ cmd: "block.orderedList", listStyle: "lower-roman" }], result: true, expected: /^<ol data-list-style="lower-roman" class="list-style-lower-roman"><li><p>item<\/p><\/li><\/ol>$/ },
    { name: "lower-roman inside an ordered list only restyles it", markdown: "1. one\n2. two", at: "two", commands: [{ cmd: "block.orderedList", listStyle: "lower-roman" }], result: true, expected: /^<ol data-list-style="lower-roman"[^>]*><li><p>one<\/p><\/li><li><p>two<\/p><\/li><\/ol>$/ },
    { name: "an unknown list style", markdown: "item", at: "item", commands: [{ cmd: "block.bulletList", listStyle: "star" }], result: false, expected: "item" },
    { name: "bullet list toggled", markdown: "item", at: "item", commands: [{ cmd: "block.bulletList" }], result: true, expected: "- item" },
    { name: "indent on a paragraph adds 24px", markdown: "para", at: "para", commands: [{ cmd: "list.indent" }], result: true, expected: '<p style="padding-left: 24px;">para</p>', style: "padding-left:24px" },
    { name: "indent twice", markdown: "para", at: "para", commands: [{ cmd: "list.indent" }, { cmd: "list.indent" }], result: true, expected: '<p style="padding-left: 48px;">para</p>', style: "padding-left:48px" },
    { name: "indent then outdent twice", markdown: "para", at: "para", commands: [{ cmd: "list.indent" }, { cmd: "list.outdent" }], result: true, expected: "para" },
    { name: "outdent at no padding", markdown: "para", at: "para", commands: [{ cmd: "list.outdent" }], result: false, expected: "para" },
    { name: "indent sinks a list item", markdown: "- a\n- b", at: "b", commands: [{ cmd: "list.indent" }], result: true, expected: "- a\n  - b" },
    { name: "table with header row", markdown: "", commands: [{ cmd: "insert.table", rows: 2, cols: 2 }], result: true, expected: /\| --- \| --- \|/ },
    { name: "table with negative rows", markdown: "x", at: "x", commands: [{ cmd: "insert.table", rows: -1, cols: 2 }], result: false, expected: "x" },
    { name: "table edit outside a table", markdown: "x", at: "x", commands: [{ cmd: "table.addRowAfter" }], result: false, expected: "x" },
    { name: "inline formula", markdown: "x", at: "x", commands: [{ cmd: "insert.mathInline", latex: "E=mc^2" }], result: true, expected: "x$E=mc^2$" },
    { name: "block formula", markdown: "", commands: [{ cmd: "insert.mathBlock", latex: "a+b" }], result: true, expected: /\$\$\na\+b\n\$\$/ },
    { name: "link with text", markdown: "x", at: "x", commands: [{ cmd: "insert.link", href: "https://a.example", text: "site" }], result: true, expected: "x[site](https://a.example)" },
    { name: "link without href", markdown: "x", at: "x", commands: [{ cmd: "insert.link" }], result: false, expected: "x" },
    { name: "code block with a language", markdown: "let a", at: "let a", commands: [{ cmd: "block.codeBlock", language: "ts" }], result: true, expected: "```ts\nlet a\n```" },
    { name: "alignment", markdown: "mid", at: "mid", commands: [{ cmd: "block.align", align: "center" }], result: true, expected: '<p style="text-align: center;">mid</p>' },
    { name: "alignment of the wrong kind", markdown: "mid", at: "mid", commands: [{ cmd: "block.align", align: "middle" }], result: false, expected: "mid" },
    { name: "text is inserted as text", markdown: "a", at: "a", commands: [{ cmd: "insert.text", text: "**b**" }], result: true, expected: "a\\*\\*b\\*\\*" },
    { name: "emoji", markdown: "a", at: "a", commands: [{ cmd: "insert.emoji", emoji: "😀" }], result: true, expected: "a😀" },
    { name: "task list", markdown: "todo", at: "todo", commands: [{ cmd: "block.taskList" }], result: true, expected: "- [ ] todo" },
    { name: "clear document", markdown: "# a\n\nb", commands: [{ cmd: "doc.clear" }], result: true, expected: "" },
    { name: "format painter changes nothing", markdown: "a", commands: [{ cmd: "format.painter" }], result: true, expected: "a" },
    { name: "clear formatting", markdown: "## **bold**", select: "bold", commands: [{ cmd: "format.clear" }], result: true, expected: "bold" },
  ];

  it.each(cases)("$name", ({ markdown, at, select: selected, commands, result, expected, style }) => {
    const e = open(markdown, at);
    if (selected !== undefined) select(e, selected);
    expect(runBatch(e, commands)).toBe(result);
    const out = e.getMarkdown().trim();
    if (typeof expected === "string") expect(out).toBe(expected);
    else expect(out).toMatch(expected);
    if (style !== undefined) expect(e.state.doc.firstChild?.attrs.style).toBe(style);
  });

  it("undo takes back the last step", () => {
    const e = open("text", "text");
    runCommand(e, { cmd: "block.heading", level: 1 });
    expect(runCommand(e, { cmd: "history.undo" })).toBe(true);
    expect(e.getMarkdown()).toBe("text");
  });
});

describe("paragraph marks", { timeout: 30_000 }, () => {
  it("are shown and hidden, and never change the document", async () => {
    const { invisibleCharactersShown } = await import("./extensions/invisibleCharacters");
    const e = open("a b");
    expect(invisibleCharactersShown(e)).toBe(false);
    expect(runCommand(e, { cmd: "view.toggleInvisibleChars" })).toBe(true);
    expect(invisibleCharactersShown(e)).toBe(true);
    expect(e.view.dom.querySelectorAll(".tiptap-invisible-character--space")).toHaveLength(1);
    expect(e.view.dom.querySelectorAll(".tiptap-invisible-character--paragraph")).toHaveLength(1);
    runCommand(e, { cmd: "view.toggleInvisibleChars" });
    expect(e.view.dom.querySelectorAll(".tiptap-invisible-character")).toHaveLength(0);
    expect(e.getMarkdown()).toBe("a b");
  });
});
