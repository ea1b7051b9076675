/**
 * Browser benchmark of the update dialog, in Chromium against the real
 * `kestrelwin --serve` and `kestrelwin-platform` serving a large release:
 *   - opening: from the offer's event until the dialog is on screen (goal < 100 ms);
 *   - progress: during the download over loopback, the longest time the bar
 *     stands still (goal < 500 ms, so it moves at least twice a second) and
 *     the page's frames per second (goal > 50).
 * The hand-over that follows is refused on this platform; that ends the run.
 * Prints its figures and never fails.
 *
 *   KESTRELWIN_BIN=build/release/bin/kestrelwin KESTRELWIN_PLATFORM_BIN=build/release/bin/kestrelwin-platform \
 *     node bench/web/update.bench.mjs [MiB]
 */
import { createHash } from "node:crypto";
import { closeSync, mkdirSync, mkdtempSync, openSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchChromium, startPlatformServer, startServeHost, stop } from "../../web/e2e/support.mjs";

const binary = process.env.KESTRELWIN_BIN;
const platformBinary = process.env.KESTRELWIN_PLATFORM_BIN;
if (!binary || !platformBinary) {
  console.error("KESTRELWIN_BIN and KESTRELWIN_PLATFORM_BIN must be set");
  process.exit(2);
}
const MIB = Number(process.argv[2] ?? 200);

const work = mkdtempSync(join(tmpdir(), "kw-bench-update-"));
const releases = join(work, "releases");
const file = "Kestrelwin_9.0.0.msi";
mkdirSync(releases);
const hash = createHash("sha256");
const chunk = Buffer.alloc(1024 * 1024);
const fd = openSync(join(releases, file), "w");
for (let i = 0; i < MIB; i++) {
  chunk.fill(i & 0xff);
  writeSync(fd, chunk);
  hash.update(chunk);
}
closeSync(fd);
writeFileSync(join(releases, "stable.json"), JSON.stringify({ version: "9.0.0", file, size: MIB * 1024 * 1024, sha256: hash.digest("hex") }));

let platform;
let host;
let context;
try {
  platform = await startPlatformServer(platformBinary, join(work, "platform"), ["--releases-dir", releases]);
  host = await startServeHost(binary, join(work, "data"), { KESTRELWIN_PLATFORM_BASE: platform.base });
  context = await launchChromium(join(work, "chromium"), { viewport: { width: 1280, height: 800 } });
  await context.addInitScript(() => {
    localStorage.setItem("kestrelwin.user.accessToken", "bench");
    localStorage.setItem("kestrelwin.user.refreshToken", "bench");
    localStorage.setItem("kestrelwin.user.info", JSON.stringify({ userId: "8080", loginName: "bench" }));
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(host.address);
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

  await page.evaluate(() => {
    const record = { moves: [], frames: 0, start: 0, end: 0 };
    window.__bench = record;
    const tick = () => {
      record.frames++;
      if (record.end === 0) requestAnimationFrame(tick);
    };
    new MutationObserver(() => {
      const bar = document.querySelector("[data-testid=update-bar]");
      if (bar !== null) record.moves.push([performance.now(), bar.style.width]);
    }).observe(document.body, { attributes: true, subtree: true, attributeFilter: ["style"] });
    window.addEventListener("torva-update-progress", (event) => {
      if (event.detail.phase === "downloading" && record.start === 0) {
        record.start = performance.now();
        requestAnimationFrame(tick);
      }
      if (event.detail.phase !== "downloading" && record.end === 0) record.end = performance.now();
    });
  });
  await page.getByTestId("update-now").click();
  await page.getByText("更新失败").waitFor({ timeout: 600_000 });
  const { moves, frames, start, end } = await page.evaluate(() => window.__bench);
  let longest = 0;
  let last = start;
  for (const [at] of moves) {
    longest = Math.max(longest, at - last);
    last = at;
  }
  longest = Math.max(longest, end - last);
  const seconds = (end - start) / 1000;
  console.log(`${MIB} MiB downloaded and checked in ${seconds.toFixed(2)} s; the bar moved ${moves.length} times`);
  console.log(`longest still bar ${longest.toFixed(0)} ms (goal < 500 ms); ${(frames / seconds).toFixed(1)} frames per second (goal > 50)`);
} finally {
  await context?.close();
  await stop(host?.child);
  await stop(platform?.child);
  rmSync(work, { recursive: true, force: true });
}
