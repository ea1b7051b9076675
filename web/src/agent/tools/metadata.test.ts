import { afterEach, describe, expect, it, vi } from "vitest";
import { listenBus, BUS } from "../../lib/bus";
import { removeBridges } from "../../test/fakeBridge";
import { FakeResourceTree } from "../../test/fakeResourceTree";
import { metadataTools } from "./metadata";
import type { ToolArgs, ToolResult } from "./types";
import { TEST_PLATFORM_BASE } from "../../test/programAnswers";

const ctx = { workspaceId: "w1", currentFolderId: null };

function run(name: string, args: ToolArgs): Promise<ToolResult> {
  const tool = metadataTools.find((t) => t.definition.function.name === name);
  if (tool === undefined) throw new Error(`no tool ${name}`);
  return tool.handler(args, ctx);
}

afterEach(() => {
  removeBridges();
  vi.unstubAllGlobals();
});

const answer = (value: unknown) => async () => value;
const callOf = (bridge: { calls: Array<{ name: string; args: unknown }> }, name: string) => bridge.calls.find((c) => c.name === name)?.args;

describe("memory_forget", () => {
  const kinds = "full / subjects / key_phrases / ocr / entities / entities.party / entities.amount / entities.date";

  it.each([
    [{ resource_id: "r", metadata_kind: "" }, `metadata_kind 非法:""。可选:${kinds}`],
    [{ resource_id: "r", metadata_kind: "summary" }, `metadata_kind 非法:"summary"。可选:${kinds}`],
    [{}, "memory_forget: 至少传 resource_id(单资源 / 单条)或 confirm_full_workspace=true(整 workspace)之一"],
    [{ confirm_full_workspace: "true" }, "memory_forget: 至少传 resource_id(单资源 / 单条)或 confirm_full_workspace=true(整 workspace)之一"],
    [{ confirm_full_workspace: 1, resource_id: "  " }, "memory_forget: 至少传 resource_id(单资源 / 单条)或 confirm_full_workspace=true(整 workspace)之一"],
  ])("refuses %j before the command", async (args, error) => {
    const bridge = new FakeResourceTree().install({ memory_forget: answer({ deleted: 9 }) });
    expect(await run("memory_forget", { workspace_id: "w1", ...args })).toEqual({ ok: false, error });
    expect(callOf(bridge, "memory_forget")).toBeUndefined();
  });

  it.each([
    [{ resource_id: " r ", metadata_kind: " ocr " }, { resourceId: "r", metadataKind: "ocr", confirmFullWorkspace: false }, "single_entry"],
    [{ resource_id: "r" }, { resourceId: "r", metadataKind: null, confirmFullWorkspace: false }, "single_resource"],
    [{ confirm_full_workspace: true }, { resourceId: null, metadataKind: null, confirmFullWorkspace: true }, "full_workspace"],
  ])("sends %j as the right scope", async (args, request, scope) => {
    const bridge = new FakeResourceTree().install({ memory_forget: answer({ deleted: 2 }) });
    expect(await run("memory_forget", { workspace_id: " w1 ", ...args })).toEqual({ ok: true, data: { workspaceId: "w1", deleted: 2, scope } });
    expect(callOf(bridge, "memory_forget")).toEqual({ request: { workspaceId: "w1", ...request } });
  });

  it("passes the command's refusal of a full wipe with a resource", async () => {
    const refusal = "memory_forget: confirm_full_workspace=true 时不能同时传 resource_id(避免误删)";
    new FakeResourceTree().install({ memory_forget: () => Promise.reject(refusal) });
    expect(await run("memory_forget", { workspace_id: "w1", resource_id: "r", confirm_full_workspace: true })).toEqual({ ok: false, error: refusal });
  });
});

describe("fs_filter, fs_find_similar, memory_recall, memory_export requests", () => {
  it.each([
    [{ limit: 0 }, 1],
    [{ limit: 600 }, 500],
    [{ limit: 7.9 }, 7],
    [{}, undefined],
  ])("fs_filter limit %j → %j", async (args, limit) => {
    const bridge = new FakeResourceTree().install({ filter_resources_command: answer({ items: [], total: 0, nextCursor: null, degraded: false }) });
    expect((await run("fs_filter", { template: "by_type", doc_type: "合同", ...args })).ok).toBe(true);
    const request = (callOf(bridge, "filter_resources_command") as { request: Record<string, unknown> }).request;
    expect(request.limit).toBe(limit);
    expect("limit" in request).toBe(limit !== undefined);
    expect(request).toMatchObject({ workspaceId: "w1", template: "by_type", docType: "合同", query: null, parties: null, recentDays: null, cursor: null });
  });

  it("fs_filter maps items and refuses an unknown template", async () => {
    new FakeResourceTree().install({
      filter_resources_command: answer({
        items: [{ resourceId: "r", name: "a.pdf", relPath: "x/a.pdf", docType: "合同", classification: null, docDate: "", docLanguage: null, importance: 0.5, updatedAt: "t", subjects: ["租赁"] }],
        total: 1,
        nextCursor: "c2",
        degraded: true,
        degradationReason: "fts_hits_overflow",
      }),
    });
    expect((await run("fs_filter", { template: "by_type" })).data).toEqual({
      template: "by_type",
      total: 1,
      count: 1,
      nextCursor: "c2",
      degraded: true,
      degradationReason: "fts_hits_overflow",
      items: [{ path: "x/a.pdf", name: "a.pdf", resourceId: "r", docType: "合同", importance: 0.5, updatedAt: "t", subjects: ["租赁"] }],
    });
    expect((await run("fs_filter", { template: "T1" })).error).toBe(
      "template 必填且必须是 8 任务模板之一:by_type / by_date / by_party / by_subject / composite / full_text / similar / by_recent",
    );
  });

  it("fs_find_similar takes the anchor's type, ignores party content that is not JSON, and lets given fields win", async () => {
    const metadata = (content: string) => ({
      resourceId: "r",
      name: "a",
      relPath: "a",
      kind: "file",
      docType: "合同",
      updatedAt: "t",
      metadata: [{ metadataKind: "entities.party", importance: 1, domain: "ai-organize", contentJson: content, updatedAt: "t" }],
    });
    let content = "not json";
    const bridge = new FakeResourceTree().install({
      get_resource_metadata: async () => metadata(content),
      find_similar_resources: answer({ hits: [{ resourceId: "s", name: "b", relPath: "d/b", metadataKind: "full", importance: 0.9, domain: "ai-organize", contentJson: "{}" }], total: 1 }),
    });
    expect(await run("fs_find_similar", { resource_id: " r ", limit: 900 })).toEqual({
      ok: true,
      data: { total: 1, count: 1, hits: [{ path: "d/b", name: "b", resourceId: "s", importance: 0.9, metadataKind: "full", domain: "ai-organize", contentJson: "{}" }] },
    });
    expect(callOf(bridge, "find_similar_resources")).toEqual({ request: { workspaceId: "w1", docType: "合同", parties: [], amountMin: null, amountMax: null, limit: 500 } });
    content = JSON.stringify({ parties: ["甲公司", 3] });
    bridge.calls.length = 0;
    await run("fs_find_similar", { resource_id: "r", doc_type: "发票" });
    expect(callOf(bridge, "find_similar_resources")).toMatchObject({ request: { docType: "发票", parties: ["甲公司"], limit: 50 } });
  });

  it("memory_recall and memory_export clean their arguments", async () => {
    const bridge = new FakeResourceTree().install({
      memory_recall: answer([{ id: "1", workspaceId: "w1", resourceId: null, operationKind: "filter", payloadSummary: "p", createdAt: "t" }]),
      memory_export: answer({ outputPath: "memory_exports/x.json", absolutePath: "/p/memory_exports/x.json", itemCount: 3, bytes: 10 }),
    });
    expect((await run("memory_recall", { workspace_id: "w1", operation_kind: "delete", limit: 101 })).data).toEqual({
      workspaceId: "w1",
      operationKind: "all",
      count: 1,
      operations: [{ id: "1", operationKind: "filter", resourceId: null, payloadSummary: "p", createdAt: "t" }],
    });
    expect(callOf(bridge, "memory_recall")).toEqual({ request: { workspaceId: "w1", limit: 100, operationKind: "all", since: null } });
    expect((await run("memory_recall", {})).error).toContain("workspace_id 必填(注意");
    const exported = await run("memory_export", { workspace_id: "w1", include_domains: ["user", "secret", 1] });
    expect(exported.data).toMatchObject({ itemCount: 3, outputPath: "memory_exports/x.json", note: expect.stringContaining("**不包含**") });
    // The data folder's full path never reaches the model (nor its vendor).
    expect(JSON.stringify(exported)).not.toContain("/p/");
    expect(callOf(bridge, "memory_export")).toEqual({ request: { workspaceId: "w1", includeDomains: ["user"], includeKinds: null, outputFilename: null } });
  });
});

describe("fs_metadata", () => {
  it("keeps only the non-empty mirror columns and renames the metadata kind", async () => {
    const tree = new FakeResourceTree();
    const node = tree.add("a.pdf");
    const bridge = tree.install({
      get_resource_metadata: answer({
        resourceId: node.id,
        name: "a.pdf",
        relPath: "a.pdf",
        kind: "file",
        docType: "合同",
        classification: "",
        docDate: null,
        updatedAt: "t",
        metadata: [{ resourceId: node.id, metadataKind: "subjects", importance: 0.4, domain: "ai-organize", contentJson: "[]", modelId: "m", createdAt: "c", updatedAt: "u" }],
      }),
    });
    expect((await run("fs_metadata", { path: "a.pdf", include_metadata_kinds: [] })).data).toEqual({
      path: "a.pdf",
      kind: "file",
      name: "a.pdf",
      relPath: "a.pdf",
      docType: "合同",
      updatedAt: "t",
      metadata: [{ kind: "subjects", importance: 0.4, domain: "ai-organize", contentJson: "[]", modelId: "m", updatedAt: "u" }],
      metadataCount: 1,
    });
    expect(callOf(bridge, "get_resource_metadata")).toEqual({ workspaceId: "w1", resourceId: node.id, includeMetadataKinds: null });
  });

  it("refuses a path with a .. segment before any metadata call", async () => {
    const bridge = new FakeResourceTree().install({ get_resource_metadata: answer(null) });
    expect(await run("fs_metadata", { path: "a/../../b" })).toEqual({ ok: false, error: "path 不能含 .. 或 . 段:a/../../b" });
    expect(bridge.calls).toEqual([]);
  });

  it("says when the index has no record", async () => {
    const tree = new FakeResourceTree();
    tree.add("a.pdf");
    tree.install({ get_resource_metadata: answer(null) });
    expect((await run("fs_metadata", { path: "a.pdf" })).error).toBe('path "a.pdf" 在 workspace 中找不到(可能跨空间被删)');
  });

  it("answers reduced data in a plain browser", async () => {
    const node = { id: "r1", name: "a.md", type: "file", rawSizeBytes: 4, updatedAt: "t", description: "说明" };
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => new Response(JSON.stringify({ items: [node], nextCursor: null, total: 1 }), { headers: { "Content-Type": "application/json" } })),
    );
    expect(await run("fs_metadata", { path: "a.md" })).toEqual({
      ok: true,
      data: { path: "a.md", kind: "file", size: 4, mtime: "t", description: "说明", webDegraded: true, webDegradedReason: "Web 端未实装 SQLite 5 镜像列直连,部分字段缺失" },
    });
  });
});

describe("desktop-only metadata tools in a plain browser", () => {
  it.each([
    ["fs_filter", { template: "by_type" }, "fs_filter 仅桌面客户端可用 — 走 SQLite + FTS5 索引,Web 端未实装。请改用 fs_search 做关键词搜索。"],
    ["fs_find_similar", {}, "fs_find_similar 仅桌面客户端可用 — 走 SQLite + metadata.find_similar 索引,Web 端未实装。"],
    ["memory_recall", { workspace_id: "w1" }, "memory_recall 仅桌面客户端可用 — 走 SQLite meta_operations 表,Web 端未实装。"],
    ["memory_forget", { workspace_id: "w1", confirm_full_workspace: true }, "memory_forget 仅桌面客户端可用 — 走 SQLite,Web 端未实装。"],
    ["memory_export", { workspace_id: "w1" }, "memory_export 仅桌面客户端可用 — 写盘到 profile_dir,Web 端未实装。"],
    ["export_resources", { scope_kind: "workspace", paths: [] }, `export_resources 仅桌面客户端可用 — Web 浏览器不能写入本地文件系统。请告诉用户在桌面客户端中导出,桌面客户端下载地址:${TEST_PLATFORM_BASE}/download`],
  ])("%s", async (name, args, error) => {
    const fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
    expect(await run(name, args)).toEqual({ ok: false, error });
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe("export_resources", () => {
  const folderTree = () => {
    const tree = new FakeResourceTree();
    const folder = tree.add("合同/");
    const file = tree.add("合同/a.docx");
    tree.install();
    return { folder, file };
  };

  it.each([
    [{ scope_kind: "all", paths: [] }, 'scope_kind 必填,且必须是 "workspace" / "folder" / "file" 之一;收到 "all"'],
    [{ paths: [] }, 'scope_kind 必填,且必须是 "workspace" / "folder" / "file" 之一;收到 undefined'],
    [{ scope_kind: "file", paths: "a" }, 'paths 必填,且必须是字符串数组;收到 "a"'],
    [{ scope_kind: "file", paths: [1] }, "paths 必填,且必须是字符串数组;收到 [1]"],
    [{ scope_kind: "workspace", paths: ["a"] }, 'scope_kind="workspace" 时 paths 必须为空数组 []; 收到 ["a"]'],
    [{ scope_kind: "folder", paths: ["a", "b"] }, 'scope_kind="folder" 时 paths 必须为单元素数组(收到 2 个); 多选混合 v0.7.5 再做'],
    [{ scope_kind: "file", paths: [" "] }, "paths[0] 必须非空"],
    [{ scope_kind: "file", paths: ["nope"] }, 'path "nope" 不存在,先用 fs_search 或 fs_list 确认路径'],
    [{ scope_kind: "file", paths: ["合同"] }, 'scope_kind="file" 但 path "合同" 是文件夹;请改用 scope_kind="folder" 或换 path'],
    [{ scope_kind: "folder", paths: ["合同/a.docx"] }, 'scope_kind="folder" 但 path "合同/a.docx" 是文件;请改用 scope_kind="file" 或换 path'],
    [{ scope_kind: "file", paths: ["合同/../../x"] }, "path 不能含 .. 或 . 段:合同/../../x"],
  ])("%j fails before any dialog", async (args, error) => {
    folderTree();
    const requests = vi.fn();
    const stop = listenBus(BUS.exportRequest, requests);
    expect(await run("export_resources", args)).toEqual({ ok: false, error });
    stop();
    expect(requests).not.toHaveBeenCalled();
  });

  it.each([
    [{ scope_kind: "workspace", paths: [] }, { kind: "workspace", label: "「默认空间」整个空间", resourceIds: [] }],
    [{ scope_kind: "folder", paths: ["合同"], label: "公开资料" }, { kind: "folder", label: "「默认空间」空间的文件夹「合同」", resourceIds: ["FOLDER"] }],
    [{ scope_kind: "file", paths: ["合同//a.docx"], label: " 我的合同 " }, { kind: "file", label: "「默认空间」空间的文件「合同/a.docx」", resourceIds: ["FILE"] }],
  ])("%j asks the dialog and waits for its report", async (args, scope) => {
    const { folder, file } = folderTree();
    const report = { totalFiles: 1, copied: 1, skipped: 0, renamed: 0, failed: [], elapsedMs: 5, targetDir: "/tmp/out" };
    const seen: unknown[] = [];
    const stop = listenBus(BUS.exportRequest, (detail) => {
      seen.push(detail);
      (detail as { settleCallback: (o: unknown) => void }).settleCallback({ kind: "done", report });
    });
    const result = await run("export_resources", args);
    stop();
    const ids = scope.resourceIds.map((id) => (id === "FOLDER" ? folder.id : file.id));
    expect(seen).toEqual([{ workspaceId: "w1", scope: { ...scope, resourceIds: ids }, settleCallback: expect.any(Function) }]);
    expect(result).toEqual({ ok: true, data: { scope: { kind: scope.kind, label: scope.label }, report } });
  });

  it.each([
    [{ kind: "cancelled" }, "用户取消了导出操作"],
    [{ kind: "error", error: "磁盘已满" }, "导出失败: 磁盘已满"],
  ])("settled %j → %s", async (outcome, error) => {
    folderTree();
    const stop = listenBus(BUS.exportRequest, (detail) => (detail as { settleCallback: (o: unknown) => void }).settleCallback(outcome));
    expect(await run("export_resources", { scope_kind: "workspace", paths: [] })).toEqual({ ok: false, error });
    stop();
  });
});
