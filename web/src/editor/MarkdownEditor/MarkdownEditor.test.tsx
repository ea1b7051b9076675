import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { createRef } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { TooltipProvider } from "../../ui/Tooltip";
import type { EditorHandle } from "./handle";
import { MarkdownEditor, type MarkdownEditorProps } from "./MarkdownEditor";
import { buildOutlineTree, clampOutlineWidth, OUTLINE_COLLAPSED_KEY, OUTLINE_WIDTH_KEY } from "./outline";
import { countOr3, matchFontSize, matchLineHeight, parseTableSize } from "./values";

function show(props: MarkdownEditorProps = {}) {
  const ref = createRef<EditorHandle>();
  const view = render(
    <TooltipProvider>
      <MarkdownEditor ref={ref} {...props} />
    </TooltipProvider>,
  );
  return { ...view, handle: () => ref.current as EditorHandle };
}

beforeEach(() => localStorage.clear());
afterEach(() => localStorage.clear());

describe("outline", { timeout: 30_000 }, () => {
  it.each([
    [600, 480],
    [100, 180],
    [300.6, 301],
    ["wide", 240],
    [null, 240],
  ])("a stored width of %s shows %s", (stored, shown) => {
    expect(clampOutlineWidth(stored === null ? null : String(stored))).toBe(shown);
  });

  it("shows the stored width, and 暂无大纲 without headings", () => {
    localStorage.setItem(OUTLINE_WIDTH_KEY, "600");
    show({ initialMarkdown: "plain text" });
    expect(screen.getByTestId("editor-outline").style.width).toBe("480px");
    expect(screen.getByText("暂无大纲")).toBeTruthy();
  });

  it("stays collapsed when it was collapsed, and remembers being shown again", () => {
    localStorage.setItem(OUTLINE_COLLAPSED_KEY, "1");
    show();
    expect(screen.queryByTestId("editor-outline")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "展开目录" }));
    expect(screen.getByTestId("editor-outline")).toBeTruthy();
    expect(localStorage.getItem(OUTLINE_COLLAPSED_KEY)).toBe("0");
    fireEvent.click(screen.getByRole("button", { name: "折叠目录" }));
    expect(localStorage.getItem(OUTLINE_COLLAPSED_KEY)).toBe("1");
  });

  it("nests headings by their own levels, a skipped level under the nearest above", () => {
    const item = (id: string, originalLevel: number) => ({ id, text: id, originalLevel, isActive: false, pos: 0 });
    const tree = buildOutlineTree([item("a", 1), item("b", 3), item("c", 2), item("d", 1), item("e", 2)]);
    const shape = (nodes: typeof tree): unknown => nodes.map((n) => [n.id, shape(n.children)]);
    expect(shape(tree)).toEqual([
      ["a", [["b", []], ["c", []]]],
      ["d", [["e", []]]],
    ]);
    // Built again after a heading changed: its entry and those on its way are new, the others the same as before.
    const again = buildOutlineTree([item("a", 1), item("b", 3), item("c", 2), item("d", 1), { ...item("e", 2), text: "e!" }], tree);
    expect(again[0]).toBe(tree[0]);
    expect(again[1]).not.toBe(tree[1]);
    expect(again[1]?.children[0]?.text).toBe("e!");
    expect(shape(again)).toEqual(shape(tree));
    expect(buildOutlineTree([item("a", 1), item("b", 3), item("c", 2), item("d", 1), item("e", 2)], tree)).toBe(tree);
  });

  it("lists the document's headings", async () => {
    show({ initialMarkdown: "# 第一章\n\n## 第一节\n\n# 第二章" });
    await waitFor(() => expect(screen.getByRole("link", { name: "第一节" })).toBeTruthy());
    expect(screen.getAllByRole("link").map((a) => a.textContent)).toEqual(["第一章", "第一节", "第二章"]);
    // Anchors arrive with the text, each heading its own.
    const anchors = Array.from(document.querySelectorAll(".ProseMirror [data-toc-id]")).map((h) => h.getAttribute("data-toc-id"));
    expect(new Set(anchors).size).toBe(3);
  });
});

describe("toolbar", { timeout: 30_000 }, () => {
  it("the table dialog reads a value that is not a number as 3 and always adds a header row", async () => {
    const { handle } = show({ initialMarkdown: "" });
    fireEvent.mouseDown(screen.getByRole("tab", { name: "插入" }), { button: 0 });
    fireEvent.click(await screen.findByTestId("cmd-insert.table"));
    const rows = await screen.findByLabelText("行数");
    expect((rows as HTMLInputElement).value).toBe("3");
    fireEvent.change(rows, { target: { value: "abc" } });
    fireEvent.change(screen.getByLabelText("列数"), { target: { value: "3" } });
    fireEvent.click(screen.getByRole("button", { name: "确定" }));
    const json = handle().getJSON();
    const table = json?.content?.find((n) => n.type === "table");
    expect(table?.content).toHaveLength(3);
    expect(table?.content?.[0]?.content?.map((c) => c.type)).toEqual(["tableHeader", "tableHeader", "tableHeader"]);
  });

  it("the format painter copied from plain text stays off", () => {
    show({ initialMarkdown: "plain" });
    const painter = screen.getByTestId("cmd-format.painter");
    fireEvent.click(painter);
    expect(painter.getAttribute("aria-pressed")).toBe("false");
  });

  it("the format painter copies bold and lays it on the next selection", () => {
    const { handle } = show({ initialMarkdown: "**bold** plain" });
    const editor = handle().getEditor();
    act(() => void editor?.commands.setTextSelection(3));
    const painter = screen.getByTestId("cmd-format.painter");
    fireEvent.click(painter);
    expect(painter.getAttribute("aria-pressed")).toBe("true");
    act(() => void editor?.commands.setTextSelection({ from: 5, to: 11 }));
    fireEvent.click(painter);
    expect(handle().getMarkdown()).toBe("**bold plain**");
  });

  it("reports the user's changes as Markdown, not its own setting up", async () => {
    const changes: string[] = [];
    const { handle } = show({ initialMarkdown: "# 标题\n\n正文", onChange: (change) => changes.push(change.markdown) });
    await act(() => new Promise((resolve) => setTimeout(resolve, 30)));
    expect(changes).toEqual([]);
    act(() => void handle().dispatch({ cmd: "block.heading", level: 2 }));
    expect(changes).toHaveLength(1);
    expect(changes[0]).toContain("## ");
  });

  it("reports commands that applied, and counts characters once the change settles", async () => {
    const seen: string[] = [];
    const { handle } = show({ initialMarkdown: "abc", onCommand: (c) => seen.push(c.cmd) });
    act(() => {
      handle().dispatch({ cmd: "doc.selectAll" });
      handle().dispatch({ cmd: "table.deleteRow" });
    });
    expect(seen).toEqual(["doc.selectAll"]);
    await waitFor(() => expect(screen.getByTestId("editor-status").textContent).toContain("3 字符"));
    // The whole text is still selected: typing replaces it.
    act(() => void handle().getEditor()?.commands.insertContent("de"));
    await waitFor(() => expect(screen.getByTestId("editor-status").textContent).toContain("2 字符"));
  });
});

describe("value lists", { timeout: 30_000 }, () => {
  it.each([
    ["4x5", [4, 5]],
    ["2×3", [2, 3]],
    ["abc", [3, 3]],
    ["0x2", [3, 3]],
    [null, [3, 3]],
  ] as const)("table size %s", (input, expected) => {
    expect(parseTableSize(input)).toEqual(expected);
  });

  it("reads counts, sizes and line heights", () => {
    expect(countOr3("abc")).toBe(3);
    expect(countOr3("-1")).toBe(3);
    expect(countOr3("5")).toBe(5);
    expect(matchFontSize(16, null)).toBe("16px");
    expect(matchFontSize(17, null)).toBe("16px");
    expect(matchFontSize(39, "39px")).toBe("39px");
    expect(matchLineHeight(1.52, null)).toBe("1.5");
    expect(matchLineHeight(1.3, "1.3")).toBe("1.3");
  });
});

describe("read-only switch", { timeout: 30_000 }, () => {
  it("keeps what was typed since the text was loaded", () => {
    const ref = createRef<EditorHandle>();
    const props = { ref, initialMarkdown: "loaded" };
    const view = render(
      <TooltipProvider>
        <MarkdownEditor {...props} />
      </TooltipProvider>,
    );
    act(() => void ref.current?.getEditor()?.chain().setTextSelection(7).insertContent(" and typed").run());
    view.rerender(
      <TooltipProvider>
        <MarkdownEditor {...props} readOnly />
      </TooltipProvider>,
    );
    expect(ref.current?.getMarkdown()).toBe("loaded and typed");
    expect(ref.current?.getEditor()?.isEditable).toBe(false);
    expect((screen.getByTestId("cmd-format.bold") as HTMLButtonElement).disabled).toBe(true);
    view.rerender(
      <TooltipProvider>
        <MarkdownEditor {...props} />
      </TooltipProvider>,
    );
    expect(ref.current?.getMarkdown()).toBe("loaded and typed");
    expect(ref.current?.getEditor()?.isEditable).toBe(true);
  });
});

describe("renders around the editor", { timeout: 30_000 }, () => {
  // Handing the view its state again writes the view's selection back into the page: between a key
  // the browser has put in and the view reading it, that moves the caret before the new letter.
  it("a new header or status leaves the view alone", () => {
    const ref = createRef<EditorHandle>();
    const at = (header: string) => (
      <TooltipProvider>
        <MarkdownEditor ref={ref} initialMarkdown="loaded" headerSlot={<span>{header}</span>} />
      </TooltipProvider>
    );
    const view = render(at("saved"));
    const editor = ref.current?.getEditor();
    if (!editor) throw new Error("the editor is not ready");
    const handed: string[] = [];
    const { setProps, updateState } = editor.view;
    editor.view.setProps = (props) => (handed.push("setProps"), setProps.call(editor.view, props));
    editor.view.updateState = (state) => (handed.push("updateState"), updateState.call(editor.view, state));
    for (const header of ["unsaved", "saving", "saved"]) view.rerender(at(header));
    expect(screen.getByText("saved")).toBeTruthy();
    expect(handed).toEqual([]);
  });
});

describe("revisions", { timeout: 30_000 }, () => {
  it("beginRevision at or after the end marks nothing", () => {
    const { handle } = show({ initialMarkdown: "text" });
    const size = handle().getEditor()?.state.doc.content.size ?? 0;
    expect(handle().beginRevision("old", size)).toBe(false);
    expect(handle().beginRevision("old", size + 5)).toBe(false);
    expect(handle().getEditor()?.getHTML()).not.toContain("data-ai-revision");
  });
});
