import type { Editor, JSONContent } from "@tiptap/core";
import { afterEach, describe, expect, it } from "vitest";
import { makeEditor } from "../../test/testEditor";
import { roundTripCases } from "./markdownCases";
import { cutScanner, loadInStretches, parseStretch, setMarkdownContent } from "./parse";
import { parseSource } from "./sourceParse";

const made: Editor[] = [];
afterEach(() => {
  for (const editor of made.splice(0)) editor.destroy();
});

function editorWith(markdown: string): Editor {
  const editor = makeEditor(markdown);
  made.push(editor);
  return editor;
}

/** Heading anchors are made afresh by every parse, and only by the editor's. */
const withoutAnchors = (json: unknown) => JSON.stringify(json, (key, value: unknown) => (key === "id" || key === "data-toc-id" ? undefined : value));

const chapter = (i: number) =>
  `# 第 ${i} 章 季度报告\n\n正文段落 ${i}:华东区域的客户合同续签情况良好,**重点客户**共计 ${i * 3} 家。\n\n` +
  `## 第 ${i}.1 节 明细\n\n- 项目 A ${i}\n- 项目 B ${i}\n  - 子项 ${i}\n\n1. 第一步\n2. 第二步\n\n` +
  `| 区域 | 金额 | 备注 |\n| --- | --- | --- |\n| 华东 | ${i * 100} | 正常 |\n\n` +
  "```ts\nconst total = items.reduce((sum, item) => sum + item.amount, 0);\n```\n\n";

const chapters = (count: number) => Array.from({ length: count }, (_, i) => chapter(i + 1)).join("");

/** Each block kind the document may hold, each right before a heading or a paragraph that could begin a stretch. */
const BEFORE_A_CUT = [
  "- a\n- b\n  - nested",
  "- loose\n\n- list\n\n  continued",
  "1. one\n\n2. two",
  "- [ ] task\n- [x] done\n  - [ ] sub",
  "> quoted\n> more\n\n> another quote",
  "| A | B |\n| --- | --- |\n| 1 | 2 |",
  "```js\nconst a = 1;\n\n# not a heading\n\nnor a paragraph\n```",
  "~~~~\n```\n\n# still code\n~~~\n~~~~",
  "    indented code\n\n    more",
  "Setext one\n==========",
  "Setext two\n----------",
  "---",
  "<div>\nhtml block\n</div>",
  "<pre>\nraw\n\n# inside pre\n\ntext\n</pre>",
  "<!-- a comment\n\n# inside the comment\n\nstill -->",
  "<details><summary>More</summary><div data-type=\"detailsContent\"><p>hidden</p></div></details>",
  "$$\n\\sum_i x_i\n\n# inside the formula\n$$",
  "text with $$ a formula\n\nacross a blank line $$ and on",
  "trailing blank lines\n\n\n\n",
  "whitespace lines\n  \n\t\n",
  "- item\n  ```\n  never closed\n\nunindented\n\n```\ncode\n\n# in code\n```",
];

const mixed = BEFORE_A_CUT.map((block, i) => `${block}\n\n${i % 2 === 0 ? `# Heading ${i}` : `Paragraph ${i}`}\n\n`).join("");

const DOCUMENTS: [string, string][] = [
  ["the round-trip fixtures", roundTripCases.map(([name, markdown]) => `# ${name}\n\n${markdown}\n\n`).join("")],
  ["generated chapters", chapters(12)],
  ["every block kind before a cut", mixed],
  ["every block kind before a cut, three blank lines each", mixed.replace(/\n\n(?=[#P])/g, "\n\n\n\n")],
  ["no headings", Array.from({ length: 40 }, (_, i) => `Paragraph ${i} with **bold** text.\n\n- item ${i}\n\n`).join("")],
  ["a document ending without a newline", `${chapters(2)}last words`],
  ["a document ending in a code block", `${chapters(2)}\`\`\`\ncode\n\`\`\``],
  ["a heading at the very start and end", "# First\n\nthe text of the first part\n\n# Last"],
];

/** Every cut of the document, or null where it is not cut at all. */
function cutsOf(markdown: string): number[] | null {
  const nextCut = cutScanner(markdown);
  if (nextCut === null) return null;
  const cuts: number[] = [];
  for (let cut = nextCut(0); cut < markdown.length; cut = nextCut(cut + 1)) cuts.push(cut);
  return cuts;
}

/** The blocks of the stretches between every cut, one after another. */
function parsedInStretches(editor: Editor, markdown: string): JSONContent[] {
  const cuts = cutsOf(markdown) ?? [];
  const bounds = [0, ...cuts, markdown.length];
  const blocks: JSONContent[] = [];
  for (let i = 0; i + 1 < bounds.length; i++) {
    const stretch = parseStretch(editor, markdown, bounds[i] ?? 0, bounds[i + 1] ?? 0, "stretch-end");
    blocks.push(...(stretch?.blocks ?? []));
  }
  return blocks;
}

function loaded(editor: Editor, markdown: string, chars: number): Promise<boolean> {
  return new Promise((resolve) => {
    const stop = loadInStretches(editor, markdown, chars, () => resolve(true));
    if (stop === null) resolve(false);
  });
}

describe("a document parsed in stretches", { timeout: 30_000 }, () => {
  it.each(DOCUMENTS)("%s: gives the blocks the whole parse gives", (_name, markdown) => {
    const editor = editorWith("");
    const whole = parseSource(editor, markdown)?.content;
    expect(withoutAnchors(parsedInStretches(editor, markdown))).toBe(withoutAnchors(whole));
  });

  it.each(DOCUMENTS)("%s: loaded in steps, is the document, the Markdown and the selection a whole load gives", async (_name, markdown) => {
    const editor = editorWith("");
    editor.setEditable(false);
    const stepped = await loaded(editor, markdown, 20);
    const direct = editorWith("");
    setMarkdownContent(direct, markdown, true);
    expect(withoutAnchors(editor.getJSON())).toBe(withoutAnchors(direct.getJSON()));
    expect(editor.getMarkdown()).toBe(direct.getMarkdown());
    expect(editor.getMarkdown()).toBe(markdown);
    expect(editor.state.selection.toJSON()).toEqual(direct.state.selection.toJSON());
    expect(stepped).toBe(true);
  });

  it("is cut only at lines that begin a heading or a paragraph after a blank line, outside code, HTML and formulas", () => {
    const starts = (markdown: string) => (cutsOf(markdown) ?? []).map((cut) => markdown.slice(cut).split("\n", 1)[0]);
    expect(starts(mixed).filter((line) => /inside|still|not a|nor a|in code|unindented/.test(line ?? ""))).toEqual([]);
    expect(starts("a\n\n# b\n\nc\n\n- d\n\n> e\n\n1. f\n\n  g\n\n| h |")).toEqual(["# b", "c"]);
  });

  it("is not cut at all where a reference or an open link tag reaches across", () => {
    expect(cutsOf("# a\n\nsee [x]\n\n# b\n\n[x]: https://a.example")).toBeNull();
    expect(cutsOf('# a\n\n<a href="https://a.example">open\n\n# b\n\nwww.a.example')).toBeNull();
  });

  it("a cut the line scan took wrongly is found when its stretch is parsed", () => {
    const editor = editorWith("");
    const markdown = "- item\n  ```\n  open\n\nafter\n\n```\ncode\n\n# in code\n```\n";
    const cut = markdown.indexOf("# in code");
    expect(cutsOf(markdown)).toContain(cut);
    expect(parseStretch(editor, markdown, 0, cut, "stretch-end")).toBeNull();
  });

  it("stops when asked: nothing more is added and the whole is never reported", async () => {
    const editor = editorWith("");
    const markdown = chapters(200);
    let whole = false;
    const stop = loadInStretches(editor, markdown, 40, () => {
      whole = true;
    });
    expect(stop).not.toBeNull();
    const shown = editor.getJSON();
    stop?.();
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(whole).toBe(false);
    expect(editor.getJSON()).toEqual(shown);
    expect(editor.getText()).toContain("第 1 章");
    expect(editor.getText()).not.toContain("第 200 章");
  });
});
