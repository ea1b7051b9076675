import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { downloadUntilCancelled, SAMPLE_OFFER, updaterOn } from "../test/updaterEnv";
import {
  CURRENT_APP_VERSION,
  newDeviceId,
  SKIPPED_VERSIONS_KEY,
  splitList,
  UPDATE_TAGS_KEY,
} from "../platform/identity";
import {
  CHECK_INTERVAL_MS,
  fileNameFromUrl,
  formatInstallerSize,
  installBlocker,
  readProgress,
  readVersionCheck,
  RETRY_LATER_MS,
  UPDATE_AVAILABLE_EVENT,
  UPDATE_PROGRESS_EVENT,
  type VersionCheckResponse,
} from "./updater";

const OFFER = SAMPLE_OFFER;

const noUpdate = () => ({ hasUpdate: false });
const progressOf = (events: Array<{ event: string; detail: unknown }>) =>
  events.filter((e) => e.event === UPDATE_PROGRESS_EVENT).map((e) => e.detail);

beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => vi.useRealTimers());

describe("file names of download addresses", () => {
  it.each([
    ["https://h/dl/Setup_1.2.exe?x=1#f", "Setup_1.2.exe"],
    ["https://h/dl/Setup.msi#part?not-a-query", "Setup.msi"],
    ["https://h/dl/Setup.msi/", "Setup.msi"],
    ["C:\\downloads\\Kestrelwin.exe", "Kestrelwin.exe"],
    ["https://h/dl/a\\b.msi", "b.msi"],
  ])("%s → %s", (url, expected) => {
    expect(fileNameFromUrl(url)).toBe(expected);
  });

  it.each(["https://h/dl/..", "https://h/dl/a..b.msi", "", "///", "https://h/?x=1"])("%j is refused", (url) => {
    expect(() => fileNameFromUrl(url)).toThrow(new Error(`无法从 URL 解析文件名: ${url}`));
  });
});

describe("installer types", () => {
  it.each([
    ["https://h/dl/Kestrelwin_0.17.0.MSI?x=1", ["msi", "exe"], null],
    ["https://h/dl/Kestrelwin_0.17.0.exe", ["msi", "exe"], null],
    ["https://h/dl/update-0.18.1.sh", ["msi", "exe"], "此平台不能安装这个安装包(update-0.18.1.sh),因此不会下载它。"],
    ["https://h/dl/Kestrelwin", ["msi", "exe"], "此平台不能安装这个安装包(Kestrelwin),因此不会下载它。"],
    ["https://h/dl/Kestrelwin_0.17.0.msi", [], "此平台不能安装这个安装包(Kestrelwin_0.17.0.msi),因此不会下载它。"],
    ["https://h/dl/Kestrelwin_0.17.0.msi", null, null],
    ["", [], null],
    ["https://h/dl/..", [], null],
  ])("%j with %j blocks with %j", (downloadUrl, types, expected) => {
    expect(installBlocker({ hasUpdate: true, downloadUrl }, types)).toBe(expected);
  });
});

describe("installer sizes", () => {
  it.each([
    [undefined, ""],
    [0, ""],
    [-5, ""],
    [1, "1 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [52_428_800, "50.0 MB"],
    [3 * 1024 ** 3, "3.00 GB"],
  ])("%s bytes read %j", (bytes, expected) => {
    expect(formatInstallerSize(bytes)).toBe(expected);
  });
});

describe("identity and lists", () => {
  it("builds a UUID-shaped device id without the UUID function and keeps the stored one", () => {
    expect(newDeviceId(null)).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-a[0-9a-f]{3}-[0-9a-f]{12}$/);
    const { updater, stored } = updaterOn();
    const id = updater.getDeviceId();
    expect(id).not.toBe("");
    expect(updater.getDeviceId()).toBe(id);
    stored.set("kestrelwin.update.deviceId", "");
    expect(updater.getDeviceId()).not.toBe("");
  });

  it.each([
    [null, []],
    ["", []],
    [" a, ,b ", ["a", "b"]],
    ["internal", ["internal"]],
  ])("the stored list %j reads %j", (text, expected) => {
    expect(splitList(text)).toEqual(expected);
  });

  it("adds a skipped version once and never an empty one", () => {
    const { updater, stored } = updaterOn();
    stored.set(SKIPPED_VERSIONS_KEY, " 0.15.0 ,");
    updater.skipVersion("0.17.0");
    updater.skipVersion("0.17.0");
    updater.skipVersion("");
    expect(stored.get(SKIPPED_VERSIONS_KEY)).toBe("0.15.0,0.17.0");
    expect(updater.isVersionSkipped("0.17.0")).toBe(true);
  });

  it.each([
    ["forced by decision and skipped", { decision: "force" }, true, true],
    ["forced by flag and skipped", { isForce: true }, true, true],
    ["optional, skipped", {}, true, false],
    ["optional, not skipped", {}, false, true],
    ["no version", { latestVersion: undefined }, false, false],
  ])("%s: prompt %s", (_case, fields, skipped, expected) => {
    const { updater } = updaterOn();
    if (skipped) updater.skipVersion("0.17.0");
    const offer = { ...OFFER, decision: "optional", ...fields } as VersionCheckResponse;
    if ("latestVersion" in fields) delete offer.latestVersion;
    expect(updater.shouldPromptUpdate(offer)).toBe(expected);
  });
});

describe("version checks", () => {
  it("sends the request through the native side with no tags and the stable channel, and only the beta tag when ticked", async () => {
    const { updater, calls, stored } = updaterOn({ check_for_update: noUpdate, get_platform_id: () => "desktop-linux-x64" });
    await updater.runManualCheck();
    stored.set(UPDATE_TAGS_KEY, "internal");
    await updater.runManualCheck();
    const requests = calls.filter((c) => c.name === "check_for_update").map((c) => c.args?.req);
    expect(requests).toEqual([
      {
        serverBase: "http://platform.test",
        platform: "desktop-linux-x64",
        currentVersion: CURRENT_APP_VERSION,
        deviceId: updater.getDeviceId(),
        channel: "stable",
        tags: [],
      },
      expect.objectContaining({ channel: "stable", tags: ["internal"] }),
    ]);
  });

  it.each<[string, { body?: unknown; status?: number; statusText?: string }, unknown]>([
    ["a code without msg", { body: { code: 3 } }, new Error("版本检查失败 code=3")],
    ["a code with an empty msg", { body: { code: 3, msg: "" } }, new Error("版本检查失败 code=3")],
    ["a code with msg", { body: { code: 7, msg: "设备被禁用" } }, new Error("设备被禁用")],
    ["a server error", { status: 500, statusText: "Internal Server Error" }, new Error("HTTP 500 Internal Server Error for /api/v1/version/check")],
    ["no data", { body: { code: 0, msg: "" } }, { hasUpdate: false }],
    ["data that is no record", { body: { code: 0, data: "yes" } }, { hasUpdate: false }],
    ["an offer", { body: { code: 0, data: { ...OFFER, extra: 1 } } }, OFFER],
  ])("in a plain browser, %s", async (_case, reply, expected) => {
    const { updater, fetchMock } = updaterOn({}, {
      desktop: false,
      fetch: async () =>
        new Response(JSON.stringify(reply.body ?? {}), { status: reply.status ?? 200, statusText: reply.statusText ?? "" }),
    });
    const answer = updater.checkForUpdate();
    if (expected instanceof Error) await expect(answer).rejects.toThrow(expected);
    else await expect(answer).resolves.toEqual(expected);
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("http://platform.test/api/v1/version/check");
    expect(JSON.parse(String(init.body))).toMatchObject({ platform: "desktop-windows-x64", channel: "stable", tags: [] });
  });

  it("keeps each field of a reply only when it has the right kind", () => {
    expect(readVersionCheck({ hasUpdate: "yes", latestVersion: 17, fileSize: "1536", isForce: "true", decision: null })).toEqual({ hasUpdate: false });
    expect(readVersionCheck({ hasUpdate: true, fileSize: 1.5, releaseNotes: "说明" })).toEqual({ hasUpdate: true, releaseNotes: "说明" });
    expect(readVersionCheck(null)).toEqual({ hasUpdate: false });
  });

  it("logs, reports and swallows a failing silent check", async () => {
    const { updater, errors } = updaterOn({ check_for_update: () => Promise.reject(new Error("版本检查请求失败: refused")) });
    await expect(updater.runCheckOnly()).resolves.toBeNull();
    expect(console.warn).toHaveBeenCalledWith("[updater] check swallow error:", new Error("版本检查请求失败: refused"));
    expect(errors).toEqual([{ category: "updater-check", error: new Error("版本检查请求失败: refused"), code: "up:check-network-fail" }]);
  });

  it("keeps a skipped optional version from the silent check but offers it on a manual one", async () => {
    const { updater, events } = updaterOn({ check_for_update: () => OFFER });
    updater.skipVersion("0.17.0");
    await updater.runCheckOnly();
    expect(events).toEqual([]);
    await updater.runManualCheck();
    expect(events).toEqual([{ event: UPDATE_AVAILABLE_EVENT, detail: OFFER }]);
  });

  it("checks 5 s after start and then every 6 hours, and once more 5 minutes after a later-try", async () => {
    vi.useFakeTimers();
    const { updater, calls } = updaterOn({ check_for_update: noUpdate, get_platform_id: () => "desktop-linux-x64" });
    const checks = () => calls.filter((c) => c.name === "check_for_update").length;
    updater.scheduleChecks();
    await vi.advanceTimersByTimeAsync(4_999);
    expect(checks()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS - 1);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(2);
    updater.checkAgainLater();
    await vi.advanceTimersByTimeAsync(RETRY_LATER_MS - 1);
    expect(checks()).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(3);
    await vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS - RETRY_LATER_MS);
    expect(checks()).toBe(4);
  });
});

describe("the update flow", () => {
  const downloaded = { path: "/data/updates/Kestrelwin_0.17.0.msi", bytes: 1536, sha256: "ab".repeat(32) };

  it("downloads, follows the native progress, launches only the downloaded path and reports success", async () => {
    const side = updaterOn({
      download_installer: () => {
        side.emit("kw-update-download-progress", { bytes: 512, total: 1536, percent: 33 });
        side.emit("kw-update-download-progress", { bytes: "many", total: null, percent: 100 });
        return downloaded;
      },
      launch_installer: () => null,
      get_platform_id: () => "desktop-linux-x64",
    });
    await side.updater.runUpdateFlow(OFFER);
    expect(progressOf(side.events)).toEqual([
      { phase: "downloading", message: "正在下载 0.17.0…", percent: 0, bytes: 0, total: 1536 },
      { phase: "downloading", bytes: 512, total: 1536, percent: 33 },
      { phase: "downloading", percent: 100 },
      { phase: "verifying", message: "SHA-256 校验通过,准备启动安装…" },
      { phase: "launching", message: "启动安装包 — Kestrelwin 即将退出,Windows 可能弹出 UAC 请点「是」。" },
      { phase: "done", message: "安装已启动,Kestrelwin 将在 1 秒后退出,安装完成后会自动重新启动。" },
    ]);
    expect(side.calls.find((c) => c.name === "download_installer")?.args).toEqual({
      url: OFFER.downloadUrl,
      expectedSha256: OFFER.fileSha256,
      expectedSize: 1536,
      filename: "Kestrelwin_0.17.0.msi",
      downloadId: expect.any(String),
    });
    expect(side.calls.find((c) => c.name === "launch_installer")?.args).toEqual({
      path: downloaded.path,
      reportCtx: {
        reportBase: "http://platform.test",
        deviceId: side.updater.getDeviceId(),
        platform: "desktop-linux-x64",
        fromVer: CURRENT_APP_VERSION,
        toVer: "0.17.0",
      },
    });
    expect(side.removed).toEqual(["kw-update-download-progress"]);
    await vi.waitFor(() => expect(side.fetchMock).toHaveBeenCalledTimes(1));
    const [url, init] = side.fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("http://platform.test/api/v1/version/install-report");
    expect(JSON.parse(String(init.body))).toEqual({
      deviceId: side.updater.getDeviceId(),
      platform: "desktop-linux-x64",
      fromVer: CURRENT_APP_VERSION,
      toVer: "0.17.0",
      result: "success",
      appVersion: CURRENT_APP_VERSION,
    });
  });

  it.each([
    ["no digest", { ...OFFER, fileSha256: undefined }, "版本响应缺 downloadUrl / fileSha256,无法校验下载", false],
    ["no address", { ...OFFER, downloadUrl: "" }, "版本响应缺 downloadUrl / fileSha256,无法校验下载", false],
    ["an address ending in ..", { ...OFFER, downloadUrl: "http://h/dl/.." }, "无法从 URL 解析文件名: http://h/dl/..", false],
    ["a refused download", OFFER, "SHA-256 不匹配:期望 abab,实际 cdcd", true],
    ["a refused hand-over", OFFER, "spawn MSI wrapper.ps1 失败: cmd.exe: not supported on this platform (Windows only)", true],
  ])("%s ends in the error phase, reports failure without waiting and launches nothing else", async (_case, offer, text, native) => {
    const side = updaterOn(
      {
        download_installer: () => {
          if (text.startsWith("SHA-256")) throw new Error(text);
          return downloaded;
        },
        launch_installer: () => {
          throw new Error(text);
        },
      },
      { fetch: () => new Promise<Response>(() => undefined) },
    );
    await expect(side.updater.runUpdateFlow(offer as VersionCheckResponse)).rejects.toThrow(new Error(text));
    expect(progressOf(side.events).at(-1)).toEqual({ phase: "error", errorMsg: text });
    expect(side.removed).toEqual(["kw-update-download-progress"]);
    const names = side.calls.map((c) => c.name);
    expect(names.includes("download_installer")).toBe(native);
    if (!text.startsWith("spawn")) expect(names).not.toContain("launch_installer");
    await vi.waitFor(() => expect(side.fetchMock).toHaveBeenCalledTimes(1));
    const body = JSON.parse(String((side.fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1].body));
    expect(body).toMatchObject({ result: "failed", errorMsg: text, fromVer: CURRENT_APP_VERSION, toVer: "0.17.0" });
  });

  it.each([
    ["a script on a platform that runs MSI and NSIS", { ...OFFER, downloadUrl: "http://h/update-0.18.1.sh" }, ["msi", "exe"], "update-0.18.1.sh"],
    ["an MSI on a platform that runs none", OFFER, [], "Kestrelwin_0.17.0.msi"],
    ["an answer that is no list", OFFER, "msi", "Kestrelwin_0.17.0.msi"],
  ])("%s is refused before anything is downloaded", async (_case, offer, types, file) => {
    const side = updaterOn({ installer_types: () => types, download_installer: () => downloaded, launch_installer: () => null });
    const text = `此平台不能安装这个安装包(${file}),因此不会下载它。`;
    await expect(side.updater.runUpdateFlow(offer)).rejects.toThrow(new Error(text));
    expect(progressOf(side.events)).toEqual([{ phase: "error", errorMsg: text }]);
    expect(side.calls.map((c) => c.name)).not.toContain("download_installer");
    expect(side.listeners.size + side.removed.length).toBe(0);
  });

  it("ends quietly when the download is cancelled: no error, no report, no hand-over", async () => {
    const side = updaterOn({ ...downloadUntilCancelled(), launch_installer: () => null });
    const flow = side.updater.runUpdateFlow(OFFER);
    await vi.waitFor(() => expect(side.calls.map((c) => c.name)).toContain("download_installer"));
    await side.updater.cancelDownload();
    await expect(flow).resolves.toBeUndefined();
    expect(progressOf(side.events).map((p) => (p as { phase: string }).phase)).toEqual(["downloading"]);
    expect(side.calls.map((c) => c.name)).not.toContain("launch_installer");
    expect(side.removed).toEqual(["kw-update-download-progress"]);
    expect(side.fetchMock).not.toHaveBeenCalled();
  });

  it("names its download in the cancel, so it reaches a download the native side has not started yet", async () => {
    const side = updaterOn({ ...downloadUntilCancelled(), launch_installer: () => null });
    const flow = side.updater.runUpdateFlow(OFFER);
    await vi.waitFor(() => expect(side.calls.map((c) => c.name)).toContain("download_installer"));
    await side.updater.cancelDownload();
    await flow;
    const asked = side.calls.find((c) => c.name === "download_installer")?.args?.downloadId;
    expect(typeof asked).toBe("string");
    expect(side.calls.find((c) => c.name === "cancel_installer_download")?.args).toEqual({ downloadId: asked });
    // The next flow's download has a name of its own: the old cancel does not reach it.
    const next = side.updater.runUpdateFlow(OFFER);
    await vi.waitFor(() => expect(side.calls.filter((c) => c.name === "download_installer")).toHaveLength(2));
    expect(side.calls.filter((c) => c.name === "download_installer")[1]?.args?.downloadId).not.toBe(asked);
    await side.updater.cancelDownload();
    await next;
  });

  it.each([
    ["it asks for the installer types", "installer_types"],
    ["it sets up the progress listener", "listen"],
  ])("cancelled while %s, it asks for no download and ends quietly", async (_case, step) => {
    let answer: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (answer = resolve));
    const side = updaterOn({
      installer_types: async () => {
        if (step === "installer_types") await held;
        return ["msi", "exe"];
      },
      download_installer: () => downloaded,
      launch_installer: () => null,
    });
    if (step === "listen") {
      const { listen } = side.bridge;
      side.bridge.listen = async (event, handler) => {
        await held;
        return listen(event, handler);
      };
    }
    const flow = side.updater.runUpdateFlow(OFFER);
    await new Promise((resolve) => setTimeout(resolve, 0));
    await side.updater.cancelDownload();
    answer();
    await expect(flow).resolves.toBeUndefined();
    const names = side.calls.map((c) => c.name);
    expect(names).not.toContain("download_installer");
    expect(names).not.toContain("launch_installer");
    expect(progressOf(side.events).filter((p) => (p as { phase: string }).phase === "error")).toEqual([]);
  });

  it("goes on without progress when the listener cannot be set up", async () => {
    const side = updaterOn({ download_installer: () => downloaded, launch_installer: () => null }, { listenFails: true });
    await side.updater.runUpdateFlow(OFFER);
    expect(console.warn).toHaveBeenCalledWith("[updater] listen download progress failed:", new Error("stream closed"));
    expect(progressOf(side.events).at(-1)).toMatchObject({ phase: "done" });
  });
});

describe("install reports", () => {
  it("leave out keys without a value, warn on a refusal and never throw", async () => {
    const replies = [
      async () => new Response(JSON.stringify({ code: 0, data: { id: 3 } })),
      async () => new Response(JSON.stringify({ code: 400, msg: "缺少参数 result" })),
      async () => new Response("gateway down", { status: 502, statusText: "Bad Gateway" }),
      async () => {
        throw new TypeError("Failed to fetch");
      },
    ];
    let i = 0;
    const side = updaterOn({}, { desktop: false, fetch: () => (replies[i++] as () => Promise<Response>)() });
    for (let k = 0; k < replies.length; k++) {
      await expect(side.updater.reportInstallResult({ result: "failed", errorMsg: "", toVer: "0.17.0" })).resolves.toBeUndefined();
    }
    const first = JSON.parse(String((side.fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1].body));
    expect(Object.keys(first).sort()).toEqual(["appVersion", "deviceId", "platform", "result", "toVer"]);
    expect(console.warn).toHaveBeenCalledWith("[updater] install-report code=400 msg=缺少参数 result");
    expect(console.warn).toHaveBeenCalledWith("[updater] install-report swallow error:", new Error("HTTP 502 Bad Gateway for /api/v1/version/install-report"));
    expect(console.warn).toHaveBeenCalledWith("[updater] install-report swallow error:", new TypeError("Failed to fetch"));
  });
});

describe("progress records", () => {
  it.each([
    [{ phase: "downloading", percent: "50", bytes: Number.NaN, total: 10 }, { phase: "downloading", total: 10 }],
    [{ phase: "error" }, { phase: "error" }],
    [{ phase: "installing" }, null],
    ["downloading", null],
  ])("%j reads %j", (detail, expected) => {
    expect(readProgress(detail)).toEqual(expected);
  });
});
