import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeResourceTree } from "../../test/fakeResourceTree";
import { removeBridges } from "../../test/fakeBridge";
import {
  CHILDREN_LIMIT,
  ensureFolderPath,
  ensureParentFolder,
  findWorkspaceByName,
  getPathByNodeId,
  newPathProblem,
  notifyTreeChanged,
  resolvePath,
  runTool,
  splitPath,
  visibleText,
} from "./paths";

afterEach(removeBridges);

describe("splitPath", () => {
  it.each([
    ["", []],
    ["/", []],
    [".", []],
    ["a//b/", ["a", "b"]],
    ["合同/2024.docx", ["合同", "2024.docx"]],
    ["合同/C:/x", ["合同", "C:", "x"]],
  ])("%j → %j", (path, segments) => {
    expect(splitPath(path)).toEqual(segments);
  });

  it.each(["/srv/elsewhere/abs.txt", "/合同/2024.docx", "//server/share", "\\\\server\\share", "\\a", "C:\\Users\\a.txt", "c:/a.txt", "D:", "~/a.txt", "file:///home/x.md", "https://example.test/a.md"])(
    "refuses the absolute path %j",
    (path) => {
      expect(() => splitPath(path)).toThrow(`path 不能是绝对路径:${path}。只用空间内的相对路径,如 "合同/2024.md";"" 或 "/" 表示根目录。`);
    },
  );

  it.each(["..", "a/../b", "./a", "a/.", "../../etc/passwd"])("refuses %j", (path) => {
    expect(() => splitPath(path)).toThrow(`path 不能含 .. 或 . 段:${path}`);
  });
});

describe("a new name", () => {
  it.each([
    ["new_name", "..", 'new_name 里有名字 "..",未执行。"." 和 ".." 指当前和上一级文件夹,不能用作名字。'],
    ["new_name", ".", 'new_name 里有名字 ".",未执行。"." 和 ".." 指当前和上一级文件夹,不能用作名字。'],
    ["path", "a/../b.md", 'path 里有名字 "..",未执行。"." 和 ".." 指当前和上一级文件夹,不能用作名字。'],
    ["path", "file:///home/x.md", 'path 不能是绝对路径:file:///home/x.md。只用空间内的相对路径,如 "合同/2024.md";"" 或 "/" 表示根目录。'],
  ])("%s %j is refused", (key, text, problem) => {
    expect(newPathProblem(key, text)).toBe(problem);
  });
});

describe("resolvePath", () => {
  it("walks to the node and reports the deepest existing level of a missing path", async () => {
    const tree = new FakeResourceTree();
    const a = tree.add("a/");
    const b = tree.add("a/b.txt");
    tree.install();
    expect(await resolvePath("w1", "a/b.txt")).toMatchObject({ node: { id: b.id }, folderId: a.id, depth: 2 });
    expect(await resolvePath("w1", "a/c/d")).toEqual({ node: null, folderId: a.id, depth: 1, segments: ["a", "c", "d"] });
    expect(await resolvePath("w1", "")).toEqual({ node: null, folderId: null, depth: 0, segments: [] });
  });

  it("takes the first of two same-name siblings and compares names exactly", async () => {
    const tree = new FakeResourceTree();
    const first = tree.add("报告.md", { content: "one" });
    tree.add("报告.md", { content: "two" });
    tree.install();
    expect((await resolvePath("w1", "报告.md")).node?.id).toBe(first.id);
    expect((await resolvePath("w1", "报告.MD")).node).toBeNull();
  });

  it("lists each level with the 5000 limit, so later children are not found", async () => {
    const tree = new FakeResourceTree();
    for (let i = 0; i <= CHILDREN_LIMIT; i++) tree.create("w1", null, `f${i}`, "file");
    const bridge = tree.install();
    expect((await resolvePath("w1", `f${CHILDREN_LIMIT - 1}`)).node).not.toBeNull();
    expect((await resolvePath("w1", `f${CHILDREN_LIMIT}`)).node).toBeNull();
    expect(bridge.calls.map((c) => c.args)).toContainEqual({ workspaceId: "w1", parentId: null, cursor: null, limit: 5000, searchQuery: null });
  });
});

describe("ensureFolderPath and the parent of a file", () => {
  it("creates the missing folders below the deepest existing one", async () => {
    const tree = new FakeResourceTree();
    const a = tree.add("a/");
    const bridge = tree.install();
    const id = await ensureFolderPath("w1", "a/b/c");
    expect(tree.find("a/b/c")?.id).toBe(id);
    expect(bridge.calls.filter((c) => c.name === "create_resource").map((c) => c.args)).toEqual([
      { params: { workspaceId: "w1", parentId: a.id, name: "b", type: "folder", icon: null, mimeType: null } },
      { params: { workspaceId: "w1", parentId: expect.any(String), name: "c", type: "folder", icon: null, mimeType: null } },
    ]);
    expect(await ensureFolderPath("w1", "a/b/c")).toBe(id);
  });

  it("refuses an empty path and a path through or at a file", async () => {
    const tree = new FakeResourceTree();
    tree.add("x.md");
    tree.install();
    await expect(ensureFolderPath("w1", "/")).rejects.toThrow("folderPath 不能为空(根目录不需要 ensure)");
    await expect(ensureFolderPath("w1", "x.md")).rejects.toThrow('path "x.md" 已存在但不是文件夹(type=file)');
    await expect(ensureFolderPath("w1", "x.md/y")).rejects.toThrow('path "x.md" 已存在但不是文件夹(type=file)');
    expect(tree.nodes).toHaveLength(1);
  });

  it("gives the root for a single segment and ensures the rest", async () => {
    const tree = new FakeResourceTree();
    tree.install();
    await expect(ensureParentFolder("w1", "")).rejects.toThrow("filePath 不能为空");
    expect(await ensureParentFolder("w1", "a.md")).toBeNull();
    expect(await ensureParentFolder("w1", "p/q/a.md")).toBe(tree.find("p/q")?.id);
  });
});

describe("getPathByNodeId and workspaces by name", () => {
  it("finds a node breadth-first and answers null for a stranger", async () => {
    const tree = new FakeResourceTree();
    const deep = tree.add("a/b/c.md");
    tree.install();
    expect(await getPathByNodeId("w1", deep.id)).toBe("a/b/c.md");
    expect(await getPathByNodeId("w1", "nope")).toBeNull();
  });

  it("takes a name or an id and lists every name when none fits", async () => {
    new FakeResourceTree([
      { id: "w1", name: "默认空间" },
      { id: "w2", name: "项目" },
    ]).install();
    expect((await findWorkspaceByName("项目")).id).toBe("w2");
    expect((await findWorkspaceByName("w1")).name).toBe("默认空间");
    await expect(findWorkspaceByName("别处", "目标")).rejects.toThrow('目标空间 "别处" 不存在。可用空间:默认空间 / 项目');
  });
});

describe("the update event and failures", () => {
  it("dispatches the reload event with changed true and an empty resource id", () => {
    const seen = vi.fn();
    const listener = (event: Event) => seen((event as CustomEvent).detail);
    window.addEventListener("torva-resource-metadata-updated", listener);
    notifyTreeChanged("w1");
    window.removeEventListener("torva-resource-metadata-updated", listener);
    expect(seen).toHaveBeenCalledWith({ workspaceId: "w1", changed: true, resourceId: "" });
  });

  it("turns thrown errors and non-error values into failed results", async () => {
    expect(await runTool(async () => Promise.reject(new Error("坏了")))).toEqual({ ok: false, error: "坏了" });
    expect(await runTool(async () => Promise.reject("native text"))).toEqual({ ok: false, error: "native text" });
  });
});

describe("names a call would create", () => {
  it.each(["\u200B", "\u200F", "\u202A", "\u202E", "\u2060", "\u2066", "\u2069", "\uFEFF"])("refuses U+%s anywhere in a path", (char) => {
    const code = (char.codePointAt(0) ?? 0).toString(16).toUpperCase();
    expect(newPathProblem("path", `新目录/预算${char}xcod.exe`)).toBe(
      `path 含不可见或改变文字方向的字符 U+${code},未执行。这类字符会让名字看起来和实际不同,请去掉后重试。`,
    );
    expect(visibleText(`预算${char}.md`)).toBe(`预算⟦U+${code}⟧.md`);
  });

  it.each([
    { text: "注意.txt.", problem: '名字 "注意.txt." 以 . 结尾' },
    { text: "a./b.md", problem: '名字 "a." 以 . 结尾' },
    { text: "预算\u2010-1.xlsx", problem: null },
    { text: "a b/c.d/…/项目计划", problem: null },
  ])("$text → $problem", ({ text, problem }) => {
    const found = newPathProblem("new_name", text);
    if (problem === null) expect(found).toBeNull();
    else expect(found).toContain(problem);
  });
});
