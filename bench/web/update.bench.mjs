/**
 * Browser benchmark of the update dialog, in Chromium against the real
 * `kestrelwin --serve` and `kestrelwin-platform` serving a large release:
 *   - opening: from the offer's event until the dialog is on screen (goal < 100 ms);
 *   - progress, for two downloads of the same release: the longest time the
 *     bar stands still (goal < 500 ms, so it moves at least twice a second)
 *     and the page's frames per second (goal > 50).
 *       loopback: straight from `kestrelwin-platform`, as fast as the machine
 *                 goes (200 MiB in well under a second);
 *       paced:    from a server of the bench's own that sends at a fixed rate
 *                 (50 MiB/s by default), the way a fast real connection
 *                 delivers, so the frames are counted over several seconds.
 * Frames are the page's animation frames between the first and the last
 * download event; the run waits for its end inside the page, so nothing of
 * the bench's own polls the page meanwhile. This platform runs no installer
 * type, so the dialog would download nothing: the bench has the native side
 * treat MSI as handed over (`debug_claim_installer_types`, in builds with
 * the tests, -DKW_TESTS=ON); the hand-over that follows each download is
 * still refused here, and that ends the download's run.
 * Prints its figures and never fails.
 *
 *   KESTRELWIN_BIN=build/rel/bin/kestrelwin KESTRELWIN_PLATFORM_BIN=build/rel/bin/kestrelwin-platform \
 *     node bench/web/update.bench.mjs [MiB] [paced MiB/s]
 */
import { createHash } from "node:crypto";
import { closeSync, mkdirSync, mkdtempSync, openSync, readSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { keepSession, launchChromium, startServeWithTestPlatform, stop } from "../../web/e2e/support.mjs";

const binary = process.env.KESTRELWIN_BIN;
const platformBinary = process.env.KESTRELWIN_PLATFORM_BIN;
if (!binary || !platformBinary) {
  console.error("KESTRELWIN_BIN and KESTRELWIN_PLATFORM_BIN must be set");
  process.exit(2);
}
const MIB = Number(process.argv[2] ?? 200);
const PACED_MIB_PER_S = Number(process.argv[3] ?? 50);
const SIZE = MIB * 1024 * 1024;

const work = mkdtempSync(join(tmpdir(), "kw-bench-update-"));
const releases = join(work, "releases");
const file = "Kestrelwin_9.0.0.msi";
const release = join(releases, file);
mkdirSync(releases);
const hash = createHash("sha256");
const chunk = Buffer.alloc(1024 * 1024);
const fd = openSync(release, "w");
for (let i = 0; i < MIB; i++) {
  chunk.fill(i & 0xff);
  writeSync(fd, chunk);
  hash.update(chunk);
}
closeSync(fd);
writeFileSync(join(releases, "stable.json"), JSON.stringify({ version: "9.0.0", file, size: SIZE, sha256: hash.digest("hex") }));

/** Sends the release at PACED_MIB_PER_S, in slices every 10 ms. */
const paced = createServer((request, response) => {
  response.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(SIZE) });
  const input = openSync(release, "r");
  const slice = Buffer.alloc(256 * 1024);
  const started = performance.now();
  let sent = 0;
  const pump = () => {
    if (response.destroyed) return closeSync(input);
    const due = Math.min(SIZE, ((performance.now() - started) / 1000) * PACED_MIB_PER_S * 1024 * 1024);
    while (sent < due) {
      const n = readSync(input, slice, 0, Math.min(slice.length, SIZE - sent), sent);
      response.write(slice.subarray(0, n));
      sent += n;
    }
    if (sent < SIZE) return setTimeout(pump, 10);
    closeSync(input);
    response.end();
  };
  pump();
});
await new Promise((resolve) => paced.listen(0, "127.0.0.1", resolve));

let platform;
let host;
let context;
try {
  ({ host, platform } = await startServeWithTestPlatform(binary, platformBinary, join(work, "data"), {
    folder: join(work, "bin"),
    extraArgs: ["--releases-dir", releases],
  }));
  await keepSession(host, { userId: "8080", loginName: "bench" });
  context = await launchChromium(join(work, "chromium"), { viewport: { width: 1280, height: 800 } });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(host.address);
  await page.getByTestId("main-view").waitFor({ timeout: 60_000 });
  await page.evaluate(() => window.__kestrel.invoke("debug_claim_installer_types", { types: ["msi"] }));
  // The dialog reads the installer types when the page starts.
  await page.reload();
  await page.getByTestId("main-view").waitFor({ timeout: 60_000 });

  const offer = await page.evaluate(async (base) => {
    const req = { serverBase: base, platform: "desktop-linux-x64", currentVersion: "0.16.0", deviceId: "bench", channel: "stable", tags: [] };
    return window.__kestrel.invoke("check_for_update", { req });
  }, platform.base);
  const openMs = await page.evaluate(
    (detail) =>
      new Promise((resolve) => {
        const started = performance.now();
        const seen = () => document.querySelector("[data-testid=update-dialog]") !== null;
        const observer = new MutationObserver(() => {
          if (!seen()) return;
          observer.disconnect();
          requestAnimationFrame(() => resolve(performance.now() - started));
        });
        observer.observe(document.body, { childList: true, subtree: true });
        window.dispatchEvent(new CustomEvent("torva-update-available", { detail }));
      }),
    offer,
  );
  console.log(`dialog opened in ${openMs.toFixed(1)} ms (goal < 100 ms)`);

  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const mainThreadMs = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    return (metrics.find((metric) => metric.name === "TaskDuration")?.value ?? 0) * 1000;
  };

  /** One download from the offer to the refused hand-over; the page's own record of it. */
  const download = async (detail) => {
    await page.evaluate((offered) => window.dispatchEvent(new CustomEvent("torva-update-available", { detail: offered })), detail);
    await page.getByTestId("update-now").waitFor();
    const recorded = page.evaluate(
      () =>
        new Promise((resolve) => {
          const record = { frames: [], moves: [], events: 0, start: 0, end: 0 };
          let running = true;
          const tick = (at) => {
            record.frames.push(at);
            if (running) requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
          const bars = new MutationObserver(() => {
            const bar = document.querySelector("[data-testid=update-bar]");
            if (bar !== null) record.moves.push(performance.now());
          });
          bars.observe(document.body, { attributes: true, subtree: true, attributeFilter: ["style"] });
          const onProgress = (event) => {
            const { phase } = event.detail;
            if (phase === "downloading") {
              record.events++;
              if (record.start === 0) record.start = performance.now();
            } else if (record.end === 0) record.end = performance.now();
            if (phase === "error" || phase === "done") {
              running = false;
              bars.disconnect();
              window.removeEventListener("torva-update-progress", onProgress);
              resolve(record);
            }
          };
          window.addEventListener("torva-update-progress", onProgress);
        }),
    );
    const busyBefore = await mainThreadMs();
    await page.getByTestId("update-now").click();
    const { frames, moves, events, start, end } = await recorded;
    const busy = (await mainThreadMs()) - busyBefore;
    const inWindow = frames.filter((at) => at >= start && at <= end);
    const edges = [start, ...inWindow, end];
    let worstFrame = 0;
    for (let i = 1; i < edges.length; i++) worstFrame = Math.max(worstFrame, edges[i] - edges[i - 1]);
    let stillBar = 0;
    let last = start;
    for (const at of moves.filter((at) => at >= start && at <= end)) {
      stillBar = Math.max(stillBar, at - last);
      last = at;
    }
    stillBar = Math.max(stillBar, end - last);
    const seconds = (end - start) / 1000;
    return { seconds, events, moves: moves.length, stillBar, fps: inWindow.length / seconds, worstFrame, busy };
  };

  const report = (name, run) => {
    console.log(`${name}: ${MIB} MiB downloaded and checked in ${run.seconds.toFixed(2)} s; ${run.events} progress events, the bar moved ${run.moves} times`);
    console.log(
      `  longest still bar ${run.stillBar.toFixed(0)} ms (goal < 500 ms); ${run.fps.toFixed(1)} frames per second (goal > 50), ` +
        `longest frame ${run.worstFrame.toFixed(0)} ms; page main thread busy ${run.busy.toFixed(0)} ms from click to hand-over`,
    );
  };
  report("loopback", await download(offer));
  const pacedOffer = { ...offer, downloadUrl: `http://127.0.0.1:${paced.address().port}/Kestrelwin_9.0.0-paced.msi` };
  report(`paced ${PACED_MIB_PER_S} MiB/s`, await download(pacedOffer));
} finally {
  await context?.close();
  await stop(host?.child);
  await stop(platform?.child);
  paced.closeAllConnections();
  paced.close();
  rmSync(work, { recursive: true, force: true });
}
