/**
 * Browser benchmark of the Markdown editor on a large document (headings,
 * lists, tables, code), in Chromium against the real `kestrelwin --serve`:
 *   - open: double click on the file until its first heading is on screen
 *     (goal < 500 ms for 1 MB), and until the whole text is in and editable;
 *   - loading: the page's long tasks between the first screen and the whole
 *     (the longest and their sum: how long the page was frozen meanwhile),
 *     and scrolls asked for every 100 ms meanwhile: how long after it was
 *     asked each was on screen (median and worst);
 *   - busy: the page's long tasks in the 5 s after the document became
 *     editable (work a key press typed then waits behind);
 *   - key: a key press at the end of the document until the next frame
 *     (goal < 50 ms), median of 20.
 * Prints its figures and never fails.
 *
 *   KESTRELWIN_BIN=build/release/bin/kestrelwin node bench/web/editor.bench.mjs [characters]
 */
import { launchChromium, startServeHost, stop, tempDirs } from "../../web/e2e/support.mjs";

const binary = process.env.KESTRELWIN_BIN;
if (!binary) {
  console.error("KESTRELWIN_BIN is not set");
  process.exit(2);
}
const SIZE = Number(process.argv[2] ?? 1_000_000);
const FILE = "欢迎使用.md";
const BUSY_WINDOW_MS = 5_000;

function largeMarkdown(size) {
  const parts = [];
  for (let i = 1, n = 0; n < size; i++) {
    const part =
      `# 第 ${i} 章 季度报告\n\n正文段落 ${i}:华东区域的客户合同续签情况良好,**重点客户**共计 ${i * 3} 家。\n\n` +
      `## 第 ${i}.1 节 明细\n\n- 项目 A ${i}\n- 项目 B ${i}\n  - 子项 ${i}\n\n1. 第一步\n2. 第二步\n\n` +
      `| 区域 | 金额 | 备注 |\n| --- | --- | --- |\n| 华东 | ${i * 100} | 正常 |\n| 华南 | ${i * 90} | 跟进 |\n\n` +
      "```ts\nconst total = items.reduce((sum, item) => sum + item.amount, 0);\n```\n\n";
    parts.push(part);
    n += part.length;
  }
  return parts.join("");
}

const temp = tempDirs();
const host = await startServeHost(binary, temp.make("kw-bench-editor-data-"));
const context = await launchChromium(temp.make("kw-bench-editor-chromium-"), { viewport: { width: 1440, height: 900 } });
try {
  await context.addInitScript(() => {
    localStorage.setItem("kestrelwin.user.accessToken", "bench-access");
    localStorage.setItem("kestrelwin.user.refreshToken", "bench-refresh");
    localStorage.setItem("kestrelwin.user.info", JSON.stringify({ userId: "5151", loginName: "bench", userName: "bench" }));
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(host.address);
  await page.getByTestId("folder-view").waitFor({ timeout: 60_000 });
  const item = page.locator(`[data-item-id][data-node-name="${FILE}"]`);
  await item.dblclick();
  await page.locator(".ProseMirror").waitFor();
  const editorHost = page.getByTestId("editor-host");
  const ids = {
    workspaceId: await editorHost.getAttribute("data-workspace-id"),
    resourceId: await editorHost.getAttribute("data-resource-id"),
  };
  const markdown = largeMarkdown(SIZE);
  await page.evaluate((args) => window.__kestrel.invoke("write_resource_text", args), { ...ids, content: markdown });
  await page.getByRole("button", { name: "关闭 (Esc)" }).click();
  await page.getByTestId("folder-view").waitFor();

  // Timed in the page, per frame: a long document shows its beginning read-only first and is
  // editable once the whole text is in, and the page is busy in between, so polling from here
  // would see both only at the end.
  await page.evaluate(() => {
    const seen = {};
    window.__openSeen = seen;
    const look = () => {
      seen.shown ??= document.querySelector(".ProseMirror h1") === null ? undefined : Date.now();
      seen.whole ??= document.querySelector('.ProseMirror[contenteditable="true"] h1') === null ? undefined : Date.now();
      if (seen.whole === undefined) requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
    // A scroll of the document asked for every 100 ms while the rest comes in (down, and back to the
    // top at the end), timed from when it was asked to the frame that shows it: a busy page takes the
    // request, the scroll and the frame late. One scroll at a time.
    const scrolls = [];
    window.__scrolls = scrolls;
    let scrolling = false;
    const probe = () => {
      if (seen.whole !== undefined) return;
      const due = performance.now() + 100;
      setTimeout(() => {
        const area = document.querySelector('[data-testid="editor-scroller"]');
        if (!scrolling && seen.shown !== undefined && area !== null) {
          const target = area.scrollTop + area.clientHeight + 200 > area.scrollHeight ? 0 : area.scrollTop + 200;
          if (target !== area.scrollTop) {
            scrolling = true;
            // A scroll asked for before the first screen counts from the first screen.
            const asked = Math.max(due, performance.now() - (Date.now() - seen.shown));
            const shown = () => {
              scrolls.push(performance.now() - asked);
              scrolling = false;
            };
            area.addEventListener("scroll", () => requestAnimationFrame(shown), { once: true });
            area.scrollTop = target;
          }
        }
        probe();
      }, 100);
    };
    probe();
    const long = [];
    window.__longTasks = long;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) long.push([entry.startTime, entry.duration]);
    }).observe({ type: "longtask" });
  });
  const started = Date.now();
  await item.dblclick();
  await page.waitForFunction(() => window.__openSeen.whole !== undefined, null, { timeout: 600_000, polling: 250 });
  const seen = await page.evaluate(() => window.__openSeen);
  console.log(
    `open: ${markdown.length} characters on screen in ${seen.shown - started} ms (goal < 500 ms for 1 MB), ` +
      `whole and editable in ${seen.whole - started} ms`,
  );

  const loading = await page.evaluate(
    ({ shown, whole }) => {
      const from = shown - performance.timeOrigin;
      const to = whole - performance.timeOrigin;
      let longest = 0;
      let sum = 0;
      let tasks = 0;
      for (const [start, duration] of window.__longTasks) {
        const end = Math.min(start + duration, to);
        if (end <= from || start >= to) continue;
        longest = Math.max(longest, duration);
        sum += end - Math.max(start, from);
        tasks++;
      }
      const scrolls = [...window.__scrolls].sort((a, b) => a - b);
      return { longest, sum, tasks, scrolls };
    },
    { shown: seen.shown, whole: seen.whole },
  );
  const { scrolls } = loading;
  console.log(
    `loading: longest task ${loading.longest.toFixed(0)} ms, ${loading.sum.toFixed(0)} ms in ${loading.tasks} long tasks ` +
      `between the first screen and the whole; ${scrolls.length} scrolls meanwhile on screen after ` +
      (scrolls.length === 0
        ? "-"
        : `median ${scrolls[Math.floor(scrolls.length / 2)].toFixed(0)} ms, worst ${scrolls[scrolls.length - 1].toFixed(0)} ms`),
  );

  await page.waitForTimeout(BUSY_WINDOW_MS + 500);
  const busy = await page.evaluate(
    ({ whole, window: span }) => {
      const from = whole - performance.timeOrigin;
      let ms = 0;
      let tasks = 0;
      for (const [start, duration] of window.__longTasks) {
        const end = Math.min(start + duration, from + span);
        if (end <= from || start >= from + span) continue;
        ms += end - Math.max(start, from);
        tasks++;
      }
      return { ms, tasks };
    },
    { whole: seen.whole, window: BUSY_WINDOW_MS },
  );
  console.log(`busy: ${busy.ms.toFixed(0)} ms in ${busy.tasks} long tasks in the ${BUSY_WINDOW_MS / 1000} s after it became editable`);

  await page.locator(".ProseMirror").click();
  await page.keyboard.press("Control+End");
  const times = [];
  for (let i = 0; i < 20; i++) {
    const ms = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const target = document.querySelector(".ProseMirror");
          const t0 = performance.now();
          target.addEventListener("input", () => requestAnimationFrame(() => resolve(performance.now() - t0)), { once: true });
          document.execCommand("insertText", false, "x");
        }),
    );
    times.push(ms);
  }
  times.sort((a, b) => a - b);
  console.log(`key: median ${times[10].toFixed(1)} ms, worst ${times[19].toFixed(1)} ms (goal < 50 ms)`);
} finally {
  await context.close();
  await stop(host.child);
  temp.removeAll();
}
