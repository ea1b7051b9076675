import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import { invokeCommand, isDesktopShell, listenNative, toAssetUrl } from "./shell";

afterEach(() => {
  vi.unstubAllGlobals();
  removeBridges();
});

describe("isDesktopShell", () => {
  it.each([
    { case: "plain browser page", setup: () => {}, expected: false },
    { case: "bridge installed", setup: () => new FakeBridge().install(), expected: true },
    { case: "page global present", setup: () => (window.__kestrelPage = {}), expected: true },
  ])("$case → $expected", ({ setup, expected }) => {
    setup();
    expect(isDesktopShell()).toBe(expected);
  });

  it("is false where there is no window", () => {
    vi.stubGlobal("window", undefined);
    expect(isDesktopShell()).toBe(false);
  });

  it("is decided afresh at every call", () => {
    expect(isDesktopShell()).toBe(false);
    new FakeBridge().install();
    expect(isDesktopShell()).toBe(true);
    removeBridges();
    expect(isDesktopShell()).toBe(false);
  });
});

describe("outside the shell", () => {
  it.each([
    { case: "invokeCommand", call: () => invokeCommand("list_workspaces", {}), text: "invokeCommand('list_workspaces') called outside Kestrelwin" },
    { case: "listenNative", call: () => listenNative("kw-native-panic", () => {}), text: "listenNative('kw-native-panic') called outside Kestrelwin" },
  ])("$case fails before any call", async ({ call, text }) => {
    const fetchMock = vi.fn<typeof fetch>();
    vi.stubGlobal("fetch", fetchMock);
    await expect(call()).rejects.toThrow(new Error(text));
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("toAssetUrl refuses", () => {
    expect(() => toAssetUrl("/tmp/a.png")).toThrow("toAssetUrl called outside Kestrelwin");
  });
});

describe("inside the shell", () => {
  it("hands name and arguments to the bridge and passes the result on", async () => {
    const result = { ok: true, backend: "Kestrelwin", version: "0.16.0" };
    const bridge = new FakeBridge({ health: () => Promise.resolve(result) }).install();
    await expect(invokeCommand("health", { request: null })).resolves.toBe(result);
    expect(bridge.calls).toEqual([{ name: "health", args: { request: null } }]);
  });

  it.each([
    { case: "native error text", failure: "workspace not found" },
    { case: "error object", failure: new Error("bad arguments") },
  ])("passes a failure on unchanged: $case", async ({ failure }) => {
    new FakeBridge({ delete_workspace: () => Promise.reject(failure) }).install();
    await expect(invokeCommand("delete_workspace", { id: "w1" })).rejects.toBe(failure);
  });

  it("turns a path into an asset address through the bridge", () => {
    const bridge = new FakeBridge().install();
    const convert = vi.spyOn(bridge, "convertFileSrc");
    expect(toAssetUrl("/data/图片 1.png")).toBe("asset://localhost/%2Fdata%2F%E5%9B%BE%E7%89%87%201.png");
    expect(convert).toHaveBeenCalledWith("/data/图片 1.png", "asset");
  });
});

describe("listenNative", () => {
  it("delivers only the named event until unsubscribed", async () => {
    const bridge = new FakeBridge().install();
    const received: unknown[] = [];
    const unlisten = await listenNative("export:progress", (message) => received.push(message.payload));

    bridge.emit("export:progress", { done: 1 });
    bridge.emit("kw-native-panic", { message: "other" });
    unlisten();
    bridge.emit("export:progress", { done: 2 });

    expect(received).toEqual([{ done: 1 }]);
  });

  it("fails when the shell refuses the subscription", async () => {
    const bridge = new FakeBridge().install();
    vi.spyOn(bridge, "listen").mockRejectedValue("event.listen not allowed");
    await expect(listenNative("x", () => {})).rejects.toBe("event.listen not allowed");
  });
});
