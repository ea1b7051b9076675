import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatchBus } from "../lib/bus";
import { downloadUntilCancelled, SAMPLE_OFFER, updaterOn } from "../test/updaterEnv";
import { SKIPPED_VERSIONS_KEY } from "../platform/identity";
import { UpdateDialog, WAITING_AFTER_MS } from "./UpdateDialog";
import { RETRY_LATER_MS, UPDATE_AVAILABLE_EVENT, UPDATE_PROGRESS_EVENT, type VersionCheckResponse } from "./updater";

const OFFER: VersionCheckResponse = { ...SAMPLE_OFFER, releaseNotes: "修复若干问题" };

beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => vi.useRealTimers());

function show(answers: Parameters<typeof updaterOn>[0] = {}) {
  const side = updaterOn(answers);
  render(<UpdateDialog updater={side.updater} />);
  return side;
}

const offer = (detail: unknown) => act(() => dispatchBus(UPDATE_AVAILABLE_EVENT, detail));
const progress = (detail: unknown) => act(() => dispatchBus(UPDATE_PROGRESS_EVENT, detail));
/** Byte counts reach the screen with the next animation frame. */
const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));
const dialog = () => screen.queryByTestId("update-dialog");
const pressEscape = () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });

describe("update dialog", () => {
  it("offers the version with its size, badge and notes", () => {
    show();
    offer(OFFER);
    expect(screen.getByText("发现新版本 Kestrelwin 0.17.0")).toBeTruthy();
    expect(screen.getByText("当前版本 0.16.0 · 安装包 1.5 KB")).toBeTruthy();
    expect(screen.getByTestId("update-badge").textContent).toBe("推荐更新");
    expect(screen.getByTestId("update-notes").textContent).toBe("修复若干问题");
    expect(screen.getByRole("button", { name: "关闭" })).toBeTruthy();
    expect(document.activeElement?.textContent).toBe("立即更新");
  });

  it.each([
    [{ decision: "force" }, "强制更新"],
    [{ decision: "recommend", isForce: true }, "强制更新"],
    [{ decision: "recommend" }, "推荐更新"],
    [{ decision: "optional" }, "可选更新"],
    [{ decision: undefined }, "可选更新"],
  ])("%j shows the badge %s", (fields, badge) => {
    show();
    offer({ ...OFFER, ...fields });
    expect(screen.getByTestId("update-badge").textContent).toBe(badge);
  });

  it("says when a version has no notes, and shows a size only when there is one", () => {
    show();
    offer({ ...OFFER, releaseNotes: "", fileSize: "1536" });
    expect(screen.getByText("本版本未提供更新说明。")).toBeTruthy();
    expect(screen.getByText("当前版本 0.16.0")).toBeTruthy();
  });

  it("shows a megabyte of notes without trouble", () => {
    show();
    offer({ ...OFFER, releaseNotes: "更新说明\n".repeat(100_000) });
    expect(screen.getByTestId("update-notes").textContent?.length).toBe(500_000);
  });

  it("ignores details that are no offer", () => {
    show();
    offer({ hasUpdate: true });
    offer({ hasUpdate: false, latestVersion: "0.17.0" });
    offer("0.17.0");
    expect(dialog()).toBeNull();
  });

  it("closes on 之后提醒, on × and on Escape for an optional offer", async () => {
    show();
    for (const close of [
      () => fireEvent.click(screen.getByText("之后提醒")),
      () => fireEvent.click(screen.getByRole("button", { name: "关闭" })),
      pressEscape,
    ]) {
      offer(OFFER);
      expect(dialog()).toBeTruthy();
      close();
      expect(dialog()).toBeNull();
    }
  });

  it("skips the version for good", () => {
    const side = show();
    offer(OFFER);
    fireEvent.click(screen.getByText("跳过此版本"));
    expect(dialog()).toBeNull();
    expect(side.stored.get(SKIPPED_VERSIONS_KEY)).toBe("0.17.0");
  });

  it("keeps a forced offer up: no ×, no skip or later, Escape does nothing", () => {
    show();
    offer({ ...OFFER, decision: "force" });
    expect(screen.getByText("当前版本与服务端不再兼容,必须更新后才能继续使用。")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "关闭" })).toBeNull();
    expect(screen.queryByText("跳过此版本")).toBeNull();
    expect(screen.queryByText("之后提醒")).toBeNull();
    pressEscape();
    expect(dialog()).toBeTruthy();
    progress({ phase: "error", errorMsg: "下载 HTTP 404 Not Found: http://h/x.msi" });
    expect(screen.queryByText("之后再试")).toBeNull();
    expect(screen.queryByText(/5 分钟后系统会再次提示/)).toBeNull();
    pressEscape();
    expect(dialog()).toBeTruthy();
    progress({ phase: "done", message: "安装已启动" });
    fireEvent.click(screen.getByText("知道了"));
    expect(dialog()).toBeNull();
  });

  it.each([
    ["a forced MSI where no installer type runs", { decision: "force" }, [], "Kestrelwin_0.17.0.msi", "继续使用"],
    ["a forced update whose file is a script", { isForce: true, downloadUrl: "http://h/update-0.18.1.sh" }, ["msi", "exe"], "update-0.18.1.sh", "继续使用"],
    ["an optional MSI where no installer type runs", {}, [], "Kestrelwin_0.17.0.msi", "之后提醒"],
  ])("%s says so, downloads nothing and lets the person go on", async (_case, fields, types, file, goOn) => {
    const side = show({ installer_types: () => types });
    await act(async () => undefined);
    offer({ ...OFFER, ...fields });
    expect(screen.getByTestId("update-blocked").textContent).toBe(`此平台不能安装这个安装包(${file}),因此不会下载它。`);
    expect(screen.queryByText("立即更新")).toBeNull();
    expect(screen.queryByText("当前版本与服务端不再兼容,必须更新后才能继续使用。")).toBeNull();
    expect(document.activeElement?.textContent).toBe(goOn);
    fireEvent.click(screen.getByText(goOn));
    expect(dialog()).toBeNull();
    offer({ ...OFFER, ...fields });
    pressEscape();
    expect(dialog()).toBeNull();
    expect(side.calls.map((c) => c.name)).toEqual(["installer_types"]);
  });

  it("cancels a running download back to the offer, and the ended flow shows no error", async () => {
    const side = show(downloadUntilCancelled());
    offer(OFFER);
    await act(async () => fireEvent.click(screen.getByText("立即更新")));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "取消" })));
    expect(screen.getByText("立即更新")).toBeTruthy();
    await nextFrame();
    expect(screen.queryByText("更新失败")).toBeNull();
    expect(screen.getByText("立即更新")).toBeTruthy();
    expect(side.calls.map((c) => c.name)).toContain("cancel_installer_download");
    expect(side.calls.map((c) => c.name)).not.toContain("launch_installer");
  });

  it("a download that receives nothing for a while shows the bytes it has and that it is waiting", async () => {
    vi.useFakeTimers();
    show({ download_installer: () => new Promise(() => undefined) });
    offer(OFFER);
    await act(async () => fireEvent.click(screen.getByText("立即更新")));
    progress({ phase: "downloading", bytes: 64 * 1024, total: 1024 * 1024, percent: 6 });
    // The count reaches the screen with the next frame; the waiting is counted from there.
    await act(() => vi.advanceTimersByTimeAsync(20));
    expect(screen.getByTestId("update-counts").textContent).toBe("6% · 64.0 KB / 1.0 MB");
    await act(() => vi.advanceTimersByTimeAsync(WAITING_AFTER_MS - 100));
    expect(screen.queryByTestId("update-waiting")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(screen.getByTestId("update-waiting").textContent).toBe("已有 3 秒没有收到新数据,正在等待下载服务器…");
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    expect(screen.getByTestId("update-waiting").textContent).toBe("已有 5 秒没有收到新数据,正在等待下载服务器…");
    expect(screen.getByRole("button", { name: "取消" })).toBeTruthy();
    // Bytes again: the download is no longer waiting.
    progress({ phase: "downloading", bytes: 128 * 1024, total: 1024 * 1024, percent: 12 });
    await act(() => vi.advanceTimersByTimeAsync(20));
    expect(screen.getByTestId("update-counts").textContent).toBe("12% · 128.0 KB / 1.0 MB");
    expect(screen.queryByTestId("update-waiting")).toBeNull();
  });

  it("runs the update with its progress, ignores a new offer meanwhile and ends done", async () => {
    let finish: (value: unknown) => void = () => undefined;
    const side = show({
      download_installer: () => new Promise((resolve) => (finish = resolve)),
      launch_installer: () => null,
      get_platform_id: () => "desktop-linux-x64",
    });
    offer(OFFER);
    await act(async () => fireEvent.click(screen.getByText("立即更新")));
    expect(screen.getByTestId("update-phase").textContent).toBe("正在下载安装包…");
    expect(screen.getByText("下载和校验中,请勿关闭应用…")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "关闭" })).toBeNull();
    act(() => side.emit("kw-update-download-progress", { bytes: 768, total: 1536, percent: 50 }));
    await nextFrame();
    expect(screen.getByTestId("update-counts").textContent).toBe("50% · 768 B / 1.5 KB");
    expect(screen.getByTestId("update-bar").style.width).toBe("50%");
    act(() => side.emit("kw-update-download-progress", { bytes: "x", total: "y", percent: {} }));
    await nextFrame();
    expect(screen.getByTestId("update-counts").textContent).toBe("50% · 768 B / 1.5 KB");
    offer({ ...OFFER, latestVersion: "0.18.0" });
    expect(screen.queryByText("发现新版本 Kestrelwin 0.18.0")).toBeNull();
    pressEscape();
    expect(dialog()).toBeTruthy();
    const trail = () => Array.from(screen.getByTestId("update-trail").children).map((li) => [li.textContent, li.getAttribute("aria-current")]);
    expect(trail()).toEqual([
      ["正在下载安装包", "step"],
      ["SHA-256 校验中", null],
      ["启动安装包", null],
      ["安装包已启动", null],
    ]);
    await act(async () => finish({ path: "/data/updates/Kestrelwin_0.17.0.msi", bytes: 1536, sha256: "ab".repeat(32) }));
    expect(screen.getByTestId("update-phase").textContent).toBe("安装包已启动");
    expect(screen.getByText("安装已启动,Kestrelwin 将在 1 秒后退出,安装完成后会自动重新启动。")).toBeTruthy();
    expect(side.calls.find((c) => c.name === "launch_installer")?.args?.path).toBe("/data/updates/Kestrelwin_0.17.0.msi");
    expect(within(screen.getByTestId("update-trail")).getByText("安装包已启动").getAttribute("aria-current")).toBe("step");
  });

  it("draws an 8 % bar and the bytes alone when the total is unknown", async () => {
    show({ download_installer: () => new Promise(() => undefined) });
    offer({ ...OFFER, fileSize: undefined });
    act(() => {
      dispatchBus(UPDATE_PROGRESS_EVENT, { phase: "downloading", bytes: 2048, total: 0, percent: 0 });
    });
    await act(async () => fireEvent.click(screen.getByText("立即更新")));
    progress({ phase: "downloading", bytes: 2048, total: 0, percent: 0 });
    await nextFrame();
    expect(screen.getByTestId("update-counts").textContent).toBe("2.0 KB");
    expect(screen.getByTestId("update-bar").style.width).toBe("8%");
  });

  it("shows a failure with the native text, retries, and checks again 5 minutes after 之后再试", async () => {
    vi.useFakeTimers();
    const side = show({
      download_installer: () => Promise.reject(new Error("SHA-256 不匹配:期望 abab,实际 cdcd")),
      check_for_update: () => ({ hasUpdate: false }),
      get_platform_id: () => "desktop-linux-x64",
    });
    offer({ ...OFFER, fileSha256: undefined });
    await act(async () => fireEvent.click(screen.getByText("立即更新")));
    expect(screen.getByText("更新失败")).toBeTruthy();
    expect(screen.getByText("版本响应缺 downloadUrl / fileSha256,无法校验下载")).toBeTruthy();
    expect(screen.getByText(/也可以「之后再试」,5 分钟后系统会再次提示。/)).toBeTruthy();
    expect(side.calls.map((c) => c.name)).not.toContain("download_installer");
    offer(OFFER);
    await act(async () => fireEvent.click(screen.getByText("立即更新")));
    expect(screen.getByText("SHA-256 不匹配:期望 abab,实际 cdcd")).toBeTruthy();
    fireEvent.click(screen.getByText("之后再试"));
    expect(dialog()).toBeNull();
    await act(async () => vi.advanceTimersByTimeAsync(RETRY_LATER_MS - 1));
    expect(side.calls.filter((c) => c.name === "check_for_update")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTimeAsync(1));
    expect(side.calls.filter((c) => c.name === "check_for_update")).toHaveLength(1);
  });
});
