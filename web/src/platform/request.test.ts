import { afterEach, describe, expect, it, vi } from "vitest";
import { stubPlatform } from "../test/platformFetch";
import { answerHelperAddresses, TEST_PLATFORM_BASE, TEST_PLATFORM_SECRET } from "../test/programAnswers";
import { platformCall, platformRequest } from "./request";

afterEach(() => localStorage.clear());

describe("platform request routine", () => {
  it.each([
    { case: "401 without msg", status: 401, text: "", error: "登录已过期，请重新登录" },
    { case: "403 without msg", status: 403, text: "", error: "没有权限执行此操作" },
    { case: "404 without msg", status: 404, text: "nope", error: "请求的接口不存在" },
    { case: "500 without msg", status: 500, text: "", error: "服务器繁忙，请稍后重试" },
    { case: "503 HTML page", status: 503, text: "<html>down</html>", error: "服务器繁忙，请稍后重试" },
    { case: "418 other status", status: 418, text: "", error: "请求失败（418）" },
    { case: "failed status with msg", status: 400, text: '{"code":1,"msg":"手机号已注册"}', error: "手机号已注册" },
    { case: "failed status with message", status: 401, text: '{"message":"expired"}', error: "expired" },
    { case: "success that is HTML", status: 200, text: "  <!DOCTYPE html><p>portal</p>", error: "网络连接异常，请检查网络后重试" },
    { case: "success that is <html", status: 200, text: "<html></html>", error: "网络连接异常，请检查网络后重试" },
    { case: "success that is other text", status: 200, text: "plain words", error: "服务器返回了无效的数据格式" },
  ])("fails with the readable text: $case", async ({ status, text, error }) => {
    stubPlatform({ "/api/x": { status, text } });
    await expect(platformRequest("/api/x")).rejects.toThrow(error);
  });

  it("fails with the network text when the server is down", async () => {
    stubPlatform({});
    await expect(platformRequest("/api/down")).rejects.toThrow("网络连接异常，请检查网络后重试");
  });

  it("gives up on a server that never answers", async () => {
    vi.useFakeTimers();
    vi.stubGlobal(
      "fetch",
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) => init.signal?.addEventListener("abort", () => reject(new DOMException("aborted")))),
    );
    const pending = platformRequest("/api/slow", { timeoutMs: 1000 });
    const checked = expect(pending).rejects.toThrow("网络连接异常，请检查网络后重试");
    await vi.advanceTimersByTimeAsync(1000);
    await checked;
    vi.useRealTimers();
  });

  it("sends JSON with the bearer token to the program's base, whatever the browser's storage names", async () => {
    const { requests } = stubPlatform({ "/api/y": { body: { code: 0, msg: "", data: { a: 1 } } } });
    localStorage.setItem("kestrelwin.platform.base", "http://127.0.0.1:9/");
    const reply = await platformRequest("/api/y", { body: { q: 1 }, token: "tok" });
    expect(reply).toEqual({ code: 0, msg: "", data: { a: 1 } });
    expect(requests[0]).toMatchObject({
      url: `${TEST_PLATFORM_BASE}/api/y`,
      method: "POST",
      headers: { authorization: "Bearer tok", "content-type": "application/json", "x-kestrelwin-secret": TEST_PLATFORM_SECRET },
      body: { q: 1 },
    });
  });

  it("uses the base the program gave when none is configured", async () => {
    const { requests } = stubPlatform({ "/api/z": { body: { code: 0, msg: "" } } });
    await platformRequest("/api/z");
    expect(requests[0]?.url).toBe(`${TEST_PLATFORM_BASE}/api/z`);
  });

  it("sends nothing, not even to a configured base, when the program gave none", async () => {
    await answerHelperAddresses(null);
    const { requests } = stubPlatform({ "/api/v1/auth/login": { body: { code: 0, msg: "" } } });
    localStorage.setItem("kestrelwin.platform.base", "http://127.0.0.1:9/");
    await expect(platformRequest("/api/v1/auth/login", { body: { loginName: "demo1", password: "pw" } })).rejects.toThrow(
      "本程序没有给出平台服务的地址，未发送任何请求",
    );
    expect(requests).toEqual([]);
  });

  it.each([
    { case: "code with msg", body: { code: 7, msg: "验证码错误" }, needsData: false, error: "验证码错误" },
    { case: "code without msg", body: { code: 7, msg: "" }, needsData: false, error: "兜底" },
    { case: "missing data where needed", body: { code: 0, msg: "" }, needsData: true, error: "兜底" },
  ])("envelope failures: $case", async ({ body, needsData, error }) => {
    stubPlatform({ "/api/e": { body } });
    await expect(platformCall("/api/e", {}, "兜底", needsData)).rejects.toThrow(error);
  });
});
