/**
 * Updates as a person meets them: the real `kestrelwin --serve` asks the
 * real `kestrelwin-platform`, which serves releases from its releases
 * folder, and the page offers, skips, downloads, verifies and hands over.
 *
 * This platform runs no installer type, so first the dialog says so and
 * downloads nothing, for an optional and for a forced release. Then the
 * native side is told (a test-build command) to treat MSI and NSIS as
 * handed over, which reaches the download: a script is still refused, a
 * download is checked against its digest and announced size, a stalled one
 * can be cancelled, and the hand-over itself is refused here, so the dialog
 * ends in its error state and the server receives a "failed" install report.
 *
 * The page's clock is Playwright's, so the first check's five seconds pass
 * at once. Needs KESTRELWIN_BIN and KESTRELWIN_PLATFORM_BIN; screenshots go
 * to KW_TEST_ARTIFACTS.
 */
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchChromium, keepSession, startServeWithTestPlatform, stop, tempDirs } from "./support.mjs";

const binary = process.env.KESTRELWIN_BIN;
const platformBinary = process.env.KESTRELWIN_PLATFORM_BIN;
const artifacts = process.env.KW_TEST_ARTIFACTS ?? join(tmpdir(), "kw-e2e-artifacts");

describe("updates in Chromium", { skip: (!binary || !platformBinary) && "KESTRELWIN_BIN or KESTRELWIN_PLATFORM_BIN is not set" }, () => {
  let platform;
  let host;
  let context;
  let page;
  let releases;
  let dataHome;
  const temp = tempDirs();
  const checks = [];

  const shot = (name) => page.screenshot({ path: join(artifacts, `update-${name}.png`) });
  const dialog = () => page.getByTestId("update-dialog");
  const button = (name) => dialog().getByRole("button", { name, exact: true });
  const updatesDir = () => join(dataHome, "com.torva.explorer", "updates");
  const updateFiles = () => (existsSync(updatesDir()) ? readdirSync(updatesDir()).sort() : []);
  /** A download's own temporary file: ".kw-download.." and a UUID, whatever the installer's name. */
  const isTemporary = (name) => name.startsWith(".kw-download..");
  /** The installer `file` or a download's temporary file in `updates`. */
  const anyFileOf = (file) => updateFiles().some((name) => name.startsWith(file) || isTemporary(name));
  const errorText = () => dialog().getByTestId("update-error").locator("pre").textContent();
  const blockedText = (file) => `此平台不能安装这个安装包(${file}),因此不会下载它。`;

  /**
   * Puts an installer and the stable channel's record into the releases
   * folder: 96 KiB of random bytes unless `bytes` says otherwise, the record's
   * size and digest those of the file unless `fields` says otherwise.
   */
  function release(version, fields = {}, { file = `Kestrelwin_${version}.msi`, bytes = randomBytes(96 * 1024) } = {}) {
    writeFileSync(join(releases, file), bytes);
    const sha256 = createHash("sha256").update(bytes).digest("hex");
    const record = { version, file, size: bytes.length, sha256, releaseNotes: `Kestrelwin ${version}\n- 修复若干问题`, decision: "recommend", ...fields };
    writeFileSync(join(releases, "stable.json"), JSON.stringify(record));
    return { file, sha256 };
  }

  /** Loads the page and lets the first check's five seconds pass. */
  async function startPage() {
    const checked = checks.length;
    // The address differs only in its fragment from the page shown, which a plain goto would keep.
    if (page.url() === host.address) await page.reload();
    else await page.goto(host.address);
    await page.getByTestId("main-view").waitFor({ timeout: 60_000 });
    await page.clock.fastForward(5_000);
    while (checks.length === checked) await page.waitForTimeout(50);
  }

  /** The offer of `version`, through the silent check of a freshly loaded page. */
  async function offered(version) {
    await startPage();
    await dialog().getByText(`发现新版本 Kestrelwin ${version}`).waitFor();
  }

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    releases = temp.make("kw-e2e-releases-");
    dataHome = temp.make("kw-e2e-update-data-");
    release("0.17.0");
    ({ host, platform } = await startServeWithTestPlatform(binary, platformBinary, dataHome, {
      folder: temp.make("kw-e2e-update-bin-"),
      extraArgs: ["--releases-dir", releases],
    }));
    await keepSession(host, { userId: "77", loginName: "updater", userName: "更新测试" });
    context = await launchChromium(temp.make("kw-e2e-update-chromium-"), { viewport: { width: 1280, height: 800 } });
    page = context.pages()[0] ?? (await context.newPage());
    // A check that fails ends the wait too, so that the test fails at what it asserts.
    page.on("console", (message) => {
      if (/^\[updater\] check (ok|swallow error)/.test(message.text())) checks.push(message.text());
    });
    await page.clock.install();
  });

  after(async () => {
    await context?.close();
    await stop(host?.child);
    temp.removeAll();
  });

  it("offers the newer release about five seconds after start, with the version the program runs", async () => {
    await startPage();
    await dialog().waitFor();
    await dialog().getByText("发现新版本 Kestrelwin 0.17.0").waitFor();
    const health = await page.evaluate(() => window.__kestrel.invoke("health", {}));
    assert.equal(await page.getByTestId("version-badge").textContent(), `v${health.version}`);
    await dialog().getByText(`当前版本 ${health.version} · 安装包 96.0 KB`).waitFor();
    assert.equal(await dialog().getByTestId("update-badge").textContent(), "推荐更新");
    await shot("prompt");
    await button("之后提醒").click();
    await dialog().waitFor({ state: "detached" });
  });

  it("stays quiet about a skipped version after a reload, and offers it again on 检查更新", async () => {
    await startPage();
    await dialog().waitFor();
    await button("跳过此版本").click();
    await dialog().waitFor({ state: "detached" });
    await startPage();
    assert.match(checks.at(-1), /hasUpdate=true latest=0\.17\.0/);
    assert.equal(await dialog().count(), 0);
    await page.getByTestId("open-settings").click();
    await page.getByTestId("settings-dialog").getByRole("button", { name: "检查更新" }).click();
    await dialog().getByText("发现新版本 Kestrelwin 0.17.0").waitFor();
    assert.equal(await page.getByTestId("settings-dialog").count(), 0);
  });

  // This platform runs no installer type: nothing is downloaded, and a forced release lets the person go on.
  for (const { name, version, fields, badge, note, goOn } of [
    {
      name: "an optional release",
      version: "0.17.2",
      fields: {},
      badge: "推荐更新",
      note: null,
      goOn: "之后提醒",
    },
    {
      name: "a release forced by its minimum version",
      version: "0.18.0",
      fields: { minVersion: "0.17.5" },
      badge: "强制更新",
      note: "当前版本与服务端不再兼容,但此平台不能自动安装新版本:可以先继续使用,部分功能可能无法使用。",
      goOn: "继续使用",
    },
  ]) {
    it(`says this platform cannot install ${name}, downloads nothing and lets the person go on`, async () => {
      const { file } = release(version, fields);
      await offered(version);
      assert.equal(await dialog().getByTestId("update-badge").textContent(), badge);
      assert.equal(await dialog().getByTestId("update-blocked").textContent(), blockedText(file));
      if (note !== null) await dialog().getByText(note).waitFor();
      assert.equal(await button("立即更新").count(), 0);
      if (note !== null) await shot("forced-linux");
      await button(goOn).click();
      await dialog().waitFor({ state: "detached" });
      assert.deepEqual(updateFiles(), []);
    });
  }

  it("treats MSI and NSIS as handed over from here on (the hand-over itself is still refused)", async () => {
    assert.deepEqual(await page.evaluate(() => window.__kestrel.invoke("installer_types", {})), []);
    await page.evaluate(() => window.__kestrel.invoke("debug_claim_installer_types", { types: ["msi", "exe"] }));
    assert.deepEqual(await page.evaluate(() => window.__kestrel.invoke("installer_types", {})), ["msi", "exe"]);
  });

  it("never starts a script, even one whose digest is right: the dialog says so and the native side refuses it", async () => {
    const { file, sha256 } = release("0.18.1", {}, { file: "update-0.18.1.sh", bytes: Buffer.from("#!/bin/sh\ntouch /tmp/kw-e2e-ran\n") });
    await offered("0.18.1");
    assert.equal(await dialog().getByTestId("update-blocked").textContent(), blockedText(file));
    assert.equal(await button("立即更新").count(), 0);
    await button("之后提醒").click();
    const outcome = await page.evaluate(
      async ({ url, sha256, file }) => {
        const bridge = window.__kestrel;
        const downloaded = await bridge.invoke("download_installer", { url, expectedSha256: sha256, expectedSize: 0, filename: file });
        try {
          await bridge.invoke("launch_installer", { path: downloaded.path, reportCtx: null });
          return { path: downloaded.path, launched: true };
        } catch (error) {
          return { path: downloaded.path, refused: String(error?.message ?? error) };
        }
      },
      { url: `${platform.base}/api/v1/version/download/${file}`, sha256, file },
    );
    assert.equal(outcome.refused, `此平台不能启动这种安装包: ${outcome.path}`);
  });

  it("downloads and verifies, then shows the refused hand-over, and the server holds a failed report", async () => {
    release("0.17.3");
    await offered("0.17.3");
    await page.evaluate(() => {
      window.__updateSteps = [];
      window.addEventListener("torva-update-progress", (event) => window.__updateSteps.push(event.detail.phase));
      // Holds the download back a moment, so the progress view can be looked at.
      const bridge = window.__kestrel;
      const invoke = bridge.invoke.bind(bridge);
      bridge.invoke = (name, args) =>
        name === "download_installer" ? new Promise((resolve) => setTimeout(resolve, 1500)).then(() => invoke(name, args)) : invoke(name, args);
    });
    const reported = page.waitForResponse((response) => response.url().endsWith("/api/v1/version/install-report"));
    await button("立即更新").click();
    await dialog().getByTestId("update-counts").waitFor();
    await shot("progress");
    await dialog().getByText("更新失败").waitFor({ timeout: 30_000 });
    const shown = await errorText();
    assert.equal(shown, "spawn MSI wrapper.ps1 失败: cmd.exe: not supported on this platform (Windows only)");
    await shot("error");
    const steps = await page.evaluate(() => window.__updateSteps);
    assert.deepEqual([...new Set(steps)], ["downloading", "verifying", "launching", "error"]);
    const response = await reported;
    const sent = JSON.parse(response.request().postData());
    assert.equal(sent.result, "failed");
    assert.equal(sent.toVer, "0.17.3");
    assert.equal(sent.errorMsg, shown);
    const stored = await response.json();
    assert.equal(stored.code, 0);
    assert.ok(stored.data.id > 0);
    assert.ok(updateFiles().includes("Kestrelwin_0.17.3.msi"));
    await button("之后再试").click();
    await dialog().waitFor({ state: "detached" });
  });

  // Downloads that must not be accepted: each ends in the error state and leaves no file of it.
  for (const { name, version, fields, bytes, error } of [
    {
      name: "a wrong digest",
      version: "0.17.4",
      fields: { sha256: "0".repeat(64) },
      bytes: randomBytes(96 * 1024),
      error: new RegExp(`^SHA-256 不匹配:期望 ${"0".repeat(64)},实际 [0-9a-f]{64}$`),
    },
    {
      // Stopped at the first piece over the announced size, not 8 MiB later.
      name: "more bytes than announced",
      version: "0.17.5",
      fields: { size: 1000 },
      bytes: randomBytes(8 * 1024 * 1024),
      error: /^字节数不匹配:期望 1000,实际 \d{4,6}$/,
    },
  ]) {
    it(`refuses a release with ${name} and leaves no file of it`, async () => {
      const { file } = release(version, fields, { bytes });
      await offered(version);
      await button("立即更新").click();
      await dialog().getByText("更新失败").waitFor({ timeout: 30_000 });
      assert.match(await errorText(), error);
      assert.ok(!anyFileOf(file), updateFiles().join(", "));
      await button("之后再试").click();
    });
  }

  it("offers nothing from a reply whose size is not a size, forced or not", async () => {
    release("0.18.2", { size: -5, decision: "force" });
    await startPage();
    assert.match(checks.at(-1), /^\[updater\] check swallow error:.*解析版本检查响应失败: error decoding response body/s);
    assert.equal(await dialog().count(), 0);
  });

  it("cancels a stalled download with 取消 and leaves no partial file", async () => {
    const { file } = release("0.18.3", { stallAfter: 64 * 1024 }, { bytes: randomBytes(1024 * 1024) });
    await offered("0.18.3");
    await button("立即更新").click();
    await dialog().getByTestId("update-counts").waitFor();
    while (!updateFiles().some(isTemporary)) await page.waitForTimeout(50);
    // Stalled: the bytes that came are shown, and after a few quiet seconds that it is waiting.
    await dialog().getByTestId("update-counts").getByText("6% · 64.0 KB / 1.0 MB", { exact: true }).waitFor();
    await page.clock.fastForward(3_500);
    await dialog().getByTestId("update-waiting").getByText(/^已有 \d+ 秒没有收到新数据,正在等待下载服务器…$/).waitFor();
    await shot("stalled");
    await button("取消").click();
    await button("立即更新").waitFor();
    while (anyFileOf(file)) await page.waitForTimeout(50);
    assert.equal(await dialog().getByText("更新失败").count(), 0);
    await button("之后提醒").click();
    await dialog().waitFor({ state: "detached" });
  });

  it("a 取消 that reaches the native side before the download has started stops it", async () => {
    const { file } = release("0.18.4", {}, { bytes: randomBytes(512 * 1024) });
    await offered("0.18.4");
    await page.evaluate(() => {
      // The download is sent only once the cancel has been answered: the cancel comes first, as it may when pressed at once.
      const bridge = window.__kestrel;
      const invoke = bridge.invoke.bind(bridge);
      let cancelled = () => undefined;
      const cancelAnswered = new Promise((resolve) => (cancelled = resolve));
      window.__downloadAnswered = new Promise((resolve) => {
        bridge.invoke = (name, args) => {
          if (name === "cancel_installer_download") return invoke(name, args).finally(cancelled);
          if (name !== "download_installer") return invoke(name, args);
          window.__downloadAsked = true;
          return cancelAnswered.then(() => invoke(name, args)).then(
            (answer) => (resolve("answered"), answer),
            (error) => (resolve(String(error?.message ?? error)), Promise.reject(error)),
          );
        };
      });
    });
    await button("立即更新").click();
    await page.waitForFunction(() => window.__downloadAsked === true);
    await button("取消").click();
    assert.equal(await page.evaluate(() => window.__downloadAnswered), "下载已取消");
    await button("立即更新").waitFor();
    assert.equal(await dialog().getByText("更新失败").count(), 0);
    assert.ok(!anyFileOf(file), updateFiles().join(", "));
    await button("之后提醒").click();
    await dialog().waitFor({ state: "detached" });
  });

  it("keeps a forced release up: no ×, Escape and the backdrop do nothing", async () => {
    release("0.19.0", { decision: "force" });
    await offered("0.19.0");
    await dialog().getByText("强制更新").waitFor();
    assert.equal(await dialog().getByRole("button", { name: "关闭" }).count(), 0);
    assert.equal(await button("跳过此版本").count(), 0);
    await page.keyboard.press("Escape");
    await page.mouse.click(20, 20);
    await page.waitForTimeout(200);
    assert.equal(await dialog().count(), 1);
    await shot("forced");
  });
});
