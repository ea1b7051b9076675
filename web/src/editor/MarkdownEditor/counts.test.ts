import type { Node as ProseMirrorNode } from "@tiptap/pm/model";
import { describe, expect, it } from "vitest";
import { editorsPerTest } from "../../test/testEditor";
import { countsOf, type Counts } from "./counts";

const opened = editorsPerTest();

describe("the counts of the status bar", () => {
  it.each([
    ["paragraphs and headings", "# Title here\n\nOne two three.\n\nFour\n"],
    ["lists, quotes and tables", "- a b\n  - nested c\n\n> quoted d e\n\n| h1 | h2 |\n|---|---|\n| x y | z |\n"],
    ["images, hard breaks and code", "Text ![i](a.svg) more  \nafter break\n\n```\ncode line\n```\n"],
    ["Chinese without spaces", "中文的段落。\n\n第二段 有 空格\n"],
  ])("%s: summed per block, they are the counter's for the whole document, and stay so after a change", (_name, markdown) => {
    const editor = opened(markdown);
    const storage = editor.storage.characterCount;
    const counted = new WeakMap<ProseMirrorNode, Counts>();
    expect(countsOf(editor, counted)).toEqual({ characters: storage.characters(), words: storage.words() });
    editor.view.dispatch(editor.state.tr.insertText("new words ", 1));
    expect(countsOf(editor, counted)).toEqual({ characters: storage.characters(), words: storage.words() });
  });
});
