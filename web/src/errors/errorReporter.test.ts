import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AI_SOURCE_KEY } from "../ai/scenarios";
import { resetPlatformBaseForTests } from "../platform/base";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import { stubPlatform } from "../test/platformFetch";
import {
  flushQueue,
  installErrorReporter,
  QUEUE_KEY,
  redactSecrets,
  reportError,
  resetErrorReporterForTests,
  safeStringify,
  type ErrorReport,
} from "./errorReporter";

// Own vendors with none configured: no chat model, so no diagnosis is asked.
beforeEach(() => {
  resetErrorReporterForTests();
  localStorage.setItem(AI_SOURCE_KEY, "byok");
});
afterEach(() => {
  removeBridges();
  localStorage.clear();
  vi.useRealTimers();
});

const queue = () => JSON.parse(localStorage.getItem(QUEUE_KEY) ?? "[]") as ErrorReport[];
const accepted = { "/api/v1/client/error-report": { body: { code: 0, msg: "" } } };

describe("error reporter", () => {
  it("reports the same failure once a minute", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    const { requests } = stubPlatform(accepted);
    await reportError("frontend", new Error("boom"), { errorCode: "fe:runtime-unknown" });
    await reportError("frontend", new Error("boom"), { errorCode: "fe:runtime-unknown" });
    vi.setSystemTime(Date.now() + 61_000);
    await reportError("frontend", new Error("boom"), { errorCode: "fe:runtime-unknown" });
    expect(requests).toHaveLength(2);
    const sent = requests[0]?.body as ErrorReport;
    expect(Object.keys(sent)).toEqual(["deviceId", "appVersion", "platform", "category", "errorCode", "message", "stack", "contextJson", "occurredAt"]);
    expect(sent).toMatchObject({ appVersion: "0.16.0", platform: "desktop-windows-x64", category: "frontend", message: "boom" });
    expect(requests[0]?.headers.authorization).toBeUndefined();
  });

  it("writes a context that refers to itself with [Circular]", async () => {
    const { requests } = stubPlatform(accepted);
    const ctx: Record<string, unknown> = { name: "loop" };
    ctx.self = ctx;
    await reportError("frontend", "x", { ctx });
    const context = JSON.parse((requests[0]?.body as ErrorReport).contextJson ?? "{}") as {
      self: Record<string, unknown>;
      env_context: unknown;
    };
    expect(context.self).toEqual({ name: "loop", self: "[Circular]" });
    expect(context.env_context).toMatchObject({ app_version: "0.16.0" });
    expect(safeStringify({ a: [1, { b: 2 }] })).toBe('{"a":[1,{"b":2}]}');
  });

  it("keeps the last 50 unsent reports and sends them at the next flush", async () => {
    stubPlatform({});
    for (let i = 0; i < 51; i += 1) await reportError("frontend", `failure ${i}`);
    expect(queue()).toHaveLength(50);
    expect(queue()[0]?.message).toBe("failure 1");
    const { requests } = stubPlatform(accepted);
    await flushQueue();
    expect(requests).toHaveLength(50);
    expect(queue()).toHaveLength(0);
  });

  it("counts a reply whose envelope is not 0 as unsent", async () => {
    stubPlatform({ "/api/v1/client/error-report": { body: { code: 5, msg: "full" } } });
    await reportError("frontend", "y");
    expect(queue()).toHaveLength(1);
  });

  it("never sends a diagnosis for AI failures or without a model", async () => {
    const { requests } = stubPlatform(accepted);
    await reportError("ai", "vendor 500", { errorCode: "ai:vendor" });
    await reportError("frontend", "z");
    for (const request of requests) expect(request.body).not.toHaveProperty("llmAnalysis");
  });

  it.each([
    ["Authorization: Bearer abc.def-123", "Authorization: Bearer [redacted]"],
    ['{"apiKey":"sk-live-123456789"}', '{"apiKey":"[redacted]"}'],
    ["key sk-abcdefghijkl leaked", "key [redacted] leaked"],
  ])("redacts %s", (text, expected) => {
    expect(redactSecrets(text)).toBe(expected);
  });
});

// Inside the shell the platform's address is the native side's to give; a
// report sent before it answered would go to the default port, to whatever
// listens there.
describe("error reporter inside the shell", () => {
  beforeEach(resetPlatformBaseForTests);

  const waiting = (message: string): ErrorReport => ({
    deviceId: "device-1",
    appVersion: "0.16.0",
    platform: "desktop-linux-x64",
    category: "frontend",
    message,
    occurredAt: "2026-01-01T00:00:00.000Z",
  });

  function shellAnswering() {
    let answer: (base: unknown) => void = () => undefined;
    let refuse: (reason: unknown) => void = () => undefined;
    const bridge = new FakeBridge({
      get_platform_base: () =>
        new Promise((resolve, reject) => {
          answer = resolve;
          refuse = reject;
        }),
    }).install();
    return { bridge, answer: (base: unknown) => answer(base), refuse: (reason: unknown) => refuse(reason) };
  }

  const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

  it.each([
    { gives: { base: "https://platform.example/", secret: "" }, sentTo: "https://platform.example/api/v1/client/error-report" },
    { gives: { base: "http://127.0.0.1:41234", secret: "s1" }, sentTo: "http://127.0.0.1:41234/api/v1/client/error-report", secret: "s1" },
    { gives: { base: "", secret: "" }, sentTo: null },
    { gives: 7, sentTo: null },
    { refuses: "no such command", sentTo: null },
  ])("sends what waits only once the native side answered: %o", async ({ gives, refuses, sentTo, secret }) => {
    vi.useFakeTimers({ toFake: ["setInterval"] });
    localStorage.setItem(QUEUE_KEY, JSON.stringify([waiting("queued before start")]));
    const shell = shellAnswering();
    const { requests } = stubPlatform(accepted);
    installErrorReporter();
    const reported = reportError("frontend", "failed while the address was asked for");
    await settle();
    expect(requests).toEqual([]);
    expect(shell.bridge.calls.filter((call) => call.name === "get_platform_base")).toHaveLength(1);

    if (refuses === undefined) shell.answer(gives);
    else shell.refuse(refuses);
    await reported;
    if (sentTo === null) {
      await settle();
      expect(requests).toEqual([]);
      expect(queue().map((report) => report.message)).toEqual(["queued before start", "failed while the address was asked for"]);
      return;
    }
    await vi.waitFor(() => expect(requests).toHaveLength(2));
    expect(requests.map((request) => request.url)).toEqual([sentTo, sentTo]);
    for (const request of requests) expect(request.headers["x-kestrelwin-secret"]).toBe(secret);
    await vi.waitFor(() => expect(queue()).toEqual([]));
  });
});
