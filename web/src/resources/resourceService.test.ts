import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import { IMPORT_BATCH, resourceService } from "./resourceService";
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

describe("importing picked files", () => {
  type Sent = { fileName: string; relativePath: string | null };
  const picked = (count: number, unreadable: ReadonlySet<number> = new Set()) =>
    Array.from({ length: count }, (_, i) => {
      const file = new File([`file ${i}`], `f${i}.txt`, { type: "text/plain" });
      if (unreadable.has(i)) file.arrayBuffer = () => Promise.reject(new DOMException("The requested file could not be read", "NotReadableError"));
      return file;
    });
  const importer = (refuse: (files: Sent[]) => boolean = () => false) =>
    new FakeBridge({
      import_resources: async (args) => {
        const { files } = (args as { params: { files: Sent[] } }).params;
        if (refuse(files)) throw new Error("validation: name is too long");
        return files.map((file) => ({ id: file.fileName, name: file.fileName }));
      },
    }).install();

  it("reads and sends the files in bounded batches, and tells how many are done after each", async () => {
    const bridge = importer();
    const count = IMPORT_BATCH.files * 3 + 5;
    const progress: number[] = [];
    const outcome = await resourceService.importPickedFiles({ workspaceId: "w", files: picked(count), relativePaths: picked(count).map((f) => `dir/${f.name}`) }, (done) => progress.push(done));
    expect(outcome.failed).toEqual([]);
    expect(outcome.created).toHaveLength(count);
    const sizes = bridge.calls.map((call) => (call.args as { params: { files: Sent[] } }).params.files.length);
    expect(sizes).toEqual([IMPORT_BATCH.files, IMPORT_BATCH.files, IMPORT_BATCH.files, 5]);
    expect(progress).toEqual([IMPORT_BATCH.files, 2 * IMPORT_BATCH.files, 3 * IMPORT_BATCH.files, count]);
    expect((bridge.calls[0]?.args as { params: { files: Sent[] } }).params.files[0]?.relativePath).toBe("dir/f0.txt");
  });

  it("a file larger than a batch's bytes goes alone", async () => {
    const bridge = importer();
    const big = new File([new Uint8Array(IMPORT_BATCH.bytes + 1)], "big.bin");
    await resourceService.importPickedFiles({ workspaceId: "w", files: [...picked(2), big, ...picked(1)] });
    expect(bridge.calls.map((call) => (call.args as { params: { files: Sent[] } }).params.files.map((f) => f.fileName))).toEqual([
      ["f0.txt", "f1.txt"],
      ["big.bin"],
      ["f0.txt"],
    ]);
  });

  it("imports what can be read and names what could not: a file the browser cannot read, a batch the program refuses", async () => {
    importer((files) => files.some((file) => file.fileName === `f${IMPORT_BATCH.files + 6}.txt`));
    const outcome = await resourceService.importPickedFiles({ workspaceId: "w", files: picked(IMPORT_BATCH.files * 2, new Set([3])) });
    expect(outcome.created).toHaveLength(IMPORT_BATCH.files - 1);
    expect(outcome.failed).toHaveLength(1 + IMPORT_BATCH.files);
    expect(outcome.failed[0]).toMatchObject({ path: "f3.txt" });
    expect(outcome.failed[0]?.error).toBeInstanceOf(DOMException);
    expect(outcome.failed[1]).toMatchObject({ path: `f${IMPORT_BATCH.files}.txt`, error: new Error("validation: name is too long") });
    await expect(resourceService.importResources({ workspaceId: "w", files: picked(1, new Set([0])) })).rejects.toThrow("could not be read");
  });

  it("leaves out a name the store cannot hold, names it with its path, and imports the rest of its folder", async () => {
    const bridge = importer((files) => files.some((file) => new TextEncoder().encode(file.fileName).length > 255));
    const long = `${"文".repeat(100)}.txt`;
    const files = [...picked(2), new File(["x"], long), new File(["y"], "inside.txt"), new File(["z"], "fits.txt")];
    const relativePaths = ["d/f0.txt", "d/f1.txt", `d/${long}`, `d/${"夹".repeat(90)}/inside.txt`, `d/${"夹".repeat(85)}/fits.txt`];
    const outcome = await resourceService.importPickedFiles({ workspaceId: "w", files, relativePaths });
    expect(outcome.created.map((node) => node.name)).toEqual(["f0.txt", "f1.txt", "fits.txt"]);
    expect(outcome.failed.map((f) => f.path)).toEqual([`d/${long}`, `d/${"夹".repeat(90)}/inside.txt`]);
    expect(String(outcome.failed[0]?.error)).toContain("长 304 字节,文件或文件夹的名字最多 255 字节");
    expect(String(outcome.failed[1]?.error)).toContain("长 270 字节");
    expect(bridge.calls).toHaveLength(1);
  });
});
