/**
 * The page on a full disk, in Chromium against the real `kestrelwin --serve`:
 * the data folder is a small memory file system in a mount namespace of the
 * test's own, filled to its last byte while the person works. Text typed
 * then is never lost: after the file is switched, the page reloaded or
 * closed, or the program ended, and once space returns, the text is in the
 * file or offered back. Skipped where no such file system can be mounted.
 *
 * Needs KESTRELWIN_BIN; screenshots go to KW_TEST_ARTIFACTS.
 */
import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { closeSync, mkdirSync, openSync, readdirSync, rmSync, statSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { invokeServe, keepSession, launchChromium, pageStoreArea, readPageSetting, startServeHost, stop, tempDirs } from "./support.mjs";

const binary = process.env.KESTRELWIN_BIN;
const artifacts = process.env.KW_TEST_ARTIFACTS ?? join(tmpdir(), "kw-e2e-artifacts");
const FILE = "欢迎使用.md";
const OTHER = "另一个文件.md";

/** Whether this test may mount a memory file system in a mount namespace of its own. */
function canMount() {
  const probe = spawnSync("unshare", ["-m", "sh", "-c", `mount -t tmpfs -o size=1m tmpfs "${tmpdir()}"`], { stdio: "ignore" });
  return probe.status === 0;
}

const mountable = canMount();

/**
 * A mount namespace that outlives the programs started in it: a memory file
 * system of `size` at `folder`, held by a sleeping process. The test reaches
 * the folder through that process's root (`/proc/<pid>/root`).
 */
async function smallDisk(folder, size) {
  const holder = spawn("unshare", ["-m", "sh", "-c", `mount -t tmpfs -o size=${size} tmpfs "${folder}" && echo mounted && exec sleep 100000`], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise((resolve, reject) => {
    createInterface({ input: holder.stdout }).on("line", (line) => line === "mounted" && resolve());
    holder.once("exit", (code) => reject(new Error(`the memory file system could not be mounted (${code})`)));
  });
  const inside = (path) => `/proc/${holder.pid}/root${path}`;
  return {
    holder,
    inside,
    /** A program that runs in the namespace, so it sees the small disk at `folder`. */
    program(dir) {
      const path = join(dir, "kestrelwin-on-a-small-disk");
      writeFileSync(path, `#!/bin/sh\nexec nsenter -t ${holder.pid} -m ${JSON.stringify(binary)} "$@"\n`, { mode: 0o755 });
      return path;
    },
    /** Fills the disk to its last byte with a file of the test's. */
    fill() {
      const fd = openSync(inside(join(folder, "filler")), "a");
      const chunks = [1 << 20, 64 << 10, 4 << 10, 1];
      try {
        for (const size of chunks) {
          const bytes = Buffer.alloc(size, 120);
          for (;;) {
            try {
              writeSync(fd, bytes);
            } catch (error) {
              if (error.code === "ENOSPC") break;
              throw error;
            }
          }
        }
      } finally {
        closeSync(fd);
      }
    },
    free() {
      rmSync(inside(join(folder, "filler")), { force: true });
    },
    stop() {
      holder.kill("SIGKILL");
    },
  };
}

/**
 * A local AI vendor of the OpenAI kind: lists one model and says the test image is red. The backend
 * the program started reaches it at the address the vendor's settings give.
 */
function startLocalVendor() {
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => {
      res.writeHead(200, { "Content-Type": "application/json" });
      if (req.url?.endsWith("/models")) return res.end(JSON.stringify({ data: [{ id: "e2e-local-model" }] }));
      const asked = Buffer.concat(chunks).toString("utf8");
      const message = { role: "assistant", content: asked.includes("颜色") ? "红色。" : "你好" };
      res.end(JSON.stringify({ id: "x", object: "chat.completion", choices: [{ index: 0, message, finish_reason: "stop" }] }));
    });
  });
  // Not 127.0.0.1: the program's own address there is no vendor's.
  return new Promise((resolve) => server.listen(0, "127.0.0.2", () => resolve({ server, base: `http://127.0.0.2:${server.address().port}` })));
}

/** The paths of files named `name` under `dir`. */
function findFiles(dir, name) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...findFiles(path, name));
    else if (entry.name === name) found.push(path);
  }
  return found;
}

describe("typing on a full disk", { skip: (!binary && "KESTRELWIN_BIN is not set") || (!mountable && "no mount namespace with a memory file system here") }, () => {
  const temp = tempDirs();
  let disk;
  let dataHome;
  let program;
  let host;
  let context;
  let page;
  let ids;
  let otherIds;
  const errors = [];
  /** How the next question of the page is answered ("beforeunload" always leaves). */
  let confirmAnswer = true;
  const asked = [];

  const shot = (name) => page.screenshot({ path: join(artifacts, `full-disk-${name}.png`) });
  const item = (name, on = page) => on.locator(`[data-item-id][data-node-name="${name}"]`);
  const readFile = (of = ids) => invokeServe(host, "read_resource_text", of);

  async function startProgram() {
    host = await startServeHost(program, dataHome);
  }

  async function openPage(until = "folder-view") {
    page = await context.newPage();
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("dialog", (dialog) => {
      asked.push(dialog.message());
      if (dialog.type() === "beforeunload" || confirmAnswer) return dialog.accept();
      return dialog.dismiss();
    });
    await page.goto(host.address);
    await page.getByTestId(until).waitFor({ timeout: 60_000 });
  }

  async function openFile(name) {
    await item(name).dblclick();
    await page.locator('.ProseMirror[contenteditable="true"]').waitFor({ timeout: 30_000 });
    const hostElement = page.getByTestId("editor-host");
    return {
      workspaceId: await hostElement.getAttribute("data-workspace-id"),
      resourceId: await hostElement.getAttribute("data-resource-id"),
    };
  }

  /**
   * Types on a new line at the end of the open document; the disk is full, so the save fails. Answers the
   * text typed. A draft refused by the full disk takes a share of the profile's reserve, which frees that
   * much of the disk for any writer: the disk is filled again meanwhile, as another program would, until
   * the save is refused. The program gives pages back by itself too (a log cut short after its checkpoint),
   * and a save that comes then lands: that text is in the file, so another line is typed, until one's save
   * is refused.
   */
  async function typeOnFullDisk(word) {
    const surface = page.locator(".ProseMirror");
    const refused = page.locator('[data-testid="editor-save-status"][data-status="error"]');
    for (let attempt = 1; attempt <= 5; attempt++) {
      const text = `${word} ${attempt}`;
      disk.fill();
      await surface.focus();
      await page.keyboard.press("Control+End");
      await page.keyboard.press("Enter");
      await page.keyboard.type(text);
      for (const end = Date.now() + 30_000; (await refused.count()) === 0; await page.waitForTimeout(100)) {
        if ((await readFile()).includes(text)) break;
        if (Date.now() > end) {
          await shot("not-refused");
          const status = await page.getByTestId("editor-save-status").textContent();
          assert.fail(`the save was neither refused nor made (status "${status}")`);
        }
        disk.fill();
      }
      if ((await refused.count()) > 0) {
        assert.ok(!(await readFile()).includes(text), "the file took the text on a full disk");
        return text;
      }
    }
    assert.fail("every save found room on the full disk");
  }

  /** Waits until the page has kept the text as a draft, or says it is kept nowhere. */
  async function keptOrSaidLost(text) {
    for (const end = Date.now() + 30_000; Date.now() < end; await page.waitForTimeout(200)) {
      const drafts = Object.values(await pageStoreArea(host, "drafts"));
      if (drafts.some((content) => content.includes(text))) return "kept";
      if ((await page.getByTestId("editor-not-kept").count()) > 0) return "said lost";
    }
    assert.fail(`the text typed was neither kept as a draft nor said lost: ${text}`);
  }

  /** Opens the file again once space is back: the text is in it, or offered back and then saved. */
  async function textComesBack(text, of = ids, name = FILE) {
    await openFile(name);
    const offer = page.getByTestId("editor-draft-dialog");
    for (const end = Date.now() + 30_000; Date.now() < end; await page.waitForTimeout(200)) {
      if ((await readFile(of)).includes(text)) return;
      if ((await offer.count()) > 0) {
        await offer.getByRole("button", { name: "恢复" }).click();
        await offer.waitFor({ state: "detached" });
        await page.keyboard.press("Control+s");
      }
    }
    assert.fail(`the text typed is neither in the file nor offered back: ${text}`);
  }

  async function closeEditor() {
    await page.getByRole("button", { name: "关闭 (Esc)" }).click();
    await page.getByTestId("folder-view").waitFor();
  }

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    dataHome = temp.make("kw-e2e-full-disk-data-");
    disk = await smallDisk(dataHome, "64m");
    program = disk.program(temp.make("kw-e2e-full-disk-bin-"));
    await startProgram();
    await keepSession(host, { userId: "9191", loginName: "fulldisk", userName: "满盘" });
    context = await launchChromium(temp.make("kw-e2e-full-disk-chromium-"), { viewport: { width: 1280, height: 800 } });
    await openPage();
    // The profile's reserve is made beside the index once the page signed in.
    for (const end = Date.now() + 30_000; findFiles(disk.inside(dataHome), ".space-reserve").length === 0 && Date.now() < end; ) {
      await page.waitForTimeout(200);
    }
    const [reserve] = findFiles(disk.inside(dataHome), ".space-reserve");
    assert.ok(reserve !== undefined && statSync(reserve).size === 8 << 20, "the profile keeps its reserve");
    ids = await openFile(FILE);
    await closeEditor();
    const made = await invokeServe(host, "create_resource", { params: { workspaceId: ids.workspaceId, name: OTHER, type: "file" } });
    otherIds = { workspaceId: ids.workspaceId, resourceId: made.id };
    await invokeServe(host, "write_resource_text", { ...otherIds, content: "# 另一个\n" });
    await page.reload();
    await page.getByTestId("folder-view").waitFor({ timeout: 60_000 });
  });

  after(async () => {
    disk?.free();
    await context?.close();
    await stop(host?.child);
    disk?.stop();
    temp.removeAll();
  });

  const cases = [
    {
      name: "the document is closed after the question and another file opened",
      word: "切换文件之前 switched",
      async leave() {
        confirmAnswer = true;
        const before = asked.length;
        await page.getByRole("button", { name: "关闭 (Esc)" }).click();
        await page.getByTestId("folder-view").waitFor({ timeout: 30_000 });
        await item(OTHER).dblclick();
        await page.locator('.ProseMirror[contenteditable="true"]').getByText("另一个").waitFor({ timeout: 30_000 });
        assert.ok(asked.length > before, "the page asked before the document went");
        await closeEditor();
      },
    },
    {
      name: "the page is reloaded",
      word: "重新载入之前 reloaded",
      async leave() {
        await page.reload();
        await page.getByTestId("folder-view").waitFor({ timeout: 60_000 });
      },
    },
    {
      name: "the tab is closed and the address opened again",
      word: "关闭标签页之前 closed",
      async leave() {
        await page.close({ runBeforeUnload: true });
        await openPage();
      },
    },
    {
      name: "the program ends",
      word: "程序结束之前 terminated",
      async leave() {
        await stop(host.child);
        await page.close();
        // Started again once the person made room.
        disk.free();
        await startProgram();
        await openPage();
      },
    },
  ];

  /**
   * What a case that failed midway left is put right, so that the next begins as every case does: room on
   * the disk, the program running, and its page showing the folder, with no document open.
   */
  async function recover() {
    disk.free();
    const ended = host.child.exitCode !== null || host.child.signalCode !== null;
    if (ended) await startProgram();
    if (ended || page.isClosed()) {
      if (!page.isClosed()) await page.close();
      await openPage();
    } else if ((await page.getByTestId("editor-host").count()) > 0 || (await page.getByTestId("ai-wizard").count()) > 0) {
      await page.reload();
      await page.getByTestId("folder-view").waitFor({ timeout: 60_000 });
    }
  }

  for (const { name, word, leave } of cases) {
    it(`text typed on the full disk before ${name} comes back once space returns`, async () => {
      try {
        await openFile(FILE);
        const typed = await typeOnFullDisk(word);
        const outcome = await keptOrSaidLost(typed);
        await shot(word.split(" ")[1]);
        assert.equal(outcome, "kept", "the profile's reserve gives unsaved text room");
        await leave();
        disk.free();
        await textComesBack(typed);
        await closeEditor();
      } finally {
        await recover();
      }
    });
  }

  it("the editor saves by itself once space returns", async () => {
    try {
      await openFile(FILE);
      const typed = await typeOnFullDisk("空间回来之后 retried");
      await page.waitForTimeout(1_000);
      disk.free();
      for (const end = Date.now() + 30_000; Date.now() < end; await page.waitForTimeout(200)) {
        if ((await readFile()).includes(typed)) break;
      }
      assert.ok((await readFile()).includes(typed), "the text was saved once space returned");
      await page.getByTestId("editor-dirty").waitFor({ state: "detached" });
      await closeEditor();
    } finally {
      await recover();
    }
  });

  it("an AI vendor added in the setup wizard on the full disk is never shown as configured before it is kept, and is there after a restart once space returns", async () => {
    const vendor = await startLocalVendor();
    const profileKey = (name) => `kestrelwin.profile.user-9191.${name}`;
    /** Whether the program's store holds the vision binding, its vendor and that vendor's model. */
    const kept = async () => {
      const binding = JSON.parse((await readPageSetting(host, profileKey("torva.aiScenarios.v1"))) ?? "{}").vision;
      const vendors = JSON.parse((await readPageSetting(host, profileKey("torva.aiVendors.v2"))) ?? "[]");
      return (
        binding !== undefined &&
        vendors.some((v) => v.id === binding.vendorId && v.label === "本地 Ollama" && v.models.some((m) => m.id === binding.modelId))
      );
    };
    // The person's Ollama answers at the test's vendor: the page asks the backend to reach the catalogue's address.
    const isVendorCall = (url) => url.pathname.startsWith("/api/ai/") && url.origin !== host.origin;
    const toLocalVendor = (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      if (typeof body.baseUrl === "string" && body.baseUrl.startsWith("http://localhost:11434")) body.baseUrl = `${vendor.base}/v1`;
      return route.continue({ postData: JSON.stringify(body) });
    };
    const wizard = () => page.getByTestId("ai-wizard");
    const visionCard = () => wizard().getByTestId("scenario-vision");
    async function openByok() {
      await page.getByTestId("ai-wizard-button").click();
      await wizard().getByTestId("tab-byok").click();
      await wizard().getByTestId("byok-tab").waitFor();
    }
    try {
      await context.route(isVendorCall, toLocalVendor);
      disk.fill();
      await openByok();
      await visionCard().click();
      await wizard().getByTestId("vendor-ollama").click();
      await wizard().getByText("从 本地 Ollama 拉到 1 个模型(已合并到下方列表)").waitFor({ timeout: 30_000 });
      await wizard().getByTestId("run-test").click();
      const outcome = wizard().getByTestId("test-outcome");
      await outcome.waitFor({ timeout: 60_000 });
      assert.equal(await outcome.getAttribute("data-ok"), "true", await outcome.textContent());
      const said = await outcome.locator("strong").textContent();
      await shot("ai-wizard-tested");
      if (await kept()) assert.equal(said, "✓ 测试通过 · 已自动绑定到「视觉理解」");
      else assert.match(said, /没能写入本机存储.*重启后会丢失/);
      await wizard().getByText("返回主菜单 →").click();
      await visionCard().waitFor();
      const card = await visionCard().textContent();
      await shot("ai-wizard-hub");
      if (!(await kept())) {
        assert.ok(!card.includes("已配置"), `a binding the store does not hold is shown as configured: ${card}`);
        assert.match(card, /未写入本机存储 · 本地 Ollama · /);
      }
      disk.free();
      await visionCard().getByText(/已配置 · 本地 Ollama · /).waitFor({ timeout: 30_000 });
      assert.ok(await kept(), "the card says configured once the store holds the binding");
      await wizard().getByText("完成 ✓").click();
      await wizard().waitFor({ state: "detached" });

      await stop(host.child);
      await page.close();
      await startProgram();
      await openPage();
      await openByok();
      await visionCard().getByText(/已配置 · 本地 Ollama · /).waitFor({ timeout: 30_000 });
      await wizard().getByText("完成 ✓").click();
      await wizard().waitFor({ state: "detached" });
    } finally {
      await context.unroute(isVendorCall, toLocalVendor);
      vendor.server.closeAllConnections();
      await new Promise((resolve) => vendor.server.close(resolve));
      await recover();
    }
  });

  it("a start with the disk full says so and that nothing is lost; once space returns the page opens as before", async () => {
    try {
      await stop(host.child);
      await page.close();
      disk.fill();
      await startProgram();
      await openPage("start-failure");
      const said = await page.getByTestId("start-failure").textContent();
      await shot("start");
      assert.match(said, /磁盘已满/);
      assert.match(said, /没有丢失/);
      assert.equal(await page.getByRole("button", { name: "登录" }).count(), 0, "no sign-in form");
      disk.free();
      await page.getByRole("button", { name: "重试" }).click();
      await page.getByTestId("folder-view").waitFor({ timeout: 60_000 });
    } finally {
      disk.free();
    }
  });

  it("no page error", () => {
    assert.deepEqual(errors, []);
  });
});
