import { beforeEach, describe, expect, it, vi } from "vitest";
import { setStorageScope } from "../profile/storage";
import { DEFAULT_AGENT_LOOP_CONFIG, getAgentLoopConfig, setAgentLoopConfig } from "./agentLoopConfig";
import { guessModelCategory, runCapabilityTests, runScenarioTest } from "./testers";
import { SILENT_WAV_BYTES, silentWav } from "./testMaterial";
import { addVendor, listVendors, resetVendorStoreForTests, type AiModelConfig, type AiVendorConfig } from "./vendors";

vi.mock("../errors/errorReporter", () => ({ reportError: async () => undefined }));

/** A companion whose chat answers by the request: tools get a call when `withTools`. */
function stubChat(content: string, withTools: boolean) {
  const bodies: Array<Record<string, unknown>> = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (_input: RequestInfo | URL, init?: RequestInit) => {
      const body = JSON.parse(String(init?.body)) as Record<string, unknown>;
      bodies.push(body);
      const calls = withTools && body.tools ? [{ id: "c", type: "function", function: { name: "add", arguments: "{}" } }] : undefined;
      return new Response(JSON.stringify({ content, ...(calls ? { tool_calls: calls } : {}) }), {
        headers: { "Content-Type": "application/json" },
      });
    }),
  );
  return bodies;
}

let vendor: AiVendorConfig;
const model = (id: string, capabilities: string[]): AiModelConfig =>
  ({ id, category: "chat", capabilities, enabled: true }) as AiModelConfig;

beforeEach(() => {
  localStorage.clear();
  setStorageScope("user-1");
  resetVendorStoreForTests();
  const { createdId } = addVendor("openai");
  vendor = listVendors().find((v) => v.id === createdId)!;
});

describe("scenario tests", () => {
  it("passes an empty chat reply but still needs tool calling for the chat scenario", async () => {
    stubChat("", false);
    const outcome = await runScenarioTest(vendor, model("m", ["chat", "tool-calling"]), "chat");
    expect(outcome.ok).toBe(false);
    expect(outcome.hitCapabilities).toEqual(["chat"]);
    expect(outcome.details[0]?.message).toBe("连通成功(响应为空,可能模型在 thinking 模式;直接发对话即可)");
    expect(outcome.summary).toBe("tool-calling: 模型未发起 tool_calls。可能不支持函数调用,或厂商兼容层未透传 tools 参数。");
  });

  it("passes chat with a tool call, the summary being the last detail", async () => {
    const bodies = stubChat("你好  呀\n!", true);
    const outcome = await runScenarioTest(vendor, model("m", ["chat", "tool-calling"]), "chat");
    expect(outcome).toMatchObject({ ok: true, hitCapabilities: ["chat", "tool-calling"], summary: "产 tool_calls ✓ (调 add)" });
    expect(outcome.details[0]?.message).toBe("你好 呀 !");
    expect(bodies[1]).toMatchObject({ maxTokens: 64 });
  });

  it("tests a model lacking the scenario's capabilities on the first one of the list", async () => {
    const bodies = stubChat("hi", false);
    const outcome = await runScenarioTest(vendor, model("m", ["embedding"]), "summary");
    expect(outcome.ok).toBe(true);
    expect(bodies).toHaveLength(1);
  });

  it("never passes music, whose capability has no tester", async () => {
    stubChat("x", false);
    const outcome = await runScenarioTest(vendor, model("m", ["music-generation"]), "music");
    expect(outcome).toMatchObject({ ok: false, summary: "场景无可测能力" });
    expect(outcome.details[0]).toMatchObject({ status: "unsupported", message: "该能力暂无真测" });
  });

  it("turns a vendor failure into a failed detail, never a throw", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ error: "vendor HTTP 401: nope" }), { status: 401 })));
    const outcome = await runScenarioTest(vendor, model("m", ["chat"]), "summary");
    expect(outcome.ok).toBe(false);
    expect(outcome.summary).toMatch(/^chat: AI 厂家拒绝请求/);
  });

  it("trusts video generation without a request", async () => {
    const bodies = stubChat("", false);
    const outcome = await runScenarioTest(vendor, model("wan", ["video-generation"]), "video-generation");
    expect(outcome).toMatchObject({ ok: true, hitCapabilities: ["video-generation"], summary: "✓ 视频生成能力已配置(跳过真测)" });
    expect(bodies).toHaveLength(0);
  });
});

describe("capability tests", () => {
  it("marks untestable capabilities and runs the rest", async () => {
    stubChat("ok", true);
    const progress: number[] = [];
    const details = await runCapabilityTests(vendor, model("m", ["chat", "tool-calling", "rerank", "music-generation"]), (d) =>
      progress.push(d.filter((x) => x.status === "pending").length),
    );
    expect(details.map((d) => d.status)).toEqual(["success", "success", "unsupported", "unsupported"]);
    expect(details[3]?.message).toBe("该能力暂无对应的真测函数");
    expect(progress[0]).toBe(2);
    expect(progress.at(-1)).toBe(0);
  });
});

describe("test material and run parameters", () => {
  it("makes a 32,044-byte silent WAV", () => {
    const wav = silentWav();
    expect(wav.length).toBe(SILENT_WAV_BYTES);
    const view = new DataView(wav.buffer);
    expect(new TextDecoder().decode(wav.slice(0, 4))).toBe("RIFF");
    expect(view.getUint32(4, true)).toBe(32036);
    expect(view.getUint32(24, true)).toBe(16000);
    expect(wav.slice(44).every((b) => b === 0)).toBe(true);
  });

  it.each([
    [{ maxIterations: 0, maxConcurrency: 99 }, { maxIterations: 1, maxConcurrency: 10 }],
    [{ maxIterations: 150.7, maxConcurrency: 2.9 }, { maxIterations: 100, maxConcurrency: 2 }],
    [{ maxIterations: 150.7, maxConcurrency: 0 }, { maxIterations: 100, maxConcurrency: 1 }],
  ])("clamps %j", (patch, expected) => {
    expect(setAgentLoopConfig(patch)).toEqual(expected);
    expect(getAgentLoopConfig()).toEqual(expected);
    expect(setAgentLoopConfig(DEFAULT_AGENT_LOOP_CONFIG)).toEqual({ maxIterations: 10, maxConcurrency: 3 });
  });

  it.each([
    ["bge-m3", "embedding"],
    ["text-embedding-v3", "embedding"],
    ["FLUX.1-dev", "image"],
    ["whisper-large", "asr"],
    ["cosyvoice-v2", "tts"],
    ["wan2.6-t2v", "video"],
    ["qwen-max", "chat"],
  ])("guesses %s as %s", (id, category) => {
    expect(guessModelCategory(id)).toBe(category);
  });
});
