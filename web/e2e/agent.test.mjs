/**
 * The AI assistant as a person meets it in the "AI 对话" tab, in Chromium
 * against the real `kestrelwin --serve`, the real `kestrelwin-platform` and
 * the real `torva-backend`. The only stand-in is the outside AI vendor: a
 * scripted OpenAI-compatible server on loopback, configured as the page's
 * own stored vendor and bound to the chat scenario.
 *
 * Needs KESTRELWIN_BIN, KESTRELWIN_PLATFORM_BIN and TORVA_BACKEND_BIN;
 * screenshots go to KW_TEST_ARTIFACTS.
 */
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { seededConversation } from "./chatSeed.mjs";
import { startScriptedVendor, toolCall, VENDOR_MODEL } from "./scriptedVendor.mjs";
import {
  launchChromium,
  platformDataOf,
  registerAccount,
  startBackend,
  startPlatformServer,
  startServeHost,
  stop,
  tempDirs,
} from "./support.mjs";

const binary = process.env.KESTRELWIN_BIN;
const platformBinary = process.env.KESTRELWIN_PLATFORM_BIN;
const backendBinary = process.env.TORVA_BACKEND_BIN;
const artifacts = process.env.KW_TEST_ARTIFACTS ?? join(tmpdir(), "kw-e2e-artifacts");
const VENDOR_ID = "vendor-e2e-agent";

describe("the AI assistant in Chromium", {
  skip: (!binary || !platformBinary || !backendBinary) && "KESTRELWIN_BIN, KESTRELWIN_PLATFORM_BIN or TORVA_BACKEND_BIN is not set",
}, () => {
  let platform;
  let platformData;
  let backend;
  let vendor;
  let host;
  let context;
  let page;
  let userId;
  const temp = tempDirs();
  const errors = [];

  const shot = (name) => page.screenshot({ path: join(artifacts, `agent-${name}.png`) });
  const panel = () => page.getByTestId("ai-chat-panel");
  const profileKey = (name) => `kestrelwin.profile.user-${userId}.${name}`;
  const workspaceId = () => page.getByTestId("main-view").getAttribute("data-active-workspace");

  /** Sends a message as a person would: once the previous turn has ended. */
  async function ask(text) {
    await panel().getByRole("button", { name: "发送消息" }).waitFor({ timeout: 30_000 });
    const input = panel().getByTestId("chat-input");
    await input.fill(text);
    await input.press("Enter");
    await page.waitForFunction(() => document.querySelector("[data-testid=chat-input]")?.value === "");
  }

  const lastAnswer = () => panel().getByTestId("assistant-message").last();

  async function reload() {
    await page.reload();
    await page.getByTestId("main-view").waitFor({ timeout: 30_000 });
    await panel().waitFor();
  }

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    const dataHome = temp.make("kw-e2e-agent-data-");
    platformData = platformDataOf(dataHome);
    platform = await startPlatformServer(platformBinary, platformData);
    backend = await startBackend(backendBinary, temp.make("kw-e2e-agent-backend-"));
    vendor = await startScriptedVendor();
    host = await startServeHost(binary, dataHome, { KESTRELWIN_PLATFORM_BASE: platform.base, TORVA_BACKEND_PORT: "0" });
    context = await launchChromium(temp.make("kw-e2e-agent-chromium-"), { viewport: { width: 1280, height: 860 } });
    await context.route("http://localhost:3001/api/**", (route) =>
      route.continue({ url: route.request().url().replace("http://localhost:3001", backend.origin) }),
    );
    page = context.pages()[0] ?? (await context.newPage());
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("console", (m) => m.type() === "error" && console.error("[page]", m.text()));
    await registerAccount(platform, platformData, "agentuser", "secret-agent-1", "13800000021");
    await page.goto(host.address);
    await page.getByTestId("login-gate").waitFor({ timeout: 60_000 });
    await page.getByTestId("login-name").fill("agentuser");
    await page.getByTestId("login-password").fill("secret-agent-1");
    await page.getByTestId("login-submit").click();
    await page.getByTestId("main-view").waitFor({ timeout: 30_000 });
    userId = await page.evaluate(() => JSON.parse(localStorage.getItem("kestrelwin.user.info")).userId);

    // The vendor as the AI settings keep it, bound to the chat scenario; and a
    // long conversation left in web storage, as an earlier version kept it,
    // with the approval mode that asks before every call (no control sets it).
    const ws = await workspaceId();
    await page.evaluate(
      ([entries]) => {
        for (const [key, value] of entries) localStorage.setItem(key, value);
      },
      [
        [
          ["kestrelwin.ai.source", "byok"],
          [
            profileKey("torva.aiVendors.v2"),
            JSON.stringify([
              {
                id: VENDOR_ID,
                vendorType: "ollama",
                label: "测试厂家",
                apiKey: "",
                baseUrl: `${vendor.base}/v1`,
                enabled: true,
                models: [{ id: VENDOR_MODEL, category: "chat", capabilities: ["chat", "tool-calling"], enabled: true }],
                createdAt: "2026-01-01T00:00:00.000Z",
                updatedAt: "2026-01-01T00:00:00.000Z",
              },
            ]),
          ],
          [profileKey("torva.aiScenarios.v1"), JSON.stringify({ chat: { vendorId: VENDOR_ID, modelId: VENDOR_MODEL, category: "chat" } })],
          [profileKey("torva.conversations.v1"), JSON.stringify({ [ws]: { ...seededConversation(ws, 2000), approvalMode: "ask_each" } })],
        ],
      ],
    );
    await reload();
  });

  after(async () => {
    await context?.close();
    await stop(host?.child);
    await stop(backend?.child);
    await stop(platform?.child);
    await vendor?.close();
    temp.removeAll();
    assert.deepEqual(errors, []);
  });

  it("opens a seeded 2,000-message conversation at its end and scrolls it to the top", async () => {
    const list = panel().getByTestId("message-list");
    await list.getByText("第 999 份报告的要点").waitFor({ timeout: 30_000 });
    const rendered = await list.locator("[data-index]").count();
    assert.ok(rendered < 60, `only the visible messages are in the page (${rendered})`);
    await list.evaluate(async (el) => {
      while (el.scrollTop > 0) {
        el.scrollTop -= 20_000;
        await new Promise((r) => requestAnimationFrame(r));
      }
    });
    await list.getByText("第 0 个问题").waitFor();
    await panel().getByRole("button", { name: "滚动到最新消息" }).click();
    await list.getByText("第 999 份报告的要点").waitFor();
    await shot("long-conversation");

    await panel().getByRole("button", { name: "清空" }).click();
    await page.getByRole("button", { name: /确定|确认/ }).click();
    await panel().getByText("开始跟 AI 对话吧").waitFor();
    await shot("empty");
  });

  it("shows a slowly streamed answer while it arrives, then keeps it across a reload", async () => {
    vendor.script("慢慢讲", [{ content: "第一句话先到。然后是第二句,它来得比较慢。最后一句结束。", delayMs: 120 }]);
    await ask("慢慢讲一个故事");
    await lastAnswer().getByText("第一句话先到").waitFor({ timeout: 30_000 });
    assert.equal(await lastAnswer().getAttribute("data-streaming"), "true");
    assert.doesNotMatch(await lastAnswer().textContent(), /最后一句结束/);
    await shot("streaming");
    await lastAnswer().getByText(/最后一句结束/).waitFor({ timeout: 30_000 });
    await page.waitForFunction(() => document.querySelector("[data-testid=assistant-message]:last-of-type")?.getAttribute("data-streaming") !== "true");
    await reload();
    await panel().getByText("慢慢讲一个故事").waitFor();
    await lastAnswer().getByText(/最后一句结束/).waitFor();
  });

  async function approveEach(count) {
    for (let i = 0; i < count; i++) {
      const card = panel().locator('[data-testid=tool-card][data-state="pending"]').first();
      await card.getByRole("button", { name: "✓ 允许执行" }).click({ timeout: 30_000 });
    }
  }

  it("asks for each call, makes three folders that the tree then shows, and names a read file as the source", async () => {
    vendor.script("三个文件夹", [
      { tool_calls: [toolCall("fs_write", { path: "合同/" }), toolCall("fs_write", { path: "发票/" }), toolCall("fs_write", { path: "方案/" })] },
      { content: "已创建 合同、发票、方案 三个文件夹。" },
    ]);
    await ask("在根目录创建 合同、发票、方案 三个文件夹");
    await panel().locator('[data-testid=tool-card][data-state="pending"]').first().waitFor({ timeout: 30_000 });
    await shot("approval");
    await approveEach(3);
    await lastAnswer().getByText("已创建 合同、发票、方案 三个文件夹。").waitFor({ timeout: 30_000 });
    for (const name of ["合同", "发票", "方案"]) await page.locator(`[data-item-id][data-node-name="${name}"]`).first().waitFor({ timeout: 15_000 });
    assert.equal(await panel().locator('[data-testid=tool-card][data-tool="fs_write"][data-state="success"]').count(), 3);
    await shot("folders");

    vendor.script("欢迎文档讲了什么", [
      { tool_calls: [toolCall("fs_read", { path: "欢迎使用.md" })] },
      { content: "它介绍了 `欢迎使用.md` 的用法。" },
    ]);
    await ask("欢迎文档讲了什么?");
    await approveEach(1);
    await lastAnswer().getByText("来源(1)").waitFor({ timeout: 30_000 });
    await lastAnswer().getByTestId("sources").getByText("欢迎使用.md").waitFor();
    await shot("sources");
  });

  it("keeps a file the person refused to delete, and a stop during the question ends the turn as aborted", async () => {
    const welcome = page.locator('[data-item-id][data-node-name="欢迎使用.md"]').first();
    vendor.script("删掉欢迎文档", [
      { tool_calls: [toolCall("fs_delete", { path: "欢迎使用.md" })] },
      { content: "没有删除,文件还在。" },
    ]);
    await ask("删掉欢迎文档");
    const card = panel().locator('[data-testid=tool-card][data-state="pending"]').first();
    await card.getByRole("button", { name: "✕ 拒绝" }).click({ timeout: 30_000 });
    await lastAnswer().getByText("没有删除,文件还在。").waitFor({ timeout: 30_000 });
    await panel().locator('[data-testid=tool-card][data-tool="fs_delete"]').last().getByText("(已拒绝)").waitFor();
    await welcome.waitFor();

    await ask("还是删掉欢迎文档");
    await panel().locator('[data-testid=tool-card][data-state="pending"]').waitFor({ timeout: 30_000 });
    await panel().getByRole("button", { name: "中止生成" }).click();
    await panel().getByTestId("chat-error").getByText("已中止本轮对话").waitFor({ timeout: 15_000 });
    assert.equal(await panel().locator('[data-testid=tool-card][data-state="pending"]').count(), 0);
    await shot("aborted");
    await reload();
    await welcome.waitFor();
  });

  it("creates the proposed canvas on 创建文档 and opens it in the editor", async () => {
    vendor.script("建个画布", [
      { tool_calls: [toolCall("canvas_create", { intent: "季度采购对账" })] },
      { content: "画布在 `Inbox` 里,我们按它一步步做。" },
    ]);
    await ask("建个画布跟踪季度采购对账");
    const card = panel().locator('[data-testid=tool-card][data-state="pending"][data-tool="canvas_create"]');
    await card.getByText("AI 建议(画布参数)").waitFor({ timeout: 30_000 });
    await shot("canvas-approval");
    await card.getByRole("button", { name: "✓ 创建文档" }).click();
    await page.getByTestId("editor-host").waitFor({ timeout: 30_000 });
    await lastAnswer().getByText("画布在").waitFor({ timeout: 30_000 });
    assert.equal(await panel().locator('[data-testid=tool-card][data-tool="canvas_create"]').last().getAttribute("data-state"), "success");
    await shot("canvas");
  });

  it("stops a model that repeats one call and says which tool", async () => {
    vendor.script("找找那份合同", [{ tool_calls: [toolCall("fs_search", { query: "不存在的合同" })] }]);
    await ask("找找那份合同");
    const banner = panel().getByTestId("chat-error").getByText("AI 反复调用「fs_search」陷入死循环,已自动中止。建议换一种问法或关闭工具自动审批。");
    // Three calls, the loop's nudge, three more: each one asked for.
    await approveEach(6);
    await banner.waitFor({ timeout: 30_000 });
    await shot("repeat-loop");
  });
});
