import type { Editor } from "@tiptap/core";
import { describe, expect, it } from "vitest";
import { editorsPerTest } from "../../test/testEditor";

const opened = editorsPerTest();

/** The text of each block, as a line of a plain text. */
const linesOf = (editor: Editor): string[] => {
  const lines: string[] = [];
  editor.state.doc.forEach((block) => {
    if (block.textContent !== "") lines.push(block.textContent);
  });
  return lines;
};

/** Lines that Markdown would read as something else were they written as they are. */
const LINES: [name: string, line: string][] = [
  ["four leading spaces and emphasis marks", "    indented_name x**y"],
  ["a leading tab", "\tstarts with a tab"],
  ["one leading space", " one space"],
  ["trailing spaces", "two spaces after  "],
  ["spaces only inside", "a  b   c"],
  ["a heading mark", "# not a heading"],
  ["a heading mark alone", "###"],
  ["a dash and a space", "- not a list"],
  ["a plus", "+ not a list"],
  ["a star", "* not a list"],
  ["a number and a dot", "1. not a list"],
  ["a number and a bracket", "12) nor this"],
  ["a quote mark", "> not a quote"],
  ["a run of equals", "==="],
  ["a run of dashes", "---"],
  ["a run of stars", "***"],
  ["a run of underscores", "___"],
  ["a fence", "```js"],
  ["a tilde fence", "~~~"],
  ["a tag", "<div>not html</div>"],
  ["a comment", "<!-- not a comment -->"],
  ["a link definition", "[x]: https://example.org/not-a-definition"],
  ["table pipes", "| a | b |"],
  ["a formula", "$x$ is no formula"],
  ["a block formula mark", "$$"],
  ["dollars", "costs $5 and $10"],
  ["backslashes", "a\\b and \\* and \\"],
  ["an entity", "&copy; and &#169; stay"],
  ["a footnote mark", "note[^1] here"],
  ["lone marks of emphasis and code", "snake_case_name, a ` tick, 2 ~ 3"],
  ["brackets", "[not a link](x) ![nor an image](y)"],
  ["angle brackets", "<https://example.org> <a@b.eu>"],
];

describe("plain text pasted reads back as the text pasted", { timeout: 30_000 }, () => {
  it.each(LINES)("%s: saved and opened again, the line is as pasted", (_name, line) => {
    const editor = opened();
    editor.view.pasteText(`first line\n${line}\nlast line`);
    expect(linesOf(editor)).toEqual(["first line", line, "last line"]);
    const saved = editor.getMarkdown();
    expect(linesOf(opened(saved))).toEqual(["first line", line, "last line"]);
  });

  it("shorthand the paste turns into marks reads back as the editor holds it", () => {
    const editor = opened();
    editor.view.pasteText("first line\n  `code` *em* _em_ ~~s~~ **b** $$\nlast line");
    const reopened = opened(editor.getMarkdown());
    expect(linesOf(reopened)).toEqual(linesOf(editor));
    expect(reopened.getJSON()).toEqual(editor.getJSON());
  });

  it("all of them pasted at once read back line by line", () => {
    const text = LINES.map(([, line]) => line).join("\n");
    const editor = opened();
    editor.view.pasteText(text);
    expect(linesOf(opened(editor.getMarkdown()))).toEqual(LINES.map(([, line]) => line));
  });
});
