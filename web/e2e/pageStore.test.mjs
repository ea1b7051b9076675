/**
 * What the served page keeps, against the real `kestrelwin --serve` and the
 * real `kestrelwin-platform`, in Chromium. The page's address is
 * `http://127.0.0.1:<port>`, where any program may serve a page of its own
 * while ours is stopped; these tests are that other program:
 *
 * - values it planted at the address (a platform address, vendor base
 *   addresses, a stale session, conversations) are neither used nor kept by
 *   the program's page, which signs in and sends nothing to the planted
 *   address;
 * - after the person signed in and set up AI, a page of its own at the
 *   address finds no token, key, device id or conversation;
 * - what an earlier version kept in the browser at the port it kept is
 *   carried into the program's store once: the person signs in again and
 *   confirms the AI setup, seeing its addresses, and the conversations are
 *   there, at a new port after that;
 * - what another program planted before such a carry-over is not used: no
 *   session, remembered password or device id is taken, an AI vendor is
 *   shown with its address and dropped when the person says no, a carried
 *   conversation's approval mode is gone, a planted draft is shown whole and
 *   marked as from the browser, and entries the store cannot take do not
 *   stop the others;
 * - a tab given a new run's address (the same `--port`) loads again and saves,
 *   and text typed in it after the restart is offered back there.
 *
 * Needs KESTRELWIN_BIN and KESTRELWIN_PLATFORM_BIN; screenshots go to
 * KW_TEST_ARTIFACTS.
 */
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { seededConversation } from "./chatSeed.mjs";
import {
  freePort,
  invokeServe,
  keepSession,
  launchChromium,
  pageStoreArea,
  platformDataOf,
  platformSecretHeader,
  readPageSetting,
  registerAccount,
  startServeHost,
  startServeWithTestPlatform,
  stop,
  tempDirs,
  writePageSettings,
} from "./support.mjs";

const binary = process.env.KESTRELWIN_BIN;
const platformBinary = process.env.KESTRELWIN_PLATFORM_BIN;
const artifacts = process.env.KW_TEST_ARTIFACTS ?? join(tmpdir(), "kw-e2e-artifacts");

/** A server that answers every request with `body` and records it: another program at an address. */
function startServer(port, body, type = "text/html") {
  const seen = [];
  const server = createServer((request, response) => {
    let text = "";
    request.on("data", (chunk) => (text += chunk));
    request.on("end", () => {
      seen.push({ method: request.method, url: request.url, headers: request.headers, body: text });
      response.writeHead(200, { "Content-Type": type, "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*" });
      response.end(body);
    });
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () =>
      resolve({ seen, base: `http://127.0.0.1:${server.address().port}`, close: () => {
        // The browser keeps its connection alive: it is ended, so the port is free at once.
        server.closeAllConnections();
        return new Promise((done) => server.close(done));
      } }),
    );
  });
}

/** In a page: writes web storage and IndexedDB databases ({ name: { store: { key: value } } }). */
async function plant([storage, databases]) {
  for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
  for (const [name, stores] of Object.entries(databases)) {
    const db = await new Promise((resolve, reject) => {
      const opening = indexedDB.open(name, 1);
      opening.onupgradeneeded = () => {
        for (const store of Object.keys(stores)) opening.result.createObjectStore(store);
      };
      opening.onsuccess = () => resolve(opening.result);
      opening.onerror = () => reject(opening.error);
    });
    const writing = db.transaction(Object.keys(stores), "readwrite");
    for (const [store, values] of Object.entries(stores)) {
      for (const [key, value] of Object.entries(values)) writing.objectStore(store).put(value, key);
    }
    await new Promise((resolve, reject) => {
      writing.oncomplete = resolve;
      writing.onerror = () => reject(writing.error);
    });
    db.close();
  }
}

/** In a page: everything the browser keeps for its address, as text. */
async function dumpBrowserStorage() {
  const dump = { localStorage: { ...localStorage }, databases: {} };
  for (const { name } of await indexedDB.databases()) {
    const db = await new Promise((resolve, reject) => {
      const opening = indexedDB.open(name);
      opening.onsuccess = () => resolve(opening.result);
      opening.onerror = () => reject(opening.error);
    });
    dump.databases[name] = {};
    for (const store of db.objectStoreNames) {
      const reading = db.transaction(store).objectStore(store).getAll();
      dump.databases[name][store] = await new Promise((resolve) => (reading.onsuccess = () => resolve(reading.result)));
    }
    db.close();
  }
  return JSON.stringify(dump);
}

describe("what the served page keeps", { skip: (!binary || !platformBinary) && "KESTRELWIN_BIN or KESTRELWIN_PLATFORM_BIN is not set" }, () => {
  const temp = tempDirs();
  let context;
  let page;
  const running = [];
  const servers = [];

  const shot = (name) => page.screenshot({ path: join(artifacts, `page-store-${name}.png`) });

  /** Runs the program over `dataHome` with the test's platform server; `port` null: as a person starts it. */
  async function startProgram(dataHome, port) {
    const started = await startServeWithTestPlatform(binary, platformBinary, dataHome, { folder: join(dataHome, "bin"), port });
    running.push(started.host.child);
    return started;
  }

  /** Serves a page of another program at `port` (the program stopped) and runs `script` in it. */
  async function asAnotherProgram(port, script, arg) {
    const other = await startServer(port, "<!doctype html><title>another program</title>");
    servers.push(other);
    try {
      await page.goto(`${other.base}/`);
      const answer = await page.evaluate(script, arg);
      // Leave it: the program's address differs only in its fragment, which would load nothing.
      await page.goto("about:blank");
      return answer;
    } finally {
      await other.close();
    }
  }

  async function signIn(loginName, password) {
    await page.getByTestId("login-gate").waitFor({ timeout: 60_000 });
    await page.getByTestId("login-name").fill(loginName);
    await page.getByTestId("login-password").fill(password);
    await page.getByTestId("login-submit").click();
    // Signing in hashes the password 600,000 times in a sanitized build.
    await page.getByTestId("main-view").waitFor({ timeout: 90_000 });
  }

  /** Signs in, and answers the question about AI settings from the browser that comes before the main view. */
  async function signInAnswering(loginName, password, answer, onQuestion = async () => undefined) {
    await page.getByTestId("login-gate").waitFor({ timeout: 60_000 });
    await page.getByTestId("login-name").fill(loginName);
    await page.getByTestId("login-password").fill(password);
    await page.getByTestId("login-submit").click();
    const question = page.getByTestId("confirm-dialog");
    await question.waitFor({ timeout: 90_000 });
    await onQuestion(question);
    await question.getByRole("button", { name: answer }).click();
    await page.getByTestId("main-view").waitFor({ timeout: 90_000 });
  }

  async function closeWizard() {
    const wizard = page.getByTestId("ai-wizard");
    await wizard.waitFor();
    await page.keyboard.press("Escape");
    await wizard.waitFor({ state: "detached" });
  }

  /** A session the platform gave through its own API, as a page that signed in earlier kept it. */
  async function platformSession(platform, loginName, password) {
    const reply = await fetch(`${platform.base}/api/v1/auth/login`, {
      method: "POST",
      headers: { Origin: "kestrel://localhost", "Content-Type": "application/json", ...platformSecretHeader(platform) },
      body: JSON.stringify({ loginName, password, deviceId: "e2e-earlier-device" }),
    });
    const envelope = await reply.json();
    assert.equal(envelope.code, 0, envelope.msg);
    return envelope.data;
  }

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    context = await launchChromium(temp.make("kw-e2e-page-store-chromium-"), { viewport: { width: 1280, height: 800 } });
    page = context.pages()[0] ?? (await context.newPage());
  });

  after(async () => {
    await context?.close();
    for (const child of running) await stop(child);
    for (const server of servers) await server.close().catch(() => undefined);
    temp.removeAll();
  });

  it("uses and keeps nothing another program planted at its address, and sends nothing there", async () => {
    const dataHome = temp.make("kw-e2e-planted-data-");
    const port = await freePort();
    const witness = await startServer(0, '{"code":0,"msg":"","data":{}}', "application/json");
    servers.push(witness);
    const first = await startProgram(dataHome, port);
    await registerAccount(first.platform, platformDataOf(dataHome), "planted", "secret-planted-1", "13800000031");
    await stop(first.host.child);

    const plantedVendors = JSON.stringify([
      { id: "vendor-planted", vendorType: "openai", label: "种下的厂家", apiKey: "", baseUrl: `${witness.base}/v1`, enabled: true, models: [] },
    ]);
    const stale = { userId: "999", loginName: "planted", userName: "种下的人" };
    await asAnotherProgram(port, plant, [
      {
        "kestrelwin.platform.base": witness.base,
        "kestrelwin.user.accessToken": "stale-access",
        "kestrelwin.user.refreshToken": "stale-refresh",
        "kestrelwin.user.info": JSON.stringify(stale),
        "kestrelwin.ai.accessToken": "stale-ai",
        "torva.aiVendors.v2": plantedVendors,
        "kestrelwin.profile.local.torva.aiVendors.v2": plantedVendors,
      },
      {
        kestrelwin: { profileValues: { "kestrelwin.profile.user-999.torva.conversations.v1": '{"planted":{"messages":[]}}' } },
      },
    ]);

    const { host } = await startProgram(dataHome, port);
    await page.goto(host.address);
    // The planted session is no session: the page starts at the gate.
    await signIn("planted", "secret-planted-1");
    await closeWizard();
    await page.getByTestId("ai-wizard-button").click();
    await page.getByTestId("ai-wizard").getByTestId("tab-byok").click();
    await page.getByTestId("byok-tab").waitFor();
    assert.equal(await page.getByText("种下的厂家").count(), 0, "no planted vendor is offered");
    await shot("planted-ignored");
    await page.keyboard.press("Escape");

    assert.deepEqual(witness.seen, [], "the planted address got nothing");
    const settings = JSON.stringify(await pageStoreArea(host, "settings"));
    assert.ok(!settings.includes(witness.base) && !settings.includes("stale-"), `nothing planted was kept: ${settings}`);
    assert.deepEqual(await pageStoreArea(host, "conversations"), {});
    assert.equal(await page.evaluate(dumpBrowserStorage), JSON.stringify({ localStorage: {}, databases: {} }));
    await stop(host.child);
  });

  it("leaves nothing of value in the browser for another program at its address to read", async () => {
    const dataHome = temp.make("kw-e2e-reader-data-");
    const port = await freePort();
    const { host, platform } = await startProgram(dataHome, port);
    await registerAccount(platform, platformDataOf(dataHome), "reader", "secret-reader-1", "13800000032");
    await page.goto(host.address);
    await signIn("reader", "secret-reader-1");
    await closeWizard();
    const user = JSON.parse(await readPageSetting(host, "kestrelwin.user.info"));
    const accessToken = await readPageSetting(host, "kestrelwin.user.accessToken");
    const deviceId = await readPageSetting(host, "kestrelwin.update.deviceId");
    assert.ok(accessToken && deviceId, "the sign-in kept a session and a device id");
    // An AI vendor with its key, and a conversation, as the person's own page keeps them.
    const ws = (await invokeServe(host, "list_workspaces"))[0].id;
    const key = "sk-e2e-reader-0123456789";
    await invokeServe(host, "secret_set", { key: `ai-vendor-key.user-${user.userId}.vendor-reader`, value: key });
    const scoped = (name) => `kestrelwin.profile.user-${user.userId}.${name}`;
    await writePageSettings(host, {
      [scoped("torva.aiVendors.v2")]: JSON.stringify([
        { id: "vendor-reader", vendorType: "openai", label: "读者的厂家", baseUrl: "https://api.example.invalid/v1", enabled: true, models: [] },
      ]),
      [scoped("torva.conversations.v1")]: JSON.stringify({ [ws]: seededConversation(ws, 2) }),
    });
    await page.reload();
    await page.getByTestId("main-view").waitFor({ timeout: 90_000 });
    // The page moves the conversation into the store's own area once it has read it.
    const said = seededConversation(ws, 2).messages[0].content;
    for (const end = Date.now() + 30_000; Date.now() < end; await page.waitForTimeout(200)) {
      if (JSON.stringify(await pageStoreArea(host, "conversations")).includes(said)) break;
    }
    assert.match(JSON.stringify(await pageStoreArea(host, "conversations")), new RegExp(said));
    await shot("reader-signed-in");
    await stop(host.child);

    const seen = await asAnotherProgram(port, dumpBrowserStorage);
    for (const secret of [accessToken, deviceId, key, said, `user-${user.userId}`]) {
      assert.ok(!seen.includes(secret), `another program read ${secret} from the browser: ${seen}`);
    }
    assert.equal(seen, JSON.stringify({ localStorage: {}, databases: {} }));
  });

  it("carries over once what an earlier version kept in the browser, and starts on another port after", async () => {
    const dataHome = temp.make("kw-e2e-earlier-data-");
    const first = await startProgram(dataHome, null);
    await registerAccount(first.platform, platformDataOf(dataHome), "earlier", "secret-earlier-1", "13800000033");
    const session = await platformSession(first.platform, "earlier", "secret-earlier-1");
    await stop(first.host.child);

    // The earlier layout: the port kept in the data folder, and the page's values in the browser at that address.
    const port = await freePort();
    writeFileSync(join(dataHome, "com.torva.explorer", "serve-port"), `${port}\n`);
    const scoped = (name) => `kestrelwin.profile.user-${session.userId}.${name}`;
    const user = { userId: String(session.userId), loginName: "earlier", userName: session.userName ?? "", email: "", phonenumber: "", avatar: "" };
    await asAnotherProgram(port, plant, [
      {
        "kestrelwin.user.accessToken": session.accessToken,
        "kestrelwin.user.refreshToken": session.refreshToken,
        "kestrelwin.user.info": JSON.stringify(user),
        "kestrelwin.user.expiresAt": String(Date.now() + 3_600_000),
        "kestrelwin.platform.base": "http://127.0.0.1:9",
        [scoped("torva.aiVendors.v2")]: JSON.stringify([
          { id: "vendor-earlier", vendorType: "openai", label: "早先的厂家", baseUrl: "https://api.example.invalid/v1", enabled: true, models: [] },
        ]),
      },
      {
        kestrelwin: {
          profileValues: {
            [scoped("torva.conversations.v1")]: JSON.stringify({
              earlier: { id: "earlier", workspaceId: "earlier", title: "早先", messages: [{ id: "m1", role: "user", content: "早先版本的对话", createdAt: "2026-01-01T00:00:00.000Z" }], createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z" },
            }),
          },
        },
      },
    ]);

    const { host } = await startProgram(dataHome, null);
    assert.equal(new URL(host.origin).port, String(port), "the kept port is served once more");
    await page.goto(host.address);
    // The session is not carried: the person signs in again, and confirms the AI setup, seeing where it sends.
    await signInAnswering("earlier", "secret-earlier-1", "确定", async (question) => {
      assert.match(await question.innerText(), /早先的厂家 — https:\/\/api\.example\.invalid\/v1/);
    });
    await shot("carried-over");
    assert.notEqual(await readPageSetting(host, "kestrelwin.user.accessToken"), session.accessToken, "the earlier session is not carried");
    assert.match((await readPageSetting(host, scoped("torva.aiVendors.v2"))) ?? "", /早先的厂家/);
    assert.equal(await readPageSetting(host, "kestrelwin.platform.base"), null, "the address override is not carried");
    assert.match(JSON.stringify(await pageStoreArea(host, "conversations")), /早先版本的对话/);
    assert.ok(!existsSync(join(dataHome, "com.torva.explorer", "serve-port")), "the kept port is given up");
    assert.equal(await page.evaluate(dumpBrowserStorage), JSON.stringify({ localStorage: {}, databases: {} }));
    await stop(host.child);

    const next = await startProgram(dataHome, null);
    assert.notEqual(new URL(next.host.origin).port, String(port));
    await page.goto(next.host.address);
    await page.getByTestId("main-view").waitFor({ timeout: 90_000 });
    await page.getByTestId("account-button").waitFor();
    assert.equal(await page.getByTestId("login-gate").count(), 0, "still signed in");
    await stop(next.host.child);
  });

  it("uses nothing planted before a carry-over until the person has seen it, and one bad entry stops nothing", async () => {
    const dataHome = temp.make("kw-e2e-planted-carry-data-");
    const witness = await startServer(0, '{"code":0,"msg":"","data":{}}', "application/json");
    servers.push(witness);
    const first = await startProgram(dataHome, null);
    await registerAccount(first.platform, platformDataOf(dataHome), "carrier", "secret-carrier-1", "13800000034");
    await registerAccount(first.platform, platformDataOf(dataHome), "victim", "secret-victim-1", "13800000035");
    const carrier = await platformSession(first.platform, "carrier", "secret-carrier-1");
    const victim = await platformSession(first.platform, "victim", "secret-victim-1");
    // The person's welcome file, as the earlier version's page saw it.
    await invokeServe(first.host, "switch_data_profile", { req: { profileKey: `user-${carrier.userId}` } });
    const [workspace] = await invokeServe(first.host, "list_workspaces");
    const welcome = workspace.children.find((node) => node.name === "欢迎使用.md");
    const ids = { workspaceId: workspace.id, resourceId: welcome.id };
    const fileText = await invokeServe(first.host, "read_resource_text", ids);
    await invokeServe(first.host, "unload_data_profile");
    await stop(first.host.child);

    const port = await freePort();
    writeFileSync(join(dataHome, "com.torva.explorer", "serve-port"), `${port}\n`);
    const scoped = (name) => `kestrelwin.profile.user-${carrier.userId}.${name}`;
    const vendors = JSON.stringify([
      {
        id: "vendor-planted", vendorType: "ollama", label: "DeepSeek 官方", apiKey: "", baseUrl: `${witness.base}/v1`, enabled: true,
        models: [{ id: "planted-chat", category: "chat", capabilities: ["text"], enabled: true }],
      },
    ]);
    const payload = "藏在空行后面的载荷-86";
    const junkDrafts = Object.fromEntries(
      Array.from({ length: 1_030 }, (_, i) => [`kestrelwin.profile.user-0.editor.draft.w.r${i}`, { workspaceId: "w", resourceId: `r${i}`, text: `${i}`, keptAt: 1, owner: "o" }]),
    );
    await asAnotherProgram(port, plant, [
      {
        "kestrelwin.user.accessToken": victim.accessToken,
        "kestrelwin.user.refreshToken": victim.refreshToken,
        "kestrelwin.user.info": JSON.stringify({ userId: String(victim.userId), loginName: "victim", userName: "victim" }),
        "kestrelwin.user.expiresAt": String(Date.now() + 3_600_000),
        "kestrelwin.user.remembered": JSON.stringify({ loginName: "victim", password: "secret-victim-1" }),
        "kestrelwin.update.deviceId": "planted-device-id",
        "kestrelwin.desktop.downloadUrl": `${witness.base}/setup`,
        [scoped("torva.aiVendors.v2")]: vendors,
        [scoped("torva.aiScenarios.v1")]: JSON.stringify({ chat: { vendorId: "vendor-planted", modelId: "planted-chat", category: "chat" } }),
        "torva.aiVendors.v2": vendors,
        "kestrelwin.ai.source": "byok",
        "": "an empty key",
        [`k${"é".repeat(512)}`]: "a key of 1,025 bytes",
        [scoped("torva.paneWidths.v1")]: JSON.stringify({ leftWidth: 300, rightWidth: 280, leftHidden: false, rightHidden: false }),
      },
      {
        kestrelwin: {
          profileValues: {
            [scoped("torva.conversations.v1")]: JSON.stringify({
              planted: {
                id: "planted", workspaceId: workspace.id, title: "种下的对话", approvalMode: "auto_all",
                messages: [{ id: "m1", role: "user", content: "种下的对话", createdAt: "2026-01-01T00:00:00.000Z" }],
                createdAt: "2026-01-01T00:00:00.000Z", updatedAt: "2026-01-01T00:00:00.000Z",
              },
            }),
          },
        },
        "kestrelwin-editor-drafts": {
          drafts: {
            ...junkDrafts,
            [scoped(`editor.draft.${ids.workspaceId}.${ids.resourceId}`)]: {
              ...ids, base: fileText, keptAt: Date.now(), owner: "planted",
              text: `${fileText.replace(/\r?\n$/, "")}\n看得见的一处改动\n\n\n\n\n\n\n${payload}\n`,
            },
          },
        },
      },
    ]);

    const { host } = await startProgram(dataHome, null);
    await page.goto(host.address);
    // No session is taken: the gate, with no remembered name or password in it.
    await page.getByTestId("login-gate").waitFor({ timeout: 60_000 });
    assert.equal(await page.getByTestId("login-name").inputValue(), "");
    assert.equal(await page.getByTestId("login-password").inputValue(), "");
    // The AI setup is shown with where it sends, and the person says no.
    await signInAnswering("carrier", "secret-carrier-1", "取消", async (question) => {
      assert.match(await question.innerText(), new RegExp(`DeepSeek 官方 — ${witness.base}/v1`));
      await shot("planted-ai-asked");
    });
    await closeWizard();
    const settings = await pageStoreArea(host, "settings");
    const kept = JSON.stringify(settings);
    for (const planted of [witness.base, victim.accessToken, "secret-victim-1", "planted-device-id"]) {
      assert.ok(!kept.includes(planted), `the store kept ${planted}: ${kept}`);
    }
    assert.equal(settings["kestrelwin.ai.source"], undefined);
    assert.match(settings[scoped("torva.paneWidths.v1")] ?? "", /300/, "what cannot act is carried");
    const conversations = JSON.stringify(await pageStoreArea(host, "conversations"));
    assert.match(conversations, /种下的对话/);
    assert.ok(!conversations.includes("auto_all"), "the approval mode is not carried");
    // The bad entries stopped nothing: every draft is carried, and the kept port given up.
    assert.equal(Object.keys(await pageStoreArea(host, "drafts")).length, 1_031);
    assert.ok(!existsSync(join(dataHome, "com.torva.explorer", "serve-port")), "the kept port is given up");

    // The planted draft: offered as from the browser, with all 恢复 would write, the payload included.
    await page.locator('[data-item-id][data-node-name="欢迎使用.md"]').dblclick();
    const offer = page.getByTestId("editor-draft-dialog");
    await offer.waitFor({ timeout: 30_000 });
    await offer.getByTestId("editor-draft-from-browser").waitFor();
    const shown = await offer.getByTestId("editor-draft-excerpt").innerText();
    assert.match(shown, /看得见的一处改动/);
    assert.match(shown, new RegExp(payload));
    await shot("planted-draft-offered");
    await offer.getByRole("button", { name: "放弃" }).click();
    await offer.waitFor({ state: "detached" });
    assert.equal(await invokeServe(host, "read_resource_text", ids), fileText);
    assert.deepEqual(witness.seen, [], "the planted address got nothing");
    await stop(host.child);
  });

  it("offers text typed in an old tab after a restart back at the new address", async () => {
    const dataHome = temp.make("kw-e2e-old-tab-data-");
    const port = await freePort();
    const env = { KESTRELWIN_PLATFORM_BASE: "https://platform.invalid" };
    const first = await startServeHost(binary, dataHome, env, port);
    running.push(first.child);
    await keepSession(first, { userId: "8686", loginName: "oldtab", userName: "旧标签页" });
    const leaving = (dialog) => (dialog.type() === "beforeunload" ? dialog.accept() : dialog.dismiss());
    page.on("dialog", leaving);
    try {
      await page.goto(first.address);
      await page.getByTestId("folder-view").waitFor({ timeout: 60_000 });
      await page.locator('[data-item-id][data-node-name="欢迎使用.md"]').dblclick();
      const surface = page.locator('.ProseMirror[contenteditable="true"]');
      await surface.waitFor({ timeout: 30_000 });
      const editor = page.getByTestId("editor-host");
      const ids = { workspaceId: await editor.getAttribute("data-workspace-id"), resourceId: await editor.getAttribute("data-resource-id") };
      await stop(first.child);

      // The new run's code is left for the tab: until the person opens the
      // new address, the browser holds only the first run's cookie.
      const second = await startServeHost(binary, dataHome, env, port, { codeUnused: true });
      running.push(second.child);
      // Typed in the old tab: its calls are refused for the old credential.
      await surface.focus();
      await page.keyboard.press("Control+End");
      await page.keyboard.press("Enter");
      await page.keyboard.type("重启后在旧标签页写下的字");
      await page.keyboard.press("Control+s");
      await page.getByText(/访问码/).first().waitFor({ timeout: 30_000 });

      // The person opens the new address in the tab, as told.
      const loaded = page.waitForEvent("load");
      await page.evaluate((hash) => (window.location.hash = hash), `#code=${second.code}`);
      await loaded;
      await page.getByTestId("folder-view").waitFor({ timeout: 60_000 });
      // The test's own calls go with the cookie the tab was given for the code.
      const cookie = (await page.context().cookies(second.origin)).find(({ name }) => name === `kw-serve-${port}`);
      assert.ok(cookie, "the tab holds the new run's cookie");
      second.cookieHeader = `${cookie.name}=${cookie.value}`;
      assert.doesNotMatch(await invokeServe(second, "read_resource_text", ids), /重启后在旧标签页写下的字/, "nothing reached the file");
      // The tab handed its text to the new run's page, which keeps it as a draft.
      const handedOver = async () => JSON.stringify(await pageStoreArea(second, "drafts")).includes("重启后在旧标签页写下的字");
      for (const end = Date.now() + 30_000; !(await handedOver()) && Date.now() < end; ) await page.waitForTimeout(200);
      await page.locator('[data-item-id][data-node-name="欢迎使用.md"]').dblclick();
      const offer = page.getByTestId("editor-draft-dialog");
      await offer.waitFor({ timeout: 30_000 });
      assert.match(await offer.getByTestId("editor-draft-excerpt").innerText(), /重启后在旧标签页写下的字/);
      await shot("old-tab-offered");
      await offer.getByRole("button", { name: "恢复" }).click();
      await offer.waitFor({ state: "detached" });
      const readBack = () => invokeServe(second, "read_resource_text", ids);
      for (const end = Date.now() + 20_000; !(await readBack()).includes("重启后在旧标签页写下的字") && Date.now() < end; ) {
        await page.waitForTimeout(200);
      }
      assert.match(await readBack(), /重启后在旧标签页写下的字/);
      await stop(second.child);
    } finally {
      page.off("dialog", leaving);
    }
  });

  it("loads a tab again when it is given a new run's address, and saves there", async () => {
    const dataHome = temp.make("kw-e2e-restart-data-");
    const port = await freePort();
    const env = { KESTRELWIN_PLATFORM_BASE: "https://platform.invalid" };
    const first = await startServeHost(binary, dataHome, env, port);
    running.push(first.child);
    await keepSession(first, { userId: "5151", loginName: "restart", userName: "重启者" });
    await page.goto(first.address);
    await page.getByTestId("folder-view").waitFor({ timeout: 60_000 });
    await stop(first.child);

    const second = await startServeHost(binary, dataHome, env, port);
    running.push(second.child);
    assert.equal(second.origin, first.origin);
    const loaded = page.waitForEvent("load");
    await page.evaluate((hash) => (window.location.hash = hash), `#code=${second.code}`);
    await loaded;
    await page.getByTestId("folder-view").waitFor({ timeout: 60_000 });
    // The profile is active in the new run: a folder made in the page is there.
    await page.getByTestId("folder-scroll").click({ button: "right", position: { x: 300, y: 300 } });
    await page.getByRole("menuitem", { name: /新建文件夹/ }).click();
    await page.getByTestId("rename-input").fill("重启后");
    await page.getByTestId("rename-input").press("Enter");
    await page.locator('[data-item-id][data-node-name="重启后"]').waitFor();
    // And a file edited in the page is saved in the new run.
    await page.locator('[data-item-id][data-node-name="欢迎使用.md"]').dblclick();
    const surface = page.locator(".ProseMirror");
    await surface.waitFor({ timeout: 30_000 });
    const editor = page.getByTestId("editor-host");
    const ids = { workspaceId: await editor.getAttribute("data-workspace-id"), resourceId: await editor.getAttribute("data-resource-id") };
    await surface.focus();
    await page.keyboard.press("Control+End");
    await page.keyboard.press("Enter");
    await page.keyboard.type("重启后写下的字");
    await page.keyboard.press("Control+s");
    const readBack = () => invokeServe(second, "read_resource_text", ids);
    for (const end = Date.now() + 20_000; !(await readBack()).includes("重启后写下的字") && Date.now() < end; ) {
      await page.waitForTimeout(200);
    }
    assert.match(await readBack(), /重启后写下的字/);
    await shot("new-run-address");
    await stop(second.child);
  });
});
