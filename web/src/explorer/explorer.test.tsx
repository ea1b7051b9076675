/**
 * The explorer inside the real root, against an in-memory native side that
 * keeps one workspace tree and answers the resource commands from it.
 */
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import App from "../app/App";
import { BUS, dispatchBus } from "../lib/bus";
import { activateUserProfile } from "../profile/profile";
import { setStorageScope } from "../profile/storage";
import type { ResourceNode } from "../resources/types";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import { stubPlatform } from "../test/platformFetch";

const file = (id: string, name: string, size = 10): ResourceNode => ({ id, name, type: "file", rawSizeBytes: size, size: `${size} B`, updatedAt: "2026-01-02T03:04:05Z" });
const folder = (id: string, name: string, children: ResourceNode[] = []): ResourceNode => ({ id, name, type: "folder", children });

let restoreSize: Array<() => void> = [];
beforeAll(() => {
  for (const prop of ["clientHeight", "clientWidth", "offsetHeight", "offsetWidth"] as const) {
    const original = Object.getOwnPropertyDescriptor(HTMLElement.prototype, prop);
    Object.defineProperty(HTMLElement.prototype, prop, { configurable: true, get: () => 800 });
    restoreSize.push(() => original && Object.defineProperty(HTMLElement.prototype, prop, original));
  }
});
afterAll(() => restoreSize.forEach((undo) => undo()));
afterEach(() => {
  localStorage.clear();
  removeBridges();
  setStorageScope("local");
  restoreSize = restoreSize.length > 4 ? restoreSize.slice(0, 4) : restoreSize;
});

function findIn(nodes: ResourceNode[], id: string): ResourceNode | null {
  for (const node of nodes) {
    if (node.id === id) return node;
    const inner = findIn(node.children ?? [], id);
    if (inner !== null) return inner;
  }
  return null;
}

/** A native side over one tree; every command the explorer sends is recorded. */
function nativeSide(children: ResourceNode[], extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const tree = { id: "w1", name: "默认空间", type: "personal", icon: "folder", children };
  let serial = 0;
  const answers: Record<string, (args: Record<string, unknown> | undefined) => Promise<unknown>> = {
    switch_data_profile: async () => ({ ok: true, pendingLegacyAvailable: false }),
    list_workspaces: async () => [structuredClone(tree)],
    list_resource_children: async (args) => {
      const parent = args?.parentId as string | null;
      const items = parent === null ? tree.children : (findIn(tree.children, parent)?.children ?? []);
      return { items: items.map(({ children: _c, ...rest }) => rest), nextCursor: null, total: items.length };
    },
    get_resource_preview: async () => null,
    get_resource_metadata: async () => null,
    get_file_summary: async () => null,
    delete_resources: async (args) => {
      const ids = args?.resourceIds as string[];
      const drop = (list: ResourceNode[]): ResourceNode[] =>
        list.filter((n) => !ids.includes(n.id)).map((n) => (n.children ? { ...n, children: drop(n.children) } : n));
      tree.children = drop(tree.children);
      return ids.length;
    },
    deep_copy_resource: async (args) => {
      const params = args?.params as { resourceId: string; targetParentId: string | null; targetName?: string };
      const source = findIn(tree.children, params.resourceId) as ResourceNode;
      const copy = { ...source, id: `copy-${++serial}`, name: params.targetName ?? source.name };
      const list = params.targetParentId === null ? tree.children : (findIn(tree.children, params.targetParentId)?.children as ResourceNode[]);
      if (list.some((n) => n.name.toLowerCase() === copy.name.toLowerCase())) {
        throw new Error(`target already has a resource named '${copy.name}',please rename or remove first`);
      }
      list.push(copy);
      return copy;
    },
  };
  for (const [name, answer] of Object.entries(extra)) answers[name] = async (args) => answer(args ?? {});
  return { bridge: new FakeBridge(answers).install(), tree };
}

async function openExplorer(children: ResourceNode[], extra?: Record<string, (args: Record<string, unknown>) => unknown>) {
  localStorage.setItem("kestrelwin.user.accessToken", "a");
  localStorage.setItem("kestrelwin.user.refreshToken", "r");
  localStorage.setItem("kestrelwin.user.info", JSON.stringify({ userId: "42", loginName: "alice" }));
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
  stubPlatform({});
  const side = nativeSide(children, extra);
  render(<App />);
  await screen.findByTestId("folder-view");
  return side;
}

const item = (name: string) => document.querySelector(`[data-item-id][data-node-name="${name}"]`) as HTMLElement;
const selectedNames = () =>
  Array.from(document.querySelectorAll('[data-item-id][aria-selected="true"]')).map((el) => (el as HTMLElement).dataset.nodeName);

describe("explorer", () => {
  it("lists the folder sorted folders first and selects with Ctrl and Shift in display order", async () => {
    await openExplorer([file("c", "c.txt"), file("a", "a.txt"), folder("f", "docs"), file("b", "b.txt"), file("d", "d.txt")]);
    await waitFor(() => expect(item("d.txt")).toBeTruthy());
    const names = Array.from(document.querySelectorAll("[data-item-id]")).map((el) => (el as HTMLElement).dataset.nodeName);
    expect(names).toEqual(["docs", "a.txt", "b.txt", "c.txt", "d.txt"]);
    expect(screen.getByTestId("folder-count").textContent).toBe("(5 项)");
    fireEvent.click(item("a.txt"), { ctrlKey: true });
    fireEvent.click(item("c.txt"), { ctrlKey: true });
    fireEvent.click(item("d.txt"), { shiftKey: true });
    expect(selectedNames()).toEqual(["c.txt", "d.txt"]);
    fireEvent.click(item("a.txt"), { shiftKey: true });
    expect(selectedNames()).toEqual(["a.txt", "b.txt", "c.txt"]);
  });

  it("shows folders with their item counts and files with their sizes in the grid", async () => {
    await openExplorer([folder("f", "照片", [file("p1", "1.jpg"), file("p2", "2.jpg")]), file("a", "a.txt", 2048)]);
    await waitFor(() => expect(item("a.txt")).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "网格视图" }));
    await waitFor(() => expect(item("照片").textContent).toContain("2 项"));
    expect(item("a.txt").textContent).toContain("2048 B");
    fireEvent.click(screen.getByRole("button", { name: "列表视图" }));
    await waitFor(() => expect(item("a.txt").getAttribute("role")).toBe("row"));
  });

  it("shows the empty folder state", async () => {
    await openExplorer([]);
    expect(await screen.findByTestId("folder-empty")).toBeTruthy();
    expect(screen.getByText('点击上方"新建"按钮添加资源')).toBeTruthy();
  });

  it("asks before Delete and deletes the selected file", async () => {
    const { bridge, tree } = await openExplorer([file("a", "a.txt"), file("b", "b.txt")]);
    await waitFor(() => expect(item("a.txt")).toBeTruthy());
    fireEvent.click(item("a.txt"));
    fireEvent.keyDown(document.body, { key: "Delete" });
    expect(await screen.findByText("确定要删除「a.txt」吗?此操作不可恢复。")).toBeTruthy();
    fireEvent.keyDown(document.body, { key: "Enter" });
    await waitFor(() => expect(bridge.calls.some((c) => c.name === "delete_resources")).toBe(true));
    expect(tree.children.map((n) => n.name)).toEqual(["b.txt"]);
    await waitFor(() => expect(item("a.txt")).toBeNull());
  });

  it("pastes copies into a folder through the conflict dialog's auto-rename", async () => {
    const { bridge } = await openExplorer([
      file("a", "a.txt"),
      file("x", "x.txt"),
      file("y", "y.txt"),
      folder("docs", "docs", [file("a2", "A.txt")]),
    ]);
    await waitFor(() => expect(item("a.txt")).toBeTruthy());
    fireEvent.click(item("a.txt"));
    fireEvent.click(item("y.txt"), { shiftKey: true });
    fireEvent.keyDown(document.body, { key: "c", ctrlKey: true });
    fireEvent.click(item("docs"), { ctrlKey: true });
    fireEvent.click(item("docs"), { shiftKey: true });
    expect(selectedNames()).toEqual(["docs"]);
    fireEvent.keyDown(document.body, { key: "v", ctrlKey: true });
    const dialog = await screen.findByTestId("name-conflict-dialog");
    expect(within(dialog).getByText("共要 复制 3 项,其中 1 项与目标位置已有节点同名:")).toBeTruthy();
    fireEvent.click(within(dialog).getByText("自动重命名"));
    await waitFor(() => expect(bridge.calls.filter((c) => c.name === "deep_copy_resource")).toHaveLength(3));
    const params = bridge.calls.filter((c) => c.name === "deep_copy_resource").map((c) => c.args?.params);
    expect(params).toEqual([
      { resourceId: "a", targetWorkspaceId: "w1", targetParentId: "docs", targetName: "a (1).txt" },
      { resourceId: "x", targetWorkspaceId: "w1", targetParentId: "docs" },
      { resourceId: "y", targetWorkspaceId: "w1", targetParentId: "docs" },
    ]);
  });

  it("pastes a copy where its source stands under the next free name", async () => {
    const { bridge, tree } = await openExplorer([file("a", "a.txt"), folder("docs", "docs")]);
    const alert = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await waitFor(() => expect(item("a.txt")).toBeTruthy());
    fireEvent.click(item("a.txt"));
    fireEvent.keyDown(document.body, { key: "c", ctrlKey: true });
    fireEvent.keyDown(document.body, { key: "v", ctrlKey: true });
    await waitFor(() => expect(item("a (1).txt")).toBeTruthy());
    expect(bridge.calls.filter((c) => c.name === "deep_copy_resource").map((c) => c.args?.params)).toEqual([
      { resourceId: "a", targetWorkspaceId: "w1", targetParentId: null, targetName: "a (1).txt" },
    ]);
    expect(tree.children.map((n) => n.name)).toEqual(["a.txt", "docs", "a (1).txt"]);
    expect(screen.queryByText(/粘贴失败/)).toBeNull();
    expect(alert).not.toHaveBeenCalled();
  });

  it("renames with F2 keeping the extension, and moves cut nodes into a folder with Ctrl+V", async () => {
    const { bridge } = await openExplorer([file("a", "a.txt"), file("b", "b.txt"), folder("docs", "docs")], {
      update_resource: (args) => ({ ...file("a", String((args.params as { name: string }).name)) }),
      move_resource: () => file("x", "x"),
    });
    await waitFor(() => expect(item("a.txt")).toBeTruthy());
    fireEvent.click(item("a.txt"));
    fireEvent.keyDown(document.body, { key: "F2" });
    const input = (await screen.findByTestId("rename-input")) as HTMLInputElement;
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 1]);
    fireEvent.change(input, { target: { value: "甲" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(bridge.calls.some((c) => c.name === "update_resource")).toBe(true));
    expect(bridge.calls.find((c) => c.name === "update_resource")?.args).toEqual({
      params: { workspaceId: "w1", resourceId: "a", name: "甲.txt", icon: null, tags: null, description: null },
    });
    fireEvent.click(item("b.txt"));
    fireEvent.keyDown(document.body, { key: "x", ctrlKey: true });
    fireEvent.click(item("docs"), { ctrlKey: true });
    fireEvent.click(item("docs"), { shiftKey: true });
    fireEvent.keyDown(document.body, { key: "v", ctrlKey: true });
    await waitFor(() => expect(bridge.calls.some((c) => c.name === "move_resource")).toBe(true));
    expect(bridge.calls.find((c) => c.name === "move_resource")?.args).toEqual({
      params: { resourceId: "b", targetWorkspaceId: "w1", targetParentId: "docs" },
    });
  });

  it("starts renaming a new folder although the folder's listing arrives after the rename request", async () => {
    const children: ResourceNode[] = [file("a", "a.txt")];
    let slowListing = false;
    await openExplorer(children, {
      create_resource: () => {
        const created = folder("n1", "新建文件夹");
        children.push(created);
        return created;
      },
      list_resource_children: async () => {
        if (slowListing) await new Promise((resolve) => setTimeout(resolve, 600));
        return { items: children.map(({ children: _c, ...rest }) => rest), nextCursor: null, total: children.length };
      },
    });
    await waitFor(() => expect(item("a.txt")).toBeTruthy());
    slowListing = true;
    fireEvent.contextMenu(screen.getByTestId("folder-scroll"));
    fireEvent.click(await screen.findByRole("menuitem", { name: /新建文件夹/ }));
    const input = (await screen.findByTestId("rename-input", {}, { timeout: 3000 })) as HTMLInputElement;
    expect(input.value).toBe("新建文件夹");
  });

  it("filters the tree to a deeply nested match and its ancestors, and restores it when cleared", async () => {
    await openExplorer([
      folder("f1", "项目", [folder("f2", "二期", [folder("f3", "合同", [file("deep", "签字版.pdf")])])]),
      file("top", "其他.txt"),
    ]);
    const treeNames = () => Array.from(document.querySelectorAll("[role=treeitem]")).map((el) => (el as HTMLElement).dataset.nodeName);
    await waitFor(() => expect(treeNames()).toEqual(["项目", "其他.txt"]));
    fireEvent.change(screen.getByTestId("tree-filter"), { target: { value: "签字" } });
    await waitFor(() => expect(treeNames()).toEqual(["项目", "二期", "合同", "签字版.pdf"]));
    expect(screen.getByText("命中 1 个节点，已展开祖先路径")).toBeTruthy();
    fireEvent.change(screen.getByTestId("tree-filter"), { target: { value: "没有这个" } });
    await waitFor(() => expect(screen.getByText("当前空间未找到匹配节点")).toBeTruthy());
    fireEvent.change(screen.getByTestId("tree-filter"), { target: { value: "" } });
    await waitFor(() => expect(treeNames()).toEqual(["项目", "其他.txt"]));
  });

  it("counts a failed item of a multiple delete and finishes the others", async () => {
    await openExplorer([file("a", "a.txt"), file("b", "b.txt"), file("c", "c.txt")], {
      delete_resources: (args) => {
        if ((args.resourceIds as string[])[0] === "b") throw new Error("locked");
        return 1;
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await waitFor(() => expect(item("a.txt")).toBeTruthy());
    fireEvent.click(item("a.txt"));
    fireEvent.click(item("c.txt"), { shiftKey: true });
    fireEvent.keyDown(document.body, { key: "Delete" });
    expect(await screen.findByText("确定要删除 3 个项目吗?此操作不可恢复。")).toBeTruthy();
    fireEvent.keyDown(document.body, { key: "Enter" });
    expect(await screen.findByText("⚠️ 删除失败")).toBeTruthy();
    expect(screen.getByTestId("progress-error").textContent).toBe("1 项删除失败");
  });

  it("keeps rejected names away from the native side and warns about them", async () => {
    const { bridge } = await openExplorer([]);
    const input = screen.getByTestId("import-file-input") as HTMLInputElement;
    act(() => dispatchBus(BUS.importFiles, { workspaceId: "w1", parentId: null, kind: "file" }));
    Object.defineProperty(input, "files", { configurable: true, value: [new File(["x"], "setup.exe"), new File(["y"], "name.")] });
    fireEvent.change(input);
    expect(await screen.findByText(/以下 2 个文件格式不在支持列表内/)).toBeTruthy();
    expect(bridge.calls.some((c) => c.name === "import_resources")).toBe(false);
  });

  it("shows the native refusal of an upload and leaves the folder as it was", async () => {
    const { bridge } = await openExplorer([file("a", "a.txt")], {
      import_resources: () => {
        throw new Error("file exceeds the import size limit: big.pdf");
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await waitFor(() => expect(item("a.txt")).toBeTruthy());
    const input = screen.getByTestId("import-file-input") as HTMLInputElement;
    act(() => dispatchBus(BUS.importFiles, { workspaceId: "w1", kind: "file" }));
    Object.defineProperty(input, "files", { configurable: true, value: [new File(["%PDF"], "big.pdf")] });
    fireEvent.change(input);
    expect(await screen.findByText("⚠️ 导入失败")).toBeTruthy();
    expect(screen.getByTestId("progress-error").textContent).toBe("1 个文件导入失败,0 个成功");
    expect(await screen.findByText(/big\.pdf:file exceeds the import size limit: big\.pdf/)).toBeTruthy();
    expect(bridge.calls.filter((c) => c.name === "list_workspaces")).toHaveLength(1);
    expect(Array.from(document.querySelectorAll("[data-item-id]")).map((el) => (el as HTMLElement).dataset.nodeName)).toEqual(["a.txt"]);
  });

  it("counts the files of a folder picked from the page, however many batches the import takes", async () => {
    await openExplorer([], { import_resources: () => [folder("d", "批量")] });
    const input = screen.getByTestId("import-folder-input") as HTMLInputElement;
    act(() => dispatchBus(BUS.importFiles, { workspaceId: "w1", parentId: null, kind: "folder" }));
    const files = Array.from({ length: 300 }, (_, i) => new File(["x"], `记录-${i}.txt`));
    Object.defineProperty(input, "files", { configurable: true, value: files });
    fireEvent.change(input);
    expect(await screen.findByText("✅ 导入完成")).toBeTruthy();
    expect(screen.getByTestId("progress-count").textContent).toMatch(/^300 \/ 300 个文件/);
  });

  it("counts the files of a folder pasted from the system, each file answered with the folder made for it", async () => {
    const entries = Array.from({ length: 12 }, (_, i) => ({ absPath: `/outside/资料/f${i}.txt`, relativePath: `资料/f${i}.txt` }));
    await openExplorer([], {
      read_clipboard_files: () => ({ paths: ["/outside/资料"], leftOut: [], overLimit: 0 }),
      expand_paths_recursive: () => entries,
      import_files_from_paths: () => [folder("d", "资料")],
    });
    fireEvent.keyDown(document.body, { key: "v", ctrlKey: true });
    expect(await screen.findByText(/检测到剪贴板有 1 个文件/)).toBeTruthy();
    fireEvent.keyDown(document.body, { key: "Enter" });
    expect(await screen.findByText("✅ 导入完成")).toBeTruthy();
    expect(screen.getByTestId("progress-count").textContent).toMatch(/^12 \/ 12 个文件/);
  });

  it("rolls back a batched import cancelled after four of ten files", async () => {
    const created: string[] = [];
    const deleted: string[] = [];
    const paths = Array.from({ length: 10 }, (_, i) => `/outside/f${i}.txt`);
    await openExplorer([], {
      read_clipboard_files: () => ({ paths, leftOut: [], overLimit: 0 }),
      expand_paths_recursive: (args) => (args.paths as string[]).map((p) => ({ absPath: p, relativePath: p.split("/").pop() })),
      import_files_from_paths: (args) => {
        const name = (args.relativePaths as string[])[0] as string;
        created.push(name);
        if (created.length === 4) dispatchBus(BUS.importCancel);
        return [file(`n-${name}`, name)];
      },
      delete_resources: (args) => {
        deleted.push(...(args.resourceIds as string[]));
        return 1;
      },
    });
    fireEvent.keyDown(document.body, { key: "v", ctrlKey: true });
    expect(await screen.findByText(/检测到剪贴板有 10 个文件 \/ 文件夹,将导入到「默认空间」:/)).toBeTruthy();
    fireEvent.keyDown(document.body, { key: "Enter" });
    expect(await screen.findByText("已取消导入,所有已创建的文件已回滚")).toBeTruthy();
    expect(created).toHaveLength(4);
    expect(deleted).toEqual(["n-f0.txt", "n-f1.txt", "n-f2.txt", "n-f3.txt"]);
  });

  it("names the clipboard's files and what it left out before it imports, and says nothing of Windows", async () => {
    const paths = Array.from({ length: 7 }, (_, i) => `/home/me/资料/f${i}.md`);
    const imported: string[] = [];
    await openExplorer([], {
      read_clipboard_files: () => ({
        paths,
        leftOut: [{ entry: "file://fileserver/home/me/passwords.txt", reason: "not-local" }],
        overLimit: 2,
      }),
      expand_paths_recursive: (args) => (args.paths as string[]).map((p) => ({ absPath: p, relativePath: p.split("/").pop() })),
      import_files_from_paths: (args) => {
        imported.push(...(args.paths as string[]));
        return [];
      },
    });
    fireEvent.keyDown(document.body, { key: "v", ctrlKey: true });
    const question = await screen.findByText(/检测到剪贴板有 7 个文件/);
    expect(question.textContent).toBe(
      [
        "检测到剪贴板有 7 个文件 / 文件夹,将导入到「默认空间」:",
        ...paths.slice(0, 5).map((p) => `  · ${p}`),
        "  · …还有 2 项",
        "",
        "以下 1 项没有读入:",
        "  · file://fileserver/home/me/passwords.txt(其他计算机上的文件,不是本机路径)",
        "另有 2 项超出一次可读入的上限,没有读入。",
        "",
        "确认导入吗?",
      ].join("\n"),
    );
    expect(screen.getByText("确认从剪贴板粘贴文件")).toBeTruthy();
    fireEvent.keyDown(document.body, { key: "Enter" });
    await waitFor(() => expect(imported).toEqual(paths));
  });

  it("imports what a dropped list can expand and names the path it could not, and why", async () => {
    const { bridge } = await openExplorer([], {
      expand_paths_recursive: (args) => {
        const listed = args.paths as string[];
        if (listed.includes("/in/deep")) throw new Error("/in/deep holds folders more than 256 levels deep");
        return listed.flatMap((p) =>
          p === "/in/normal" ? ["a.md", "b.md"].map((n) => ({ absPath: `${p}/${n}`, relativePath: `normal/${n}` })) : [],
        );
      },
      import_files_from_paths: (args) => [file(`n-${(args.relativePaths as string[])[0]}`, (args.relativePaths as string[])[0] as string)],
    });
    const calls = () => bridge.calls.filter((c) => c.name === "expand_paths_recursive").length;
    act(() =>
      bridge.emit("kw-drag-drop", {
        type: "drop",
        paths: ["/in/fifo", "/in/zero", "/in/deep", "/in/normal"],
        leftOut: [{ entry: "file://nas/share/x.md", reason: "not-local" }],
        overLimit: 0,
        position: { x: 5, y: 5 },
      }),
    );
    const warning = await screen.findByText(/项无法展开,未导入/);
    expect(warning.textContent).toBe(
      [
        "以下 1 项没有读入:",
        "  · file://nas/share/x.md(其他计算机上的文件,不是本机路径)",
        "",
        "以下 3 项无法展开,未导入:",
        "  · /in/deep(/in/deep holds folders more than 256 levels deep)",
        "  · /in/fifo(没有可导入的文件(不是普通文件,或是空文件夹))",
        "  · /in/zero(没有可导入的文件(不是普通文件,或是空文件夹))",
      ].join("\n"),
    );
    const imported = () => bridge.calls.filter((c) => c.name === "import_files_from_paths").map((c) => (c.args?.paths as string[])[0]);
    await waitFor(() => expect(imported()).toEqual(["/in/normal/a.md", "/in/normal/b.md"]));
    // Halved down to the one refused path: never one call per listed path.
    expect(calls()).toBeLessThanOrEqual(5);
  });

  it("says what a drop left out when nothing of it could be read", async () => {
    const { bridge } = await openExplorer([]);
    act(() =>
      bridge.emit("kw-drag-drop", {
        type: "drop",
        paths: [],
        leftOut: [{ entry: "file:///aaaa… (52428808 bytes)", reason: "too-long" }],
        overLimit: 0,
        position: { x: 5, y: 5 },
      }),
    );
    const warning = await screen.findByText(/以下 1 项没有读入/);
    expect(warning.textContent).toContain("file:///aaaa… (52428808 bytes)(过长,不是有效的路径)");
    expect(bridge.calls.some((c) => c.name === "expand_paths_recursive")).toBe(false);
  });

  it("answers an export requester with cancelled when the dialog closes unstarted, and ignores Escape while running", async () => {
    let finish: (value: unknown) => void = () => undefined;
    await openExplorer([file("a", "a.txt")], {
      "plugin:dialog|open": () => "/tmp/out",
      export_resources: () => new Promise((resolve) => (finish = resolve)),
    });
    const outcomes: unknown[] = [];
    const request = () =>
      act(() => dispatchBus(BUS.exportRequest, { workspaceId: "w1", scope: { kind: "workspace", resourceIds: [] }, settleCallback: (o: unknown) => outcomes.push(o) }));
    request();
    expect(await screen.findByText("范围:整个空间")).toBeTruthy();
    fireEvent.click(screen.getByText("取消"));
    expect(outcomes).toEqual([{ kind: "cancelled" }]);
    request();
    fireEvent.click(await screen.findByTestId("export-browse"));
    await waitFor(() => expect((screen.getByTestId("export-target") as HTMLInputElement).value).toBe("/tmp/out"));
    fireEvent.click(screen.getByTestId("export-start"));
    expect(await screen.findByText("正在导出...")).toBeTruthy();
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    expect(screen.getByTestId("export-dialog")).toBeTruthy();
    await act(async () => finish({ totalFiles: 1, copied: 1, skipped: 0, renamed: 0, failed: [], elapsedMs: 1200, targetDir: "/tmp/out" }));
    expect(await screen.findByText("✅ 已导出 1 个文件")).toBeTruthy();
    expect(screen.getByText("复制 1 · 跳过 0 · 重命名 0 · 失败 0 · 用时 1.2s")).toBeTruthy();
    fireEvent.click(screen.getByText("关闭"));
    expect(outcomes).toHaveLength(2);
    expect(outcomes[1]).toMatchObject({ kind: "done" });
  });

  it("settles a request that a newer one replaces as cancelled", async () => {
    await openExplorer([file("a", "a.txt")], {});
    const outcomes: string[] = [];
    const request = (label: string) =>
      act(() =>
        dispatchBus(BUS.exportRequest, {
          workspaceId: "w1",
          scope: { kind: "file", label, resourceIds: ["a"] },
          settleCallback: (o: { kind: string }) => outcomes.push(`${label}:${o.kind}`),
        }),
      );
    request("first");
    expect(await screen.findByText("范围:文件「first」")).toBeTruthy();
    request("second");
    expect(await screen.findByText("范围:文件「second」")).toBeTruthy();
    expect(outcomes).toEqual(["first:cancelled"]);
    fireEvent.click(screen.getByText("取消"));
    expect(outcomes).toEqual(["first:cancelled", "second:cancelled"]);
  });

  it("takes a typed target folder where the host has no folder picker, and shows the native refusal", async () => {
    const targets: unknown[] = [];
    const { bridge } = await openExplorer([file("a", "a.txt")], {
      export_resources: (args) => {
        targets.push(args.targetDir);
        throw new Error(`target is not an existing directory: ${String(args.targetDir)}`);
      },
    });
    Object.assign(bridge, { nativeDialogs: false });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    act(() => dispatchBus(BUS.exportRequest, { workspaceId: "w1", scope: { kind: "file", label: "a.txt", resourceIds: ["a"] } }));
    const target = (await screen.findByTestId("export-target")) as HTMLInputElement;
    expect(target.readOnly).toBe(false);
    expect(screen.queryByTestId("export-browse")).toBeNull();
    expect((screen.getByTestId("export-start") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(target, { target: { value: "   " } });
    expect((screen.getByTestId("export-start") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(target, { target: { value: "/home/甲/没有这个" } });
    fireEvent.click(screen.getByTestId("export-start"));
    expect(await screen.findByText("target is not an existing directory: /home/甲/没有这个")).toBeTruthy();
    expect(screen.getByText("导出失败")).toBeTruthy();
    expect(targets).toEqual(["/home/甲/没有这个"]);
    expect(bridge.calls.some((c) => c.name === "plugin:dialog|open")).toBe(false);
  });

  it("shows the workspace's root after a switch to another profile", async () => {
    const trees: Record<string, ResourceNode[]> = {
      "user-42": [folder("docs", "docs", [file("d1", "inner.txt")]), file("a", "a.txt")],
      "user-43": [file("b", "b.txt")],
    };
    let profile = "user-42";
    await openExplorer(trees["user-42"] as ResourceNode[], {
      switch_data_profile: (args) => {
        profile = (args.req as { profileKey: string }).profileKey;
        return { ok: true, pendingLegacyAvailable: false };
      },
      list_workspaces: () => [{ id: "w1", name: "默认空间", type: "personal", icon: "folder", children: trees[profile] }],
      list_resource_children: (args) => {
        const roots = trees[profile] as ResourceNode[];
        const items = args.parentId === null ? roots : (findIn(roots, String(args.parentId))?.children ?? []);
        return { items, nextCursor: null, total: items.length };
      },
    });
    await waitFor(() => expect(item("docs")).toBeTruthy());
    fireEvent.doubleClick(item("docs"));
    await waitFor(() => expect(item("inner.txt")).toBeTruthy());
    await act(async () => {
      await activateUserProfile("43");
      dispatchBus(BUS.resourceMetadataUpdated, { workspaceId: "w1" });
    });
    await waitFor(() => expect(item("b.txt")).toBeTruthy());
    expect(screen.getByTestId("folder-count").textContent).toBe("(1 项)");
    expect(selectedNames()).toEqual([]);
  });
});
