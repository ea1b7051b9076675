import { describe, expect, it } from "vitest";
import { aiTexts } from "./texts";
import { classifyAiError, errorText } from "./errors";

describe("classifyAiError", () => {
  // Each rule: a text it must catch and a near miss that must fall to another rule or the fall-back.
  it.each([
    ["This model's maximum context length is 8192", "ai:context-overflow", "context is fine", "ai:vendor-unknown"],
    ["413 Request Entity Too Large", "ai:context-payload-too-large", "request body ok", "ai:vendor-unknown"],
    ["vendor HTTP 401: Incorrect API key provided", "ai:vendor-auth-invalid", "authorization header", "ai:vendor-unknown"],
    ["HTTP 429 Too Many Requests", "ai:vendor-rate-limit", "rate is fine", "ai:vendor-unknown"],
    ["You exceeded your current quota", "ai:vendor-quota-exceeded", "quote of the day", "ai:vendor-unknown"],
    ["timeout of 60000ms exceeded", "ai:vendor-timeout", "time is up", "ai:vendor-unknown"],
    ["connect ECONNREFUSED 127.0.0.1:3001", "ai:vendor-network", "connection fine", "ai:vendor-unknown"],
    ["502 Bad Gateway", "ai:vendor-gateway-error", "a gateway", "ai:vendor-unknown"],
    ["blocked by content policy", "ai:vendor-content-filter", "contented", "ai:vendor-unknown"],
    ["function.arguments must be JSON", "ai:vendor-tool-args-malformed", "function arguments", "ai:vendor-unknown"],
    ["supported API model names are deepseek-v4-pro", "ai:vendor-model-not-found", "supported names", "ai:vendor-unknown"],
    ["The model gpt-9 does not exist", "ai:vendor-model-not-found", "a model citizen", "ai:vendor-unknown"],
    ["unknown vendorType: kestrelwin-platform", "sc:config-vendor-type-unknown", "unknown vendorType: acme", "ai:vendor-unknown"],
    ["read ECONNRESET", "ai:platform-network-reset", "ECONN", "ai:vendor-unknown"],
    ["http://127.0.0.1:3002 answered 503", "ai:platform-gateway-error", "127.0.0.2 answered 503", "ai:vendor-unknown"],
  ])("%s → %s; %s → %s", (hit, code, miss, missCode) => {
    expect(classifyAiError(hit).errorCode).toBe(code);
    expect(classifyAiError(miss).errorCode).toBe(missCode);
  });

  it("puts the token numbers of an overflow between the fixed parts", () => {
    const { zh } = classifyAiError(
      "This model's maximum context length is 128,000 tokens. However, your messages resulted in 150,000 tokens.",
    );
    expect(zh).toBe(
      aiTexts.errors.contextOverflowHead + "模型上限 128,000 tokens,本次请求 150,000 tokens。" + aiTexts.errors.contextOverflowTail,
    );
  });

  it("names the vendor's byte limit", () => {
    expect(classifyAiError("request body too large: 4194304").zh).toContain("(厂家上限 4.0 MB)");
    expect(classifyAiError("payload too large").zh).toBe(aiTexts.errors.payloadHead + aiTexts.errors.payloadTail);
  });

  it("prefers the gateway rule to the platform rule for a 502 page", () => {
    expect(classifyAiError("<html>127.0.0.1 502 Bad Gateway</html>").errorCode).toBe("ai:vendor-gateway-error");
  });

  it("shows the first 240 characters of an unknown text", () => {
    const raw = "x".repeat(300);
    expect(classifyAiError(raw).zh).toBe(`AI 厂家返回错误:${"x".repeat(240)}…`);
    expect(classifyAiError("短").zh).toBe("AI 厂家返回错误:短");
  });

  // A gateway's HTML page comes first and the vendor's status after it.
  const page = '<html><body><div class="error"><p>服务暂时不可用 service busy</p></div>\n'.repeat(40).slice(0, 2_100);
  it.each([
    [`${page}429 Too Many Requests`, "ai:vendor-rate-limit"],
    [`${page}Incorrect API key provided`, "ai:vendor-auth-invalid"],
    [`${page}invalid x-api-key header`, "ai:vendor-auth-invalid"],
    [`${page}insufficient account balance`, "ai:vendor-quota-exceeded"],
    [`${page}request blocked by the content policy`, "ai:vendor-content-filter"],
    [`${page}tool_call arguments are not valid JSON`, "ai:vendor-tool-args-malformed"],
    [`${page}The model gpt-9 does not exist`, "ai:vendor-model-not-found"],
    [`${page}http://127.0.0.1:3002 answered 504`, "ai:platform-gateway-error"],
  ])("finds the rule past the head of a long text: %#", (raw, code) => {
    expect(classifyAiError(raw).errorCode).toBe(code);
  });

  it("reads the numbers of an overflow and of a byte limit wherever they stand", () => {
    const overflow = classifyAiError(`${page}maximum context length is 128,000 tokens; you sent 150,000 tokens`);
    expect(overflow.zh).toContain("模型上限 128,000 tokens,本次请求 150,000 tokens。");
    expect(classifyAiError(`${page}request body too large: 4194304`).zh).toContain("(厂家上限 4.0 MB)");
  });

  it.each([
    ["context length\nexceeded", "ai:vendor-unknown"],
    ["context ok\r\nthe window", "ai:vendor-unknown"],
    ["context ok\nthe context window", "ai:context-overflow"],
    ["model loaded\u2028not found: route", "ai:vendor-unknown"],
    ["invalid api\nkey", "ai:vendor-unknown"],
    ["tool\ncall was not JSON", "ai:vendor-tool-args-malformed"],
    ["context too\nlarge", "ai:context-overflow"],
  ])("matches the words of a rule only within one line: %j", (raw, code) => {
    expect(classifyAiError(raw).errorCode).toBe(code);
  });

  // How long it takes is a figure of bench/web/ai.bench.mjs, not a verdict here.
  it("classifies a 50 MB text", () => {
    // Decoded from bytes, as a reply body would be: one flat string.
    const unit = new TextEncoder().encode("context ");
    const bytes = new Uint8Array(50 * 1024 * 1024);
    bytes.set(unit);
    for (let filled = unit.length; filled < bytes.length; filled *= 2) bytes.copyWithin(filled, 0, filled);
    const raw = new TextDecoder().decode(bytes);
    const { errorCode, zh } = classifyAiError(raw);
    expect(errorCode).toBe("ai:vendor-unknown");
    expect(zh.length).toBeLessThan(300);
  });
});

describe("errorText", () => {
  it.each([
    [new Error("boom"), "boom"],
    ["text", "text"],
    [{ a: 1 }, '{"a":1}'],
    [undefined, "未知错误"],
    [null, "未知错误"],
    [42, "42"],
  ])("%s → %s", (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});
