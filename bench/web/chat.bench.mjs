/**
 * Browser benchmark of the AI chat panel on a conversation of 2,000
 * messages (Markdown answers, tool cards), in Chromium against the real
 * `kestrelwin --serve`:
 *   - opening: a click on the "AI 对话" tab until the newest message is on
 *     screen (goal < 300 ms);
 *   - scrolling: the message list scrolled from the end to the top, frames
 *     per second (goal > 50).
 * The conversation is left in web storage as an earlier version kept it, so
 * the store moves it to IndexedDB on the first start. Prints its figures and
 * never fails.
 *
 *   KESTRELWIN_BIN=build/rel/bin/kestrelwin node bench/web/chat.bench.mjs [messages]
 */
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { seededConversation } from "../../web/e2e/chatSeed.mjs";
import { headless as runHeadless, launchChromium, startServeHost, stop } from "../../web/e2e/support.mjs";

const binary = process.env.KESTRELWIN_BIN;
if (!binary) {
  console.error("KESTRELWIN_BIN is not set");
  process.exit(2);
}
const COUNT = Number(process.argv[2] ?? 2000);
const USER_ID = "5151";

const work = mkdtempSync(join(tmpdir(), "kw-bench-chat-"));
const dataHome = join(work, "data");
let host;
let context;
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

  host = await startServeHost(binary, dataHome);
  context = await launchChromium(join(work, "chromium"), { viewport: { width: 1440, height: 900 } });
  await context.addInitScript(
    ([userId, key, value]) => {
      if (localStorage.getItem("kestrelwin.user.accessToken") !== null) return;
      localStorage.setItem("kestrelwin.user.accessToken", "bench");
      localStorage.setItem("kestrelwin.user.refreshToken", "bench");
      localStorage.setItem("kestrelwin.user.info", JSON.stringify({ userId, loginName: "bench" }));
      localStorage.setItem(key, value);
    },
    [USER_ID, `kestrelwin.profile.user-${USER_ID}.torva.conversations.v1`, JSON.stringify({ [workspace.id]: conversation })],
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
} finally {
  await context?.close();
  await stop(host?.child);
  rmSync(work, { recursive: true, force: true });
}
