/**
 * The first start as a person meets it: the real `kestrelwin --serve` and
 * the real `kestrelwin-platform` (with its test hooks, so the captcha
 * answer and the SMS code can be read from its data folder), driven in
 * Chromium: the sign-in gate, a full registration, the welcome, the main
 * view on the account's own profile, sign-out, a second account that sees
 * nothing of the first, and back.
 *
 * Needs KESTRELWIN_BIN and KESTRELWIN_PLATFORM_BIN; screenshots go to
 * KW_TEST_ARTIFACTS.
 */
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  launchChromium,
  outboxValue,
  platformDataOf,
  platformSecretHeader,
  readPageSetting,
  startServeWithTestPlatform,
  stop,
  stopPlatformOf,
  tempDirs,
} from "./support.mjs";

const binary = process.env.KESTRELWIN_BIN;
const platformBinary = process.env.KESTRELWIN_PLATFORM_BIN;
const artifacts = process.env.KW_TEST_ARTIFACTS ?? join(tmpdir(), "kw-e2e-artifacts");

describe("accounts in Chromium", { skip: (!binary || !platformBinary) && "KESTRELWIN_BIN or KESTRELWIN_PLATFORM_BIN is not set" }, () => {
  let host;
  let platform;
  let context;
  let page;
  const temp = tempDirs();
  const dir = (prefix) => temp.make(prefix);
  let platformData;

  const shot = (name) => page.screenshot({ path: join(artifacts, `account-${name}.png`) });
  const invoke = (name, args = {}) => page.evaluate(([n, a]) => window.__kestrel.invoke(n, a), [name, args]);
  const fill = (testId, value) => page.getByTestId(testId).fill(value);
  const item = (name) => page.locator(`[data-item-id][data-node-name="${name}"]`);

  async function register(phone, loginName, password) {
    await page.getByRole("tab", { name: "注册" }).click();
    const captcha = page.getByTestId("captcha");
    await captcha.locator("img").waitFor();
    const captchaId = await captcha.getAttribute("data-captcha-id");
    await fill("register-phone", phone);
    await fill("register-image-code", outboxValue(join(platformData, "captcha-outbox.txt"), captchaId));
    await page.getByTestId("send-sms").click();
    await page.getByTestId("send-sms").filter({ hasText: /\d+s/ }).waitFor();
    await fill("register-sms-code", outboxValue(join(platformData, "sms-outbox.txt"), phone));
    await shot(`register-step1-${loginName}`);
    await page.getByTestId("register-next").click();
    await page.getByTestId("masked-phone").waitFor();
    assert.equal(await page.getByTestId("masked-phone").textContent(), `${phone.slice(0, 3)}****${phone.slice(7)}`);
    await fill("register-login-name", loginName);
    await fill("register-password", password);
    await fill("register-confirm", password);
    await shot(`register-step2-${loginName}`);
    await page.getByTestId("register-submit").click();
    // Registering and signing in each hash the password 600,000 times in a
    // sanitized build; on a busy machine that alone can take half a minute.
    await page.getByTestId("main-view").waitFor({ timeout: 90_000 });
  }

  /** A sign-in at the gate with no AI model configured opens the setup wizard; a person closes it for now. */
  async function dismissAiWizard() {
    const wizard = page.getByTestId("ai-wizard");
    await wizard.waitFor();
    await page.keyboard.press("Escape");
    await wizard.waitFor({ state: "detached" });
  }

  async function signOut() {
    await page.getByTestId("account-button").click();
    await page.getByTestId("account-sign-out").click();
    await page.getByTestId("confirm-dialog").waitFor();
    await page.keyboard.press("Enter");
    await page.getByTestId("login-gate").waitFor();
  }

  async function activeProfile() {
    return (await invoke("get_active_profile")).profileKey;
  }

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    const dataHome = dir("kw-e2e-data-");
    platformData = platformDataOf(dataHome);
    ({ host, platform } = await startServeWithTestPlatform(binary, platformBinary, dataHome, { folder: dir("kw-e2e-bin-") }));
    context = await launchChromium(dir("kw-e2e-chromium-"), { viewport: { width: 1280, height: 800 } });
    page = context.pages()[0] ?? (await context.newPage());
    await page.goto(host.address);
  });

  after(async () => {
    await context?.close();
    await stop(host?.child);
    temp.removeAll();
  });

  it("starts on the sign-in gate", async () => {
    await page.getByTestId("login-gate").waitFor({ timeout: 60_000 });
    await shot("gate");
  });

  it("registers, welcomes and opens the account's own profile with its default workspace", async () => {
    await register("13800000001", "alice", "secret-1");
    await page.getByTestId("welcome-dialog").waitFor();
    await shot("welcome");
    await page.getByTestId("welcome-start").click();
    await page.getByTestId("welcome-dialog").waitFor({ state: "detached" });
    // The wizard waits for the welcome to be read, so the two never stack.
    await page.getByTestId("ai-wizard").waitFor();
    await shot("ai-wizard-after-welcome");
    await dismissAiWizard();
    const me = JSON.parse(await readPageSetting(host, "kestrelwin.user.info"));
    assert.equal(await activeProfile(), `user-${me.userId}`);
    const workspaces = await invoke("list_workspaces");
    assert.deepEqual(workspaces.map((w) => w.name), ["默认空间"]);
    assert.equal(await page.getByTestId("main-view").getAttribute("data-active-workspace"), workspaces[0].id);
    await invoke("create_workspace", { params: { name: "甲的空间", type: "personal", icon: "folder", locked: false } });
    await shot("main");
    await page.getByTestId("folder-scroll").click({ button: "right", position: { x: 300, y: 400 } });
    await page.getByRole("menuitem", { name: /新建文件夹/ }).click();
    await page.getByTestId("rename-input").fill("甲的资料");
    await page.getByTestId("rename-input").press("Enter");
    await item("甲的资料").dblclick();
    await page.getByTestId("folder-empty").waitFor();
  });

  it("shows the welcome grant, and a paid recharge reaches the balance", async () => {
    await page.getByTestId("account-button").click();
    await page.getByTestId("account-balance").filter({ hasText: "50.0K" }).waitFor();
    await shot("account-menu");
    await page.getByText("充值", { exact: true }).click();
    const dialog = page.getByTestId("recharge-dialog");
    await dialog.getByText("确认支付").click();
    const code = dialog.locator("svg[height='200']");
    await code.waitFor();
    await shot("recharge-pay");
    // The mock channel's payment address stands for the phone that scans the
    // code; the local server answers only with the run's secret.
    const payUrl = await page.evaluate(() => document.querySelector("[data-testid=recharge-dialog] [data-code-url]")?.getAttribute("data-code-url"));
    assert.ok(payUrl, "the payment code carries its address");
    assert.equal((await fetch(payUrl, { headers: platformSecretHeader(platform) })).status, 200);
    await dialog.waitFor({ state: "detached", timeout: 15_000 });
    await page.getByTestId("account-button").click();
    const balance = page.getByTestId("account-balance");
    // The welcome grant and the first tier's 100,000 tokens.
    await balance.filter({ hasText: /^150\.0K$/ }).waitFor();
    await page.keyboard.press("Escape");
  });

  it("signs out back to the gate and unloads the profile", async () => {
    // Left open at the sign-out: the next account must not land in it.
    await page.reload();
    await item("欢迎使用.md").dblclick();
    await page.getByTestId("editor-host").waitFor({ timeout: 30_000 });
    await signOut();
    assert.equal(await activeProfile(), null);
  });

  it("lets a second account see nothing of the first", async () => {
    await register("13800000002", "bob", "secret-2");
    await page.getByTestId("welcome-start").click();
    await dismissAiWizard();
    const names = (await invoke("list_workspaces")).map((w) => w.name);
    assert.deepEqual(names, ["默认空间"]);
    // Its own start: the first account's open document is not carried into this profile.
    await item("欢迎使用.md").waitFor();
    assert.equal(await page.getByTestId("editor-host").count(), 0);
    assert.equal(await page.getByTestId("main-view").getAttribute("data-active-workspace"), (await invoke("list_workspaces"))[0].id);
    await page.getByTestId("folder-count").filter({ hasText: "(1 项)" }).waitFor();
    await signOut();
  });

  it("signs the first account in again, with its data", async () => {
    await fill("login-name", "alice");
    await fill("login-password", "secret-1");
    await page.getByTestId("login-submit").click();
    await page.getByTestId("main-view").waitFor({ timeout: 90_000 });
    await dismissAiWizard();
    const names = (await invoke("list_workspaces")).map((w) => w.name).sort();
    assert.deepEqual(names, ["甲的空间", "默认空间"].sort());
    await item("甲的资料").waitFor();
    await item("欢迎使用.md").waitFor();
    await shot("signed-in-again");
    await signOut();
  });

  it("keeps the typed fields and says so when the platform server is down", async () => {
    await stopPlatformOf(host);
    await fill("login-name", "alice");
    await fill("login-password", "secret-1");
    await page.getByTestId("login-submit").click();
    assert.equal(await page.getByTestId("auth-error").textContent(), "网络连接异常，请检查网络后重试");
    assert.equal(await page.getByTestId("login-name").inputValue(), "alice");
    await shot("server-down");
  });
});
