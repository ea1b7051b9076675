/**
 * Updates as a person meets them: the real `kestrelwin --serve` asks the
 * real `kestrelwin-platform`, which serves releases from its releases
 * folder, and the page offers, skips, downloads, verifies and hands over
 * (which this platform refuses, so the dialog ends in its error state and
 * the server receives a "failed" install report). Then a release with a
 * wrong digest, and a forced one.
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
import { launchChromium, platformDataOf, startPlatformServer, startServeHost, stop, tempDirs, PLATFORM_ELSEWHERE, pointPageAtPlatform } from "./support.mjs";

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

  /** Puts an installer and the stable channel's record into the releases folder. */
  function release(version, fields = {}) {
    const file = `Kestrelwin_${version}.msi`;
    const bytes = randomBytes(96 * 1024);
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

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    releases = temp.make("kw-e2e-releases-");
    dataHome = temp.make("kw-e2e-update-data-");
    release("0.17.0");
    const platformData = platformDataOf(dataHome);
    platform = await startPlatformServer(platformBinary, platformData, ["--releases-dir", releases]);
    host = await startServeHost(binary, dataHome, { KESTRELWIN_PLATFORM_BASE: PLATFORM_ELSEWHERE });
    context = await launchChromium(temp.make("kw-e2e-update-chromium-"), { viewport: { width: 1280, height: 800 } });
    await pointPageAtPlatform(context, platform.base);
    await context.addInitScript(() => {
      localStorage.setItem("kestrelwin.user.accessToken", "e2e-access");
      localStorage.setItem("kestrelwin.user.refreshToken", "e2e-refresh");
      localStorage.setItem("kestrelwin.user.info", JSON.stringify({ userId: "77", loginName: "updater", userName: "更新测试" }));
    });
    page = context.pages()[0] ?? (await context.newPage());
    page.on("console", (message) => {
      if (message.text().startsWith("[updater] check ok")) checks.push(message.text());
    });
    await page.clock.install();
  });

  after(async () => {
    await context?.close();
    await stop(host?.child);
    await stop(platform?.child);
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

  it("downloads and verifies, then shows the refused hand-over, and the server holds a failed report", async () => {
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
    const errorText = await dialog().getByTestId("update-error").locator("pre").textContent();
    assert.match(errorText, /not supported/);
    await shot("error");
    const steps = await page.evaluate(() => window.__updateSteps);
    assert.deepEqual([...new Set(steps)], ["downloading", "verifying", "launching", "error"]);
    const response = await reported;
    const sent = JSON.parse(response.request().postData());
    assert.equal(sent.result, "failed");
    assert.equal(sent.toVer, "0.17.0");
    assert.equal(sent.errorMsg, errorText);
    const stored = await response.json();
    assert.equal(stored.code, 0);
    assert.ok(stored.data.id > 0);
    assert.deepEqual(readdirSync(updatesDir()), ["Kestrelwin_0.17.0.msi"]);
    await button("之后再试").click();
    await dialog().waitFor({ state: "detached" });
  });

  it("refuses a release whose digest is wrong and leaves no file of it", async () => {
    const { file } = release("0.17.1", { sha256: "0".repeat(64) });
    await page.getByTestId("open-settings").click();
    await page.getByTestId("settings-dialog").getByRole("button", { name: "检查更新" }).click();
    await dialog().getByText("发现新版本 Kestrelwin 0.17.1").waitFor();
    await button("立即更新").click();
    await dialog().getByText("更新失败").waitFor({ timeout: 30_000 });
    assert.match(await dialog().getByTestId("update-error").locator("pre").textContent(), new RegExp(`^SHA-256 不匹配:期望 ${"0".repeat(64)},实际 [0-9a-f]{64}$`));
    assert.equal(existsSync(join(updatesDir(), file)), false);
    assert.deepEqual(readdirSync(updatesDir()).filter((name) => name.endsWith(".tmp")), []);
    await button("之后再试").click();
  });

  it("keeps a forced release up: no ×, Escape and the backdrop do nothing", async () => {
    release("0.18.0", { decision: "force" });
    await startPage();
    await dialog().waitFor();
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
