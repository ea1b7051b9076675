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
 *     to its text on screen, split into its legs, and the frames per second
 *     of the page while the answer grows. The legs:
 *       relay   the vendor's write until the page's fetch hands the bytes on
 *               (measured again outside the browser, straight from the
 *               vendor and through `torva-backend`, so the backend's own
 *               share shows);
 *       wait    those bytes until the task that renders them starts (the
 *               stream reader, the agent loop, the state update and any
 *               wait for the next frame or apply);
 *       render  that task until the text is in the page (the Markdown of
 *               the growing answer and the list around it);
 *       paint   the text in the page until the frame that shows it is done.
 *     In the page alone (from a piece's bytes leaving the page's stream
 *     reader to the frame that shows it; goal: within a frame): whether each
 *     marker was painted by the first frame that began after it arrived,
 *     that is, whether the page's work on the frame that shows it was done
 *     before the next frame was due. Frames begin on the display's beat,
 *     which the animation frames' times give;
 *   - a 4.5 MB tool argument (an `fs_write` of 1.5 million characters): the
 *     time from sending to its approval card on screen, from the approval
 *     to the answer on screen, and from a plain follow-up question to its
 *     answer on screen, with the follow-up's request size beside that of the
 *     same question before the large call.
 * The conversation is left in web storage as an earlier version kept it, so
 * the store moves it to IndexedDB on the first start. Prints its figures and
 * never fails.
 *
 *   KESTRELWIN_BIN=build/rel/bin/kestrelwin node bench/web/chat.bench.mjs [messages]
 *
 * The program starts `torva-backend` from beside KESTRELWIN_BIN and gives
 * the page its address; the relay figures are taken through that backend.
 */
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { seededConversation } from "../../web/e2e/chatSeed.mjs";
import { startScriptedVendor, toolCall, VENDOR_MODEL } from "../../web/e2e/scriptedVendor.mjs";
import { headless as runHeadless, launchChromium, startServeHost, stop } from "../../web/e2e/support.mjs";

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

const MARKER = /〔(\d+)〕/g;
/** Calls `onMarker(n)` for each marker first seen in a text that arrives in pieces (a marker may be cut in two). */
function markerWatch(onMarker) {
  let tail = "";
  const seen = new Set();
  return (piece) => {
    const text = tail + piece;
    for (const m of text.matchAll(MARKER)) {
      if (seen.has(m[1])) continue;
      seen.add(m[1]);
      onMarker(m[1]);
    }
    tail = text.slice(-8);
  };
}
/**
 * Hands on the answer's text in an event stream, the vendor's chunks or the
 * backend's page events alike: a marker may be cut between two events.
 */
function contentOfEvents(onText) {
  let rest = "";
  return (text) => {
    const events = (rest + text).split("\n\n");
    rest = events.pop();
    for (const event of events) {
      const data = event.split("\n").find((line) => line.startsWith("data:"))?.slice(5).trim();
      let value;
      try {
        value = JSON.parse(data);
      } catch {
        continue;
      }
      const piece = value?.type === "content" ? value.data : value?.choices?.[0]?.delta?.content;
      if (typeof piece === "string") onText(piece);
    }
  };
}
/**
 * For each marker, the frame that painted it, counted from the marker's
 * arrival in the page: 1 when the page was done with the frame that shows
 * it before the second beat after the arrival (the first frame that began
 * after it showed it), 2 when done one beat later, and so on. The beats are
 * the animation frames' start times, which keep to the display's beat even
 * when the page runs a frame late, and the mean single step between them.
 * "Done" is the page's first task after the frame, so a frame counts late
 * rather than early.
 */
function framesToPaint(probe, markers) {
  const starts = probe.frameTimes;
  const steps = starts.slice(1).map((t, i) => t - starts[i]);
  const median = quantile(steps, 0.5);
  // The mean of the single steps: the clock's coarse grain evens out.
  const single = steps.filter((step) => step > median / 2 && step < (median * 3) / 2);
  const beat = single.reduce((a, b) => a + b, 0) / single.length;
  let anchor = 0;
  const frames = markers.map((n) => {
    const arrived = probe.arrived[n] - probe.timeOrigin;
    while (anchor + 1 < starts.length && starts[anchor + 1] <= arrived) anchor++;
    const firstAfter = starts[anchor] + (Math.floor((arrived - starts[anchor]) / beat) + 1) * beat;
    const done = probe.painted[n] - probe.timeOrigin;
    return Math.max(1, Math.ceil((done - firstAfter) / beat - 1e-6));
  });
  return { beat, frames };
}
const quantile = (list, q) => {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted.length === 0 ? NaN : sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const describe = (list) => `median ${quantile(list, 0.5).toFixed(1)} ms, p95 ${quantile(list, 0.95).toFixed(1)} ms`;

/**
 * Streams the answer once straight from the vendor and once through the
 * backend's chat stream, read by node: the per-marker delay of each road.
 */
// `backend` is what the program gives its page: the address and the run's secret.
async function relayLegs(vendor, backend, pieces) {
  const road = async (key, url, body) => {
    const sentAt = new Map();
    vendor.script(key, [{ pieces, delayMs: 8, onPiece: markerWatch((n) => sentAt.set(n, Date.now())) }]);
    const arrived = new Map();
    const headers = { "Content-Type": "application/json", Accept: "text/event-stream", "X-Torva-Secret": backend.secret };
    const reply = await fetch(url, { method: "POST", headers, body: JSON.stringify(body) });
    const read = contentOfEvents(markerWatch((n) => arrived.set(n, Date.now())));
    const decoder = new TextDecoder();
    for await (const chunk of reply.body) read(decoder.decode(chunk, { stream: true }));
    return [...sentAt].filter(([n]) => arrived.has(n)).map(([n, at]) => arrived.get(n) - at);
  };
  const messages = (key) => [{ role: "user", content: key }];
  const direct = await road("直连基准", `${vendor.base}/v1/chat/completions`, { model: VENDOR_MODEL, stream: true, messages: messages("直连基准") });
  const relayed = await road("中继基准", `${backend.base}/api/ai/chat-stream`, {
    vendorType: "ollama",
    baseUrl: `${vendor.base}/v1`,
    apiKey: "",
    model: VENDOR_MODEL,
    messages: messages("中继基准"),
  });
  return { direct, relayed };
}

/**
 * Installed in the page before its own scripts: notes when each marker's
 * bytes leave the page's fetch, when the task that puts it into the page
 * started, when it is in the page, and when the frame showing it is done.
 * Times are milliseconds since the epoch, comparable with the vendor's.
 */
function installStreamProbes() {
  const clock = () => performance.timeOrigin + performance.now();
  // frameTimes: the start of every frame while the answer streams, in the animation frames' time base.
  const probe = { arrived: {}, taskStart: {}, inPage: {}, painted: {}, frameTimes: [] };
  probe.timeOrigin = performance.timeOrigin;
  window.__kwStreamProbe = probe;
  const watch = (onMarker) => {
    let tail = "";
    return (text) => {
      const all = tail + text;
      for (const m of all.matchAll(/〔(\d+)〕/g)) onMarker(m[1]);
      tail = all.slice(-8);
    };
  };
  const realFetch = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const reply = await realFetch(input, init);
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    if (!url.includes("/ai/chat-stream") || reply.body === null) return reply;
    const reader = reply.body.getReader();
    const decoder = new TextDecoder();
    const markers = watch((n) => (probe.arrived[n] ??= clock()));
    let rest = "";
    const note = (text) => {
      const events = (rest + text).split("\n\n");
      rest = events.pop();
      for (const event of events) {
        try {
          const value = JSON.parse(event.slice(event.indexOf("data:") + 5));
          if (value.type === "content") markers(value.data);
        } catch {
          // not an answer's piece
        }
      }
    };
    let streaming = true;
    const frameBeat = (now) => {
      probe.frameTimes.push(now);
      if (streaming) realRaf(frameBeat);
    };
    realRaf(frameBeat);
    const body = new ReadableStream({
      async pull(controller) {
        const { value, done } = await reader.read();
        if (done) {
          streaming = false;
          return controller.close();
        }
        task = { start: clock(), frame: false };
        note(decoder.decode(value, { stream: true }));
        controller.enqueue(value);
      },
      cancel: (reason) => {
        streaming = false;
        return reader.cancel(reason);
      },
    });
    return new Response(body, { status: reply.status, statusText: reply.statusText, headers: reply.headers });
  };
  // The start of the task that is running now, and whether it runs a
  // frame's callbacks: every callback the page's code is called from during
  // a stream (timers, frames, the scheduler's messages, the stream's bytes)
  // notes it. It is left set after the callback, as the mutation records
  // are read in a microtask after it.
  let task = { start: 0, frame: false };
  const timed = (fn, frame) =>
    function (...args) {
      task = { start: clock(), frame };
      return fn.apply(this, args);
    };
  const afterFrame = new MessageChannel();
  const paintWaiters = [];
  afterFrame.port1.onmessage = () => {
    const at = clock();
    for (const n of paintWaiters.splice(0)) probe.painted[n] ??= at;
  };
  const realRaf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (fn) => realRaf(timed(fn, true));
  const realTimeout = window.setTimeout.bind(window);
  window.setTimeout = (fn, ...rest) => realTimeout(typeof fn === "function" ? timed(fn, false) : fn, ...rest);
  const onmessage = Object.getOwnPropertyDescriptor(MessagePort.prototype, "onmessage");
  Object.defineProperty(MessagePort.prototype, "onmessage", {
    configurable: true,
    get() {
      return onmessage.get.call(this);
    },
    set(fn) {
      onmessage.set.call(this, typeof fn === "function" && this !== afterFrame.port1 ? timed(fn, false) : fn);
    },
  });
  const seenInPage = new Set();
  // Only the changed text is read: reading the whole answer at every change
  // would add work to the very frames being timed. A marker is whole in one
  // text node (the answer puts nothing inside it).
  const observer = new MutationObserver((records) => {
    const answers = document.querySelectorAll("[data-testid=assistant-message][data-streaming=true]");
    const answer = answers[answers.length - 1];
    if (answer === undefined) return;
    const at = clock();
    const fresh = [];
    for (const record of records) {
      if (!answer.contains(record.target)) continue;
      const texts = record.type === "characterData" ? [record.target.data] : Array.from(record.addedNodes, (node) => node.textContent);
      for (const text of texts) {
        for (const m of text.matchAll(/〔(\d+)〕/g)) {
          if (seenInPage.has(m[1])) continue;
          seenInPage.add(m[1]);
          probe.inPage[m[1]] = at;
          probe.taskStart[m[1]] = task.start;
          fresh.push(m[1]);
        }
      }
    }
    if (fresh.length === 0) return;
    paintWaiters.push(...fresh);
    // Changed during a frame's callbacks, it is painted in that frame, else in the next.
    if (task.frame) afterFrame.port2.postMessage(0);
    else realRaf(() => afterFrame.port2.postMessage(0));
  });
  const start = () => observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  if (document.body) start();
  else document.addEventListener("DOMContentLoaded", start);
}

/** Samples the page's scripts while the answer streams (KW_BENCH_PROFILE=<file>: kept there as a .cpuprofile). */
async function startProfile(page) {
  const session = await page.context().newCDPSession(page);
  await session.send("Profiler.enable");
  await session.send("Profiler.setSamplingInterval", { interval: 250 });
  await session.send("Profiler.start");
  const events = [];
  session.on("Tracing.dataCollected", ({ value }) => events.push(...value));
  await session.send("Tracing.start", { categories: "devtools.timeline,toplevel", transferMode: "ReportEvents" });
  return { session, events };
}

/** Prints the functions that took the most of the main thread's time, by their own time. */
async function reportProfile({ session, events }, file) {
  const complete = new Promise((resolve) => session.once("Tracing.tracingComplete", resolve));
  await session.send("Tracing.end");
  await complete;
  // The renderer's main thread: the one that ran the page's scripts.
  const main = events.find((e) => e.name === "FunctionCall" || e.name === "EvaluateScript");
  const spent = new Map();
  for (const e of events) {
    if (e.ph !== "X" || e.pid !== main?.pid || e.tid !== main?.tid) continue;
    const detail = e.name === "EventDispatch" ? ` ${e.args?.data?.type}` : e.name === "TimerFire" || e.name === "FunctionCall" ? ` ${e.args?.data?.functionName ?? ""}:${e.args?.data?.lineNumber ?? ""}:${e.args?.data?.columnNumber ?? ""}` : "";
    const key = e.name + detail;
    const [ms, count] = spent.get(key) ?? [0, 0];
    spent.set(key, [ms + (e.dur ?? 0) / 1000, count + 1]);
  }
  // Thread time leaves out the time the thread waited for a core: it compares builds on a loaded machine.
  const tasks = events.filter((e) => e.ph === "X" && e.name === "ThreadControllerImpl::RunTask" && e.pid === main?.pid && e.tid === main?.tid);
  const sum = (key) => tasks.reduce((total, e) => total + (e[key] ?? 0), 0) / 1000;
  console.log(`  main thread while streaming: ${tasks.length} tasks, ${sum("dur").toFixed(0)} ms busy, ${sum("tdur").toFixed(0)} ms of it on a core`);
  console.log(`  main thread while streaming, by event (nested events count in their parents too):`);
  for (const [name, [ms, count]] of [...spent].sort((a, b) => b[1][0] - a[1][0]).slice(0, 30)) {
    console.log(`    ${ms.toFixed(1).padStart(8)} ms  ${String(count).padStart(6)}×  ${name}`);
  }
  const { profile } = await session.send("Profiler.stop");
  writeFileSync(file, JSON.stringify(profile));
  const byNode = new Map(profile.nodes.map((node) => [node.id, node]));
  const self = new Map();
  for (let i = 0; i < profile.samples.length; i++) {
    const node = byNode.get(profile.samples[i]);
    const frame = node.callFrame;
    const name = `${frame.functionName || "(anonymous)"} ${frame.url.split("/").pop()}:${frame.lineNumber + 1}:${frame.columnNumber + 1}`;
    self.set(name, (self.get(name) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000);
  }
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  console.log(`  profile while streaming: ${total.toFixed(0)} ms sampled; by own time:`);
  for (const [name, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 30)) console.log(`    ${ms.toFixed(1).padStart(8)} ms  ${name}`);
}

/** Sends a message and resolves with the milliseconds until `shown` holds in the page, checked once a frame. */
async function timedUntil(page, send, shown, arg) {
  const started = Date.now();
  await send();
  await page.waitForFunction(shown, arg, { timeout: 120_000, polling: "raf" });
  return Date.now() - started;
}

async function largeArgument(page) {
  const input = page.getByTestId("chat-input");
  const sendText = (text) => async () => {
    await input.fill(text);
    await input.press("Enter");
  };
  const answered = (text) => [...document.querySelectorAll("[data-testid=assistant-message]")].some((m) => m.textContent.includes(text));
  const requestBytes = (key) => {
    const body = vendor.seen.filter((b) => b.messages.some((m) => m.role === "user" && String(m.content).includes(key))).pop();
    return Buffer.byteLength(JSON.stringify(body ?? {}));
  };
  vendor.script("大参数前", [{ content: "在的。" }]);
  await page.getByRole("button", { name: "发送消息" }).waitFor({ timeout: 120_000 });
  await timedUntil(page, sendText("大参数前:还在吗"), answered, "在的。");
  const before = requestBytes("大参数前");

  const content = "大".repeat(1_500_000);
  vendor.script("大参数写入", [{ tool_calls: [toolCall("fs_write", { path: "大参数.md", content })] }, { content: "写好了。" }]);
  await page.getByRole("button", { name: "发送消息" }).waitFor({ timeout: 120_000 });
  const toCard = await timedUntil(page, sendText("大参数写入:写一个大文件"), () => document.querySelector('[data-testid=tool-card][data-state="pending"] button') !== null);
  const toAnswer = await timedUntil(
    page,
    () => page.locator('[data-testid=tool-card][data-state="pending"]').getByRole("button", { name: "✓ 允许执行" }).click(),
    answered,
    "写好了。",
  );
  vendor.script("大参数后", [{ content: "还在。" }]);
  await page.getByRole("button", { name: "发送消息" }).waitFor({ timeout: 120_000 });
  const followUp = await timedUntil(page, sendText("大参数后:还在吗"), answered, "还在。");
  const after = requestBytes("大参数后");
  console.log(
    `a 4.5 MB tool argument (${Buffer.byteLength(JSON.stringify({ content }))} bytes): send to its approval card ${toCard} ms, approval to the answer ${toAnswer} ms; ` +
      `a follow-up question to its answer ${followUp} ms, its request ${after} bytes (the same question before: ${before} bytes)`,
  );
}

const work = mkdtempSync(join(tmpdir(), "kw-bench-chat-"));
const dataHome = join(work, "data");
let host;
let context;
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

  vendor = await startScriptedVendor();
  host = await startServeHost(binary, dataHome, { TORVA_BACKEND_PORT: "0" });
  context = await launchChromium(join(work, "chromium"), { viewport: { width: 1440, height: 900 } });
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
  await context.addInitScript(installStreamProbes);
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
  const roads = await relayLegs(vendor, await page.evaluate(() => window.__kestrel.invoke("get_backend_base")), pieces);
  const sentAt = new Map();
  vendor.script("流式基准", [{ pieces, delayMs: 8, onPiece: markerWatch((n) => sentAt.set(n, Date.now())) }]);
  const watched = page.evaluate(
    () =>
      new Promise((resolve) => {
        const frames = [];
        let last = null;
        const frame = (now) => {
          const answers = document.querySelectorAll("[data-testid=assistant-message]");
          const answer = answers[answers.length - 1];
          const streaming = answer?.getAttribute("data-streaming") === "true";
          if (streaming && Object.keys(window.__kwStreamProbe.inPage).length > 0) {
            if (last !== null) frames.push(now - last);
            last = now;
          } else if (last !== null && !streaming) {
            resolve(frames);
            return;
          }
          requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
        // A stream that never shows (no model, a failed request) ends the bench instead of hanging it.
        setTimeout(() => resolve(frames), 120_000);
      }),
  );
  const profiler = process.env.KW_BENCH_PROFILE ? await startProfile(page) : null;
  const input = page.getByTestId("chat-input");
  await input.fill("流式基准:写一份长的季度总结");
  await input.press("Enter");
  const frames = await watched;
  if (profiler !== null) await reportProfile(profiler, process.env.KW_BENCH_PROFILE);
  const probe = await page.evaluate(() => window.__kwStreamProbe);
  const shown = [...sentAt].filter(([n]) => probe.painted[n] !== undefined);
  const leg = (from, to) => shown.map(([n, sent]) => probe[to][n] - (from === null ? sent : probe[from][n]));
  const total = leg(null, "painted");
  const streamedMs = frames.reduce((a, b) => a + b, 0);
  console.log(
    `streaming ${answer.length} characters in ${pieces.length} pieces: ${shown.length}/${sentAt.size} markers seen, vendor-to-screen ${describe(total)}, worst ${Math.max(...total).toFixed(0)} ms; ` +
      `${frames.length} frames in ${streamedMs.toFixed(0)} ms = ${((frames.length / streamedMs) * 1000).toFixed(1)} fps, worst frame ${Math.max(...frames).toFixed(1)} ms, ${frames.filter((f) => f > 33.4).length} frames over 33 ms`,
  );
  console.log(
    `  legs: relay (vendor to the page's fetch) ${describe(leg(null, "arrived"))}; wait (to the start of the task that renders) ${describe(leg("arrived", "taskStart"))}; ` +
      `render (that task to the text in the page) ${describe(leg("taskStart", "inPage"))}; paint (to the frame done) ${describe(leg("inPage", "painted"))}`,
  );
  const inPage = framesToPaint(probe, shown.map(([n]) => n));
  const within = inPage.frames.filter((f) => f <= 1).length;
  const late = (from, to) => inPage.frames.filter((f) => f >= from && f <= to).length;
  console.log(
    `  in the page (bytes from the stream reader to the frame that shows them): ${within}/${inPage.frames.length} markers (${((within / inPage.frames.length) * 100).toFixed(1)} %) painted by the first frame that began after they arrived (goal: all), ` +
      `${late(2, 2)} by the second, ${late(3, Infinity)} later (frames every ${inPage.beat.toFixed(2)} ms); arrival to the frame done ${describe(leg("arrived", "painted"))}, worst ${Math.max(...leg("arrived", "painted")).toFixed(1)} ms`,
  );
  console.log(
    `  outside the browser, read by node: straight from the vendor ${describe(roads.direct)}, through torva-backend ${describe(roads.relayed)} (${roads.relayed.length} markers)`,
  );

  await largeArgument(page);
} finally {
  await context?.close();
  await stop(host?.child);
  await vendor?.close();
  rmSync(work, { recursive: true, force: true });
}
