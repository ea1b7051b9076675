import type { Editor, JSONContent } from "@tiptap/core";
import type { Node as ProseMirrorNode } from "@tiptap/pm/model";
import { micromark } from "micromark";
import { gfm, gfmHtml } from "micromark-extension-gfm";
import { describe, expect, it } from "vitest";
import { editorsPerTest } from "../../test/testEditor";
import { setMarkdownContent } from "./parse";

const opened = editorsPerTest();

/** Where `word` stands, as a whole word, in the first text of the document that holds it. */
function findWord(doc: ProseMirrorNode, word: string, within?: (block: ProseMirrorNode) => boolean): { from: number; to: number } | null {
  let found: { from: number; to: number } | null = null;
  const pattern = new RegExp(`(?<![\\p{L}\\p{N}_])${word}(?![\\p{L}\\p{N}_])`, "u");
  doc.forEach((block, offset) => {
    if (found !== null || (within !== undefined && !within(block))) return;
    block.descendants((node, pos) => {
      const at = found === null && node.isText ? pattern.exec(node.text ?? "") : null;
      if (at !== null) found = { from: offset + 1 + pos + at.index, to: offset + 1 + pos + at.index + word.length };
      return found === null;
    });
  });
  return found;
}

/** Where the first text that ends with `text` ends. */
function textEnd(editor: Editor, text: string): number {
  let end = -1;
  editor.state.doc.descendants((node, pos) => {
    if (end < 0 && node.isText && (node.text ?? "").endsWith(text)) end = pos + node.nodeSize;
    return end < 0;
  });
  if (end < 0) throw new Error(`no text ends with "${text}"`);
  return end;
}

/** Where the first occurrence of `text` within one text node ends. */
function endOfFirst(editor: Editor, text: string): number {
  let end = -1;
  editor.state.doc.descendants((node, pos) => {
    const index = end < 0 && node.isText ? (node.text ?? "").indexOf(text) : -1;
    if (index >= 0) end = pos + index + text.length;
    return end < 0;
  });
  if (end < 0) throw new Error(`no text holds "${text}"`);
  return end;
}

function replaceWord(editor: Editor, word: string, by: string): void {
  const at = findWord(editor.state.doc, word);
  if (at === null) throw new Error(`no "${word}" in the document`);
  editor.view.dispatch(editor.state.tr.insertText(by, at.from, at.to));
}

/** The part of `before` that `after` no longer holds as it was: between their common beginning and common end. */
function changedSpan(before: string, after: string): { from: number; to: number } {
  let from = 0;
  while (from < before.length && from < after.length && before[from] === after[from]) from++;
  let tail = 0;
  while (tail < before.length - from && tail < after.length - from && before.at(-1 - tail) === after.at(-1 - tail)) tail++;
  return { from, to: before.length - tail };
}

/** Characters outside the basic plane (two UTF-16 units each), with a variation selector and a joiner. */
const ASTRAL = "🚀 𝒳 👍🏽 ❤️ 👩‍💻";

/** A block of each kind holding astral characters and the word to change, with its source. */
const ASTRAL_BLOCKS: [kind: string, markdown: string, block: string][] = [
  ["a heading", `## ${ASTRAL} word`, `## ${ASTRAL} word`],
  ["a paragraph", `${ASTRAL} one word.`, `${ASTRAL} one word.`],
  ["a list", `- ${ASTRAL}\n- ${ASTRAL} word`, `- ${ASTRAL} word`],
  ["a task list", `- [ ] ${ASTRAL}\n- [x] ${ASTRAL} word`, `- [x] ${ASTRAL} word`],
  ["a quote", `> ${ASTRAL}\n> ${ASTRAL} word`, `> ${ASTRAL}\n> ${ASTRAL} word`],
  ["a fenced code block", `\`\`\`\n${ASTRAL} word\n\`\`\``, `${ASTRAL} word`],
  ["a table", `| ${ASTRAL} | b |\n|---|---|\n| ${ASTRAL} | ${ASTRAL} word |`, `| ${ASTRAL} | ${ASTRAL} word |`],
  ["a footnote", `Note[^1].\n\n[^1]: ${ASTRAL} word`, `Note[^1].\n\n[^1]: ${ASTRAL} word`],
];

/** Each case: a document, the source of one of its blocks, and a word of that block to change. */
const CASES: [name: string, markdown: string, block: string, word: string][] = [
  ["an HTML comment", "<!-- keep this comment -->\n\nEdit this word here.\n", "Edit this word here.", "word"],
  ["a comment between blocks", "First block text.\n\n<!--\nnote\n-->\n\nEdit this word.\n", "Edit this word.", "word"],
  ["entities", "Copyright &copy; 2024 &amp; &#169; others.\n\nEdit this word.\n", "Edit this word.", "word"],
  ["text in angle brackets", "Press <not a tag> to go on.\n\nEdit this word.\n", "Edit this word.", "word"],
  ["a footnote", "Text with a note[^1].\n\n[^1]: The note itself.\n\nEdit this word.\n", "Edit this word.", "word"],
  ["a reference link and its definition", "See [the site][r] first.\n\nEdit this word.\n\n[r]: https://example.com/r \"Title\"\n", "Edit this word.", "word"],
  ["a word next to a reference link", "See [the site][r] and this word.\n\n[r]: https://example.com/r\n", "See [the site][r] and this word.", "word"],
  ["star and plus lists", "* star one\n* star two\n\n+ plus one\n+ plus two\n\nEdit this word.\n", "Edit this word.", "word"],
  ["a word in a star list", "* star one\n* star word\n\n+ plus one\n+ plus two\n", "* star one\n* star word", "word"],
  ["a table with odd padding", "| a |  b   |\n|---|:----:|\n| 1 |   2  |\n\nEdit this word.\n", "Edit this word.", "word"],
  ["indented code", "    indented code\n    more\n\nEdit this word.\n", "Edit this word.", "word"],
  ["a setext heading", "Title\n=====\n\nSub\n---\n\nEdit this word.\n", "Edit this word.", "word"],
  ["soft line breaks in the edited paragraph", "First line\nsecond word line\nthird line.\n\nAfter.\n", "First line\nsecond word line\nthird line.", "word"],
  ["no final newline", "Edit this word.\n\nLast line", "Edit this word.", "word"],
  ["trailing blank lines", "Edit this word.\n\n\n\n", "Edit this word.", "word"],
  ["extra blank lines between blocks", "Before.\n\n\n\nEdit this word.\n\n\nAfter.\n", "Edit this word.", "word"],
  ["Windows line ends", "# Title\r\n\r\nEdit this word.\r\nSecond line.\r\n\r\n- a\r\n- b\r\n", "Edit this word.\r\nSecond line.", "word"],
  ["a heading", "# A heading word\n\nText *with* __marks__.\n", "# A heading word", "word"],
  ["raw HTML with alignment", '<p style="text-align: right">right</p>\n\nEdit this word.\n', "Edit this word.", "word"],
  ["a fenced code block", "~~~ python\nprint('x')\n~~~\n\nEdit this word.\n", "Edit this word.", "word"],
  ["a block quote", "> quoted\nlazy line\n\nEdit this word.\n", "Edit this word.", "word"],
  ["a task list", "- [ ] open\n- [x] done\n\nEdit this word.\n", "Edit this word.", "word"],
  ["math", "$$\n\\sum_i x_i\n$$\n\nEdit this word.\n", "Edit this word.", "word"],
  ["a hard break and escapes", "Line with break  \nnext \\* star \\_ under\n\nEdit this word.\n", "Edit this word.", "word"],
  [
    "a repeated link label",
    "Intro.\n\n* a\n\n[x]: https://a.org\n\n[x]: https://b.org\n\nSome paragraph with several words here.\n",
    "Some paragraph with several words here.",
    "several",
  ],
  [
    "repeated labels used as comments",
    "[//]: # (Generated file: do not edit.)\n[//]: # (Run the script instead.)\n\n# Tool\n\nEdit this word.\n\n[//]: <> (End of the text.)\n",
    "Edit this word.",
    "word",
  ],
  ["CRLF lines around an LF code block", "# A\r\n\r\nPara one.\r\n\r\n```\ncode\n```\r\n\r\nEnd word.\r\n", "End word.", "word"],
  ["LF lines around a CRLF paragraph", "# A\n\nEdit this word.\r\nSecond line.\r\n\r\nEnd.\n", "Edit this word.\r\nSecond line.", "word"],
  ["entities in the edited paragraph", "Copyright &copy; 2024 and x&nbsp;y, one word.\n\nOther.\n", "Copyright &copy; 2024 and x&nbsp;y, one word.", "word"],
  ["an escaped pipe in the edited table", "| a \\| b | c |\n|---|---|\n| d | word |\n\nAfter.\n", "| a \\| b | c |\n|---|---|\n| d | word |", "word"],
  ["emphasis that starts with an escaped star", "_\\* `pm` must be installed._\n\nEdit this word.\n", "Edit this word.", "word"],
  ["`$$` in a code span before a setext heading", "Para one.\n\nReturn `$$`-format hashes.\n\nTitle\n=====\n", "Para one.", "one"],
  ["`$$` in the middle of a line", "Costs $$ here.\n\nEdit this word.\n\nTitle\n=====\n", "Edit this word.", "word"],
  ["a word next to `$$`", "Costs $$ here, one word.\n\nTitle\n=====\n", "Costs $$ here, one word.", "word"],
  [
    "a quote holding a quote, a list and lazy lines",
    "Intro.\n\n> Level one quote line.\n> > Level two quote with a list:\n> > - item one\n> >   continued item\n> > - item two\n> lazy continuation of level one\nstill lazy here\n",
    "Intro.",
    "Intro",
  ],
  ["a quote holding a list with a quote and a lazy line", "Intro.\n\n> 1. first\n>    > nested\n> 2. second\nlazy line\n", "Intro.", "Intro"],
  ["a word in a quote's lazy line", "Intro.\n\n> 1. first\n> 2. second\nlazy word line\n\nEnd.\n", "> 1. first\n> 2. second\nlazy word line", "word"],
  ["a loose list with continuation lines", "- a one\n  two\n\n- b three\n  four word\n\nEnd.\n", "- a one\n  two\n\n- b three\n  four word", "word"],
  ["a `<pre>` block with blank lines", "<pre>\na\n\nb\n</pre>\n\nEdit this word.\n", "Edit this word.", "word"],
  [
    "a centred link around an image",
    '<p align="center">\n  <a href="https://x.org"><img src="b.svg"></a>\n  <sup>Text</sup>\n</p>\n\nEdit this word.\n',
    "Edit this word.",
    "word",
  ],
  [
    "an HTML wrapper and badges",
    '<p align="center">\n  <img src="logo.png" alt="Logo" width="120">\n</p>\n\n[![Build](https://ci.example.org/b.svg)](https://ci.example.org)\n\nEdit this word.\n',
    "Edit this word.",
    "word",
  ],
  ["a task list whose items hold reference links", "- [ ] see [docs][d] now\n- [ ] second item text\n\n[d]: https://example.com/d\n", "- [ ] second item text", "text"],
  ["a word next to a reference link in a task item", "- [ ] see [docs][d] now\n- [ ] second item\n\n[d]: https://example.com/d\n", "- [ ] see [docs][d] now", "now"],
  [
    "a star task list with collapsed references and continuation lines",
    "* [x] read [docs][] first\n  more of [docs][] here\n* [ ] other word here\n\n[docs]: https://example.com/docs\n",
    "* [ ] other word here",
    "word",
  ],
  ["a task list ending the file", "- [ ] see [docs][d] now\n- [ ] second item text", "- [ ] second item text", "text"],
  ["an emoji before a fence that starts with one", "Use 🤔 case.\n\n```\n🚫 a\n```\n\nLast para text here.\n", "Last para text here.", "here"],
  ["a `<br/>` ending a paragraph", "Warning text here.<br/>\n\nNext.\n", "Warning text here.<br/>", "text"],
  ["a space and `<br>` ending a paragraph", "Warning text here. <br>\n\nNext.\n", "Warning text here. <br>", "text"],
  ["U+FE0F in the edited paragraph", "⚠️ Warning text here.\n\nI ❤️ this.\n", "⚠️ Warning text here.", "text"],
  ["U+FE0F next to the edited word", "I ❤️ this word.\n", "I ❤️ this word.", "word"],
  ["a cell of a table whose other rows are padded otherwise", "| a | b |\n|---|:-:|\n| one | two   spaces |\n| three | word |\n", "| three | word |", "word"],
  ["a cell holding runs of spaces", "| a | b |\n|---|:-:|\n| one | two   spaces  word |\n| three | four |\n", "| one | two   spaces  word |", "word"],
  ["a table without outer pipes", "a | b\n--|--\nxx|  \ny | word\n", "y | word", "word"],
  ["a table with image links in cells", "| badge | what |\n|---|---|\n| [![i](a.svg)](b) | a word here |\n| [![j](c.svg)](d) | more |\n", "| [![i](a.svg)](b) | a word here |", "word"],
  ["an image link in the edited cell", "| badge | what |\n|---|---|\n| [![i](a.svg)](b) word | more |\n| [![j](c.svg)](d) | x |\n", "| [![i](a.svg)](b) word | more |", "word"],
  ["an image link in the edited paragraph", "Badge [![i](a.svg)](b) and a word.\n\nAfter.\n", "Badge [![i](a.svg)](b) and a word.", "word"],
  ["an image in the edited list item", "- ![i](a.svg) first word\n- second\n", "- ![i](a.svg) first word", "word"],
  ...ASTRAL_BLOCKS.map(([kind, markdown, block]): [string, string, string, string] => [`astral characters in ${kind}`, `${ASTRAL} start.\n\n${markdown}\n\nAfter ${ASTRAL}.\n`, block, "word"]),
];

describe("saving keeps every block the person did not change", { timeout: 30_000 }, () => {
  it.each(CASES)("%s: saved byte for byte unchanged, after an undone change and after typing and deleting; one word changed, only its block differs", (_name, markdown, block, word) => {
    const editor = opened(markdown);
    expect(editor.getMarkdown()).toBe(markdown);

    replaceWord(editor, word, "CHANGED");
    const saved = editor.getMarkdown();
    const start = markdown.indexOf(block);
    expect(start).toBeGreaterThanOrEqual(0);
    expect(saved.startsWith(markdown.slice(0, start))).toBe(true);
    expect(saved.endsWith(markdown.slice(start + block.length))).toBe(true);
    const { from, to } = changedSpan(markdown, saved);
    expect(from).toBeGreaterThanOrEqual(start);
    expect(to).toBeLessThanOrEqual(start + block.length);
    expect(saved).toContain("CHANGED");

    editor.commands.undo();
    expect(editor.getMarkdown()).toBe(markdown);

    const at = findWord(editor.state.doc, word);
    if (at === null) throw new Error(`no "${word}" after the undo`);
    editor.view.dispatch(editor.state.tr.insertText("x", at.to));
    editor.view.dispatch(editor.state.tr.delete(at.to, at.to + 1));
    expect(editor.getMarkdown()).toBe(markdown);
  });

  it.each(CASES)("%s: a whole document put in its place and undone saves byte for byte again, and then one word only its block", (_name, markdown, block, word) => {
    const editor = opened(markdown);
    setMarkdownContent(editor, "# Written by the assistant\n\nEvery block is new.\n");
    expect(editor.getMarkdown()).toBe("# Written by the assistant\n\nEvery block is new.\n");
    editor.commands.undo();
    expect(editor.getMarkdown()).toBe(markdown);
    replaceWord(editor, word, "CHANGED");
    const start = markdown.indexOf(block);
    const { from, to } = changedSpan(markdown, editor.getMarkdown());
    expect(from).toBeGreaterThanOrEqual(start);
    expect(to).toBeLessThanOrEqual(start + block.length);
  });

  it("a soft line break drawn on the page and read back from it stays a soft line break", () => {
    const editor = opened("First line\nsecond line\n");
    editor.commands.setContent(editor.getHTML());
    expect(editor.markdown?.serialize(editor.getJSON())).toBe("First line\nsecond line");
  });

  it("a block removed or added leaves the others, their definitions and comments as they were", () => {
    const markdown = "# Title\n\nGone paragraph.\n\n[r]: https://example.com/r\n\n<!-- note -->\n\nSee [r] here.\n";
    const removed = opened(markdown);
    const gone = findWord(removed.state.doc, "Gone");
    if (gone === null) throw new Error("no paragraph");
    const $gone = removed.state.doc.resolve(gone.from);
    removed.view.dispatch(removed.state.tr.delete($gone.before(1), $gone.after(1)));
    expect(removed.getMarkdown()).toBe("# Title\n\n[r]: https://example.com/r\n\n<!-- note -->\n\nSee [r] here.\n");

    const added = opened(markdown);
    const title = findWord(added.state.doc, "Title");
    if (title === null) throw new Error("no heading");
    const after = added.state.doc.resolve(title.from).after(1);
    const paragraph = added.schema.nodes.paragraph?.create(null, added.schema.text("New words."));
    if (paragraph === undefined) throw new Error("no paragraph type");
    added.view.dispatch(added.state.tr.insert(after, paragraph));
    expect(added.getMarkdown()).toBe("# Title\n\nNew words.\n\nGone paragraph.\n\n[r]: https://example.com/r\n\n<!-- note -->\n\nSee [r] here.\n");
  });
});

/** The document without the outline's anchors, which each load makes anew. */
function withoutAnchors(node: JSONContent): JSONContent {
  const { attrs, content, ...rest } = node;
  const copy: JSONContent = { ...rest };
  if (attrs !== undefined) {
    const { id: _id, "data-toc-id": _anchor, ...kept } = attrs;
    copy.attrs = kept;
  }
  if (content !== undefined) copy.content = content.map(withoutAnchors);
  return copy;
}

describe("an edited block keeps what it says", { timeout: 30_000 }, () => {
  it.each<[name: string, markdown: string, word: string]>([
    ["entities", "Copyright &copy; 2024 &#169; &#xA9; and x&nbsp;y &amp;copy; &bogus; word\n", "word"],
    ["an escaped pipe in a cell", "| a \\| b | `c \\| d` |\n|---|---|\n| e | word |\n", "word"],
    ["emphasis that starts with an escaped star", "- _\\* `pm` must be installed._\n- one word\n", "word"],
    ["code in a link, in strong and in strike", "See [`foo`](https://x.org), **`bar`** and ~~`baz`~~ word.\n", "word"],
    ["a reference to a repeated label", "See [x] word.\n\n[x]: https://a.org\n\n[x]: https://b.org\n", "word"],
  ])("%s: the saved file reads back as the edited document", (_name, markdown, word) => {
    const editor = opened(markdown);
    replaceWord(editor, word, "CHANGED");
    const saved = editor.getMarkdown();
    expect(withoutAnchors(opened(saved).getJSON())).toEqual(withoutAnchors(editor.getJSON()));
  });

  it("entities show as their characters; what only looks like one stays as written", () => {
    const editor = opened("&copy; &#169; &#xA9; x&nbsp;y &amp;copy; &notit; &bogus; &#0;\n");
    expect(editor.getText()).toBe("© © © x\u00a0y &copy; &notit; &bogus; \ufffd");
  });

  it.each<[name: string, markdown: string]>([
    ["emphasis that starts with an escaped star", "_\\* `pm` must be installed._\n"],
    ["code in a link", "See [`foo`](https://x.org) here.\n"],
    ["code in strong and in strike", "**`bar`** and ~~`baz`~~\n"],
  ])("%s: the text read back from the page is the text loaded", (_name, markdown) => {
    const loaded = opened(markdown);
    const readBack = opened();
    readBack.commands.setContent(loaded.getHTML());
    expect(readBack.getJSON()).toEqual(loaded.getJSON());
  });
});

/** The document's blocks as kind and text, links as `[text](href)`. */
function shown(doc: ProseMirrorNode): string[] {
  const blocks: string[] = [];
  doc.forEach((block) => {
    let text = "";
    block.descendants((node) => {
      if (!node.isText) return true;
      const link = node.marks.find((mark) => mark.type.name === "link");
      text += link === undefined ? (node.text ?? "") : `[${node.text ?? ""}](${String(link.attrs.href)})`;
      return false;
    });
    if (block.type.name !== "paragraph" || text !== "") blocks.push(`${block.type.name}: ${text}`);
  });
  return blocks;
}

describe("what a file shows", { timeout: 30_000 }, () => {
  it.each<[name: string, markdown: string, blocks: string[]]>([
    [
      "reference links in task items, full and collapsed",
      "- [ ] see [docs][d] now\n- [x] read [docs][]\n\n[d]: https://example.com/d\n[docs]: https://example.com/docs\n",
      ["taskList: see [docs](https://example.com/d) nowread [docs](https://example.com/docs)"],
    ],
    ["a fence starting with an emoji after a paragraph with one", "Use 🤔 case.\n\n```\n🚫 a\n```\n\nLast.\n", ["paragraph: Use 🤔 case.", "codeBlock: 🚫 a", "paragraph: Last."]],
    ["emoji with a variation selector and a skin tone", "⚠️ I ❤️ 👍🏽\n", ["paragraph: ⚠️ I ❤️ 👍🏽"]],
  ])("%s", (_name, markdown, blocks) => {
    expect(shown(opened(markdown).state.doc)).toEqual(blocks);
  });
});

describe("a word typed at the end of a block keeps what the person did not touch in it", { timeout: 30_000 }, () => {
  it.each<[name: string, markdown: string, after: string, saved: string]>([
    ["a comment and a tag the editor has no node for", "A <!-- c --> b <kbd>Ctrl</kbd> c.\n", "c.", "A <!-- c --> b <kbd>Ctrl</kbd> c. zebra\n"],
    ["dollar amounts", "Cost $5 and $10 total.\n", "total.", "Cost $5 and $10 total. zebra\n"],
    ["a code span holding a backtick", "See ``co`de`` here.\n", "here.", "See ``co`de`` here. zebra\n"],
    ["a code span starting with a backtick", "Run `` `x` `` now.\n", "now.", "Run `` `x` `` now. zebra\n"],
    ["a footnote reference", "A note[^1].\n\n[^1]: The note.\n", "[^1].", "A note[^1]. zebra\n\n[^1]: The note.\n"],
    ["an inline image in HTML", 'Badge <img src="b.svg" alt="b"> here.\n', "here.", 'Badge <img src="b.svg" alt="b"> here. zebra\n'],
    ["a loose list", "- a one\n  two\n\n- b three\n  four\n", "four", "- a one\n  two\n\n- b three\n  four zebra\n"],
    ["a tight ordered list", "1. one\n   more\n2. two\n", "two", "1. one\n   more\n2. two zebra\n"],
    ["autolinks", "Mail <a_b@x.eu> or <https://x.org/a_b> now.\n", "now.", "Mail <a_b@x.eu> or <https://x.org/a_b> now. zebra\n"],
    ["a formula and a `$$` in code", "Sum $x_i$ and `$$` here.\n", "here.", "Sum $x_i$ and `$$` here. zebra\n"],
  ])("%s", (_name, markdown, after, saved) => {
    const editor = opened(markdown);
    const at = textEnd(editor, after);
    editor.view.dispatch(editor.state.tr.insertText(" zebra", at));
    expect(editor.getMarkdown()).toBe(saved);
  });

  it("HTML the editor cannot show as rich text is shown as written, and the address of an autolink shows", () => {
    const editor = opened('<p align="center"><a href="https://x.org"><img src="b.svg"></a></p>\n\nA <kbd>Ctrl</kbd> and <!-- c --> mail <a@b.eu>.\n');
    expect(editor.getText()).toContain('<p align="center"><a href="https://x.org"><img src="b.svg"></a></p>');
    expect(editor.getText()).toContain("A <kbd>Ctrl</kbd> and <!-- c --> mail a@b.eu.");
  });
});

describe("a word added to a list item or a paragraph is the only change in the file", { timeout: 30_000 }, () => {
  it.each<[name: string, markdown: string, after: string]>([
    ["a star list whose other item holds a fenced block", "* first item words here\n\n* second item\n\n    ```r\n    x <- 1\n    ```\n\nafter\n", "first item"],
    ["a fenced block in the changed item", "* one\n* two words\n\n  ```sh\n  make  all\n  ```\n\n* three\n", "two"],
    [
      "raw HTML and a fence in items of a plus list",
      '+ a _x_ one\n+ b <span style="border: 1px">w</span>\n\n  <details>\n\n  ```\n  code\n  ```\n+ c\n\n</details>\n',
      "b",
    ],
    ["indented code in the changed item", "- Make a file:\n\n        touch hw\\_atalla.c\n\n- Then build it.\n", "Make"],
    ["a break tag in an item", "* one<br>\n  two\n* three\n", "three"],
    ["a nested list and a loose item", "1. one\n   * inner _em_\n   * inner two\n\n2. two\n3. three\n", "two"],
    ["a task item", "- [ ] task\n- [x] done here\n", "done"],
    ["a reference link", "See [cjs-module-lexer][] and [the site][r] here.\n\n[cjs-module-lexer]: https://github.com/x\n[r]: https://r.org\n", "See"],
    ["an ampersand and a bare address", "Tom & Jerry at https://a.org/x?y=1 now.\n", "Tom"],
    ["an escaped at sign and escapes the parser did not need", "See \\@ref(thm:x) and \\_not\\_ and 1\\. x\n", "See"],
    ["spaces at the edges of lines", "   Indented paragraph.  \nTrailing space \nend.\n\nNext.\n", "Indented"],
  ])("%s", (_name, markdown, after) => {
    const editor = opened(markdown);
    editor.view.dispatch(editor.state.tr.insertText(" quokka", endOfFirst(editor, after)));
    const at = markdown.indexOf(after) + after.length;
    expect(editor.getMarkdown()).toBe(`${markdown.slice(0, at)} quokka${markdown.slice(at)}`);
  });
});

describe("line ends where blocks are removed or added", { timeout: 30_000 }, () => {
  it.each<[name: string, markdown: string, change: (editor: Editor) => void, expected: string]>([
    [
      "a paragraph removed between CRLF lines around LF ones",
      "# A\r\n\r\nGone words.\n\n```\ncode\n```\r\n\r\nEnd.\r\n",
      (editor) => removeBlockOf(editor, "Gone"),
      "# A\r\n\r\n```\ncode\n```\r\n\r\nEnd.\r\n",
    ],
    [
      "a paragraph added after an LF code block in a CRLF file",
      "# A\r\n\r\n```\ncode\n```\r\n\r\nEnd.\r\n",
      (editor) => {
        const paragraph = editor.schema.nodes.paragraph?.create(null, editor.schema.text("New words."));
        if (paragraph === undefined) throw new Error("no paragraph type");
        editor.view.dispatch(editor.state.tr.insert(editor.state.doc.child(0).nodeSize + editor.state.doc.child(1).nodeSize, paragraph));
      },
      "# A\r\n\r\n```\ncode\n```\r\n\r\nNew words.\r\n\r\nEnd.\r\n",
    ],
  ])("%s: each line keeps its own end, the new ones take their neighbours'", (_name, markdown, change, expected) => {
    const editor = opened(markdown);
    change(editor);
    expect(editor.getMarkdown()).toBe(expected);
  });
});

function removeBlockOf(editor: Editor, word: string): void {
  const at = findWord(editor.state.doc, word);
  if (at === null) throw new Error(`no "${word}" in the document`);
  const $at = editor.state.doc.resolve(at.from);
  editor.view.dispatch(editor.state.tr.delete($at.before(1), $at.after(1)));
}

/** Real Markdown files as packages ship them (see corpus/NOTICE). */
const CORPUS = Object.entries(import.meta.glob<string>("./corpus/*.md", { query: "?raw", import: "default", eager: true })).map(
  ([path, text]): [string, string] => [path.replace("./corpus/", ""), text],
);

/** A word of a paragraph in the middle of the document, one the document holds nowhere before. */
function middleWord(editor: Editor): string | null {
  const { doc } = editor.state;
  const paragraphs: { block: ProseMirrorNode; pos: number }[] = [];
  doc.forEach((block, pos) => {
    if (block.type.name === "paragraph" && block.childCount > 0) paragraphs.push({ block, pos });
  });
  const half = paragraphs.length >> 1;
  for (const { block, pos } of [...paragraphs.slice(half), ...paragraphs.slice(0, half)]) {
    for (const word of block.textContent.match(/\b[a-z]{5,}\b/g) ?? []) {
      const at = findWord(doc, word);
      if (at !== null && at.from > pos && at.to < pos + block.nodeSize) return word;
    }
  }
  return null;
}

describe("real Markdown files", { timeout: 60_000 }, () => {
  it("the corpus is there", () => {
    expect(CORPUS.length).toBeGreaterThanOrEqual(5);
  });

  it.each(CORPUS)("%s: unchanged or a letter typed and deleted, saved byte for byte; one word changed, only the lines of its paragraph differ", (_name, markdown) => {
    const editor = opened(markdown);
    expect(editor.getMarkdown()).toBe(markdown);

    const word = middleWord(editor);
    expect(word).not.toBeNull();
    const at = findWord(editor.state.doc, word ?? "");
    if (at === null) throw new Error(`no "${word}" in the document`);
    editor.view.dispatch(editor.state.tr.insertText("x", at.to));
    editor.view.dispatch(editor.state.tr.delete(at.to, at.to + 1));
    expect(editor.getMarkdown()).toBe(markdown);

    replaceWord(editor, word ?? "", "CHANGED");
    const saved = editor.getMarkdown();
    const { from, to } = changedSpan(markdown, saved);
    const lineStart = markdown.lastIndexOf("\n", from - 1) + 1;
    const lineEnd = markdown.indexOf("\n", to);
    const lines = markdown.slice(lineStart, lineEnd < 0 ? markdown.length : lineEnd);
    expect(lines).not.toMatch(/\n[ \t\r]*\n/);
    expect(lines).toContain(word);
    expect(saved).toContain("CHANGED");

    editor.commands.undo();
    expect(editor.getMarkdown()).toBe(markdown);
  });
});

/** The page a CommonMark and GFM renderer makes of a text, raw HTML and all. */
const rendered = (markdown: string): string =>
  micromark(markdown, { allowDangerousHtml: true, allowDangerousProtocol: true, extensions: [gfm()], htmlExtensions: [gfmHtml()] });

/** After the first word and space of a plain text (no code, no link) in `block`, which stands at `pos`. */
function afterFirstWord(block: ProseMirrorNode, pos: number): number | null {
  let found: number | null = null;
  block.descendants((node, at) => {
    if (found !== null) return false;
    if (!node.isText || node.marks.some((mark) => mark.type.name === "code" || mark.type.name === "link")) return true;
    const word = /(?<![\p{L}\p{N}])\p{L}{3,} /u.exec(node.text ?? "");
    if (word !== null) found = pos + 1 + at + word.index + word[0].length;
    return found === null;
  });
  return found;
}

/** After the first plain word of the first text block in `block` (itself included) that has one; `block` stands at `pos`. */
function afterFirstWordWithin(block: ProseMirrorNode, pos: number): number | null {
  if (block.isTextblock) return afterFirstWord(block, pos);
  let found: number | null = null;
  block.descendants((node, at) => {
    if (found === null && node.isTextblock) found = afterFirstWord(node, pos + 1 + at);
    return found === null && !node.isTextblock;
  });
  return found;
}

/**
 * Places to add a word: in the first and the middle list item (any depth),
 * and in the middle top-level block of each kind (the first text of a
 * quote, a table, a code block, a heading, a paragraph) that has a plain word.
 */
function placesToAddAWord(doc: ProseMirrorNode): [where: string, at: number][] {
  const items: number[] = [];
  const blocks = new Map<string, number[]>();
  doc.descendants((node, pos) => {
    if (node.type.name === "listItem" || node.type.name === "taskItem") {
      const first = node.firstChild;
      const at = first?.type.name === "paragraph" ? afterFirstWord(first, pos + 1) : null;
      if (at !== null) items.push(at);
    }
    return true;
  });
  doc.forEach((block, pos) => {
    const at = afterFirstWordWithin(block, pos);
    if (at === null) return;
    const kind = block.type.name;
    blocks.set(kind, [...(blocks.get(kind) ?? []), at]);
  });
  const places: [string, number | undefined][] = [
    ["the first list item", items[0]],
    ["the middle list item", items[items.length >> 1]],
    ...[...blocks].map(([kind, at]): [string, number | undefined] => [`the middle ${kind}`, at[at.length >> 1]]),
  ];
  return places.filter((place): place is [string, number] => place[1] !== undefined);
}

/** What `after` holds that `before` does not, where the two differ; and what of `before` is not in `after`. */
function difference(before: string, after: string): { removed: string; added: string } {
  const { from, to } = changedSpan(before, after);
  return { removed: before.slice(from, to), added: after.slice(from, after.length - (before.length - to)) };
}

/** Whether `added` is the word and its space, wherever the common parts around it were cut. */
const isTheWord = (added: string): boolean => `${added}${added}`.includes("quokka ") && added.length === 7;

describe("real Markdown files with a word added", { timeout: 120_000 }, () => {
  it.each(CORPUS)("%s: a word added in a block of each kind, the saved file differs from the file read by that word alone, byte for byte and rendered as CommonMark with GFM", (_name, markdown) => {
    const editor = opened(markdown);
    const before = rendered(markdown);
    const places = placesToAddAWord(editor.state.doc);
    expect(places.length).toBeGreaterThan(0);
    for (const [where, at] of places) {
      editor.view.dispatch(editor.state.tr.insertText("quokka ", at));
      const saved = editor.getMarkdown();
      const inText = difference(markdown, saved);
      const inPage = difference(before, rendered(saved));
      expect({ where, removed: inText.removed, added: isTheWord(inText.added) }).toEqual({ where, removed: "", added: true });
      expect({ where, removed: inPage.removed, added: isTheWord(inPage.added) }).toEqual({ where, removed: "", added: true });
      editor.commands.undo();
      expect(editor.getMarkdown()).toBe(markdown);
    }
  });
});
