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
 *   - key: a key typed at the end of the document and at its beginning, sent
 *     through the browser's input path like a person's, from the key down to
 *     the frame that shows it (the page's own event timing; goal < 50 ms),
 *     median and worst of 20 each;
 *   - script: the older, narrower figure: from inserting a character in
 *     script to the start of the next frame (its style, layout and paint are
 *     not in it);
 *   - outline: a click on a far heading of the outline (the middle, near the
 *     end, back near the beginning) until that heading is on screen at the
 *     top of the text, and the longest task meanwhile (how long the page
 *     froze);
 *   - textarea: the same text put in a plain <textarea> of the same page
 *     (before the document is opened), until the frame that shows it: what
 *     the open is measured against;
 *   - keys beside a textarea: keys typed at the end of the document and at the
 *     end of a plain <textarea> holding the same text, at rest and with the
 *     page's processor slowed five times; their third quartiles and the ratio
 *     (goal <= 1x), and the time until editable as a multiple of the
 *     textarea's (goal <= 1.5x);
 *   - paste: the document's whole text pasted as plain text into a paragraph
 *     (refused over the most the editor takes), then the largest paste it
 *     takes, until it landed or was refused on screen, with the longest task
 *     meanwhile; each beside the same paste into a plain <textarea>.
 * The document is a generated report (Chinese, tables, lists, code) or, with
 * KW_BENCH_TEXT=changelogs, the changelogs of a few packages the web UI is
 * built with, as they were written (English prose, headings, lists of links),
 * repeated to the size asked for, each round under a heading of its own.
 * Prints its figures and never fails. KW_BENCH_TRACE=<file> keeps a Chromium
 * trace, with samples of the scripts of every thread, of the keys typed at the
 * end with the processor slowed (open it in the browser's performance panel);
 * KW_BENCH_PASTE=0 leaves the pastes out (for a build that would take minutes
 * over them).
 *
 *   KESTRELWIN_BIN=build/release/bin/kestrelwin node bench/web/editor.bench.mjs [characters]
 */
import { readFileSync, writeFileSync } from "node:fs";
import { keepSession, launchChromium, startServeHost, stop, tempDirs } from "../../web/e2e/support.mjs";

const binary = process.env.KESTRELWIN_BIN;
if (!binary) {
  console.error("KESTRELWIN_BIN is not set");
  process.exit(2);
}
const SIZE = Number(process.argv[2] ?? 1_000_000);
/** The largest plain text the editor takes in one paste. */
const PASTE_TAKEN = 200_000;
const FILE = "欢迎使用.md";
const BUSY_WINDOW_MS = 5_000;
const KEYS = Number(process.env.KW_BENCH_KEYS ?? 20);
/** Between two keys: each is shown before the next comes, as when a person types at ~5 keys a second. */
const KEY_GAP_MS = 200;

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

/** Changelogs written by people, from packages the web UI is built with (their versions are pinned). */
const CHANGELOGS = ["prosemirror-view", "prosemirror-model", "acorn", "minimist"];

function changelogMarkdown(size) {
  const texts = CHANGELOGS.map((name) => readFileSync(new URL(`../../web/node_modules/${name}/CHANGELOG.md`, import.meta.url), "utf8").trimEnd());
  const parts = [];
  for (let round = 1, n = 0; n < size; round++) {
    const part = `# 第 ${round} 章 季度报告\n\n${texts.join("\n\n")}\n\n`;
    parts.push(part);
    n += part.length;
  }
  return parts.join("");
}

const documentText = process.env.KW_BENCH_TEXT === "changelogs" ? changelogMarkdown : largeMarkdown;

const temp = tempDirs();
const host = await startServeHost(binary, temp.make("kw-bench-editor-data-"));
// The page keeps its session in the program's store.
await keepSession(host, { userId: "5151", loginName: "bench", userName: "bench" });
const context = await launchChromium(temp.make("kw-bench-editor-chromium-"), { viewport: { width: 1440, height: 900 } });
try {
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
  const markdown = documentText(SIZE);
  await page.evaluate((args) => window.__kestrel.invoke("write_resource_text", args), { ...ids, content: markdown });
  await page.getByRole("button", { name: "关闭 (Esc)" }).click();
  await page.getByTestId("folder-view").waitFor();
  // Before the editor opens, so that none of its work after the open is in this figure.
  const textarea = await textareaShown(page, markdown);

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
      `whole and editable in ${seen.whole - started} ms; the same text in a plain <textarea> of the same page shown in ${textarea.toFixed(0)} ms`,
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

  const chapters = (markdown.match(/^# 第 /gm) ?? []).length;
  const jumps = [];
  for (const chapter of [Math.round(chapters / 2), Math.max(chapters - 20, Math.ceil(chapters * 0.9)), Math.min(10, chapters)]) jumps.push(await outlineJump(page, `第 ${chapter} 章 季度报告`));
  console.log(
    `outline: ${jumps.map(({ heading, ms, longest }) => `${heading} on screen in ${ms.toFixed(0)} ms (longest task ${longest.toFixed(0)} ms)`).join("; ")}`,
  );

  await page.locator(".ProseMirror").click();
  await page.keyboard.press("Control+End");
  const scripted = [];
  for (let i = 0; i < KEYS; i++) {
    const ms = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const target = document.querySelector(".ProseMirror");
          const t0 = performance.now();
          target.addEventListener("input", () => requestAnimationFrame(() => resolve(performance.now() - t0)), { once: true });
          document.execCommand("insertText", false, "x");
        }),
    );
    scripted.push(ms);
  }

  const atEnd = await typedKeys(page);
  await page.keyboard.press("Control+Home");
  const atStart = await typedKeys(page);
  console.log(`key at the end: ${describe(atEnd)}; at the beginning: ${describe(atStart)} (key down to the frame that shows it; goal < 50 ms)`);

  // Keys beside a plain textarea holding the same text, typed the same way, at rest and with the page's
  // processor slowed five times: their third quartiles compared. The keys at the end go on long enough
  // for the document to be saved while they come.
  await page.keyboard.press("Control+End");
  const editorKeys = await typedKeys(page);
  const areaKeys = await textareaKeys(page, markdown);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 5 });
  await page.locator(".ProseMirror").click();
  await page.keyboard.press("Control+End");
  const tracing = process.env.KW_BENCH_TRACE ? await startTrace(page) : null;
  const slowEditorKeys = await typedKeys(page);
  if (tracing !== null) await saveTrace(tracing, process.env.KW_BENCH_TRACE);
  const slowAreaKeys = await textareaKeys(page, markdown);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
  await cdp.detach();
  const ratio = (a, b) => (quartile3(a) / quartile3(b)).toFixed(2);
  console.log(
    `keys beside a <textarea> (third quartile): at rest ${quartile3(editorKeys).toFixed(0)} ms against ${quartile3(areaKeys).toFixed(0)} ms, ${ratio(editorKeys, areaKeys)}x; ` +
      `processor slowed 5x ${quartile3(slowEditorKeys).toFixed(0)} ms against ${quartile3(slowAreaKeys).toFixed(0)} ms, ${ratio(slowEditorKeys, slowAreaKeys)}x ` +
      `(editor worst ${Math.max(...editorKeys).toFixed(0)} / ${Math.max(...slowEditorKeys).toFixed(0)} ms; goal <= 1x)`,
  );
  console.log(`editable: ${((seen.whole - started) / textarea).toFixed(2)}x the time a <textarea> takes to show the text (goal <= 1.5x)`);
  console.log(`script: ${describe(scripted)} (inserting a character in script to the start of the next frame)`);

  // Pasted as plain text into a paragraph near the beginning: the whole document's text (refused over
  // the editor's most), then the largest paste it takes; each beside a plain textarea.
  const taken = largeMarkdown(PASTE_TAKEN).slice(0, PASTE_TAKEN);
  for (const text of process.env.KW_BENCH_PASTE === "0" ? [] : [markdown, taken]) {
    await page.keyboard.press("Control+Home");
    const pasted = await pasteInto(page, text);
    const textarea = await textareaPaste(page, text);
    console.log(
      `paste: ${text.length} characters ${pasted.outcome} in ${pasted.ms.toFixed(0)} ms (longest task ${pasted.longest.toFixed(0)} ms); ` +
        `into a plain <textarea> in ${textarea.toFixed(0)} ms`,
    );
    if (pasted.outcome === "refused") await page.getByRole("button", { name: "确定" }).click();
  }
} finally {
  await context.close();
  await stop(host.child);
  temp.removeAll();
}

/** From putting `text` in a plain textarea of the page to the frame that shows it. */
function textareaShown(page, text) {
  return page.evaluate(
    (value) =>
      new Promise((resolve) => {
        const area = document.createElement("textarea");
        area.style.cssText = "position: fixed; inset: 40px; z-index: 10000";
        const t0 = performance.now();
        area.value = value;
        document.body.append(area);
        requestAnimationFrame(() =>
          setTimeout(() => {
            resolve(performance.now() - t0);
            area.remove();
          }, 0),
        );
      }),
    text,
  );
}

/**
 * Pastes `text` as plain text at the cursor of the editor, as the page hands a paste over, and times it
 * until the frame that shows it landed or refused (the editor's message is up), with the longest task
 * meanwhile.
 */
function pasteInto(page, text) {
  return page.evaluate(
    (value) =>
      new Promise((resolve) => {
        const view = document.querySelector(".ProseMirror");
        const { editor } = view;
        const before = editor.state.doc;
        const long = [];
        const observer = new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) long.push(entry.duration);
        });
        observer.observe({ type: "longtask" });
        const clipboardData = new DataTransfer();
        clipboardData.setData("text/plain", value);
        const t0 = performance.now();
        view.dispatchEvent(new ClipboardEvent("paste", { clipboardData, bubbles: true, cancelable: true }));
        const look = () => {
          const landed = editor.state.doc !== before;
          const refused = document.querySelector('[role="alertdialog"], [role="dialog"]') !== null;
          if (!landed && !refused) {
            requestAnimationFrame(look);
            return;
          }
          const ms = performance.now() - t0;
          requestAnimationFrame(() =>
            setTimeout(() => {
              observer.disconnect();
              resolve({ ms, outcome: landed ? "landed" : "refused", longest: Math.max(0, ...long) });
            }, 50),
          );
        };
        requestAnimationFrame(look);
      }),
    text,
  );
}

/** The same paste into a plain textarea of the page (the text put in at its cursor, as a paste does), to the frame that shows it. */
function textareaPaste(page, text) {
  return page.evaluate(
    (value) =>
      new Promise((resolve) => {
        const area = document.createElement("textarea");
        area.style.cssText = "position: fixed; inset: 40px; z-index: 10000";
        area.value = "Before after.";
        document.body.append(area);
        area.focus();
        area.setSelectionRange(6, 6);
        const t0 = performance.now();
        area.setRangeText(value, 6, 6, "end");
        area.dispatchEvent(new InputEvent("input", { inputType: "insertFromPaste", bubbles: true }));
        requestAnimationFrame(() =>
          setTimeout(() => {
            resolve(performance.now() - t0);
            area.remove();
          }, 0),
        );
      }),
    text,
  );
}

/** Clicks the outline's entry of a heading and times it until the heading stands at the top of the text, with the longest task meanwhile. */
async function outlineJump(page, heading) {
  const link = page.getByTestId("editor-outline").getByRole("link", { name: heading, exact: true });
  await link.scrollIntoViewIfNeeded();
  await page.waitForTimeout(300);
  const timed = await link.evaluate(
    (element, text) =>
      new Promise((resolve) => {
        const long = [];
        const observer = new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) long.push(entry.duration);
        });
        observer.observe({ type: "longtask" });
        const area = document.querySelector('[data-testid="editor-scroller"]');
        const t0 = performance.now();
        const look = () => {
          const target = [...document.querySelectorAll(".ProseMirror h1")].find((h) => h.textContent === text);
          const top = target === undefined || target.getClientRects().length === 0 ? -1 : target.getBoundingClientRect().top - area.getBoundingClientRect().top;
          if (top >= 0 && top < 100) {
            const ms = performance.now() - t0;
            // Long tasks are reported after they end: one frame more.
            requestAnimationFrame(() =>
              setTimeout(() => {
                observer.disconnect();
                resolve({ ms, longest: Math.max(0, ...long) });
              }, 50),
            );
            return;
          }
          requestAnimationFrame(look);
        };
        element.click();
        requestAnimationFrame(look);
      }),
    heading,
  );
  return { heading, ...timed };
}

/** The third quartile of `times`. */
function quartile3(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return sorted[Math.floor((sorted.length * 3) / 4)] ?? 0;
}

/** Keys typed at the end of a plain textarea holding `text`, timed as `typedKeys` times the editor's. */
async function textareaKeys(page, text) {
  await page.evaluate((value) => {
    const area = document.createElement("textarea");
    area.id = "kw-bench-keys";
    area.style.cssText = "position: fixed; inset: 40px; z-index: 10000";
    area.value = value;
    document.body.append(area);
    area.focus();
    area.setSelectionRange(value.length, value.length);
  }, text);
  // Laid out and shown before the first key.
  await page.waitForTimeout(1_000);
  const keys = await typedKeys(page);
  await page.evaluate(() => document.getElementById("kw-bench-keys")?.remove());
  return keys;
}

function describe(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms, worst ${sorted.at(-1).toFixed(1)} ms`;
}

/**
 * Types KEYS characters through the browser's input path and answers, per key,
 * how long from its key down until the frame that showed it was presented, as
 * the page's event timing reports it (in steps of 8 ms; a key shown within
 * 16 ms is reported as 16).
 */
async function typedKeys(page) {
  await page.evaluate(() => {
    const seen = new Map();
    window.__keyTimes = seen;
    window.__keyObserver?.disconnect();
    window.__keyObserver = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        if (entry.interactionId === 0 || (entry.name !== "keydown" && entry.name !== "keypress")) continue;
        seen.set(entry.interactionId, Math.max(seen.get(entry.interactionId) ?? 0, entry.duration));
      }
    });
    window.__keyObserver.observe({ type: "event", durationThreshold: 16 });
  });
  for (let i = 0; i < KEYS; i++) {
    await page.keyboard.press("y");
    await page.waitForTimeout(KEY_GAP_MS);
  }
  // Entries arrive once their frame is presented.
  await page.waitForTimeout(500);
  const measured = await page.evaluate(() => [...window.__keyTimes.values()]);
  return [...measured, ...Array(Math.max(0, KEYS - measured.length)).fill(16)];
}

async function startTrace(page) {
  const session = await page.context().newCDPSession(page);
  const events = [];
  session.on("Tracing.dataCollected", ({ value }) => events.push(...value));
  await session.send("Tracing.start", {
    categories: "devtools.timeline,disabled-by-default-v8.cpu_profiler,disabled-by-default-devtools.timeline,disabled-by-default-devtools.timeline.frame,blink,toplevel,v8.execute,input,latencyInfo",
    transferMode: "ReportEvents",
  });
  return { session, events };
}

async function saveTrace({ session, events }, file) {
  const complete = new Promise((resolve) => session.once("Tracing.tracingComplete", resolve));
  await session.send("Tracing.end");
  await complete;
  writeFileSync(file, JSON.stringify({ traceEvents: events }));
  console.log(`trace of the keys at the end with the processor slowed: ${file}`);
}
