/**
 * Where the served page sends what it holds, in Chromium against the real
 * `kestrelwin --serve`, which starts its own `kestrelwin-platform` and
 * `torva-backend` on free ports. A page opened without the serve address's
 * one-time code, or with one the program refuses (used already by another
 * browser, or a tab left open across a restart), reaches no program: it
 * shows what to do, no sign-in form, and sends nothing anywhere but to the
 * serve host, even with a stale session and a stored platform address in
 * its web storage. A page opened with the code talks to the addresses the
 * program gives it, and to no other.
 *
 * Needs KESTRELWIN_BIN, with `kestrelwin-platform` and `torva-backend`
 * beside it; screenshots go to KW_TEST_ARTIFACTS.
 */
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { freePort, launchChromium, startServeHost, stop, tempDirs } from "./support.mjs";

const binary = process.env.KESTRELWIN_BIN;
const artifacts = process.env.KW_TEST_ARTIFACTS ?? join(tmpdir(), "kw-e2e-artifacts");

const MISSING_CODE = "此地址缺少一次性访问码（#code=…）：请打开 kestrelwin --serve 打印的完整地址。";
const REFUSED_CODE =
  "此地址的访问码已用过或已失效（打印的地址只能打开一次）：请在当初打开它的浏览器中继续使用，或重新启动 kestrelwin --serve 并打开它新打印的完整地址。";
const NO_PROGRAM = "本页面没有连接到本程序，无法登录：请打开 kestrelwin 打印的完整地址。";
// Past the page's background start (device session, catalogue, version check at 5 s).
const BACKGROUND_START_MS = 6_500;

/** What a tab left from an earlier session keeps in its web storage. */
function staleStorage() {
  const stored = {
    "kestrelwin.platform.base": "http://127.0.0.1:9",
    "kestrelwin.ai.accessToken": "stale-device-token",
    "kestrelwin.ai.refreshToken": "stale-refresh-token",
    "kestrelwin.ai.expiresAt": "1",
    "kestrelwin.update.deviceId": "e2e-stale-device",
  };
  for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
}

describe("addresses the served page sends to", { skip: !binary && "KESTRELWIN_BIN is not set" }, () => {
  let host;
  let context;
  let platformBase;
  const temp = tempDirs();

  /** Opens `address` in a tab of its own; answers the tab and every address it requested. */
  async function open(address, { stale = false, browser = context } = {}) {
    const tab = await browser.newPage();
    const requested = [];
    tab.on("request", (request) => requested.push(request.url()));
    // Tabs of one address share their web storage: each starts from its own.
    await tab.addInitScript(stale ? staleStorage : () => localStorage.clear());
    await tab.goto(address);
    return { tab, requested };
  }

  const originsOf = (urls) => [...new Set(urls.map((url) => new URL(url).origin))];

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    platformBase = `http://127.0.0.1:${await freePort()}`;
    // The page, not the test, uses the address's code: this browser holds no
    // cookie until it does.
    host = await startServeHost(
      binary,
      temp.make("kw-e2e-addresses-data-"),
      { KESTRELWIN_PLATFORM_BASE: platformBase, TORVA_BACKEND_PORT: "0" },
      0,
      { codeUnused: true },
    );
    context = await launchChromium(temp.make("kw-e2e-addresses-chromium-"), {
      viewport: { width: 1100, height: 700 },
      serveCredentials: false,
    });
  });

  after(async () => {
    await context?.close();
    await stop(host?.child);
    temp.removeAll();
  });

  for (const { name, hash, notice, shot } of [
    { name: "without the code", hash: "", notice: MISSING_CODE, shot: "no-token" },
    { name: "with a code the program refuses", hash: `#code=${"0".repeat(64)}`, notice: REFUSED_CODE, shot: "wrong-token" },
  ]) {
    it(`shows what to do ${name}, no sign-in form, and sends nothing but to the serve host`, async () => {
      assert.notEqual(hash, `#code=${host.code}`);
      const { tab, requested } = await open(`${host.origin}/${hash}`, { stale: true });
      await tab.getByTestId("serve-token-notice").filter({ hasText: notice }).waitFor({ timeout: 60_000 });
      await tab.getByTestId("login-gate").waitFor();
      assert.equal(await tab.getByTestId("auth-unavailable").textContent(), NO_PROGRAM);
      // A person would type here: there is nowhere to.
      await assert.rejects(tab.getByTestId("login-name").fill("demo1", { timeout: 1_000 }));
      await assert.rejects(tab.getByTestId("login-password").fill("S3cret-typed-pw", { timeout: 1_000 }));
      assert.equal(await tab.locator("input").count(), 0);
      await tab.waitForTimeout(BACKGROUND_START_MS);
      await tab.screenshot({ path: join(artifacts, `addresses-${shot}.png`) });
      assert.deepEqual(originsOf(requested), [host.origin]);
      await tab.close();
    });
  }

  it("signs in only with the code, through the addresses the program gives", async () => {
    const { tab, requested } = await open(host.address);
    await tab.getByTestId("login-name").fill("demo1", { timeout: 60_000 });
    const given = await tab.evaluate(async () => ({
      platform: await window.__kestrel.invoke("get_platform_base"),
      backend: await window.__kestrel.invoke("get_backend_base"),
    }));
    assert.equal(given.platform.base, platformBase);
    assert.match(given.platform.secret, /^[0-9a-f]{64}$/);
    assert.match(given.backend.base, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.notEqual(given.backend.base, "http://127.0.0.1:3001");
    assert.match(given.backend.secret, /^[0-9a-f]{64}$/);
    // The backend the program started lets its page in with the run's
    // secret, and nothing without it, whatever the Origin.
    const statuses = await tab.evaluate(
      ({ base, secret }) =>
        Promise.all([
          fetch(`${base}/api/workspaces`, { headers: { "X-Torva-Secret": secret } }).then((r) => r.status),
          fetch(`${base}/api/workspaces`).then((r) => r.status),
          fetch(`${base}/api/workspaces`, { headers: { "X-Torva-Secret": "0".repeat(64) } }).then((r) => r.status),
        ]),
      given.backend,
    );
    assert.deepEqual(statuses, [200, 401, 401]);
    // Nor does any other process on the machine, whatever Origin it writes.
    const outside = await fetch(`${given.backend.base}/api/workspaces`, { headers: { Origin: host.origin } });
    assert.equal(outside.status, 401);
    // The platform server the program started likewise: another account can
    // neither sign in there nor count failed sign-ins against a login name.
    const platformStatuses = await tab.evaluate(
      ({ base, secret }) =>
        Promise.all(
          [{ "X-Kestrelwin-Secret": secret }, {}, { "X-Kestrelwin-Secret": "0".repeat(64) }].map((headers) =>
            fetch(`${base}/api/v1/ai/capability-catalog`, { headers }).then((r) => r.status),
          ),
        ),
      given.platform,
    );
    assert.deepEqual(platformStatuses, [200, 401, 401]);
    for (const origin of [host.origin, "kestrel://localhost", undefined]) {
      const login = await fetch(`${platformBase}/api/v1/auth/login`, {
        method: "POST",
        headers: { "Content-Type": "application/json", ...(origin === undefined ? {} : { Origin: origin }) },
        body: JSON.stringify({ loginName: "demo1", password: "wrong" }),
      });
      assert.equal(login.status, 401, `a sign-in from outside with ${origin ?? "no Origin"}`);
    }
    await tab.waitForTimeout(BACKGROUND_START_MS);
    const allowed = new Set([host.origin, platformBase, given.backend.base]);
    assert.deepEqual(originsOf(requested).filter((origin) => !allowed.has(origin)), []);
    assert.ok(originsOf(requested).includes(platformBase), "the page's background start reached the program's platform server");
    await tab.close();
  });
  // The printed address lands in the browser's command line, which every
  // account on the machine reads: once a page used it, it is worth nothing.
  it("opens the printed address once: a reload goes on, another browser gets nowhere", async () => {
    const elsewhere = "https://platform.invalid";
    const own = await startServeHost(binary, temp.make("kw-e2e-addresses-once-data-"), { KESTRELWIN_PLATFORM_BASE: elsewhere }, 0, {
      codeUnused: true,
    });
    const first = await launchChromium(temp.make("kw-e2e-addresses-once-first-"), { serveCredentials: false });
    const second = await launchChromium(temp.make("kw-e2e-addresses-once-second-"), { serveCredentials: false });
    try {
      const { tab } = await open(own.address, { browser: first });
      await tab.getByTestId("login-name").waitFor({ timeout: 60_000 });
      // The credential is a cookie the page cannot read, sent to this origin's pages alone.
      const [cookie] = await first.cookies(own.origin);
      assert.equal(cookie?.name, `kw-serve-${new URL(own.origin).port}`);
      assert.equal(cookie.httpOnly, true);
      assert.equal(cookie.sameSite, "Strict");
      assert.equal(await tab.evaluate(() => document.cookie), "");
      await tab.reload();
      assert.deepEqual(await tab.evaluate(() => window.__kestrel.invoke("get_platform_base")), { base: elsewhere, secret: "" });

      const answered = [];
      const other = await second.newPage();
      other.on("response", (response) => {
        if (new URL(response.url()).pathname.startsWith("/__kestrel/")) answered.push([new URL(response.url()).pathname, response.status()]);
      });
      const requested = [];
      other.on("request", (request) => requested.push(request.url()));
      await other.goto(own.address);
      await other.getByTestId("serve-token-notice").filter({ hasText: REFUSED_CODE }).waitFor({ timeout: 60_000 });
      await other.getByTestId("login-gate").waitFor();
      assert.equal(await other.locator("input").count(), 0);
      await other.waitForTimeout(BACKGROUND_START_MS);
      await other.screenshot({ path: join(artifacts, "addresses-code-used.png") });
      assert.ok(answered.length > 0, "the page asked the program");
      assert.deepEqual(answered.filter(([, status]) => status !== 403), [], "no command answered");
      assert.deepEqual(originsOf(requested), [own.origin]);
      assert.deepEqual(await second.cookies(own.origin), []);
    } finally {
      await first.close();
      await second.close();
      await stop(own.child);
    }
  });
});
