/**
 * Browser benchmark of the AI chat panel on a conversation of 2,000
 * messages (Markdown answers, tool cards), in Chromium against the real
 * `kestrelwin --serve`:
 *   - opening: a click on the "AI 对话" tab until the newest message is on
 *     screen (goal < 300 ms);
 *   - scrolling: the message list scrolled from the end to the top, frames
 *     per second (goal > 50);
 *   - streaming: a long Markdown answer streamed in small pieces by a
 *     scripted OpenAI-compatible vendor through the real `torva-backend`,
 *     below that long conversation: the time from a piece leaving the vendor
 *     to its text on screen (goal: within a frame), and the frames per second
 *     of the page while the answer grows.
 * The conversation is left in web storage as an earlier version kept it, so
 * the store moves it to IndexedDB on the first start. Prints its figures and
 * never fails.
 *
 *   KESTRELWIN_BIN=build/rel/bin/kestrelwin node bench/web/chat.bench.mjs [messages]
 *
 * `torva-backend` is taken from beside KESTRELWIN_BIN.
 */
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { seededConversation } from "../../web/e2e/chatSeed.mjs";
import { startScriptedVendor, VENDOR_MODEL } from "../../web/e2e/scriptedVendor.mjs";
import { headless as runHeadless, launchChromium, startBackend, startServeHost, stop } from "../../web/e2e/support.mjs";

const binary = process.env.KESTRELWIN_BIN;
if (!binary) {
  console.error("KESTRELWIN_BIN is not set");
  process.exit(2);
}
const COUNT = Number(process.argv[2] ?? 2000);
const USER_ID = "5151";
const VENDOR_ID = "vendor-bench";

/** A long Markdown answer; each block carries a marker 〔n〕 whose first sight on screen is timed. */
function streamedAnswer(blocks) {
  const parts = [];
  for (let i = 0; i < blocks; i++) {
    if (i % 6 === 5) parts.push(`| 区域 | 销售额 | 〔${i}〕 |\n|---|---|---|\n| 华东 | ¥${i * 100} | 增长 |\n| 华南 | ¥${i * 70} | 持平 |`);
    else if (i % 6 === 2) parts.push(`- 要点一:合同第 ${i} 条的付款节点 〔${i}〕\n- 要点二:**质保**两年,见 \`报告/季度报告-${i}.docx\``);
    else parts.push(`第 ${i} 段:这一季度的区域销售总体平稳,客户满意度略有上升 〔${i}〕,其中华东区域的回款周期缩短了三天。`);
  }
  return parts.join("\n\n");
}

const work = mkdtempSync(join(tmpdir(), "kw-bench-chat-"));
const dataHome = join(work, "data");
let host;
let context;
let backend;
let vendor;
try {
  const [, listed] = await runHeadless(binary, dataHome, [
    ["switch_data_profile", { req: { profileKey: `user-${USER_ID}` } }],
    ["list_workspaces", {}],
  ]);
  let workspace = listed.ok?.[0];
  if (workspace === undefined) {
    const seeded = await runHeadless(binary, dataHome, [
      ["switch_data_profile", { req: { profileKey: `user-${USER_ID}` } }],
      ["create_workspace", { params: { name: "默认空间", type: "personal", icon: "folder", locked: false } }],
    ]);
    workspace = seeded[1].ok;
  }
  const conversation = seededConversation(workspace.id, COUNT);
  console.log(`conversation of ${COUNT} messages, ${(JSON.stringify(conversation).length / 1e6).toFixed(1)} MB`);

  backend = await startBackend(join(dirname(binary), "torva-backend"), join(work, "backend"));
  vendor = await startScriptedVendor();
  host = await startServeHost(binary, dataHome, { TORVA_BACKEND_PORT: "0" });
  context = await launchChromium(join(work, "chromium"), { viewport: { width: 1440, height: 900 } });
  await context.route("http://localhost:3001/api/**", (route) =>
    route.continue({ url: route.request().url().replace("http://localhost:3001", backend.origin) }),
  );
  const profileKey = (name) => `kestrelwin.profile.user-${USER_ID}.${name}`;
  const vendors = [
    {
      id: VENDOR_ID,
      vendorType: "ollama",
      label: "基准厂家",
      apiKey: "",
      baseUrl: `${vendor.base}/v1`,
      enabled: true,
      models: [{ id: VENDOR_MODEL, category: "chat", capabilities: ["chat", "tool-calling"], enabled: true }],
      createdAt: "2026-01-01T00:00:00.000Z",
      updatedAt: "2026-01-01T00:00:00.000Z",
    },
  ];
  await context.addInitScript(
    ([userId, entries]) => {
      if (localStorage.getItem("kestrelwin.user.accessToken") !== null) return;
      localStorage.setItem("kestrelwin.user.accessToken", "bench");
      localStorage.setItem("kestrelwin.user.refreshToken", "bench");
      localStorage.setItem("kestrelwin.user.info", JSON.stringify({ userId, loginName: "bench" }));
      for (const [key, value] of entries) localStorage.setItem(key, value);
    },
    [
      USER_ID,
      [
        [profileKey("torva.conversations.v1"), JSON.stringify({ [workspace.id]: conversation })],
        ["kestrelwin.ai.source", "byok"],
        [profileKey("torva.aiVendors.v2"), JSON.stringify(vendors)],
        [profileKey("torva.aiScenarios.v1"), JSON.stringify({ chat: { vendorId: VENDOR_ID, modelId: VENDOR_MODEL, category: "chat" } })],
      ],
    ],
  );
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(host.address);
  await page.getByTestId("main-view").waitFor({ timeout: 120_000 });
  const lastText = `第 ${Math.floor((COUNT - 1) / 2)} 份报告的要点`;
  await page.getByTestId("message-list").getByText(lastText).waitFor({ timeout: 60_000 });

  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const opening = [];
  for (let round = 0; round < 5; round++) {
    await page.getByTestId("details-tab").click();
    await page.getByTestId("message-list").waitFor({ state: "detached" });
    const box = await page.getByRole("tab", { name: "AI 对话" }).boundingBox();
    opening.push(
      await page.evaluate(
        ({ x, y, text }) =>
          new Promise((resolve) => {
            const start = performance.now();
            document.elementFromPoint(x, y).dispatchEvent(new MouseEvent("click", { bubbles: true, clientX: x, clientY: y }));
            const check = () => {
              const list = document.querySelector("[data-testid=message-list]");
              const shown = list !== null && [...list.querySelectorAll("[data-testid=assistant-message]")].some((m) => m.textContent.includes(text));
              if (shown) requestAnimationFrame(() => resolve(performance.now() - start));
              else requestAnimationFrame(check);
            };
            check();
          }),
        { x: box.x + box.width / 2, y: box.y + box.height / 2, text: lastText },
      ),
    );
  }
  console.log(`opening ${COUNT} messages: median ${median(opening).toFixed(1)} ms, runs ${opening.map((v) => v.toFixed(0)).join(" ")} (goal < 300 ms)`);

  const scroll = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const el = document.querySelector("[data-testid=message-list]");
        const frames = [];
        let last = performance.now();
        const start = last;
        const step = () => {
          const now = performance.now();
          frames.push(now - last);
          last = now;
          el.scrollTop -= 400;
          if (el.scrollTop <= 0 && frames.length > 5) {
            const rendered = el.querySelectorAll("[data-index]").length;
            resolve({ frames: frames.length, ms: now - start, worst: Math.max(...frames.slice(1)), rendered, height: el.scrollHeight });
          } else requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }),
  );
  const fps = (scroll.frames / scroll.ms) * 1000;
  console.log(
    `scroll to the top: ${scroll.frames} frames in ${scroll.ms.toFixed(0)} ms = ${fps.toFixed(1)} fps, worst frame ${scroll.worst.toFixed(1)} ms, ${scroll.rendered} messages in the DOM at the end, scroll height ${scroll.height} px (goal > 50 fps)`,
  );

  // Back at the end, where a person reads a new answer (the list follows it only there).
  await page.getByRole("button", { name: "滚动到最新消息" }).click();
  await page.getByTestId("message-list").getByText(lastText).waitFor();
  await page.waitForFunction(() => document.querySelector("[aria-label=滚动到最新消息]") === null);

  // Streaming: 6 characters every 8 ms, about 750 characters a second (a fast vendor), for ~8,000 characters.
  const answer = streamedAnswer(120);
  const pieces = Array.from(answer.matchAll(/[\s\S]{1,6}/g), (m) => m[0]);
  const sentAt = new Map();
  let sentText = "";
  vendor.script("流式基准", [
    {
      pieces,
      delayMs: 8,
      onPiece: (piece) => {
        const from = Math.max(0, sentText.length - 8);
        sentText += piece;
        for (const m of sentText.slice(from).matchAll(/〔(\d+)〕/g)) if (!sentAt.has(m[1])) sentAt.set(m[1], Date.now());
      },
    },
  ]);
  const watched = page.evaluate(
    () =>
      new Promise((resolve) => {
        const seen = {};
        const frames = [];
        let last = null;
        const frame = (now) => {
          const answers = document.querySelectorAll("[data-testid=assistant-message]");
          const answer = answers[answers.length - 1];
          const streaming = answer?.getAttribute("data-streaming") === "true";
          const text = streaming ? answer.textContent : "";
          if (text.includes("〔")) {
            if (last !== null) frames.push(now - last);
            last = now;
            const at = Date.now();
            for (const m of text.matchAll(/〔(\d+)〕/g)) seen[m[1]] ??= at;
          } else if (last !== null && !streaming) {
            resolve({ seen, frames });
            return;
          }
          requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
        // A stream that never shows (no model, a failed request) ends the bench instead of hanging it.
        setTimeout(() => resolve({ seen, frames }), 120_000);
      }),
  );
  const input = page.getByTestId("chat-input");
  await input.fill("流式基准:写一份长的季度总结");
  await input.press("Enter");
  const { seen, frames } = await watched;
  const lags = [...sentAt].filter(([n]) => seen[n] !== undefined).map(([n, at]) => seen[n] - at).sort((a, b) => a - b);
  const at = (q) => lags[Math.min(lags.length - 1, Math.floor(q * lags.length))];
  const streamedMs = frames.reduce((a, b) => a + b, 0);
  console.log(
    `streaming ${answer.length} characters in ${pieces.length} pieces: ${lags.length}/${sentAt.size} markers seen, vendor-to-screen median ${at(0.5)} ms, p95 ${at(0.95)} ms, worst ${lags[lags.length - 1]} ms (goal: within a frame, ~17 ms); ` +
      `${frames.length} frames in ${streamedMs.toFixed(0)} ms = ${((frames.length / streamedMs) * 1000).toFixed(1)} fps, worst frame ${Math.max(...frames).toFixed(1)} ms, ${frames.filter((f) => f > 33.4).length} frames over 33 ms`,
  );
} finally {
  await context?.close();
  await stop(host?.child);
  await stop(backend?.child);
  await vendor?.close();
  rmSync(work, { recursive: true, force: true });
}
