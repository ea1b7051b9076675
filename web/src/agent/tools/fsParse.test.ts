import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { removeBridges } from "../../test/fakeBridge";
import { FakeResourceTree } from "../../test/fakeResourceTree";
import { parseTools } from "./fsParse";
import type { ToolArgs, ToolResult } from "./types";

// A plain function stands in for the OCR call: a rejecting vi.fn made in vi.hoisted
// is reported as a failure of the test even when the caller catches it.
const ocr = vi.hoisted(() => ({ calls: [] as unknown[][], answer: (): Promise<unknown> => Promise.reject(new Error("unset")) }));
vi.mock("../../ai/inference/client", async (original) => ({
  ...(await original<object>()),
  ocrFileForScenario: (...args: unknown[]) => {
    ocr.calls.push(args);
    return ocr.answer();
  },
}));
vi.mock("../../ai/summary", async (original) => ({ ...(await original<object>()), triggerReadAfterSummarize: vi.fn(async () => undefined) }));

const ctx = { workspaceId: "w1", currentFolderId: null };

function run(name: string, args: ToolArgs): Promise<ToolResult> {
  const tool = parseTools.find((t) => t.definition.function.name === name);
  if (tool === undefined) throw new Error(`no tool ${name}`);
  return tool.handler(args, ctx);
}

const parsed = (plain: string, extra: Record<string, unknown> = {}) => ({
  mime: "application/pdf",
  kind: "pdf",
  title: "T",
  plain_text: plain,
  sections: [],
  metadata: {},
  ...extra,
});

beforeEach(() => {
  ocr.calls = [];
});
afterEach(() => {
  removeBridges();
  vi.unstubAllGlobals();
});

describe("fs_parse", () => {
  const setup = (doc: unknown, summary: unknown) => {
    const tree = new FakeResourceTree();
    const node = tree.add("扫描.pdf");
    const bridge = tree.install({
      doc_parse_resource: async () => doc,
      get_file_summary: async () => summary,
      get_resource_preview: async () => ({ resourceId: node.id, mimeType: "application/pdf", previewKind: "pdf", previewPath: "/data/扫描.pdf" }),
      finalize_summary_with_llm_output: async () => null,
    });
    vi.stubGlobal("fetch", vi.fn(async () => new Response(new Uint8Array([1, 2, 3]))));
    return { node, bridge };
  };

  it("runs OCR on a PDF of 49 characters, skipping a placeholder cache, and stores the text", async () => {
    const { node, bridge } = setup(parsed("x".repeat(49)), { summaryText: "旧", modelId: "placeholder-truncated" });
    ocr.answer = async () => ({ text: "识别出的正文", resolved: { model: { id: "ocr-model" } } });
    const result = await run("fs_parse", { path: "扫描.pdf" });
    expect(result.data).toMatchObject({ plain_text: "识别出的正文", metadata: { ocr_pipeline: "paddleocr" } });
    expect(ocr.calls).toEqual([["AQID", "扫描.pdf", { outputFormat: "markdown" }]]);
    expect(bridge.calls.find((c) => c.name === "finalize_summary_with_llm_output")?.args).toEqual({
      workspaceId: "w1",
      resourceId: node.id,
      contentHash: "039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81",
      jobId: null,
      model: "ocr-model",
      llmContent: "识别出的正文",
      summaryKind: "ocr-raw",
    });
  });

  it("uses a cached OCR text and leaves a PDF of 50 characters alone", async () => {
    setup(parsed("x".repeat(49)), { summaryText: "缓存正文", modelId: "ocr-model" });
    expect((await run("fs_parse", { path: "扫描.pdf" })).data).toMatchObject({ plain_text: "缓存正文", metadata: { ocr_pipeline: "cached" } });
    setup(parsed("y".repeat(50)), null);
    expect((await run("fs_parse", { path: "扫描.pdf" })).data).toMatchObject({ plain_text: "y".repeat(50), metadata: {} });
    expect(ocr.calls).toEqual([]);
  });

  it("keeps the parse when OCR fails", async () => {
    setup(parsed("", { metadata: { requires_ocr: "true" } }), null);
    ocr.answer = () => Promise.reject(new Error("no model"));
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect((await run("fs_parse", { path: "扫描.pdf" })).data).toMatchObject({ plain_text: "", metadata: { requires_ocr: "true" } });
  });

  it("cuts plain text and sections", async () => {
    const sections = Array.from({ length: 51 }, (_, i) => ({ level: 1, title: `S${i}`, text: i === 0 ? "长".repeat(1501) : "t" }));
    setup(parsed("z".repeat(900), { kind: "docx", sections }), null);
    const data = (await run("fs_parse", { path: "扫描.pdf", max_chars: 10 })).data as Record<string, unknown>;
    expect(data).toMatchObject({ plain_text: "z".repeat(500), plain_text_total_chars: 900, plain_text_truncated: true, sections_total: 51, sections_truncated: true });
    const kept = data.sections as Array<{ text: string }>;
    expect(kept).toHaveLength(50);
    expect(kept[0]?.text).toBe(`${"长".repeat(1500)}…(已截断)`);
  });

  it("refuses a folder and reads another workspace by name", async () => {
    const tree = new FakeResourceTree([
      { id: "w1", name: "默认空间" },
      { id: "w2", name: "项目" },
    ]);
    tree.add("d/");
    tree.add("a.md", { workspaceId: "w2" });
    const bridge = tree.install({ doc_parse_resource: async () => parsed("正文正文".repeat(20), { kind: "markdown" }) });
    expect((await run("fs_parse", { path: "d" })).error).toBe('path "d" 是文件夹,fs_parse 只能解析文件;改用 fs_overview 看文件夹清单');
    expect((await run("fs_parse", { path: "a.md", workspace_name: "项目" })).data).toMatchObject({ workspace: "项目", kind: "markdown" });
    expect(bridge.calls.find((c) => c.name === "doc_parse_resource")?.args).toMatchObject({ workspaceId: "w2" });
  });
});

describe("fs_organize", () => {
  it.each([
    [{ paths: [] }, "paths 必填且为非空字符串数组"],
    [{ paths: "a.md" }, "paths 必填且为非空字符串数组"],
    [{ paths: ["a.md", " "] }, "paths 中每个元素必须是非空字符串"],
    [{ paths: Array.from({ length: 51 }, (_, i) => `f${i}.md`) }, "paths 数量 51 超出单次最大值 50;请分批处理(如先整理前 50 个,再 organize 剩余)。"],
  ])("refuses %j before any lookup", async (args, error) => {
    const bridge = new FakeResourceTree().install();
    expect(await run("fs_organize", args)).toEqual({ ok: false, error });
    expect(bridge.calls).toEqual([]);
  });

  it("collects samples, skips folders and describes the target's subfolders", async () => {
    const tree = new FakeResourceTree();
    tree.add("inbox/a.pdf", { description: "发票" });
    tree.add("inbox/b.docx");
    tree.add("inbox/sub/");
    tree.add("归档/2024/", { description: "去年的" });
    tree.add("归档/readme.md");
    tree.install({
      doc_parse_resource: async (args) => {
        if (args?.resourceId === tree.find("inbox/b.docx")?.id) throw "doc_parse_resource: parse failed: bad zip";
        return parsed("正文".repeat(100), { metadata: { pages: "1" } });
      },
      get_file_summary: async () => ({ summaryText: "一张发票" }),
      list_placement_corrections: async () => [{ fromPath: "a", toPath: "b", movedAt: "t", movedBy: "user", kind: "file" }],
    });
    const result = await run("fs_organize", { paths: ["inbox/a.pdf", "inbox/b.docx", "inbox/sub", "nope.md", "../x"], target_folder: "归档", max_preview_chars: 10 });
    expect(result.ok).toBe(true);
    expect(result.data).toMatchObject({
      totalCount: 5,
      fileCount: 2,
      skippedCount: 1,
      errorCount: 2,
      samples: [
        { path: "inbox/a.pdf", kind: "file", name: "a.pdf", size: 0, description: "发票", summary: "一张发票", contentPreview: "正文".repeat(50), metadata: { pages: "1" } },
        { path: "inbox/b.docx", kind: "file", name: "b.docx", metadata: { parse_error: "doc_parse_resource: parse failed: bad zip" } },
        { path: "inbox/sub", kind: "skipped", name: "sub", error: "fs_organize 只整理文件,文件夹请展开后传子文件" },
        { path: "nope.md", kind: "error", name: "nope.md", error: 'path "nope.md" 不存在' },
        { path: "../x", kind: "error", name: "x", error: "resolvePath 失败: path 不能含 .. 或 . 段:../x" },
      ],
      targetFolder: "归档",
      targetSubfolders: [{ name: "2024", childCount: 0, description: "去年的" }],
      placementCorrections: [{ fromPath: "a", toPath: "b" }],
    });
    expect(result.data).not.toHaveProperty("targetError");
  });

  it("reports a target that is a file, and no corrections when the command fails", async () => {
    const tree = new FakeResourceTree();
    tree.add("a.md");
    tree.install({ doc_parse_resource: async () => parsed("x"), get_file_summary: async () => null });
    expect((await run("fs_organize", { paths: ["a.md"], target_folder: "a.md" })).data).toMatchObject({
      targetSubfolders: [],
      targetError: 'target_folder "a.md" 是文件,不是文件夹',
      placementCorrections: [],
    });
  });
});
