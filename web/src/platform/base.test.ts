import { afterEach, describe, expect, it } from "vitest";
import { BUS, dispatchBus } from "../lib/bus";
import { ServeTokenRefused } from "../native/serveBridge";
import { PROGRAM_UNREACHABLE } from "../native/shell";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import {
  answeredPlatformBase,
  getPlatformBase,
  loadNativePlatformBase,
  platformBaseAnswer,
  platformHeaders,
  requirePlatformBase,
  resetPlatformBaseForTests,
} from "./base";

afterEach(() => {
  removeBridges();
  localStorage.clear();
});

/** A page whose program answers `get_platform_base` with `answer` (a rejection: its error). */
function pageOfProgram(answer: () => Promise<unknown>) {
  resetPlatformBaseForTests();
  return new FakeBridge({ get_platform_base: answer }).install();
}

describe("the platform base is only what the program gave", () => {
  it.each([
    { case: "a base", answer: () => Promise.resolve({ base: " http://127.0.0.1:41234/ ", secret: "s1" }), base: "http://127.0.0.1:41234", kind: "given", headers: { "X-Kestrelwin-Secret": "s1" } },
    { case: "a base elsewhere", answer: () => Promise.resolve({ base: "https://platform.example", secret: "" }), base: "https://platform.example", kind: "given", headers: {} },
    { case: "an empty base", answer: () => Promise.resolve({ base: "", secret: "s1" }), base: null, kind: "unreached" },
    { case: "a bare text", answer: () => Promise.resolve("http://127.0.0.1:41234"), base: null, kind: "unreached" },
    { case: "no record", answer: () => Promise.resolve(7), base: null, kind: "unreached" },
    { case: "a refused token", answer: () => Promise.reject(new ServeTokenRefused()), base: null, kind: "unreached" },
    { case: "no program behind the bridge", answer: () => Promise.reject(new Error(PROGRAM_UNREACHABLE)), base: null, kind: "unreached" },
    { case: "no platform server started", answer: () => Promise.reject(new Error("本地平台服务 kestrelwin-platform 未能启动")), base: null, kind: "refused" },
  ])("$case", async ({ answer, base, kind, headers }) => {
    pageOfProgram(answer);
    expect(await answeredPlatformBase()).toBe(base);
    expect(getPlatformBase()).toBe(base);
    expect(platformBaseAnswer().kind).toBe(kind);
    // The run's secret goes with the base it came with, and only then.
    expect(platformHeaders()).toEqual(headers ?? {});
    if (base === null) expect(() => requirePlatformBase()).toThrow("本程序没有给出平台服务的地址，未发送任何请求");
    else expect(requirePlatformBase()).toBe(base);
  });

  it("keeps the program's reason for having none", async () => {
    pageOfProgram(() => Promise.reject(new Error("本地平台服务 kestrelwin-platform 未能启动")));
    await loadNativePlatformBase();
    expect(platformBaseAnswer()).toEqual({ kind: "refused", reason: "本地平台服务 kestrelwin-platform 未能启动" });
  });

  it("has none outside the program's pages, and none before the program answered", async () => {
    resetPlatformBaseForTests();
    expect(getPlatformBase()).toBeNull();
    expect(await answeredPlatformBase()).toBeNull();
    expect(platformBaseAnswer()).toEqual({ kind: "unreached" });
  });

  it("takes no address from the browser's storage, in place of the program's or of none", async () => {
    localStorage.setItem("kestrelwin.platform.base", "http://127.0.0.1:9/");
    pageOfProgram(() => Promise.reject(new ServeTokenRefused()));
    expect(await answeredPlatformBase()).toBeNull();
    pageOfProgram(() => Promise.resolve({ base: "https://platform.example", secret: "" }));
    expect(await answeredPlatformBase()).toBe("https://platform.example");
  });

  it("asks the program once, however many callers wait", async () => {
    const bridge = pageOfProgram(() => Promise.resolve({ base: "http://127.0.0.1:41234", secret: "s1" }));
    await Promise.all([loadNativePlatformBase(), answeredPlatformBase(), answeredPlatformBase()]);
    await answeredPlatformBase();
    expect(bridge.calls.filter((call) => call.name === "get_platform_base")).toHaveLength(1);
  });
});

describe("a base from a former run of the program", () => {
  it("is dropped when the host refuses the page's token, and asked again for a new token", async () => {
    let base = "http://127.0.0.1:41234";
    const bridge = pageOfProgram(() => Promise.resolve({ base, secret: `secret of ${base}` }));
    expect(await answeredPlatformBase()).toBe(base);
    dispatchBus(BUS.serveTokenRefused);
    expect(getPlatformBase()).toBeNull();
    expect(platformHeaders()).toEqual({});
    expect(await answeredPlatformBase()).toBeNull();
    base = "http://127.0.0.1:41999";
    dispatchBus(BUS.serveTokenChanged);
    expect(await answeredPlatformBase()).toBe("http://127.0.0.1:41999");
    expect(platformHeaders()).toEqual({ "X-Kestrelwin-Secret": "secret of http://127.0.0.1:41999" });
    expect(bridge.calls.filter((call) => call.name === "get_platform_base")).toHaveLength(2);
  });
});
