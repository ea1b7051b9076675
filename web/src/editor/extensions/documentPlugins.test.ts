import { afterEach, describe, expect, it, vi } from "vitest";
import { Editor } from "@tiptap/core";
import { DecorationSet, type Decoration } from "@tiptap/pm/view";
import { createEditorExtensions } from ".";
import { highlightPending } from "./codeHighlight";
import { readHeadings, type HeadingEntry } from "./outline";
import { activeHeading } from "../MarkdownEditor/outline";

const made: Editor[] = [];
afterEach(() => {
  for (const editor of made.splice(0)) editor.destroy();
  vi.useRealTimers();
});

function makeEditor(markdown: string, onOutline?: (headings: HeadingEntry[]) => void): Editor {
  const element = document.createElement("div");
  document.body.appendChild(element);
  const editor = new Editor({
    element,
    extensions: createEditorExtensions(onOutline === undefined ? { placeholder: "" } : { placeholder: "", onOutline }),
    content: markdown,
    contentType: "markdown",
  });
  made.push(editor);
  return editor;
}

/** Blocks are coloured in passes of a few milliseconds, a pause apart: on a busy machine they may take seconds. */
async function highlighted(editor: Editor): Promise<Editor> {
  await vi.waitFor(() => expect(highlightPending(editor.state)).toBe(false), { timeout: 15_000 });
  return editor;
}

/** Every decoration's range and class, in document order. */
function spansOf(editor: Editor): string[] {
  const sets: DecorationSet[] = [];
  editor.view.someProp("decorations", (f) => {
    const set = f.call(editor.view, editor.state);
    if (set instanceof DecorationSet) sets.push(set);
  });
  const found: Decoration[] = sets.flatMap((set) => set.find());
  return found
    .filter((d) => typeof (d as unknown as { type: { attrs?: { class?: string } } }).type.attrs?.class === "string")
    .map((d) => `${d.from}-${d.to}:${(d as unknown as { type: { attrs: { class: string } } }).type.attrs.class}`)
    .sort();
}

/** The document's code as the highlighter would colour it from scratch. */
async function freshSpans(markdown: string): Promise<string[]> {
  return spansOf(await highlighted(makeEditor(markdown)));
}

const CODE = "```ts\nconst a = 1;\n```";

describe("code highlighting", { timeout: 30_000 }, () => {
  it("colours code blocks at the top level, in lists and in quotes, where the text is", async () => {
    const markdown = `${CODE}\n\n- item\n\n  ${CODE.replace(/\n/g, "\n  ")}\n\n> ${CODE.replace(/\n/g, "\n> ")}`;
    const editor = await highlighted(makeEditor(markdown));
    const spans = spansOf(editor);
    const keyword = spans.filter((s) => s.endsWith("hljs-keyword"));
    expect(keyword).toHaveLength(3);
    for (const span of keyword) {
      const [from, to] = span.split(":")[0]?.split("-").map(Number) ?? [];
      expect(editor.state.doc.textBetween(from ?? 0, to ?? 0)).toBe("const");
    }
  });

  it("after edits the colours are those of the document highlighted afresh", async () => {
    const editor = await highlighted(makeEditor(`${CODE}\n\ntext\n\n${CODE}`));
    const second = editor.state.doc.content.size - 3;
    editor.chain().setTextSelection(second).insertContent(" let b = 'x';").run();
    editor.chain().setTextSelection(4).insertContent("return ").run();
    editor.chain().setTextSelection(1).setParagraph().run();
    await highlighted(editor);
    expect(spansOf(editor)).toEqual(await freshSpans(editor.getMarkdown()));
    expect(editor.state.doc.firstChild?.type.name).toBe("paragraph");
  });

  it("a key in a code block colours it at once; a paste of many blocks is coloured in later passes", async () => {
    const editor = await highlighted(makeEditor(`${CODE}\n\ntext`));
    editor.chain().setTextSelection(4).insertContent("let b = 2; ").run();
    expect(highlightPending(editor.state)).toBe(false);
    expect(spansOf(editor)).toEqual(await freshSpans(editor.getMarkdown()));
    editor.commands.insertContentAt(editor.state.doc.content.size, editor.markdown?.parse(Array(6).fill(CODE).join("\n\n")).content ?? []);
    expect(highlightPending(editor.state)).toBe(true);
    await highlighted(editor);
    expect(spansOf(editor)).toEqual(await freshSpans(editor.getMarkdown()));
  });
});

describe("heading anchors and outline", { timeout: 30_000 }, () => {
  const anchors = (editor: Editor) => readHeadings(editor.state.doc).map((h) => h.id);

  it("a split, a pasted copy (also right before its original) and a new heading each get an anchor of their own; typing keeps it", () => {
    const editor = makeEditor("# First heading\n\ntext");
    editor.chain().setTextSelection(4).insertContent("typed ").run();
    const first = anchors(editor);
    editor.chain().setTextSelection(6).insertContent("again ").run();
    expect(anchors(editor)).toEqual(first);
    editor.chain().setTextSelection(4).splitBlock().run();
    editor.chain().setTextSelection(editor.state.doc.content.size - 1).setHeading({ level: 2 }).run();
    editor.commands.insertContentAt(editor.state.doc.content.size, editor.state.doc.firstChild?.toJSON());
    editor.commands.insertContentAt(0, editor.state.doc.firstChild?.toJSON());
    const ids = anchors(editor);
    expect(ids).toHaveLength(5);
    expect(ids.every((id) => id !== "")).toBe(true);
    expect(new Set(ids).size).toBe(5);
  });

  it("reports the outline after a heading changes, not after a key in a paragraph", () => {
    vi.useFakeTimers();
    const seen: string[][] = [];
    const editor = makeEditor("# One\n\ntext", (headings) => seen.push(headings.map((h) => `${h.level}:${h.text}`)));
    vi.runAllTimers();
    expect(seen).toEqual([["1:One"]]);
    editor.chain().setTextSelection(editor.state.doc.content.size - 1).insertContent("more").run();
    vi.runAllTimers();
    expect(seen).toHaveLength(1);
    editor.chain().setTextSelection(4).insertContent("!").run();
    vi.runAllTimers();
    expect(seen.at(-1)).toEqual(["1:One!"]);
  });

  it.each([
    ["above the first heading", [50, 300, 900], null],
    ["past the second", [-400, -10, 500], "b"],
    ["at the last", [-900, -500, 20], "c"],
    ["past all", [-900, -500, -100], "c"],
  ] as const)("the active heading %s", (_name, tops, expected) => {
    const items = ["a", "b", "c"].map((id) => ({ id, text: id, originalLevel: 1 }));
    const top = (id: string) => tops[["a", "b", "c"].indexOf(id)] ?? null;
    expect(activeHeading(items, top)).toBe(expected);
  });
});
