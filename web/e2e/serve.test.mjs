/**
 * The serve host in a real browser: Debian's Chromium, driven by
 * playwright-core, against `kestrelwin --serve --port 0`.
 *
 * The page's own transport (src/native/shell.ts) is compiled here and put
 * into the served page, so `invokeCommand` and `listenNative` are exercised
 * exactly as the UI uses them, over the bridge that the page installed from
 * its address's one-time code.
 *
 * Needs KESTRELWIN_BIN: a build with the tests, whose `debug_emit_event`
 * command makes the native side emit "kw-debug-echo".
 */
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { assertEndedCleanly, launchChromium, startServeHost, stop, writePageSettings } from "./support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const binary = process.env.KESTRELWIN_BIN;

function transportModule() {
  const source = readFileSync(join(here, "..", "src", "native", "shell.ts"), "utf8");
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022, verbatimModuleSyntax: true },
  });
  return `${outputText}\nwindow.__transport = { isDesktopShell, invokeCommand, listenNative };\n`;
}


describe("serve host in Chromium", { skip: binary === undefined && "KESTRELWIN_BIN is not set" }, () => {
  let host;
  let context;
  let page;
  let dataHome;
  let profile;

  before(async () => {
    dataHome = mkdtempSync(join(tmpdir(), "kw-e2e-data-"));
    profile = mkdtempSync(join(tmpdir(), "kw-e2e-chromium-"));
    host = await startServeHost(binary, dataHome, { KESTRELWIN_PLATFORM_BASE: "https://platform.invalid" });
    // bypassCSP only so that the test can add the transport module as an inline script.
    context = await launchChromium(profile, { bypassCSP: true });
    page = context.pages()[0] ?? (await context.newPage());
    await page.goto(host.address);
    await page.addScriptTag({ type: "module", content: transportModule() });
    await page.waitForFunction(() => window.__transport !== undefined);
  });

  after(async () => {
    await context?.close();
    await stop(host?.child);
    rmSync(dataHome, { recursive: true, force: true });
    rmSync(profile, { recursive: true, force: true });
  });

  it("shows the page, which starts on the sign-in gate inside the shell", async () => {
    await page.locator('[data-testid="login-gate"]').waitFor({ timeout: 60_000 });
    assert.equal(await page.evaluate(() => window.__transport.isDesktopShell()), true);
  });

  it("calls health through invokeCommand", async () => {
    const health = await page.evaluate(() => window.__transport.invokeCommand("health"));
    assert.deepEqual(health, { ok: true, backend: "kestrelwin-shell", version: "0.16.0", target: "x86_64" });
  });

  it("passes native error texts through unchanged", async () => {
    const failures = await page.evaluate(async () => {
      const texts = [];
      for (const [name, args] of [
        ["no_such_command", {}],
        ["open_external_url", { url: "ftp://example.com" }],
        ["open_external_url", {}],
        ["plugin:shell|execute", {}],
      ]) {
        try {
          await window.__transport.invokeCommand(name, args);
          texts.push("resolved");
        } catch (error) {
          texts.push(error.message);
        }
      }
      return texts;
    });
    assert.deepEqual(failures, [
      "Command no_such_command not found",
      "仅允许 http(s) 协议,收到: ftp://example.com",
      "invalid args `url` for command `open_external_url`: command open_external_url missing required key url",
      "Command plugin:shell|execute not allowed by ACL",
    ]);
  });

  it("receives an emitted event through listenNative, until unsubscribed", async () => {
    const received = await page.evaluate(async () => {
      const { invokeCommand, listenNative } = window.__transport;
      const seen = [];
      const unlisten = await listenNative("kw-debug-echo", (message) => seen.push(message));
      await invokeCommand("debug_emit_event", { text: "第一" });
      const deadline = Date.now() + 10_000;
      while (seen.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      unlisten();
      await invokeCommand("debug_emit_event", { text: "second" });
      await new Promise((r) => setTimeout(r, 300));
      return seen.map(({ event, id, payload }) => ({ event, idIsNumber: typeof id === "number", payload }));
    });
    assert.deepEqual(received, [{ event: "kw-debug-echo", idIsNumber: true, payload: { text: "第一" } }]);
  });

  it("refuses every bridge request without its cookie or from another page, and runs nothing", async () => {
    const { origin, cookie } = host;
    const listening = page.evaluate(
      () =>
        new Promise((resolve) => {
          const seen = [];
          window.__transport
            .listenNative("kw-debug-echo", (message) => seen.push(message.payload.text))
            .then(() => setTimeout(() => resolve(seen), 1500));
        }),
    );
    const post = (headers) =>
      fetch(`${origin}/__kestrel/invoke/debug_emit_event`, {
        method: "POST",
        headers: { "Content-Type": "application/json", ...headers },
        body: JSON.stringify({ text: "must not run" }),
      });
    const wrong = `${cookie.name}=${"0".repeat(64)}`;
    const own = `${cookie.name}=${cookie.value}`;
    const statuses = [
      (await post({})).status,
      (await post({ Cookie: wrong })).status,
      (await post({ Cookie: `${cookie.name}=${cookie.value.slice(0, 63)}` })).status,
      (await post({ Cookie: `kw-serve-1=${cookie.value}` })).status,
      (await post({ "X-Kestrel-Token": cookie.value })).status,
      (await post({ Cookie: own, Origin: "http://localhost:1" })).status,
      (await post({ Cookie: own, Origin: "null" })).status,
      (await fetch(`${origin}/__kestrel/events`)).status,
      (await fetch(`${origin}/__kestrel/events`, { headers: { Cookie: wrong } })).status,
      (await fetch(`${origin}/__kestrel/asset?path=${encodeURIComponent("/etc/hostname")}`)).status,
    ];
    assert.deepEqual(statuses, [403, 403, 403, 403, 403, 403, 403, 403, 403, 403]);
    // A page of another port of this machine is "same-site": the browser
    // sends it the cookie, and says which page the request comes from.
    const elsewhere = createServer((_req, res) => res.writeHead(200, { "Content-Type": "text/html" }).end("<p>another page</p>"));
    await new Promise((resolve) => elsewhere.listen(0, "127.0.0.1", resolve));
    const tab = await context.newPage();
    try {
      await tab.goto(`http://127.0.0.1:${elsewhere.address().port}/`);
      const fromThere = await tab.evaluate(async (target) => {
        const call = await fetch(`${target}/__kestrel/invoke/debug_emit_event`, {
          method: "POST",
          mode: "no-cors",
          credentials: "include",
          body: JSON.stringify({ text: "must not run" }),
        }).then(
          (r) => r.type,
          () => "failed",
        );
        const image = await new Promise((resolve) => {
          const img = document.createElement("img");
          img.onload = () => resolve("loaded");
          img.onerror = () => resolve("refused");
          img.src = `${target}/__kestrel/asset?path=${encodeURIComponent("/etc/hostname")}`;
        });
        return { call, image };
      }, origin);
      assert.equal(fromThere.image, "refused");
    } finally {
      await tab.close();
      // The browser keeps its connection open: closed here, so the server ends at once.
      elsewhere.closeAllConnections();
      await new Promise((resolve) => elsewhere.close(resolve));
    }
    assert.deepEqual(await listening, []);
  });

  it("answers invalid UTF-8 in a name or a body with valid UTF-8", async () => {
    const { origin, cookieHeader } = host;
    const post = async (name, body) => {
      const response = await fetch(`${origin}/__kestrel/invoke/${name}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", Cookie: cookieHeader },
        body,
      });
      const bytes = Buffer.from(await response.arrayBuffer());
      return { valid: Buffer.from(bytes.toString("utf8"), "utf8").equals(bytes), body: JSON.parse(bytes.toString("utf8")) };
    };
    const unknown = await post("heal%C3", "{}");
    assert.deepEqual(unknown, { valid: true, body: { err: "Command heal\uFFFD not found" } });
    const args = await post("expand_paths_recursive", Buffer.from([...Buffer.from('{"paths":["'), 0xff, 0xfe, ...Buffer.from('"]}')]));
    assert.deepEqual(args, { valid: true, body: { err: "invalid request: invalid unicode code point at line 1 column 12" } });
  });

  it("says on a page opened without its code that the address lacks it", async () => {
    const bare = await context.newPage();
    await bare.goto(host.address.split("#")[0]);
    await bare.getByRole("alert").filter({ hasText: "#code=" }).waitFor({ timeout: 30_000 });
    await bare.close();
  });

  it("serves local files only within the data root", async () => {
    const { origin, cookieHeader } = host;
    const asset = (path) => fetch(`${origin}/__kestrel/asset?path=${encodeURIComponent(path)}`, { headers: { Cookie: cookieHeader } });
    assert.equal((await asset("/etc/hostname")).status, 403);
    assert.equal((await asset(join(dataHome, "com.torva.explorer", "missing.txt"))).status, 404);
  });

  // The page's first flush of the reports that waited from an earlier run
  // must not go out before the native side named the platform's address:
  // the default port may belong to anyone. A program of its own: the queue
  // is kept by the program, and another tab of the same program could flush
  // it first.
  it("sends the error reports that waited only to the platform address the native side gives", async () => {
    const ownProfile = mkdtempSync(join(tmpdir(), "kw-e2e-chromium-"));
    const ownData = mkdtempSync(join(tmpdir(), "kw-e2e-data-"));
    const ownHost = await startServeHost(binary, ownData, { KESTRELWIN_PLATFORM_BASE: "https://platform.invalid" });
    const own = await launchChromium(ownProfile);
    try {
      const tab = own.pages()[0] ?? (await own.newPage());
      const reportsTo = [];
      await tab.route("**/api/v1/client/error-report", (route) => {
        reportsTo.push(route.request().url());
        return route.fulfill({ contentType: "application/json", body: JSON.stringify({ code: 0, msg: "" }) });
      });
      const waiting = {
        deviceId: "e2e-device",
        appVersion: "0.16.0",
        platform: "desktop-linux-x64",
        category: "frontend",
        message: "waited for the next start",
        occurredAt: new Date().toISOString(),
      };
      await writePageSettings(ownHost, { "kestrelwin.errorReporter.queue": JSON.stringify([waiting]) });
      const delivered = tab.waitForRequest(
        (request) => request.url().endsWith("/api/v1/client/error-report") && request.postDataJSON()?.message === waiting.message,
        { timeout: 60_000 },
      );
      await tab.goto(ownHost.address);
      assert.equal(new URL((await delivered).url()).origin, "https://platform.invalid");
      assert.deepEqual(reportsTo.filter((url) => new URL(url).origin !== "https://platform.invalid"), []);
    } finally {
      await own.close();
      await stop(ownHost.child);
      rmSync(ownProfile, { recursive: true, force: true });
      rmSync(ownData, { recursive: true, force: true });
    }
  });

  it("ends with the exit code of SIGTERM", async () => {
    host.child.kill("SIGTERM");
    assert.deepEqual(await assertEndedCleanly(host.child), { code: 143, signal: null });
  });

  it("takes another port each run", async () => {
    const home = mkdtempSync(join(tmpdir(), "kw-e2e-data-"));
    const env = { KESTRELWIN_PLATFORM_BASE: "https://platform.invalid" };
    try {
      const ports = [];
      for (let run = 0; run < 2; run++) {
        const started = await startServeHost(binary, home, env, null);
        ports.push(new URL(started.origin).port);
        await stop(started.child);
      }
      assert.notEqual(ports[1], ports[0]);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });
});
