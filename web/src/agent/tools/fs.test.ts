import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setActiveEditor } from "../../editor/bridge";
import type { EditorHandle } from "../../editor/MarkdownEditor/handle";
import { removeBridges } from "../../test/fakeBridge";
import { FakeResourceTree } from "../../test/fakeResourceTree";
import { fsTools } from "./fs";
import type { ToolArgs, ToolResult } from "./types";

const summaryHook = vi.hoisted(() => vi.fn(async () => undefined));
vi.mock("../../ai/summary", async (original) => ({ ...(await original<object>()), triggerReadAfterSummarize: summaryHook }));

const ctx = { workspaceId: "w1", currentFolderId: null };

function run(name: string, args: ToolArgs, context = ctx): Promise<ToolResult> {
  const tool = fsTools.find((t) => t.definition.function.name === name);
  if (tool === undefined) throw new Error(`no tool ${name}`);
  return tool.handler(args, context);
}

let events: unknown[] = [];
const onEvent = (event: Event) => events.push((event as CustomEvent).detail);

beforeEach(() => {
  events = [];
  window.addEventListener("torva-resource-metadata-updated", onEvent);
  summaryHook.mockClear();
});

afterEach(() => {
  window.removeEventListener("torva-resource-metadata-updated", onEvent);
  removeBridges();
  vi.restoreAllMocks();
});

const changed = (workspaceId = "w1") => ({ workspaceId, changed: true, resourceId: "" });

describe("paths with . or .. segments, and absolute paths", () => {
  const dot = (path: string) => `path 不能含 .. 或 . 段:${path}`;
  const absolute = (path: string) => `path 不能是绝对路径:${path}。只用空间内的相对路径,如 "合同/2024.md";"" 或 "/" 表示根目录。`;
  it.each([
    ["fs_write", { path: "/srv/elsewhere/abs.txt", content: "x" }, "/srv/elsewhere/abs.txt"],
    ["fs_write", { path: "C:\\Users\\a.txt", content: "x" }, "C:\\Users\\a.txt"],
    ["fs_list", { path: "/etc" }, "/etc"],
    ["fs_read", { path: "/a.md" }, "/a.md"],
    ["fs_move", { path: "a.md", target_path: "/tmp/b.md" }, "/tmp/b.md"],
  ])("%s %j is refused as absolute and changes nothing", async (name, args, path) => {
    const tree = new FakeResourceTree();
    tree.add("a.md", { content: "a" });
    const bridge = tree.install();
    expect(await run(name, args)).toEqual({ ok: false, error: absolute(path) });
    expect(bridge.calls.filter((c) => !["list_resource_children", "list_workspaces"].includes(c.name))).toEqual([]);
    expect(tree.nodes).toHaveLength(1);
  });

  it.each([
    ["fs_list", { path: "../x" }, "../x"],
    ["fs_read", { path: "a/../../etc/passwd" }, "a/../../etc/passwd"],
    ["fs_write", { path: "../out.md", content: "x" }, "../out.md"],
    ["fs_write", { path: "a/../b/", content: "x" }, "a/../b/"],
    ["fs_patch", { path: "../a.md", old: "a", new: "b" }, "../a.md"],
    ["fs_rename", { path: "./a.md", new_name: "b.md" }, "./a.md"],
    ["fs_open", { path: "../a.md" }, "../a.md"],
    ["fs_copy", { path: "../a.md", target_path: "b.md" }, "../a.md"],
    ["fs_copy", { path: "a.md", target_path: "../../b.md" }, "../../b.md"],
    ["fs_move", { path: "a.md", target_path: "x/../b.md" }, "x/../b.md"],
    ["fs_annotate", { path: "..", description: "d" }, ".."],
    ["fs_overview", { path: "a/.." }, "a/.."],
    ["fs_parse", { path: "../a.pdf" }, "../a.pdf"],
  ])("%s %j fails with the path text and changes nothing", async (name, args, path) => {
    const tree = new FakeResourceTree();
    tree.add("a.md", { content: "a" });
    const bridge = tree.install({ query_folder_overview: async () => ({ children: [], childrenTotal: 0, truncated: false }) });
    expect(await run(name, args)).toEqual({ ok: false, error: dot(path) });
    expect(bridge.calls.filter((c) => !["list_resource_children", "list_workspaces"].includes(c.name))).toEqual([]);
    expect(tree.nodes).toHaveLength(1);
  });

  it("fs_delete reports the text per path and deletes nothing", async () => {
    const tree = new FakeResourceTree();
    tree.add("a.md");
    tree.install();
    expect(await run("fs_delete", { paths: ["../a.md"] })).toEqual({
      ok: false,
      data: { deleted: [], failed: [{ path: "../a.md", error: dot("../a.md") }], total: 1 },
    });
    expect(tree.nodes).toHaveLength(1);
  });
});

describe("fs_list", () => {
  it("names the deepest existing level of a missing path", async () => {
    const tree = new FakeResourceTree();
    tree.add("a/");
    tree.install();
    expect(await run("fs_list", { path: "a/b/c" })).toEqual({ ok: false, error: 'path "a/b/c" 不存在(已存在最深一级:a)' });
    expect(await run("fs_list", { path: "x" })).toEqual({ ok: false, error: 'path "x" 不存在(已存在最深一级:<根>)' });
  });

  it("lists the root, a folder and a file", async () => {
    const tree = new FakeResourceTree();
    tree.add("docs/a.md", { content: "hello" });
    tree.add("b/");
    tree.install();
    expect(await run("fs_list", {})).toEqual({
      ok: true,
      data: { path: "", count: 2, children: [{ path: "docs", kind: "folder", mtime: "2026-01-02T03:04:05Z" }, { path: "b", kind: "folder", mtime: "2026-01-02T03:04:05Z" }] },
    });
    expect((await run("fs_list", { path: "docs" })).data).toEqual({
      path: "docs",
      count: 1,
      children: [{ path: "docs/a.md", kind: "file", size: 5, mtime: "2026-01-02T03:04:05Z" }],
    });
    expect((await run("fs_list", { path: "docs/a.md" })).data).toEqual({ path: "docs/a.md", kind: "file", size: 5, mtime: "2026-01-02T03:04:05Z" });
  });

  it("walks a subtree breadth-first and stops at 5000 entries", async () => {
    const tree = new FakeResourceTree();
    tree.add("a/b/c.md");
    tree.install();
    expect((await run("fs_list", { path: "a", recursive: true })).data).toMatchObject({
      path: "a",
      count: 2,
      recursive: true,
      children: [{ path: "a/b", kind: "folder" }, { path: "a/b/c.md", kind: "file" }],
    });
    const big = new FakeResourceTree();
    const folder = big.add("big/");
    for (let i = 0; i < 5001; i++) big.create("w1", folder.id, `f${i}.txt`, "file");
    big.install();
    const data = (await run("fs_list", { recursive: true })).data as { count: number; truncated?: boolean };
    expect(data.count).toBe(5000);
    expect(data.truncated).toBe(true);
  });
});

describe("fs_read", () => {
  const file = (lines: number) => Array.from({ length: lines }, (_, i) => `line ${i + 1}`).join("\r\n");

  it("pads the numbers of lines 98 to 102 to width 3", async () => {
    const tree = new FakeResourceTree();
    tree.add("a.txt", { content: file(120) });
    tree.install();
    expect(await run("fs_read", { path: "a.txt", offset: 98, limit: 5 })).toEqual({
      ok: true,
      data: {
        path: "a.txt",
        totalLines: 120,
        startLine: 98,
        endLine: 102,
        nextOffset: 103,
        truncated: true,
        content: " 98|line 98\n 99|line 99\n100|line 100\n101|line 101\n102|line 102",
      },
    });
    expect(summaryHook).toHaveBeenCalledWith("w1", tree.find("a.txt")?.id);
  });

  it.each([
    ["past the end", { offset: 5 }, { totalLines: 3, startLine: 5, endLine: 4, truncated: false, content: "", note: "offset 5 超过文件总行数 3,无内容" }],
    ["limit 0 reads one line", { limit: 0 }, { totalLines: 3, startLine: 1, endLine: 1, nextOffset: 2, truncated: true, content: "1|line 1" }],
    ["fractions floor, offset at least 1", { offset: -3.5, limit: 2.9 }, { startLine: 1, endLine: 2, content: "1|line 1\n2|line 2" }],
    ["the whole file", {}, { startLine: 1, endLine: 3, truncated: false, content: "1|line 1\n2|line 2\n3|line 3" }],
  ])("%s", async (_label, extra, expected) => {
    const tree = new FakeResourceTree();
    tree.add("a.txt", { content: file(3) });
    tree.install();
    const result = await run("fs_read", { path: "a.txt", ...extra });
    expect(result.ok).toBe(true);
    expect(result.data).toMatchObject(expected);
  });

  it("bounds a 10 MB file read to 100000 characters", async () => {
    const tree = new FakeResourceTree();
    tree.add("big.log", { content: "x".repeat(10 * 1024 * 1024) });
    tree.install();
    const data = (await run("fs_read", { path: "big.log" })).data as Record<string, unknown>;
    expect((data.content as string).length).toBe(100_000);
    expect(data).toMatchObject({ totalLines: 1, endLine: 1, truncated: true, hint: "读到的内容超过 100000 字符已截断;如需更多请用更小的 limit + 翻 offset。" });
    expect(data).not.toHaveProperty("nextOffset");
  });

  it("refuses a missing path, a folder and an empty path", async () => {
    const tree = new FakeResourceTree();
    tree.add("d/");
    tree.install();
    expect((await run("fs_read", { path: "  " })).error).toBe("path 必填且非空");
    expect((await run("fs_read", { path: "nope.md" })).error).toBe('path "nope.md" 不存在');
    expect((await run("fs_read", { path: "d" })).error).toBe('path "d" 是文件夹,不能读;用 fs_list 看子项,或具体到某个文件再 fs_read');
  });

  it("reads the first of two same-name siblings", async () => {
    const tree = new FakeResourceTree();
    tree.add("a.md", { content: "first" });
    tree.add("a.md", { content: "second" });
    tree.install();
    expect((await run("fs_read", { path: "a.md" })).data).toMatchObject({ content: "1|first" });
  });
});

describe("fs_write", () => {
  it.each([
    ["报告", "报告.md"],
    [".env", ".env.md"],
    ["notes.", "notes..md"],
    ["a/b/c.txt", "a/b/c.txt"],
  ])("%s creates %s", async (path, finalPath) => {
    const tree = new FakeResourceTree();
    tree.install();
    const result = await run("fs_write", { path, content: "正文" });
    const node = tree.find(finalPath);
    expect(node?.content).toBe("正文");
    expect(result).toEqual({
      ok: true,
      data: { kind: "file", path: finalPath, id: node?.id, created: true, contentWritten: true, ...(path === finalPath ? {} : { autoExtAdded: ".md" }) },
    });
    expect(events).toEqual([changed()]);
  });

  it("makes a folder for a trailing slash, dots and all, with its description", async () => {
    const tree = new FakeResourceTree();
    tree.install();
    const result = await run("fs_write", { path: "a.b/", description: " 合同归档 " });
    expect(result).toEqual({ ok: true, data: { kind: "folder", path: "a.b", id: tree.find("a.b")?.id, created: true, descriptionWritten: true } });
    expect(tree.find("a.b")).toMatchObject({ type: "folder", description: "合同归档" });
  });

  it("leaves an existing folder as it is, its description too", async () => {
    const tree = new FakeResourceTree();
    const folder = tree.add("报告/", { description: "旧说明" });
    tree.install();
    expect(await run("fs_write", { path: "报告/", description: "新说明" })).toEqual({
      ok: false,
      error: '文件夹 "报告" 已存在,没有改动。要改它的描述请用 fs_annotate。',
    });
    expect(await run("fs_write", { path: "报告/" })).toEqual({ ok: true, data: { kind: "folder", path: "报告", id: folder.id, created: false } });
    expect(tree.nodes.map((n) => [tree.pathOf(n), n.description])).toEqual([["报告", "旧说明"]]);
  });

  it("empties an existing file with content \"\" and only describes it without content", async () => {
    const tree = new FakeResourceTree();
    const node = tree.add("a.md", { content: "old" });
    tree.install();
    expect((await run("fs_write", { path: "a.md", content: "" })).data).toEqual({ kind: "file", path: "a.md", id: node.id, created: false, overwritten: true });
    expect(node.content).toBe("");
    node.content = "kept";
    expect((await run("fs_write", { path: "a.md", description: "说明" })).data).toEqual({
      kind: "file",
      path: "a.md",
      id: node.id,
      created: false,
      overwritten: false,
      descriptionWritten: true,
    });
    expect(node.content).toBe("kept");
  });

  it("refuses to overwrite a folder and reports a created file whose content failed", async () => {
    const tree = new FakeResourceTree();
    tree.add("d.md/");
    tree.install({ write_resource_text: () => Promise.reject("disk full") });
    expect((await run("fs_write", { path: "d.md", content: "x" })).error).toBe('path "d.md" 已存在但是文件夹,无法当文件覆盖。如要建文件夹请加末尾 /。');
    const result = await run("fs_write", { path: "n.md", content: "x" });
    expect(result).toEqual({
      ok: false,
      data: { kind: "file", path: "n.md", id: tree.find("n.md")?.id, created: true, contentWritten: false },
      error: "文件已创建但写入内容失败: disk full",
    });
    expect(events).toEqual([changed()]);
  });
});

describe("fs_write and the open editor", () => {
  it("hands written Markdown to the editor showing that file, as loaded from disk", async () => {
    const tree = new FakeResourceTree();
    const node = tree.add("笔记.md", { content: "旧" });
    tree.install();
    const applyMarkdown = vi.fn();
    setActiveEditor({ focus: vi.fn() } as unknown as EditorHandle, { resourceId: node.id, workspaceId: "w1", applyMarkdown });
    await run("fs_write", { path: "笔记.md", content: "# 新" });
    await run("fs_write", { path: "笔记.md", description: "只改描述" });
    setActiveEditor(null);
    expect(applyMarkdown.mock.calls).toEqual([["# 新", { fromDisk: true }]]);
  });
});

describe("fs_open", () => {
  it("opens a file, refuses a folder", async () => {
    vi.useFakeTimers();
    const tree = new FakeResourceTree();
    tree.add("d/a.docx");
    const bridge = tree.install({ open_resource_in_local_app: async () => null });
    expect(await run("fs_open", { path: "d/a.docx" })).toEqual({ ok: true, data: { path: "d/a.docx", opened: true } });
    expect(bridge.calls.find((c) => c.name === "open_resource_in_local_app")?.args).toEqual({ workspaceId: "w1", resourceId: tree.find("d/a.docx")?.id });
    expect((await run("fs_open", { path: "d" })).error).toBe('path "d" 是文件夹,无法用应用打开。请用 fs_list 列内容。');
    vi.clearAllTimers();
    vi.useRealTimers();
  });

  it("names a file that would not open by its workspace path, never by its place in the data folder", async () => {
    const tree = new FakeResourceTree();
    tree.add("d/a.docx");
    tree.install({
      open_resource_in_local_app: async () => {
        throw "failed to open '/home/u/.kestrelwin/workspaces/w1/.torva/blobs/n2/a.docx' with system default app: no handler";
      },
    });
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(await run("fs_open", { path: "d/a.docx" })).toEqual({
      ok: false,
      error: '没能用默认应用打开 "d/a.docx":本机可能没有能打开这类文件的程序。请告诉用户,或改用 fs_read / fs_parse 读内容。',
    });
  });
});

describe("fs_patch", () => {
  it("refuses an ambiguous old and replaces all with replace_all", async () => {
    const tree = new FakeResourceTree();
    const node = tree.add("a.md", { content: "甲乙甲" });
    tree.install();
    expect(await run("fs_patch", { path: "a.md", old: "甲", new: "丙" })).toEqual({
      ok: false,
      data: { path: "a.md", matchCount: 2 },
      error: 'old 在 "a.md" 中匹配 2 处,不唯一。请带更多上下文使其唯一,或加 `replace_all: true` 全部替换。',
    });
    expect(await run("fs_patch", { path: "a.md", old: "甲", new: "丙", replace_all: true })).toEqual({ ok: true, data: { path: "a.md", replacedCount: 2 } });
    expect(node.content).toBe("丙乙丙");
    expect(await run("fs_patch", { path: "a.md", old: "丁", new: "" })).toMatchObject({ ok: false, data: { path: "a.md", matchCount: 0 } });
  });

  it("counts non-overlapping occurrences", async () => {
    const tree = new FakeResourceTree();
    const node = tree.add("a.md", { content: "aaa" });
    tree.install();
    expect(await run("fs_patch", { path: "a.md", old: "aa", new: "b" })).toEqual({ ok: true, data: { path: "a.md", replacedCount: 1 } });
    expect(node.content).toBe("ba");
  });

  it.each([
    [{ old: "a", new: "b" }, "path 必填"],
    [{ path: "a.md", new: "b" }, "old 必填"],
    [{ path: "a.md", old: "a" }, "new 必填(空字符串=删除 old)"],
    [{ path: "a.md", old: "", new: "b" }, "old 不能为空字符串(避免无意义全文替换)"],
  ])("checks %j", async (args, error) => {
    new FakeResourceTree().install();
    expect(await run("fs_patch", args)).toEqual({ ok: false, error });
  });
});

describe("fs_search", () => {
  it("maps hits and clamps the limit to a whole number", async () => {
    const tree = new FakeResourceTree();
    tree.add("合同/甲方合同.docx", { description: "租赁" });
    const bridge = tree.install();
    const result = await run("fs_search", { query: " 合同 ", target: "content", limit: 500.5 });
    expect(result.data).toMatchObject({ query: "合同", target: "content", count: 2, total: 2 });
    expect((result.data as { hits: unknown[] }).hits[1]).toEqual({ path: "合同/甲方合同.docx", kind: "file", size: 0, mtime: "2026-01-02T03:04:05Z", description: "租赁" });
    expect(bridge.calls.find((c) => c.name === "search_resource_nodes")?.args).toEqual({ workspaceId: "w1", query: "合同", cursor: null, limit: 200, foldersOnly: false });
    expect((await run("fs_search", { query: " " })).error).toBe("query 必填且非空");
  });
});

describe("fs_delete, fs_rename, fs_annotate", () => {
  it("deletes what exists and reports the missing without an error text", async () => {
    const tree = new FakeResourceTree();
    tree.add("a/b.md");
    tree.install();
    expect(await run("fs_delete", { paths: ["missing.md", "a", 3] })).toEqual({
      ok: false,
      data: { deleted: [{ path: "a", kind: "folder" }], failed: [{ path: "missing.md", error: "path 不存在" }], total: 2 },
    });
    expect(tree.nodes).toEqual([]);
    expect(events).toEqual([changed()]);
    expect((await run("fs_delete", { paths: [] })).error).toBe("paths 必填且非空数组");
  });

  it("renames the last segment only", async () => {
    const tree = new FakeResourceTree();
    const node = tree.add("a/b.md");
    tree.install();
    expect(await run("fs_rename", { path: "a/b.md", new_name: "c.md" })).toEqual({ ok: true, data: { oldPath: "a/b.md", newPath: "a/c.md", newName: "c.md", id: node.id } });
    expect((await run("fs_rename", { path: "a/c.md", new_name: "x\\y" })).error).toBe("new_name 不能含路径分隔符 / 或 \\(改名只改最后一段)");
    expect((await run("fs_rename", { path: "a/c.md", new_name: " " })).error).toBe("new_name 必填且非空");
    expect((await run("fs_rename", { path: "a/c.md", new_name: "c.md" })).ok).toBe(true);
  });

  it("never gives an item the name of another beside it", async () => {
    const tree = new FakeResourceTree();
    const first = tree.add("甲.md", { content: "甲" });
    const second = tree.add("乙.md", { content: "乙" });
    tree.add("报告/");
    tree.install();
    for (const [path, name] of [["乙.md", "甲.md"], ["乙.md", "报告"], ["报告", "甲.md"]]) {
      expect((await run("fs_rename", { path, new_name: name })).error).toBe(`"${name}" 已有同名项,未改名。请换一个名字,或先处理已有的那一项。`);
    }
    expect(tree.nodes.map((n) => n.name)).toEqual(["甲.md", "乙.md", "报告"]);
    expect([first.content, second.content]).toEqual(["甲", "乙"]);
  });

  it("overwrites by key presence: empty clears, absent keeps, another type changes nothing", async () => {
    const tree = new FakeResourceTree();
    const node = tree.add("a.md", { description: "旧" });
    node.tags = ["t"];
    tree.install();
    for (const wrong of [{ tags: "not a list" }, { tags: ["a", 2] }, { description: null }, { description: 2024 }, { description: "新", tags: "x" }]) {
      expect((await run("fs_annotate", { path: "a.md", ...wrong })).error).toBe("description 须是文本,tags 须是文本列表;未改动任何描述或标签");
    }
    expect([node.description, node.tags]).toEqual(["旧", ["t"]]);
    expect((await run("fs_annotate", { path: "a.md", tags: [] })).data).toMatchObject({ tagsUpdated: true, currentTags: [], currentDescription: "旧" });
    expect((await run("fs_annotate", { path: "a.md", description: "" })).data).toMatchObject({ descriptionUpdated: true, currentDescription: "" });
    expect((await run("fs_annotate", { path: "a.md" })).error).toBe("至少传 description 或 tags 之一,否则无事可做");
  });
});

describe("fs_copy and fs_move", () => {
  const twoSpaces = () =>
    new FakeResourceTree([
      { id: "w1", name: "默认空间" },
      { id: "w2", name: "项目" },
    ]);

  it("copies across workspaces into new folders and renames the copy", async () => {
    const tree = twoSpaces();
    const source = tree.add("a.md", { content: "x" });
    tree.install();
    const result = await run("fs_copy", { path: "a.md", target_path: "归档/2024/b.md", target_workspace_name: "项目" });
    const copy = tree.find("归档/2024/b.md", "w2");
    expect(result).toEqual({ ok: true, data: { kind: "file", sourcePath: "a.md", targetPath: "归档/2024/b.md", targetWorkspace: "项目", newId: copy?.id } });
    expect(copy?.content).toBe("x");
    expect(tree.find("a.md")?.id).toBe(source.id);
    expect(events).toEqual([changed("w2"), changed("w1")]);
  });

  it("moves keeping the id and names unknown workspaces", async () => {
    const tree = twoSpaces();
    const node = tree.add("a.md", { workspaceId: "w2" });
    tree.install();
    expect((await run("fs_move", { path: "a.md", source_workspace_name: "项目", target_path: "b.md" })).data).toEqual({
      kind: "file",
      sourcePath: "a.md",
      sourceWorkspace: "项目",
      targetPath: "b.md",
      targetWorkspace: "(当前空间)",
      finalName: "b.md",
      id: node.id,
    });
    expect(tree.find("b.md", "w1")?.id).toBe(node.id);
    expect(events).toEqual([changed("w1"), changed("w2")]);
    expect((await run("fs_move", { path: "b.md", target_path: "c.md", target_workspace_name: "别处" })).error).toBe(
      '目标空间 "别处" 不存在。可用空间:默认空间 / 项目',
    );
    expect((await run("fs_copy", { path: "zz.md", target_path: "c.md" })).error).toBe('源路径 "zz.md" 在当前空间不存在。可先用 fs_search 定位。');
    expect((await run("fs_copy", { path: "b.md", target_path: "/" })).error).toBe("target_path 解析不出任何段");
  });
});

describe("desktop-only tools in a plain browser", () => {
  it.each([
    ["fs_open", { path: "a.md" }, "本工具仅桌面客户端可用 — Web 浏览器不能启动系统应用打开本地文件。请改用 fs_read 读取文件内容,或建议用户在桌面客户端打开。"],
    ["fs_stats", { group_by: "kind" }, "本工具仅桌面客户端可用 — fs_stats 依赖 SQLite 索引层做高性能 GROUP BY,Web 路径未实装。请改用 fs_search 列特定类型/名称的文件,或建议用户在桌面客户端打开。"],
    ["fs_parse", { path: "a.pdf" }, expect.stringContaining("fs_parse 暂只在桌面客户端可用")],
    ["fs_organize", { paths: ["a.md"] }, expect.stringContaining("fs_organize 暂只在桌面客户端可用")],
  ])("%s answers the desktop-only text without a request", async (name, args, error) => {
    const fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
    expect(await run(name, args)).toEqual({ ok: false, error });
    expect(fetchMock).not.toHaveBeenCalled();
    vi.unstubAllGlobals();
  });
});

describe("fs_stats and fs_overview", () => {
  it("sends only the valid filter fields", async () => {
    const bridge = new FakeResourceTree().install({ aggregate_resource_stats: async () => ({ total: 3, totalSize: 9, groups: [], groupBy: "kind" }) });
    const result = await run("fs_stats", { group_by: " month ", filter: { kind: "doc", lifecycle: "draft", path_prefix: " a/ ", extension: "" } });
    expect(result).toEqual({ ok: true, data: { groupBy: "month", total: 3, totalSize: 9, groups: [] } });
    expect(bridge.calls[0]?.args).toEqual({ workspaceId: "w1", groupBy: "month", filter: { lifecycle: "draft", pathPrefix: "a/" } });
    expect((await run("fs_stats", { group_by: "size" })).error).toBe('group_by 非法:"size"。可选值:kind / lifecycle / month / extension');
  });

  it("reports a missing folder and drops an out-of-range limit", async () => {
    const bridge = new FakeResourceTree().install({ query_folder_overview: async () => ({ children: [], childrenTotal: 0, truncated: false }) });
    expect((await run("fs_overview", { path: "nope", limit: 900 })).error).toBe('路径不存在: "nope"。请检查拼写或先 fs_list 看根目录。');
    expect(bridge.calls[0]?.args).toEqual({ workspaceId: "w1", folderPath: "nope", limit: null });
    expect(await run("fs_overview", { limit: 12.7 })).toEqual({ ok: true, data: { selfNode: null, children: [], childrenTotal: 0, truncated: false } });
    expect(bridge.calls[1]?.args).toEqual({ workspaceId: "w1", folderPath: "", limit: 12 });
  });
});
