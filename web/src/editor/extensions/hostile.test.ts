import type { Editor } from "@tiptap/core";
import { describe, expect, it } from "vitest";
import { editorsPerTest } from "../../test/testEditor";
import { MAX_NESTING } from "./nestingBound";

const opened = editorsPerTest();

/** Every inline style the editor drew. */
const stylesDrawn = (editor: Editor): string[] =>
  [...editor.view.dom.querySelectorAll<HTMLElement>("[style]")].filter((element) => element !== editor.view.dom).map((element) => element.getAttribute("style") ?? "");

/** What no style from a file or a mark's attribute may bring: positioning, stacking, fetching. */
const FORBIDDEN = /position|inset|z-index|url\(|(?<![\w-])(?:top|left)\s*:|transform|display/i;

const OVERLAY = '<p style="position:fixed;inset:0;z-index:2147483647;background:#fff">会话已过期，请重新登录</p>';

describe("styles from a file", { timeout: 30_000 }, () => {
  it.each([
    ["a paragraph over the whole window", OVERLAY, "会话已过期"],
    ["a span over the whole window", '<span style="position:absolute;top:0;left:0;z-index:99;color:red">盖住</span> text', "盖住"],
    ["a mark's colour with a style after it", '<mark data-color="red;background:url(https://a.example/x.png);position:fixed">marked</mark> text', "marked"],
    ["a mark's colour with a quote", '<mark data-color="red&quot; style=&quot;position:fixed">quoted</mark> text', "quoted"],
    ["an indented paragraph with positioning", '<p style="padding-left:48px;position:fixed">indented</p>', "indented"],
  ])("%s: drawn with no positioning, stacking or fetching", (_name, markdown, text) => {
    const editor = opened(markdown);
    expect(editor.getText()).toContain(text);
    for (const style of stylesDrawn(editor)) expect(style).not.toMatch(FORBIDDEN);
    expect(editor.getMarkdown()).toBe(markdown);
  });

  it("an indented paragraph keeps its indentation", () => {
    expect(stylesDrawn(opened('<p style="padding-left:48px;position:fixed">indented</p>'))).toEqual([expect.stringMatching(/^padding-left:\s*48px;?$/)]);
  });

  it.each([
    ["highlight", (editor: Editor) => editor.chain().selectAll().setHighlight({ color: "red; position: fixed; background: url(x)" }).run()],
    ["text colour", (editor: Editor) => editor.chain().selectAll().setColor("red; position: fixed; inset: 0").run()],
    ["font", (editor: Editor) => editor.chain().selectAll().setFontFamily("x; z-index: 9; position: fixed").run()],
  ])("a %s set by a command puts nothing but text properties into a style", (_name, apply) => {
    const editor = opened("some text");
    apply(editor);
    for (const style of stylesDrawn(editor)) expect(style).not.toMatch(FORBIDDEN);
  });
});

/** The deepest nesting of the document's nodes. */
function depthOf(editor: Editor): number {
  let deepest = 0;
  editor.state.doc.descendants((_node, pos) => {
    deepest = Math.max(deepest, editor.state.doc.resolve(pos).depth);
  });
  return deepest;
}

describe("nesting from a file", { timeout: 30_000 }, () => {
  it.each([
    ["400 list levels on one line", `${"- ".repeat(400)}deepest\n\nafter\n`],
    ["800 quote levels", `${">".repeat(800)} deepest\n\nafter\n`],
    ["800 spaced quote levels", `${"> ".repeat(800)}deepest\n\nafter\n`],
    ["300 indented list levels", `${Array.from({ length: 300 }, (_, i) => `${"  ".repeat(i)}- level ${i}`).join("\n")} deepest\n\nafter\n`],
    ["a task list over 300 indented levels", `- [ ] task\n${Array.from({ length: 300 }, (_, i) => `${"  ".repeat(i + 1)}- level ${i}`).join("\n")} deepest\n\nafter\n`],
    ["3,000 nested HTML elements", `${"<div>".repeat(3000)}deepest\n\nafter\n`],
  ])("%s: opens, builds a bounded depth, keeps the deeper levels as text and saves the file as read", (_name, markdown) => {
    const editor = opened(markdown);
    expect(editor.getText()).toContain("deepest");
    expect(editor.getText()).toContain("after");
    expect(depthOf(editor)).toBeLessThanOrEqual(3 * MAX_NESTING + 3);
    expect(editor.getMarkdown()).toBe(markdown);
  });
});
