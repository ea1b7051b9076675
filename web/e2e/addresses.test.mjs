/**
 * Where the served page sends what it holds, in Chromium against the real
 * `kestrelwin --serve`, which starts its own `kestrelwin-platform` and
 * `torva-backend` on free ports. A page opened without the serve token, or
 * with one the program refuses (a tab left open across a restart), reaches
 * no program: it shows what to do, no sign-in form, and sends nothing
 * anywhere but to the serve host, even with a stale session and a stored
 * platform address in its web storage. A page with the token talks to the
 * addresses the program gives it, and to no other.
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

const MISSING_TOKEN = "此地址缺少访问令牌（#token=…）：请打开 kestrelwin --serve 打印的完整地址。";
const WRONG_TOKEN = "此地址的访问令牌（#token=…）无效或已过期：请打开 kestrelwin --serve 最近一次打印的完整地址。";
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
  async function open(address, { stale = false } = {}) {
    const tab = await context.newPage();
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
    host = await startServeHost(binary, temp.make("kw-e2e-addresses-data-"), {
      KESTRELWIN_PLATFORM_BASE: platformBase,
      TORVA_BACKEND_PORT: "0",
    });
    context = await launchChromium(temp.make("kw-e2e-addresses-chromium-"), { viewport: { width: 1100, height: 700 } });
  });

  after(async () => {
    await context?.close();
    await stop(host?.child);
    temp.removeAll();
  });

  for (const { name, hash, notice, shot } of [
    { name: "without the token", hash: "", notice: MISSING_TOKEN, shot: "no-token" },
    { name: "with a token the program refuses", hash: `#token=${"0".repeat(64)}`, notice: WRONG_TOKEN, shot: "wrong-token" },
  ]) {
    it(`shows what to do ${name}, no sign-in form, and sends nothing but to the serve host`, async () => {
      assert.notEqual(hash, `#token=${host.token}`);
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

  it("signs in only with the token, through the addresses the program gives", async () => {
    const { tab, requested } = await open(host.address);
    await tab.getByTestId("login-name").fill("demo1", { timeout: 60_000 });
    const given = await tab.evaluate(async () => ({
      platform: await window.__kestrel.invoke("get_platform_base"),
      backend: await window.__kestrel.invoke("get_backend_base"),
    }));
    assert.equal(given.platform, platformBase);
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
    await tab.waitForTimeout(BACKGROUND_START_MS);
    const allowed = new Set([host.origin, platformBase, given.backend.base]);
    assert.deepEqual(originsOf(requested).filter((origin) => !allowed.has(origin)), []);
    assert.ok(originsOf(requested).includes(platformBase), "the page's background start reached the program's platform server");
    await tab.close();
  });
});
