/**
 * The AI configuration as a person meets it, in Chromium against the real
 * `kestrelwin --serve`, the real `kestrelwin-platform` and the real
 * `torva-backend`; the only stand-in is the outside AI vendor, a scripted
 * OpenAI-compatible server on loopback that records what reaches it.
 *
 * The page calls the companion backend the program started on a free port
 * (TORVA_BACKEND_PORT=0), at the address the program gives it.
 *
 * Needs KESTRELWIN_BIN and KESTRELWIN_PLATFORM_BIN;
 * screenshots go to KW_TEST_ARTIFACTS.
 */
import { mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  launchChromium,
  pageStoreArea,
  platformDataOf,
  platformSecretHeader,
  readPageSetting,
  registerAccount,
  startServeWithTestPlatform,
  stop,
  tempDirs,
  writePageSettings,
} from "./support.mjs";

const binary = process.env.KESTRELWIN_BIN;
const platformBinary = process.env.KESTRELWIN_PLATFORM_BIN;
const artifacts = process.env.KW_TEST_ARTIFACTS ?? join(tmpdir(), "kw-e2e-artifacts");

const GOOD_KEY = "sk-e2e-good-key-0123456789";
const BAD_KEY = "sk-e2e-bad-key-9876543210";
const SUMMARY_TEXT = "这是一份欢迎文档的测试摘要。";
const TRANSCRIPT = "本周例会:测试已经全部通过。";

/** The outside vendor: answers by what the request asks, records every request. */
function startFakeVendor() {
  const seen = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const raw = Buffer.concat(chunks);
      const auth = req.headers.authorization ?? "";
      seen.push({ path: req.url, auth, body: raw.toString("utf8").slice(0, 2000) });
      const json = (status, value) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(value));
      };
      if (auth === `Bearer ${BAD_KEY}`) return json(401, { error: { message: "Incorrect API key provided" } });
      if (req.url?.endsWith("/models")) return json(200, { data: [{ id: "e2e-local-model" }] });
      if (req.url?.endsWith("/audio/transcriptions")) {
        return json(200, { text: raw.includes(Buffer.from("silence.wav")) ? "" : TRANSCRIPT });
      }
      if (!req.url?.endsWith("/chat/completions")) return json(404, { error: { message: "no route" } });
      const body = JSON.parse(raw.toString("utf8"));
      const text = JSON.stringify(body.messages);
      let message = { role: "assistant", content: "你好" };
      if (Array.isArray(body.tools) && body.tools.length > 0) {
        message = { role: "assistant", content: null, tool_calls: [{ id: "c1", type: "function", function: { name: "add", arguments: '{"a":1,"b":2}' } }] };
      } else if (text.includes("图中有什么文字")) message.content = "HELLO";
      else if (text.includes("颜色")) message.content = "红色。";
      else if (text.includes("音频转录")) message.content = "例会纪要:测试全部通过。";
      else if (text.includes("摘要")) message.content = JSON.stringify({ summary: SUMMARY_TEXT, title: "欢迎使用" });
      json(200, { id: "x", object: "chat.completion", choices: [{ index: 0, message, finish_reason: "stop" }] });
    });
  });
  return new Promise((resolve) => {
    // Not 127.0.0.1: a vendor there counts as local, and local summaries ask no cost question.
    server.listen(0, "127.0.0.2", () => resolve({ server, seen, base: `http://127.0.0.2:${server.address().port}` }));
  });
}

describe("AI configuration in Chromium", {
  skip: (!binary || !platformBinary) && "KESTRELWIN_BIN or KESTRELWIN_PLATFORM_BIN is not set",
}, () => {
  let platform;
  let platformData;
  let vendor;
  let host;
  let context;
  let page;
  const temp = tempDirs();
  const errors = [];

  const shot = (name) => page.screenshot({ path: join(artifacts, `ai-${name}.png`) });
  const wizard = () => page.getByTestId("ai-wizard");
  const local = (script, arg) => page.evaluate(script, arg);
  const userId = async () => JSON.parse(await readPageSetting(host, "kestrelwin.user.info")).userId;

  async function openWizard() {
    await page.getByTestId("ai-wizard-button").click();
    await wizard().waitFor();
  }

  async function closeWizard() {
    await wizard().getByText("完成 ✓").click();
    await wizard().waitFor({ state: "detached" });
  }

  /**
   * Puts a vendor instance in the profile's stored list, as an earlier
   * session would have left it, and opens the wizard's own-key tab on a page
   * loaded again, which reads it.
   */
  async function storeVendor(record) {
    const key = `kestrelwin.profile.user-${await userId()}.torva.aiVendors.v2`;
    const list = JSON.parse((await readPageSetting(host, key)) ?? "[]");
    await writePageSettings(host, { [key]: JSON.stringify([...list, record]) });
    await page.reload();
    await page.getByTestId("main-view").waitFor({ timeout: 90_000 });
    await openWizard();
    await wizard().getByTestId("tab-byok").click();
    await wizard().getByTestId("byok-tab").waitFor();
  }

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    const dataHome = temp.make("kw-e2e-ai-data-");
    platformData = platformDataOf(dataHome);
    ({ host, platform } = await startServeWithTestPlatform(binary, platformBinary, dataHome, {
      folder: temp.make("kw-e2e-ai-bin-"),
      env: { TORVA_BACKEND_PORT: "0" },
    }));
    vendor = await startFakeVendor();
    context = await launchChromium(temp.make("kw-e2e-ai-chromium-"), { viewport: { width: 1280, height: 860 } });
    page = context.pages()[0] ?? (await context.newPage());
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("console", (m) => m.type() === "error" && console.error("[page]", m.text()));
    await registerAccount(platform, platformData, "aiuser", "secret-ai-1", "13800000009");
    await page.goto(host.address);
    await page.getByTestId("login-gate").waitFor({ timeout: 60_000 });
    await page.getByTestId("login-name").fill("aiuser");
    await page.getByTestId("login-password").fill("secret-ai-1");
    await page.getByTestId("login-submit").click();
    await page.getByTestId("main-view").waitFor({ timeout: 90_000 });
    // No model is configured yet, so the sign-in opens the setup wizard.
    await wizard().getByTestId("official-tab").waitFor();
    await shot("wizard-after-sign-in");
    await wizard().getByRole("button", { name: "关闭" }).click();
    await wizard().waitFor({ state: "detached" });
  });

  after(async () => {
    await context?.close();
    await stop(host?.child);
    await new Promise((resolve) => (vendor ? vendor.server.close(resolve) : resolve()));
    temp.removeAll();
  });

  it("shows the hosted models' balance and switches, and saves a switch on the platform", async () => {
    await openWizard();
    await wizard().getByTestId("official-tab").waitFor();
    await wizard().getByTestId("official-balance").filter({ hasText: "50,000" }).waitFor();
    const asr = wizard().getByTestId("capability-识别:语音识别");
    await asr.getByText("未启用").waitFor();
    await shot("official");
    // The switch shows its new state at once and saves behind it: wait for
    // the platform's answer to the save before asking the platform.
    const saved = page.waitForResponse(
      (r) => r.url() === `${platform.base}/api/ai/user/capabilities` && r.request().method() === "POST",
    );
    await asr.getByRole("switch").click();
    await asr.getByText("已启用").waitFor();
    assert.equal((await saved).status(), 200);
    const token = await readPageSetting(host, "kestrelwin.user.accessToken");
    const reply = await (
      await fetch(`${platform.base}/api/ai/user/capabilities`, { headers: { Authorization: `Bearer ${token}`, ...platformSecretHeader(platform) } })
    ).json();
    assert.equal(reply.data.find((c) => c.code === "识别:语音识别").enabled, true);
  });

  it("binds a local model to vision after a live test", async () => {
    await storeVendor({ id: "vendor-e2e-ollama", vendorType: "ollama", label: "本地 Ollama", baseUrl: `${vendor.base}/v1`, models: [] });
    await wizard().getByTestId("tab-byok").click();
    await wizard().getByTestId("byok-tab").waitFor();
    await shot("byok");
    await wizard().getByTestId("scenario-vision").click();
    await shot("vendors");
    await wizard().getByTestId("vendor-ollama").click();
    await wizard().getByText("从 本地 Ollama 拉到 1 个模型(已合并到下方列表)").waitFor();
    await shot("models");
    await wizard().getByTestId("run-test").click();
    const outcome = wizard().getByTestId("test-outcome");
    await outcome.waitFor({ timeout: 30_000 });
    assert.equal(await outcome.locator("strong").textContent(), "✓ 测试通过 · 已自动绑定到「视觉理解」");
    await shot("pass");
    await wizard().getByText("返回主菜单 →").click();
    await wizard().getByTestId("scenario-vision").getByText(/已配置 · 本地 Ollama · /).waitFor();
  });

  it("keeps a typed key in the secret store only, and shows the vendor's refusal", async () => {
    await storeVendor({ id: "vendor-e2e-openai", vendorType: "openai", label: "OpenAI", baseUrl: `${vendor.base}/v1`, models: [] });
    await wizard().getByTestId("scenario-ocr").click();
    await wizard().getByTestId("vendor-openai").click();
    await wizard().getByTestId("vendor-key").fill(BAD_KEY);
    await wizard().getByTestId("run-test").click();
    const outcome = wizard().getByTestId("test-outcome");
    await outcome.waitFor({ timeout: 30_000 });
    assert.equal(await outcome.locator("strong").textContent(), "✗ 测试失败");
    assert.match(await outcome.textContent(), /AI 厂家拒绝请求:API Key \/ 授权令牌无效或已过期。/);
    await shot("fail");
    await wizard().getByRole("button", { name: "换个模型" }).click();
    await wizard().getByTestId("vendor-key").fill(GOOD_KEY);
    await wizard().getByTestId("run-test").click();
    await outcome.locator("strong").filter({ hasText: "✓ 测试通过 · 已自动绑定到「OCR 文字识别」" }).waitFor({ timeout: 30_000 });
    assert.ok(vendor.seen.some((r) => r.auth === `Bearer ${GOOD_KEY}` && r.path === "/v1/chat/completions"));
    await wizard().getByText("返回主菜单 →").click();
    await closeWizard();

    await page.reload();
    await page.getByTestId("main-view").waitFor({ timeout: 90_000 });
    const storage = JSON.stringify(await pageStoreArea(host, "settings")) + (await local(() => JSON.stringify({ ...localStorage })));
    assert.ok(!storage.includes(GOOD_KEY) && !storage.includes(BAD_KEY), "no key among the settings or in the browser's storage");
    await openWizard();
    await wizard().getByTestId("scenario-ocr").click();
    await wizard().getByTestId("vendor-openai").getByText("✓ 已配").waitFor();
    await wizard().getByTestId("vendor-openai").click();
    const field = wizard().getByTestId("vendor-key");
    assert.equal(await field.getAttribute("type"), "password");
    assert.equal(await field.inputValue(), GOOD_KEY);
    await wizard().getByText("(已配置,可修改)").waitFor();
  });

  it("binds a transcription model to speech recognition", async () => {
    await wizard().getByTestId("wizard-back").click();
    await wizard().getByTestId("scenario-asr").click();
    await wizard().getByTestId("vendor-openai").click();
    await wizard().getByTestId("model-whisper-1").click();
    await wizard().getByTestId("run-test").click();
    await wizard()
      .getByTestId("test-outcome")
      .locator("strong")
      .filter({ hasText: "✓ 测试通过 · 已自动绑定到「语音识别」" })
      .waitFor({ timeout: 30_000 });
    await wizard().getByText("返回主菜单 →").click();
    await closeWizard();
  });

  it("summarises a Markdown file from the details pane after the cost question", async () => {
    await page.locator('[data-item-id][data-node-name="欢迎使用.md"]').click();
    await page.getByTestId("details-tab").click();
    await page.getByTestId("details-node").getByText("AI 生成").click();
    const confirm = page.getByTestId("manual-summary-confirm");
    await confirm.getByText("云端 AI 摘要会消耗 token").waitFor();
    await shot("summary-confirm");
    await confirm.getByTestId("manual-summary-proceed").click();
    const details = page.getByTestId("details-node");
    await details.getByText(SUMMARY_TEXT).waitFor({ timeout: 30_000 });
    await details.getByText(/🤖 gpt-5-mini v1 · /).waitFor();
    await shot("summary");
  });

  it("summarises a WAV from its transcript", async () => {
    const workspaceId = await page.getByTestId("main-view").getAttribute("data-active-workspace");
    const wav = Buffer.alloc(3244);
    wav.write("RIFF", 0);
    wav.writeUInt32LE(3236, 4);
    wav.write("WAVEfmt ", 8);
    wav.writeUInt32LE(16, 16);
    wav.writeUInt16LE(1, 20);
    wav.writeUInt16LE(1, 22);
    wav.writeUInt32LE(16000, 24);
    wav.writeUInt32LE(32000, 28);
    wav.writeUInt16LE(2, 32);
    wav.writeUInt16LE(16, 34);
    wav.write("data", 36);
    wav.writeUInt32LE(3200, 40);
    const [node] = await local(
      ([ws, bytes]) =>
        window.__kestrel.invoke("import_resources", {
          params: { workspaceId: ws, parentId: null, files: [{ fileName: "例会.wav", mimeType: "audio/wav", size: bytes.length, relativePath: null, bytes }] },
        }),
      [workspaceId, [...wav]],
    );
    const before = vendor.seen.filter((r) => r.path === "/v1/audio/transcriptions").length;
    const summary = await local(
      ([ws, id]) => window.__summary?.summarizeFileForScenario(ws, id, { force: true }),
      [workspaceId, node.id],
    );
    assert.equal(vendor.seen.filter((r) => r.path === "/v1/audio/transcriptions").length, before + 1);
    assert.equal(summary.modelId, "gpt-5-mini");
    assert.match(summary.summaryText, /例会纪要/);
    assert.deepEqual(errors, []);
  });
});
