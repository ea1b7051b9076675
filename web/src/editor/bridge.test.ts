import type { Editor } from "@tiptap/core";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import {
  acceptAllRevisions,
  applyFromDisk,
  beginWrite,
  appendWrite,
  dispatchEditorCommands,
  finishWrite,
  hasActiveEditor,
  rejectAllRevisions,
  runEditorDispatchTool,
  runEditorSetMarkdownTool,
  setActiveEditor,
  setMarkdownInActiveEditor,
  EDITOR_DISPATCH_TOOL,
  type ApplyMarkdown,
} from "./bridge";
import { createEditorHandle, type EditorHandle } from "./MarkdownEditor/handle";
import { makeEditor } from "../test/testEditor";
import { bridgeTexts } from "./texts";

let editor: Editor;
let handle: EditorHandle;
let bridge: FakeBridge;
const applied: [string, unknown][] = [];
const applyMarkdown: ApplyMarkdown = (markdown, options) => {
  applied.push([markdown, options]);
  handle.setMarkdown(markdown);
};

function open(markdown: string, fileName = "笔记.md", extra: { workspaceId?: string | null } = {}) {
  editor = makeEditor(markdown);
  handle = createEditorHandle(() => editor);
  setActiveEditor(handle, { fileName, resourceId: "r1", workspaceId: "workspaceId" in extra ? extra.workspaceId : "w1", isCanvas: fileName.startsWith("_canvas-"), applyMarkdown });
}

/** The answers the confirmation box gives, in order. */
function stubConfirm(...answers: boolean[]) {
  const confirm = vi.fn((_message?: string) => answers.shift() ?? false);
  window.confirm = confirm;
  return confirm;
}

const logged = () => bridge.calls.filter((c) => c.name === "log_editor_command").map((c) => (c.args as { params: Record<string, unknown> }).params);

beforeEach(() => {
  applied.length = 0;
  bridge = new FakeBridge({ log_editor_command: () => Promise.resolve(null) }).install();
});

afterEach(() => {
  setActiveEditor(null);
  editor?.destroy();
  removeBridges();
});

describe("without an editor", { timeout: 30_000 }, () => {
  it("the two tools fail with their own texts and record nothing", async () => {
    setActiveEditor(null);
    expect(hasActiveEditor()).toBe(false);
    expect(await runEditorSetMarkdownTool({ markdown: "# x" })).toEqual({ ok: false, error: bridgeTexts.noEditorWrite });
    expect(await runEditorDispatchTool({ commands: [{ cmd: "format.bold" }] })).toEqual({ ok: false, error: bridgeTexts.noEditorEdit });
    expect(bridgeTexts.noEditorWrite).toContain("然后再让 AI 写入。");
    expect(bridgeTexts.noEditorEdit).toContain(",然后再让 AI 编辑。");
    expect(logged()).toEqual([]);
  });

  it("setActiveEditor announces every change", () => {
    const seen = vi.fn();
    window.addEventListener("torva-editor-active-changed", seen);
    open("a");
    setActiveEditor(null);
    window.removeEventListener("torva-editor-active-changed", seen);
    expect(seen).toHaveBeenCalledTimes(2);
  });
});

describe("dispatching commands", { timeout: 30_000 }, () => {
  it("asks with the file name and the count, runs, records each command", async () => {
    open("hello", "周报.md");
    editor.commands.selectAll();
    const confirm = stubConfirm(true);
    const result = await dispatchEditorCommands({ commands: [{ cmd: "format.bold", semanticPath: { a: 1 } }, { cmd: "block.heading", level: 2 }] });
    expect(result).toEqual({ ok: true, data: { applied: 2 } });
    expect(confirm).toHaveBeenCalledWith("AI 想在「周报.md」里执行 2 条编辑命令，允许吗？\n\n点 取消 = 拒绝；点 确定 = 允许。");
    expect(handle.getMarkdown().trim()).toBe("## **hello**");
    expect(logged()).toEqual([
      { workspaceId: "w1", resourceId: "r1", commandName: "format.bold", payloadSummary: null, invokedBy: "ai", succeeded: true },
      { workspaceId: "w1", resourceId: "r1", commandName: "block.heading", payloadSummary: '{"level":2}', invokedBy: "ai", succeeded: true },
    ]);
  });

  it("a refusal changes nothing and records nothing", async () => {
    open("hello");
    stubConfirm(false);
    expect(await dispatchEditorCommands({ commands: [{ cmd: "doc.clear" }] })).toEqual({ ok: false, error: bridgeTexts.refused });
    expect(bridgeTexts.refused).toBe("用户在 Approval Gate 拒绝了这批编辑命令。");
    expect(handle.getMarkdown()).toBe("hello");
    expect(logged()).toEqual([]);
  });

  it("a canvas is never asked about", async () => {
    open("hello", "_canvas-20260518-153300.md");
    const confirm = stubConfirm();
    expect((await dispatchEditorCommands({ commands: [{ cmd: "doc.selectAll" }] })).ok).toBe(true);
    expect((await runEditorSetMarkdownTool({ markdown: "# new" })).ok).toBe(true);
    expect(confirm).not.toHaveBeenCalled();
  });

  it("refuses a whole-file replacement that is not a text, and leaves the file", async () => {
    open("# 预算\n旧的内容");
    const confirm = stubConfirm();
    for (const markdown of [["# 预算", "新的内容"], 12, null, undefined]) {
      expect(await runEditorSetMarkdownTool({ markdown })).toEqual({ ok: false, error: "markdown 必须是文本;文件没有改动" });
    }
    expect(confirm).not.toHaveBeenCalled();
    expect(handle.getMarkdown()).toBe("# 预算\n旧的内容");
  });

  it("rejects an empty or missing list", async () => {
    open("a");
    expect(await dispatchEditorCommands({ commands: [] })).toEqual({ ok: false, error: "commands 必须是非空数组" });
    expect(await dispatchEditorCommands({ commands: "x" })).toEqual({ ok: false, error: "commands 必须是非空数组" });
    expect(await runEditorDispatchTool({ commands: "x" })).toEqual({ ok: false, error: "commands 必须是数组" });
  });

  it("a batch with a failing command is reported failed and recorded as not succeeded", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    open("text", "_canvas-a.md");
    const result = await dispatchEditorCommands({ commands: [{ cmd: "doc.selectAll" }, { cmd: "table.deleteRow" }] });
    expect(result).toEqual({ ok: false, error: bridgeTexts.dispatchFailed });
    expect(logged().map((p) => p.succeeded)).toEqual([false, false]);
    expect(await runEditorDispatchTool({ commands: [{ cmd: "table.deleteRow" }] })).toEqual({ ok: false, error: bridgeTexts.dispatchFailed });
  });

  it("cuts a long argument summary to 480 characters and three dots", async () => {
    open("a", "_canvas-b.md");
    await dispatchEditorCommands({ commands: [{ cmd: "insert.text", text: "长".repeat(1000) }] });
    const summary = String(logged()[0]?.payloadSummary);
    expect(Array.from(summary)).toHaveLength(483);
    expect(summary.endsWith("...")).toBe(true);
  });

  it("records nothing in browser mode or without a workspace", async () => {
    open("a", "_canvas-c.md", { workspaceId: null });
    await dispatchEditorCommands({ commands: [{ cmd: "doc.selectAll" }] });
    expect(logged()).toEqual([]);
    removeBridges();
    open("a", "_canvas-c.md");
    expect((await dispatchEditorCommands({ commands: [{ cmd: "doc.selectAll" }] })).ok).toBe(true);
    expect(bridge.calls).toEqual([]);
  });

  it("the tool answers with the count and a message", async () => {
    open("a", "_canvas-d.md");
    expect(await runEditorDispatchTool({ commands: [{ cmd: "doc.selectAll" }] })).toEqual({
      ok: true,
      data: { applied: 1, message: "已执行 1 条编辑命令" },
    });
  });

  it("tells the model every AI command", () => {
    expect(EDITOR_DISPATCH_TOOL.description).toContain("可用命令(44 个):");
    expect(EDITOR_DISPATCH_TOOL.description).toContain("- block.heading: 将当前块切换为指定级别的标题");
    expect(EDITOR_DISPATCH_TOOL.parameters.properties.commands.items.properties.cmd.enum).toHaveLength(44);
  });
});

describe("replacing the text", { timeout: 30_000 }, () => {
  it("editor_set_markdown passes the approval gate", async () => {
    open("old");
    const confirm = stubConfirm(false, true);
    expect(await runEditorSetMarkdownTool({ markdown: "# new" })).toEqual({ ok: false, error: bridgeTexts.refused });
    expect(handle.getMarkdown()).toBe("old");
    expect(await runEditorSetMarkdownTool({ markdown: "# new" })).toEqual({ ok: true, data: { applied: 1 } });
    expect(handle.getMarkdown().trim()).toBe("# new");
    expect(confirm).toHaveBeenCalledTimes(2);
  });

  it("a markdown that is not text replaces nothing, even in a canvas", async () => {
    open("old", "_canvas-e.md");
    expect((await runEditorSetMarkdownTool({ markdown: 42 })).ok).toBe(false);
    expect(applied).toEqual([]);
  });

  it("an apply that throws gives its message", () => {
    setActiveEditor(createEditorHandle(() => null), {
      fileName: "a.md",
      applyMarkdown: () => {
        throw new Error("boom");
      },
    });
    expect(setMarkdownInActiveEditor("x")).toEqual({ ok: false, error: "boom" });
  });

  it("applyFromDisk reaches only the open resource", () => {
    open("old");
    applyFromDisk("w1", "other", "# other");
    applyFromDisk("w1", "r1", "# disk");
    expect(applied).toEqual([["# disk", { fromDisk: true }]]);
  });
});

describe("write mode", { timeout: 30_000 }, () => {
  it("appends, marks the written text as a revision, and rejection puts the old text back", () => {
    open("before");
    expect(beginWrite("append")).toBe(true);
    expect(beginWrite("append")).toBe(false);
    expect(editor.isEditable).toBe(false);
    appendWrite(" after");
    expect(finishWrite()).toBe(true);
    expect(editor.isEditable).toBe(true);
    expect(editor.getHTML()).toContain('<span data-ai-revision="insert"> after</span>');
    rejectAllRevisions();
    expect(handle.getMarkdown()).toBe("before");
  });

  it("accepting keeps the text and drops the marks; replace mode starts empty", () => {
    open("before");
    expect(beginWrite("replace")).toBe(true);
    appendWrite("new text");
    expect(finishWrite()).toBe(true);
    acceptAllRevisions();
    expect(handle.getMarkdown()).toBe("new text");
    expect(editor.getHTML()).not.toContain("data-ai-revision");
  });

  it("finishing with nothing written marks no revision", () => {
    open("before");
    expect(beginWrite("append")).toBe(true);
    expect(finishWrite()).toBe(false);
    expect(finishWrite()).toBe(false);
  });
});
