import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setStorageScope } from "../profile/storage";
import { SETTING_KEYS } from "./flags";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import { AI_SOURCE_KEY, setScenarioBinding } from "./scenarios";
import {
  getManualSummaryHint,
  sha256Hex,
  summarizeFileForScenario,
  summarizeFolderForScenario,
  triggerReadAfterSummarize,
} from "./summary";
import { addVendor, resetVendorStoreForTests, setActiveModel, updateVendor } from "./vendors";

vi.mock("../errors/errorReporter", () => ({ reportError: async () => undefined }));

const SUMMARY = { resourceId: "r1", version: 2, summaryKind: "file", summaryText: "摘要", modelId: "gpt-4o-mini", createdAt: "t" };

interface Chat {
  body: Record<string, unknown>;
}

/** The companion's /ai/chat and /ai/asr, and the preview bytes. */
function stubCompanion(reply: string, transcript = "") {
  const chats: Chat[] = [];
  const asr: Chat[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
      const url = String(input);
      const body = typeof init?.body === "string" ? (JSON.parse(init.body) as Record<string, unknown>) : {};
      const json = (v: unknown) => new Response(JSON.stringify(v), { headers: { "Content-Type": "application/json" } });
      if (url.endsWith("/ai/chat")) return chats.push({ body }), json({ content: reply });
      if (url.endsWith("/ai/asr")) return asr.push({ body }), json({ text: transcript });
      if (url.startsWith("asset://")) return new Response(new Uint8Array([1, 2, 3]));
      throw new TypeError("Failed to fetch");
    }),
  );
  return { chats, asr };
}

function bridge(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  return new FakeBridge(
    Object.fromEntries(Object.entries(answers).map(([name, answer]) => [name, async (args: unknown) => answer((args ?? {}) as Record<string, unknown>)])),
  ).install();
}

let vendorId = "";

beforeEach(() => {
  localStorage.clear();
  setStorageScope("user-1");
  resetVendorStoreForTests();
  localStorage.setItem(AI_SOURCE_KEY, "byok");
  vendorId = addVendor("openai").createdId;
  updateVendor(vendorId, { apiKey: "sk-test-key-0001" });
  setActiveModel("chat", vendorId, "gpt-4o-mini");
});
afterEach(() => removeBridges());

const docPreview = { resourceId: "r1", mimeType: "text/markdown", previewKind: "none" };

describe("file summaries", () => {
  it("answers a cached summary without a model call", async () => {
    const { chats } = stubCompanion("unused");
    bridge({ get_resource_preview: () => docPreview, prepare_summary_input: () => ({ cached: SUMMARY }) });
    await expect(summarizeFileForScenario("w", "r1")).resolves.toEqual(SUMMARY);
    expect(chats).toHaveLength(0);
  });

  it("prepares, asks the model and finalises with the prepared hash and job", async () => {
    const { chats } = stubCompanion('{"summary":"好"}');
    const b = bridge({
      get_resource_preview: () => docPreview,
      prepare_summary_input: () => ({ messages: [{ role: "user", content: "正文" }], contentHash: "h", jobId: "j" }),
      finalize_summary_with_llm_output: () => SUMMARY,
    });
    await summarizeFileForScenario("w", "r1", { force: true });
    expect(chats[0]?.body).toMatchObject({ model: "gpt-4o-mini", temperature: 0.3, maxTokens: 600 });
    expect(b.calls.find((c) => c.name === "prepare_summary_input")?.args).toEqual({
      workspaceId: "w",
      resourceId: "r1",
      force: true,
      contextWindow: 128_000,
    });
    expect(b.calls.find((c) => c.name === "finalize_summary_with_llm_output")?.args).toEqual({
      workspaceId: "w",
      resourceId: "r1",
      contentHash: "h",
      jobId: "j",
      model: "gpt-4o-mini",
      llmContent: '{"summary":"好"}',
      summaryKind: "file",
    });
  });

  it("names an extension the parser does not know", async () => {
    stubCompanion("x");
    bridge({
      get_resource_preview: () => docPreview,
      prepare_summary_input: () => Promise.reject('UnknownExtension: 未识别的文件类型 Some("mdx")'),
    });
    await expect(summarizeFileForScenario("w", "r1")).rejects.toThrow(/^\.mdx 文件暂不支持 AI 摘要。/);
  });

  it("fails the job when the model answers nothing", async () => {
    stubCompanion("   ");
    const b = bridge({
      get_resource_preview: () => docPreview,
      prepare_summary_input: () => ({ messages: [{ role: "user", content: "正文" }], contentHash: "h", jobId: "j" }),
      fail_summary_job: () => null,
    });
    await expect(summarizeFileForScenario("w", "r1")).rejects.toThrow("summarize: LLM 返回空 content,拒绝入库");
    expect(b.calls.find((c) => c.name === "fail_summary_job")?.args).toEqual({ jobId: "j", error: "LLM 返回空 content" });
  });

  it("takes audio through the transcript and stops before the chat when it is empty", async () => {
    const { chats, asr } = stubCompanion("x", "  ");
    setActiveModel("asr", vendorId, "whisper-1");
    const b = bridge({
      get_resource_preview: () => ({ resourceId: "r1", mimeType: "audio/wav", previewKind: "audio", previewPath: "/a.wav" }),
      get_file_summary: () => null,
    });
    await expect(summarizeFileForScenario("w", "r1")).rejects.toThrow("summarize audio: ASR 返回空转录(可能音频过短或全是静默)");
    expect(asr[0]?.body).toMatchObject({ model: "whisper-1", fileName: "audio-r1", mime: "audio/wav", audioB64: "AQID" });
    expect(chats).toHaveLength(0);
    expect(b.calls.map((c) => c.name)).not.toContain("finalize_summary_with_llm_output");
  });

  it("fails with the configuration hint when no model serves summaries", async () => {
    localStorage.clear();
    localStorage.setItem(AI_SOURCE_KEY, "byok");
    await expect(summarizeFileForScenario("w", "r1")).rejects.toThrow(/^no-config: /);
  });
});

describe("folder summaries", () => {
  it("rolls up names, descriptions and real summaries, hashed by the child ids", async () => {
    const { chats } = stubCompanion("文件夹摘要");
    const b = bridge({
      get_file_summary: (args) =>
        args.resourceId === "a" ? SUMMARY : args.resourceId === "b" ? { ...SUMMARY, modelId: "placeholder-truncated" } : null,
      finalize_summary_with_llm_output: () => ({ ...SUMMARY, summaryKind: "folder" }),
    });
    await summarizeFolderForScenario(
      "w",
      "f",
      [
        { id: "a", name: "合同.docx", type: "file", description: "主合同" },
        { id: "b", name: "草稿.md", type: "file" },
        { id: "c", name: "附件", type: "folder" },
      ],
      { force: true },
    );
    const messages = chats[0]?.body.messages as Array<{ role: string; content: string }>;
    expect(chats[0]?.body).toMatchObject({ temperature: 0.3, maxTokens: 600 });
    expect(messages[0]).toEqual({
      role: "system",
      content:
        "你是文件夹内容聚合摘要助手。我会给你一份文件夹内所有子项的清单(含名称、类型、描述、已有 AI 摘要), " +
        "请生成一段 100-300 字的文件夹级摘要,客观陈述该文件夹的整体内容、主题分类、关键信息。 " +
        '不要 markdown,不要前缀,不要"以下是摘要"等套话。',
    });
    expect(messages[1]?.content).toBe(
      "文件夹包含 3 个子项:\n\n1. [file] 合同.docx\n  描述: 主合同\n  摘要: 摘要\n\n2. [file] 草稿.md\n\n3. [folder] 附件",
    );
    const finalize = b.calls.find((c) => c.name === "finalize_summary_with_llm_output")?.args;
    expect(finalize).toMatchObject({ resourceId: "f", summaryKind: "folder", jobId: null });
    expect(finalize?.contentHash).toBe(await sha256Hex(new TextEncoder().encode("a|b|c|3")));
  });
});

describe("the cost hint and read-after-summarize", () => {
  it("asks for a cloud vendor, not for a local one or when switched off", () => {
    expect(getManualSummaryHint()).toEqual({ vendorLabel: "OpenAI", vendorType: "openai", modelId: "gpt-4o-mini" });
    const local = addVendor("ollama").createdId;
    setScenarioBinding("summary", { vendorId: local, modelId: "qwen3:8b", category: "chat" });
    expect(getManualSummaryHint()).toBeNull();
    setScenarioBinding("summary", { vendorId, modelId: "gpt-4o", category: "chat" });
    localStorage.setItem(SETTING_KEYS.manualHintDisabled, "1");
    expect(getManualSummaryHint()).toBeNull();
  });

  it.each(["0", "FALSE"])("does nothing at all when read-after-summarize is %s", async (value) => {
    localStorage.setItem(SETTING_KEYS.readAfterSummarize, value);
    const b = bridge({});
    await triggerReadAfterSummarize("w", "r1");
    expect(b.calls).toHaveLength(0);
  });
});
