import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AI_SESSION_KEYS } from "../../account/aiSession";
import { BUS } from "../../lib/bus";
import { setStorageScope } from "../../profile/storage";
import { AI_SOURCE_KEY, platformVendor } from "../scenarios";
import { addVendor, listVendors, resetVendorStoreForTests, setActiveModel, type AiVendorConfig } from "../vendors";
import { TEST_BACKEND_BASE, TEST_PLATFORM_BASE } from "../../test/programAnswers";
import { setAiFailureReporter } from "./aiError";
import {
  chatForScenario,
  chatWithModel,
  chatWithModelRaw,
  chatWithModelRawStream,
  chatWithPlatformModelRawStream,
  embedWithModel,
  generateImage,
  ocrImage,
  synthesizeSpeech,
  transcribeAudio,
  ocrFile,
} from "./client";

const reported: Array<{ error: string; errorCode: string; context: unknown }> = [];
setAiFailureReporter((error, errorCode, context) => void reported.push({ error: error.message, errorCode, context }));

interface Sent {
  url: string;
  body: Record<string, unknown>;
  headers: Headers;
}

function stubFetch(reply: (sent: Sent, n: number) => Response | Promise<Response>) {
  const sent: Sent[] = [];
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = {
      url: String(input),
      body: typeof init?.body === "string" ? (JSON.parse(init.body) as Record<string, unknown>) : {},
      headers: new Headers(init?.headers),
    };
    sent.push(request);
    return reply(request, sent.length);
  });
  vi.stubGlobal("fetch", fetchMock);
  return { sent, fetchMock };
}

const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
const sse = (text: string) => new Response(text, { status: 200, headers: { "Content-Type": "text/event-stream" } });

let vendor: AiVendorConfig;

beforeEach(() => {
  localStorage.clear();
  setStorageScope("user-1");
  resetVendorStoreForTests();
  reported.length = 0;
  const { createdId, vendors } = addVendor("openai");
  vendor = { ...vendors.find((v) => v.id === createdId)!, apiKey: "sk-test-key-0001" };
});
afterEach(() => vi.useRealTimers());

describe("input checks", () => {
  it.each([
    ["a blank model", () => chatWithModel(vendor, " ", [{ role: "user", content: "hi" }]), "model id 未指定"],
    ["no messages", () => chatWithModel(vendor, "gpt-4o", []), "messages 不能为空"],
    ["blank input", () => embedWithModel(vendor, "e", [" ", ""]), "input 不能为空"],
    ["a blank prompt", () => generateImage(vendor, "i", "  "), "prompt 不能为空"],
    ["blank text", () => synthesizeSpeech(vendor, "t", ""), "text 不能为空"],
    ["no audio", () => transcribeAudio(vendor, "a", null, "a.wav", "audio/wav"), "audio 字节或 audioUrl 至少传一个"],
    ["a blank image", () => ocrImage(vendor, "o", ""), "imageB64 不能为空"],
    ["a blank file", () => ocrFile(vendor, "o", "", "a.pdf"), "fileB64 不能为空"],
    ["no base address", () => chatWithModel({ ...vendor, baseUrl: " " }, "m", [{ role: "user", content: "x" }]), "baseUrl 未填写"],
    ["an unconfigured scenario", () => chatForScenario("music", [{ role: "user", content: "x" }]), "场景「music」无可用模型,请到右上角齿轮中配置 AI 厂家与活跃模型"],
  ])("refuses %s before any request", async (_case, call, message) => {
    const { fetchMock } = stubFetch(() => json({}));
    await expect(Promise.resolve().then(call as () => Promise<unknown>)).rejects.toMatchObject({ name: "AiInferenceError", kind: "no-config", message });
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe("companion calls", () => {
  it("sends the vendor fields and only the options given", async () => {
    const { sent } = stubFetch(() => json({ content: "好的", tool_calls: [] }));
    const result = await chatWithModelRaw(vendor, "gpt-4o", [{ role: "user", content: "hi" }], [], { maxTokens: 5 });
    expect(result).toEqual({ content: "好的", tool_calls: [] });
    expect(sent[0]?.url).toBe(`${TEST_BACKEND_BASE}/ai/chat`);
    expect(sent[0]?.body).toEqual({
      vendorType: "openai",
      baseUrl: "https://api.openai.com/v1",
      apiKey: "sk-test-key-0001",
      model: "gpt-4o",
      messages: [{ role: "user", content: "hi" }],
      maxTokens: 5,
    });
  });

  it("retries a rate limit after 2, 4 and 8 seconds, then fails with its code", async () => {
    vi.useFakeTimers();
    const { fetchMock } = stubFetch(() => json({ error: "vendor HTTP 429: Too Many Requests" }, 429));
    const call = chatWithModelRaw(vendor, "gpt-4o", [{ role: "user", content: "hi" }], undefined).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(1999);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(4000);
    expect(fetchMock).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(8000);
    expect(await call).toMatchObject({ kind: "vendor", errorCode: "ai:vendor-rate-limit" });
    expect(fetchMock).toHaveBeenCalledTimes(4);
  });

  it("ends a rate-limit wait as soon as the run is aborted", async () => {
    vi.useFakeTimers();
    const { fetchMock } = stubFetch(() => json({ error: "vendor HTTP 429: Too Many Requests" }, 429));
    const controller = new AbortController();
    const call = chatWithModelRaw(vendor, "gpt-4o", [{ role: "user", content: "hi" }], undefined, {}, controller.signal).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(100);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    controller.abort();
    expect(await call).toMatchObject({ kind: "aborted" });
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it("does not retry other failures, and reports them without the key", async () => {
    const { fetchMock } = stubFetch(() => json({ error: "vendor HTTP 401: Incorrect API key provided: sk-test-key-0001" }, 401));
    await expect(chatWithModel(vendor, "gpt-4o", [{ role: "user", content: "hi" }])).rejects.toMatchObject({
      kind: "vendor",
      errorCode: "ai:vendor-auth-invalid",
    });
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(reported).toHaveLength(1);
    expect(JSON.stringify(reported)).not.toContain("sk-test-key-0001");
  });

  it("takes an OCR reply that is plain text as the text", async () => {
    stubFetch(() => new Response("HELLO 世界", { status: 200, headers: { "Content-Type": "text/plain" } }));
    await expect(ocrImage(vendor, "o", "aGk=")).resolves.toEqual({ text: "HELLO 世界" });
  });

  it("retries an OCR reply that claims JSON but is not, reading it as text", async () => {
    stubFetch((_s, n) =>
      n === 1 ? new Response("识别结果", { status: 200, headers: { "Content-Type": "application/json" } }) : new Response("识别结果"),
    );
    await expect(ocrImage(vendor, "o", "aGk=")).resolves.toEqual({ text: "识别结果" });
  });

  it.each([
    ["/ai/embeddings", () => embedWithModel(vendor, "e", "x"), { vectors: [] }, "embedding 响应格式异常"],
    ["/ai/tts", () => synthesizeSpeech(vendor, "t", "x"), { mime: "audio/mpeg" }, "tts 响应格式异常"],
  ])("fails a %s reply without its field", async (_path, call, reply, text) => {
    stubFetch(() => json(reply));
    await expect(call()).rejects.toMatchObject({ kind: "vendor", message: `AI 厂家返回错误:${text}` });
  });
});

describe("the companion stream", () => {
  it("passes deltas on and fails a stream that ends without done", async () => {
    stubFetch(() => sse('data: {"type":"content","data":"半"}\n\n'));
    const deltas: string[] = [];
    const failure = await chatWithModelRawStream(vendor, "gpt-4o", [{ role: "user", content: "x" }], undefined, {}, {
      onContentDelta: (d) => deltas.push(d),
    }).catch((e: unknown) => e);
    expect(deltas).toEqual(["半"]);
    expect(failure).toMatchObject({ kind: "vendor", message: "AI 厂家返回错误:SSE 流意外结束,未收到 done" });
  });

  it("classifies an HTML error page", async () => {
    stubFetch(() => new Response("<html><body>502 Bad Gateway</body></html>", { status: 502 }));
    await expect(
      chatWithModelRawStream(vendor, "gpt-4o", [{ role: "user", content: "x" }], undefined, {}, {}),
    ).rejects.toMatchObject({ errorCode: "ai:vendor-gateway-error" });
  });

  it("sends the stream request with the event-stream header and the model's runtime", async () => {
    const { createdId } = addVendor("qwen");
    const qwen = listVendors().find((v) => v.id === createdId)!;
    const { sent } = stubFetch(() => sse('data: {"type":"done"}\n\n'));
    await chatWithModelRawStream(qwen, "qwen3.6-flash", [{ role: "user", content: "x" }], undefined, {}, {});
    expect(sent[0]?.headers.get("Accept")).toBe("text/event-stream");
    expect(sent[0]?.body.modelRuntime).toEqual({ enableThinking: false });
  });
});

describe("hosted models", () => {
  beforeEach(() => {
    localStorage.setItem(AI_SESSION_KEYS.accessToken, "device-token");
    localStorage.setItem(AI_SESSION_KEYS.refreshToken, "r");
    localStorage.setItem(AI_SESSION_KEYS.expiresAt, String(Date.now() + 3_600_000));
  });

  it("raises the balance event once and fails with 代币余额不足", async () => {
    stubFetch(() => sse('data: {"error_code":"auth:balance-exhausted","message":"余额为 0"}\n\n'));
    const seen = vi.fn();
    window.addEventListener(BUS.balanceExhausted, seen);
    await expect(
      chatWithPlatformModelRawStream("kw-auto", [{ role: "user", content: "x" }], undefined, {}, {}),
    ).rejects.toMatchObject({ kind: "budget-rejected", message: "代币余额不足" });
    window.removeEventListener(BUS.balanceExhausted, seen);
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it("streams a hosted chat with the bearer token and no options", async () => {
    const { sent } = stubFetch(() => sse('data: {"choices":[{"delta":{"content":"你好"}}]}\ndata: [DONE]\n'));
    const { content, resolved } = await chatForScenario("chat", [{ role: "user", content: "x" }], { temperature: 0.1 });
    expect(content).toBe("你好");
    expect(resolved.model.id).toBe("kw-auto");
    expect(sent[0]?.url).toBe(`${TEST_PLATFORM_BASE}/api/v1/ai/chat-stream`);
    expect(sent[0]?.headers.get("Authorization")).toBe("Bearer device-token");
    expect(sent[0]?.body).toEqual({ model: "kw-auto", modelId: "kw-auto", scene: "chat", messages: [{ role: "user", content: "x" }] });
  });

  it("fails with the platform's code when the stream does not open", async () => {
    stubFetch(() => new Response("", { status: 503, statusText: "Service Unavailable" }));
    await expect(
      chatWithPlatformModelRawStream("kw-auto", [{ role: "user", content: "x" }], undefined, {}, {}),
    ).rejects.toMatchObject({ kind: "vendor", message: "官方平台返回 ai:platform-network-error: HTTP 503 Service Unavailable" });
  });

  it("sends the hosted vendor through the companion with the platform base and the device token", async () => {
    const { sent } = stubFetch(() => json({ content: "ok" }));
    await chatWithModel(platformVendor(), "kw-auto", [{ role: "user", content: "x" }]);
    expect(sent[0]?.body).toMatchObject({
      vendorType: "kestrelwin-platform",
      baseUrl: `${TEST_PLATFORM_BASE}/api/v1/ai`,
      apiKey: "device-token",
    });
  });
});

describe("own-vendor scenarios", () => {
  it("routes chat to the active model", async () => {
    localStorage.setItem(AI_SOURCE_KEY, "byok");
    setActiveModel("chat", vendor.id, "gpt-4o-mini");
    const { sent } = stubFetch(() => json({ content: "嗨" }));
    const { content, resolved } = await chatForScenario("chat", [{ role: "user", content: "x" }]);
    expect(content).toBe("嗨");
    expect(resolved.model.id).toBe("gpt-4o-mini");
    expect(sent[0]?.body.model).toBe("gpt-4o-mini");
  });
});
