import { act, render } from "@testing-library/react";
import type { Editor } from "@tiptap/core";
import { createRef } from "react";
import { describe, expect, it, vi } from "vitest";
import { TooltipProvider } from "../../ui/Tooltip";
import { readHeadings } from "../extensions/outline";
import { previewOf, PREVIEW_LIMITS, type PreviewLimits } from "../extensions/parse";
import { makeEditor } from "../../test/testEditor";
import type { EditorHandle } from "./handle";
import { MarkdownEditor, type MarkdownEditorProps } from "./MarkdownEditor";

/** Small limits, so that a document of a few chapters counts as long here. */
const SMALL: PreviewLimits = { from: 4_000, chars: 1_000 };

vi.mock(import("../extensions/parse"), async (original) => {
  const actual = await original();
  return { ...actual, previewOf: (markdown: string, limits: PreviewLimits = SMALL) => actual.previewOf(markdown, limits) };
});

const chapter = (i: number) =>
  `# 第 ${i} 章\n\n正文 ${i}，**重点** 共 ${i * 3} 家。\n\n- 项目 ${i}\n  - 子项 ${i}\n\n| 区域 | 金额 |\n| --- | --- |\n| 华东 | ${i} |\n\n` +
  "```ts\nconst total = 1;\n```\n\n";

function long(size: number): string {
  let markdown = "";
  for (let i = 1; markdown.length <= size; i++) markdown += chapter(i);
  return markdown;
}

/**
 * The editor on the page, with `loaded`, settled once it reports the whole
 * text in. How long that takes is a figure of bench/web/editor.bench.mjs,
 * not a verdict here.
 */
function show(props: MarkdownEditorProps) {
  const ref = createRef<EditorHandle>();
  let reportReady = () => {};
  const loaded = new Promise<void>((resolve) => (reportReady = resolve));
  const onReady = (editor: Editor) => {
    props.onReady?.(editor);
    reportReady();
  };
  render(
    <TooltipProvider>
      <MarkdownEditor ref={ref} {...props} onReady={onReady} />
    </TooltipProvider>,
  );
  // Until it is ready the handle offers no editor: the one on the page is looked at directly.
  const element = document.querySelector(".ProseMirror") as (HTMLElement & { editor?: Editor }) | null;
  return { handle: () => ref.current as EditorHandle, editor: element?.editor, loaded };
}

/** Heading anchors are made afresh by every load. */
const withoutAnchors = (json: unknown) => JSON.stringify(json).replace(/"(id|data-toc-id)":"[^"]*"/g, '"$1":null');

describe("a long document", () => {
  it("is shown read-only from its beginning, then loaded whole, as a short one would be, with no change reported", async () => {
    const markdown = long(SMALL.from);
    let ready = 0;
    let changes = 0;
    const { handle, editor, loaded } = show({ initialMarkdown: markdown, onReady: () => ready++, onChange: () => changes++ });
    expect(handle().isReady()).toBe(false);
    expect(editor?.isEditable).toBe(false);
    expect(editor?.getText()).toContain("第 1 章");
    expect(editor?.getText()).not.toContain(`第 ${markdown.split("\n# ").length} 章`);
    await act(() => loaded);
    expect(handle().isReady()).toBe(true);
    expect(editor?.isEditable).toBe(true);
    expect(ready).toBe(1);
    const direct = makeEditor(markdown);
    expect(withoutAnchors(handle().getJSON())).toBe(withoutAnchors(direct.getJSON()));
    expect(handle().getMarkdown()).toBe(direct.getMarkdown());
    direct.destroy();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(changes).toBe(0);
  });

  it("loaded in stretches, has an anchor of its own on every heading and is saved unchanged byte for byte, bare addresses and all", async () => {
    const markdown = `${long(2 * SMALL.from)}See https://a.example/x and www.b.example \n\n# Last https://c.example\n`;
    const { handle, loaded } = show({ initialMarkdown: markdown });
    await act(() => loaded);
    const doc = handle().getEditor()?.state.doc;
    const headings = doc === undefined ? [] : readHeadings(doc);
    expect(headings.map((heading) => heading.text)).toEqual(markdown.match(/^# .*$/gm)?.map((line) => line.slice(2)));
    expect(headings.every((heading) => heading.id !== "")).toBe(true);
    expect(new Set(headings.map((heading) => heading.id)).size).toBe(headings.length);
    expect(handle().getMarkdown()).toBe(markdown);
  });

  it("stays read-only once loaded when asked to be", async () => {
    const { handle, loaded } = show({ initialMarkdown: long(SMALL.from), readOnly: true });
    await act(() => loaded);
    expect(handle().isReady()).toBe(true);
    expect(handle().getEditor()?.isEditable).toBe(false);
  });

  it("begins at a blank line past the first screens, outside code", () => {
    const limits = PREVIEW_LIMITS;
    const { from, chars } = limits;
    expect(previewOf("# short\n\ntext", limits)).toBeNull();
    expect(previewOf(long(from - 400), limits)).toBeNull();
    const markdown = long(from);
    const preview = previewOf(markdown, limits) ?? "";
    expect(preview.length).toBeGreaterThanOrEqual(chars);
    expect(markdown.startsWith(preview)).toBe(true);
    expect(markdown.slice(preview.length, preview.length + 1)).toBe("\n");
    // A fence open across the mark ends first, blank lines in it and all.
    const fenced = `${"a\n\n".repeat(chars / 3)}~~~~\ncode\n\n\`\`\`\n\n~~~\nmore\n~~~~\n\n${"b\n\n".repeat(from / 3)}`;
    expect(previewOf(fenced, limits)?.endsWith("more\n~~~~\n")).toBe(true);
    // No blank line soon enough: nothing is shown first.
    expect(previewOf("x".repeat(from + 1), limits)).toBeNull();
  });
});
