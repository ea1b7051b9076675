import type { Editor } from "@tiptap/core";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PROGRAM_UNREACHABLE } from "../../native/shell";
import { FakeBridge, removeBridges } from "../../test/fakeBridge";
import { TooltipProvider } from "../../ui/Tooltip";
import { applyFromDisk, hasActiveEditor, runEditorSetMarkdownTool, setMarkdownInActiveEditor } from "../bridge";
import { MarkdownEditorHost } from "./MarkdownEditorHost";
import { draftKey } from "./draftStore";
import { leaveOpenDocument, type OpenDocument } from "./openDocument";
import { AUTOSAVE_DELAY_MS } from "./saveController";
import { createTextDigest } from "./textDigest";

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
  localStorage.clear();
});

/** The draft kept for the test's document (the unit tests' page has no IndexedDB: drafts go to web storage). */
const keptDraft = (): string | null => {
  const stored = localStorage.getItem(draftKey("w1", "r1"));
  return stored === null ? null : String((JSON.parse(stored) as { text: unknown }).text);
};

/** The native store of one file: a write that names an old text as its base is refused, as the real one does. */
function storedFile(initial: string) {
  const file = { text: initial };
  const digest = createTextDigest();
  const bridge = new FakeBridge({
    read_resource_text: () => Promise.resolve(file.text),
    write_resource_text: async (args) => {
      const expected = args?.expectedSha256;
      if (typeof expected === "string" && expected !== (await digest.of(file.text))) {
        throw new Error("stored file changed since it was read");
      }
      file.text = String(args?.content);
      return { changed: true };
    },
  });
  return { file, bridge };
}

/** Lets promise callbacks run, and nothing that waits for a timer or another task. */
async function settleMicrotasks() {
  for (let i = 0; i < 50; i++) await Promise.resolve();
}

const surface = () => document.querySelector(".ProseMirror") as HTMLElement;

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

  it("a save that cannot reach the program says so in the UI's language and keeps the unsaved mark", async () => {
    const bridge = new FakeBridge({
      read_resource_text: () => Promise.resolve("# 标题\n\n正文"),
      write_resource_text: () => Promise.reject(new Error(PROGRAM_UNREACHABLE)),
    });
    show(bridge);
    await ready();
    act(() => void setMarkdownInActiveEditor("# 新标题"));
    fireEvent.keyDown(window, { key: "s", ctrlKey: true });
    await screen.findByText("保存失败:无法连接到程序");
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

  it("keys typed while the leave's save runs are saved as well, and nobody is asked", async () => {
    const file = { text: "old" };
    let release: () => void = () => undefined;
    let held = false;
    const bridge = new FakeBridge({
      read_resource_text: () => Promise.resolve(file.text),
      write_resource_text: async (args) => {
        if (!held) {
          held = true;
          await new Promise<void>((resolve) => (release = resolve));
        }
        file.text = String(args?.content);
        return { changed: true };
      },
    });
    show(bridge);
    await ready();
    act(() => void setMarkdownInActiveEditor("first"));
    const confirm = vi.fn(() => false);
    window.confirm = confirm;
    const leaving = leaveOpenDocument();
    await waitFor(() => expect(writes(bridge)).toHaveLength(1));
    act(() => void setMarkdownInActiveEditor("first and more"));
    release();
    expect(await leaving).toBe(true);
    expect(confirm).not.toHaveBeenCalled();
    expect(file.text.trim()).toBe("first and more");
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

  it("a save over a file another window changed asks; overwrite writes the text, reload takes the file's", async () => {
    const { file, bridge } = storedFile("# 原文\n");
    show(bridge);
    await ready();
    act(() => void setMarkdownInActiveEditor("我的修改"));
    file.text = "另一个窗口的修改\n";
    fireEvent.keyDown(window, { key: "s", ctrlKey: true });
    const dialog = await screen.findByTestId("editor-conflict-dialog");
    expect(dialog.textContent).toContain("文件已在别处更改");
    expect(file.text).toBe("另一个窗口的修改\n");
    fireEvent.click(screen.getByRole("button", { name: "覆盖" }));
    await waitFor(() => expect(file.text.trim()).toBe("我的修改"));
    await screen.findByText("已保存");

    act(() => void setMarkdownInActiveEditor("再改一次"));
    file.text = "又被改了\n";
    fireEvent.keyDown(window, { key: "s", ctrlKey: true });
    fireEvent.click(await screen.findByRole("button", { name: "重新载入" }));
    await waitFor(() => expect(surface().textContent).toBe("又被改了"));
    expect(file.text).toBe("又被改了\n");
    expect(screen.queryByTestId("editor-dirty")).toBeNull();
  });

  it("keeping the text over a changed file leaves it unsaved and open", async () => {
    const { file, bridge } = storedFile("原文");
    const onClose = show(bridge);
    await ready();
    act(() => void setMarkdownInActiveEditor("我的修改"));
    file.text = "别处的修改";
    const leaving = leaveOpenDocument();
    fireEvent.click(await screen.findByRole("button", { name: "取消" }));
    expect(await leaving).toBe(false);
    expect(onClose).not.toHaveBeenCalled();
    expect(file.text).toBe("别处的修改");
    await waitFor(() => expect(screen.getByTestId("editor-save-status").textContent).toBe("未保存:文件已在别处更改"));
    expect(screen.getByTestId("editor-dirty")).toBeTruthy();
  });

  it("a letter typed and deleted again leaves nothing unsaved at once; one kept stays unsaved and is written", async () => {
    const { file, bridge } = storedFile("# 标题\n\n正文");
    // The save and the renders take their time on a busy machine; only the mark's going must come with the key.
    const slow = { timeout: 10_000 };
    show(bridge);
    await ready();
    const editor = (surface() as HTMLElement & { editor: Editor }).editor;
    const end = editor.state.doc.content.size - 1;
    act(() => void editor.view.dispatch(editor.state.tr.insertText("x", end)));
    expect(await screen.findByTestId("editor-dirty", {}, slow)).toBeTruthy();
    act(() => void editor.view.dispatch(editor.state.tr.delete(end, end + 1)));
    expect(screen.queryByTestId("editor-dirty")).toBeNull();
    // The timer the letter started is gone with it: nothing is written.
    await act(() => new Promise((resolve) => setTimeout(resolve, AUTOSAVE_DELAY_MS + 200)));
    expect(writes(bridge)).toEqual([]);
    act(() => void editor.view.dispatch(editor.state.tr.insertText("y", end)));
    await waitFor(() => expect(file.text.trim()).toBe("# 标题\n\n正文y"), slow);
    await waitFor(() => expect(screen.queryByTestId("editor-dirty")).toBeNull(), slow);
    // Back to the text the save wrote, after a change: clean again at once.
    act(() => void editor.view.dispatch(editor.state.tr.insertText("z", end + 1)));
    expect(await screen.findByTestId("editor-dirty", {}, slow)).toBeTruthy();
    act(() => void editor.view.dispatch(editor.state.tr.delete(end + 1, end + 2)));
    expect(screen.queryByTestId("editor-dirty")).toBeNull();
  });

  it("the page being left sends the pending text at once, without waiting for the timer or another task", async () => {
    const { file, bridge } = storedFile("原文");
    show(bridge);
    await ready();
    // The base's digest is worked out while the person reads.
    await act(() => new Promise((resolve) => setTimeout(resolve, 500)));
    act(() => void setMarkdownInActiveEditor("刚打的字"));
    window.dispatchEvent(new Event("pagehide"));
    await settleMicrotasks();
    expect(writes(bridge).map((t) => String(t).trim())).toEqual(["刚打的字"]);
    await waitFor(() => expect(file.text.trim()).toBe("刚打的字"));
  });

  it.each([
    { case: "a plain Esc closes", init: {}, fullscreen: false, closes: true },
    { case: "Esc that ends an input method's composition does not", init: { isComposing: true }, fullscreen: false, closes: false },
    { case: "Esc reported as a composition key does not", init: { keyCode: 229 }, fullscreen: false, closes: false },
    { case: "Esc in full screen does not", init: {}, fullscreen: true, closes: false },
  ])("$case", async ({ init, fullscreen, closes }) => {
    const { bridge } = storedFile("原文");
    const onClose = show(bridge);
    await ready();
    act(() => surface().focus());
    if (fullscreen) Object.defineProperty(document, "fullscreenElement", { value: document.body, configurable: true });
    try {
      fireEvent.keyDown(window, { key: "Escape", ...init });
      await settleMicrotasks();
      await new Promise((resolve) => setTimeout(resolve, 20));
      expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
    } finally {
      if (fullscreen) Reflect.deleteProperty(document, "fullscreenElement");
    }
  });

  it("text a save could not write is kept, offered back when the file opens again, and goes once restored and saved", async () => {
    const failing = new FakeBridge({
      read_resource_text: () => Promise.resolve("# 标题\n\n原文"),
      write_resource_text: () => Promise.reject(new Error(PROGRAM_UNREACHABLE)),
    });
    show(failing);
    await ready();
    act(() => void setMarkdownInActiveEditor("# 标题\n\n没存上的修改"));
    fireEvent.keyDown(window, { key: "s", ctrlKey: true });
    await screen.findByText("保存失败:无法连接到程序");
    await waitFor(() => expect(keptDraft()?.trim()).toBe("# 标题\n\n没存上的修改"));
    cleanup();
    removeBridges();
    // The closed editor's last try at saving runs now, and finds no program either.
    await settleMicrotasks();

    const { file, bridge } = storedFile("# 标题\n\n原文");
    show(bridge);
    const dialog = await screen.findByTestId("editor-draft-dialog", {}, { timeout: 10_000 });
    expect(dialog.textContent).toContain("恢复未保存的内容?");
    expect(screen.getByTestId("editor-draft-excerpt").textContent).toBe("第 3 行起- 原文+ 没存上的修改");
    fireEvent.click(screen.getByRole("button", { name: "恢复" }));
    await waitFor(() => expect(surface().textContent).toContain("没存上的修改"));
    await waitFor(() => expect(file.text.trim()).toBe("# 标题\n\n没存上的修改"), { timeout: 10_000 });
    await waitFor(() => expect(keptDraft()).toBeNull());
  });

  it("a draft discarded goes, and the file's text stays as it is", async () => {
    localStorage.setItem(draftKey("w1", "r1"), JSON.stringify({ workspaceId: "w1", resourceId: "r1", text: "旧的草稿", keptAt: Date.now(), owner: "an earlier page" }));
    const { bridge } = storedFile("原文");
    show(bridge);
    fireEvent.click(await screen.findByRole("button", { name: "放弃" }, { timeout: 10_000 }));
    await waitFor(() => expect(keptDraft()).toBeNull());
    expect(screen.queryByTestId("editor-draft-dialog")).toBeNull();
    expect(surface().textContent).toBe("原文");
    expect(writes(bridge)).toEqual([]);
  });

  it("while text is unsaved, the page asks before it goes and keeps the text", async () => {
    const { bridge } = storedFile("原文");
    show(bridge);
    await ready();
    const leave = () => {
      const event = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(leave()).toBe(false);
    act(() => void setMarkdownInActiveEditor("刚打的字"));
    expect(leave()).toBe(true);
    expect(keptDraft()?.trim()).toBe("刚打的字");
  });
});
