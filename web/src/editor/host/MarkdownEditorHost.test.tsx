import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, removeBridges } from "../../test/fakeBridge";
import { TooltipProvider } from "../../ui/Tooltip";
import { applyFromDisk, hasActiveEditor, runEditorSetMarkdownTool, setMarkdownInActiveEditor } from "../bridge";
import { MarkdownEditorHost } from "./MarkdownEditorHost";
import { leaveOpenDocument, type OpenDocument } from "./openDocument";

const doc = (fileName = "周报.md"): OpenDocument => ({
  workspaceId: "w1",
  resourceId: "r1",
  parentFolderId: null,
  fileName,
  breadcrumb: ["默认空间", "报告"],
});

function show(bridge: FakeBridge | null, document = doc()) {
  bridge?.install();
  const onClose = vi.fn();
  render(
    <TooltipProvider>
      <MarkdownEditorHost document={document} onClose={onClose} />
    </TooltipProvider>,
  );
  return onClose;
}

const writes = (bridge: FakeBridge) => bridge.calls.filter((c) => c.name === "write_resource_text").map((c) => c.args?.content);
/** The editor is made and loaded in the page's own time: on a busy machine that takes longer than a second. */
const ready = () => waitFor(() => expect(hasActiveEditor()).toBe(true), { timeout: 5_000 });

afterEach(() => {
  removeBridges();
});

describe("editor host", { timeout: 30_000 }, () => {
  it("shows a load failure with a close button", async () => {
    const onClose = show(new FakeBridge({ read_resource_text: () => Promise.reject(new Error("file too large")) }));
    await screen.findByText("加载失败:file too large");
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(onClose).toHaveBeenCalled();
  });

  it("needs the desktop runtime", async () => {
    show(null);
    await screen.findByText(/^加载失败:.*桌面运行时/);
  });

  it("makes the editor while the file is read: hidden, read-only and not registered until the text is in", async () => {
    let arrive: (text: string) => void = () => undefined;
    const bridge = new FakeBridge({ read_resource_text: () => new Promise<string>((resolve) => (arrive = resolve)) });
    show(bridge);
    const surface = await waitFor(() => {
      const found = document.querySelector(".ProseMirror");
      expect(found).not.toBeNull();
      return found as HTMLElement;
    });
    expect(screen.getByText("加载中…")).toBeTruthy();
    expect(surface.getAttribute("contenteditable")).toBe("false");
    expect(hasActiveEditor()).toBe(false);
    act(() => arrive("# 标题\n\n正文"));
    await ready();
    expect(screen.queryByText("加载中…")).toBeNull();
    expect(surface.getAttribute("contenteditable")).toBe("true");
    expect(surface.querySelector("h1")?.textContent).toBe("标题");
    expect(writes(bridge)).toEqual([]);
  });

  it("shows the breadcrumb and the file, then saves on Ctrl+S and shows 错误:未知 for a failure without text", async () => {
    const bridge = new FakeBridge({
      read_resource_text: () => Promise.resolve("# 标题\n\n正文"),
      write_resource_text: () => Promise.reject(new Error("")),
    });
    show(bridge);
    await ready();
    expect(screen.getByTestId("editor-host-header").textContent).toContain("默认空间 / 报告 / 周报.md");
    act(() => void setMarkdownInActiveEditor("# 新标题"));
    expect(await screen.findByTestId("editor-dirty")).toBeTruthy();
    fireEvent.keyDown(window, { key: "S", ctrlKey: true });
    await screen.findByText("错误:未知");
    expect(writes(bridge).map((t) => String(t).trim())).toEqual(["# 新标题"]);
    expect(screen.getByTestId("editor-dirty")).toBeTruthy();
  });

  it("text from disk is saved text: nothing is written and nothing is dirty", async () => {
    const bridge = new FakeBridge({ read_resource_text: () => Promise.resolve("old"), write_resource_text: () => Promise.resolve(null) });
    show(bridge);
    await ready();
    act(() => applyFromDisk("w1", "r1", "# from disk"));
    fireEvent.keyDown(window, { key: "s", ctrlKey: true });
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(screen.queryByTestId("editor-dirty")).toBeNull();
    expect(writes(bridge)).toEqual([]);
  });

  it("leaving saves the pending text first and asks only when that fails", async () => {
    let fail = true;
    const bridge = new FakeBridge({
      read_resource_text: () => Promise.resolve("old"),
      write_resource_text: () => (fail ? Promise.reject(new Error("read-only")) : Promise.resolve(null)),
    });
    show(bridge);
    await ready();
    act(() => void setMarkdownInActiveEditor("changed"));
    const confirm = vi.fn(() => false);
    window.confirm = confirm;
    expect(await leaveOpenDocument()).toBe(false);
    expect(confirm).toHaveBeenCalledWith("文件尚未保存,确定关闭?");
    fail = false;
    expect(await leaveOpenDocument()).toBe(true);
    expect(confirm).toHaveBeenCalledTimes(1);
    expect(writes(bridge)).toEqual(["changed", "changed"]);
    await screen.findByText("已保存");
  });

  it("registers a canvas file, which the agent may change without a question", async () => {
    const bridge = new FakeBridge({ read_resource_text: () => Promise.resolve("draft"), write_resource_text: () => Promise.resolve(null) });
    show(bridge, doc("_canvas-20260518-153300.md"));
    await ready();
    const confirm = vi.fn(() => false);
    window.confirm = confirm;
    let result: Awaited<ReturnType<typeof runEditorSetMarkdownTool>> | undefined;
    await act(async () => {
      result = await runEditorSetMarkdownTool({ markdown: "# canvas" });
    });
    expect(result).toEqual({ ok: true, data: { applied: 1 } });
    expect(confirm).not.toHaveBeenCalled();
  });
});
