import { describe, expect, it, vi } from "vitest";
import { editDocument } from "./client";
import { TEST_BACKEND_BASE } from "../../test/programAnswers";

describe("editDocument", () => {
  it.each([
    [{ workspaceId: " ", resourceId: "r", operation: "find_replace" }, "workspaceId 不能为空"],
    [{ workspaceId: "w", resourceId: "", operation: "find_replace" }, "resourceId 不能为空"],
    [{ workspaceId: "w", resourceId: "r", operation: "delete" }, "未知 operation: delete,合法值: find_replace / batch"],
  ])("refuses %j as a configuration fault without a request", async (request, message) => {
    const fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
    await expect(editDocument(request)).rejects.toMatchObject({ kind: "no-config", message });
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("sends each optional field only when it has its type, and a failure as a vendor fault", async () => {
    const fetchMock = vi.fn(async () => new Response(JSON.stringify({ ok: true }), { headers: { "Content-Type": "application/json" } }));
    vi.stubGlobal("fetch", fetchMock);
    await editDocument({ workspaceId: "w", resourceId: "r", operation: "batch", findText: 3, replaceText: "", caseSensitive: "yes", commands: [{ c: 1 }], stopOnError: true });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe(`${TEST_BACKEND_BASE}/ai/document/edit`);
    expect(JSON.parse(String(init.body))).toEqual({ workspaceId: "w", resourceId: "r", operation: "batch", replaceText: "", commands: [{ c: 1 }], stopOnError: true });
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ error: "native down" }), { status: 500 })));
    await expect(editDocument({ workspaceId: "w", resourceId: "r", operation: "find_replace" })).rejects.toMatchObject({ kind: "vendor" });
  });
});
