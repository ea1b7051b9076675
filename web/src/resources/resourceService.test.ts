import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import { resourceService } from "./resourceService";
import { TEST_BACKEND_BASE } from "../test/programAnswers";

afterEach(removeBridges);

const ok = () => Promise.resolve(null);

describe("resource client, desktop arguments", () => {
  it.each([
    ["listResourceChildren with limit 0", () => resourceService.listResourceChildren({ workspaceId: "w", limit: 0 }), "list_resource_children", { workspaceId: "w", parentId: null, cursor: null, limit: 0, searchQuery: null }],
    ["listResourceChildren without limit", () => resourceService.listResourceChildren({ workspaceId: "w", parentId: "p" }), "list_resource_children", { workspaceId: "w", parentId: "p", cursor: null, limit: null, searchQuery: null }],
    ["searchResourceNodes without foldersOnly", () => resourceService.searchResourceNodes({ workspaceId: "w", query: "q" }), "search_resource_nodes", { workspaceId: "w", query: "q", cursor: null, limit: null, foldersOnly: false }],
    ["deepCopyResource with an empty name", () => resourceService.deepCopyResource({ resourceId: "r", targetWorkspaceId: "w", targetName: "" }), "deep_copy_resource", { params: { resourceId: "r", targetWorkspaceId: "w", targetParentId: null } }],
    ["setResourceArchivalJson with null", () => resourceService.setResourceArchivalJson("w", "r", null), "set_resource_archival_json", { workspaceId: "w", resourceId: "r", archivalJson: "" }],
    ["setResourceArchivalJson with an object", () => resourceService.setResourceArchivalJson("w", "r", { a: 1 }), "set_resource_archival_json", { workspaceId: "w", resourceId: "r", archivalJson: '{"a":1}' }],
    ["importFilesFromPaths with a missing first relative path", () => resourceService.importFilesFromPaths("w", null, ["/a", "/b"], [undefined, "b"]), "import_files_from_paths", { workspaceId: "w", parentId: null, paths: ["/a", "/b"], relativePaths: ["", "b"] }],
    ["importFilesFromPaths without relative paths", () => resourceService.importFilesFromPaths("w", "p", ["/a"]), "import_files_from_paths", { workspaceId: "w", parentId: "p", paths: ["/a"], relativePaths: null }],
  ])("%s", async (_label, call, command, args) => {
    const bridge = new FakeBridge({ [command]: ok }).install();
    await call();
    expect(bridge.calls).toEqual([{ name: command, args }]);
  });

  it("answers null for a null preview and gives no URLs without a preview path", async () => {
    new FakeBridge({ get_resource_preview: ok }).install();
    expect(await resourceService.getResourcePreview("w", "r")).toBeNull();
    removeBridges();
    new FakeBridge({ get_resource_preview: async () => ({ resourceId: "r", mimeType: "text/plain", previewKind: "none" }) }).install();
    expect(await resourceService.getResourcePreview("w", "r")).toEqual({ resourceId: "r", mimeType: "text/plain", previewKind: "none" });
  });
});

describe("resource client in a plain browser", () => {
  it("leaves foldersOnly out of the query and refuses desktop-only calls without a request", async () => {
    const fetchMock = vi.fn(async () => new Response(JSON.stringify({ items: [], nextCursor: null, total: 0 }), { headers: { "Content-Type": "application/json" } }));
    vi.stubGlobal("fetch", fetchMock);
    await resourceService.searchResourceNodes({ workspaceId: "w", query: "合同" });
    await resourceService.listResourceChildren({ workspaceId: "w" });
    expect(fetchMock.mock.calls.map((c) => String((c as unknown[])[0]))).toEqual([
      `${TEST_BACKEND_BASE}/workspaces/w/resources/search?query=%E5%90%88%E5%90%8C`,
      `${TEST_BACKEND_BASE}/workspaces/w/resources/children`,
    ]);
    await expect(resourceService.readClipboardFilePaths()).rejects.toThrow("readClipboardFilePaths is only available in the desktop build");
    await expect(resourceService.openResourceInLocalApp("w", "r")).rejects.toThrow("Web 端浏览器无法启动本地应用打开文件,请改在桌面客户端使用此功能");
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });
});
