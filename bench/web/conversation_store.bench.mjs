/**
 * One write of the conversation store with a 2,000-message conversation
 * (aim < 20 ms), in Chromium's real IndexedDB: the store module is bundled
 * with the web build's own bundler and run in a page of a local origin.
 * Prints the change itself (in memory), the write's time on the page's main
 * thread (what holds up painting) and the time to its commit in the
 * browser's storage, medians of a few runs, for tool results of 2 KB and
 * 10 KB; beside them the JSON.stringify of the whole conversation, the
 * least a write of the whole object costs (as every write did before the
 * journal, and as the rewrite does once the journal is long). Never fails.
 *
 *   node bench/web/conversation_store.bench.mjs [runs]
 */
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { launchChromium } from "../../web/e2e/support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "../../web/package.json"));
const { rolldown } = await import(pathToFileURL(require.resolve("rolldown")).href);
const RUNS = Number(process.argv[2] ?? 15);
const ORIGIN = "http://store-bench.localhost/";

const out = mkdtempSync(join(tmpdir(), "kw-bench-store-"));
try {
  const build = await rolldown({ input: join(here, "store_paths.ts"), platform: "browser", logLevel: "silent" });
  await build.write({ dir: out, format: "iife", entryFileNames: "store_paths.js" });
  const script = readFileSync(join(out, "store_paths.js"), "utf8");

  for (const resultBytes of [2_000, 10_000]) {
    const context = await launchChromium(join(out, `profile-${resultBytes}`));
    try {
      const page = context.pages()[0] ?? (await context.newPage());
      await page.route(`${ORIGIN}**`, (route) => route.fulfill({ contentType: "text/html", body: "<!doctype html><title>bench</title>" }));
      await page.goto(ORIGIN);
      await page.addScriptTag({ content: script });
      const bytes = await page.evaluate((n) => window.storeBench.seed(2000, n), resultBytes);
      const appends = [];
      const busy = [];
      const writes = [];
      const floors = [];
      for (let i = 0; i < RUNS; i++) {
        const { appendMs, busyMs, writeMs, stringifyMs } = await page.evaluate(() => window.storeBench.writeOne());
        floors.push(stringifyMs);
        appends.push(appendMs);
        busy.push(busyMs);
        writes.push(writeMs);
      }
      const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
      const max = (list) => Math.max(...list);
      console.log(
        `2,000 messages, tool results of ${resultBytes / 1000} KB (${(bytes / 1024 / 1024).toFixed(1)} MiB of JSON): ` +
          `change ${median(appends).toFixed(2)} ms; write on the main thread median ${median(busy).toFixed(1)} ms (max ${max(busy).toFixed(1)}), aim < 20 ms; ` +
          `to its commit median ${median(writes).toFixed(1)} ms (max ${max(writes).toFixed(1)}); ` +
          `a whole-object write (its JSON.stringify alone) median ${median(floors).toFixed(1)} ms`,
      );
    } finally {
      await context.close();
    }
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
