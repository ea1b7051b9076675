/**
 * The paths of the AI client a person waits on, with their aims: a companion
 * stream and a platform stream, each of 10 MB in 50,000 events or in one
 * event, read to their end (< 1 s), classifying failure texts of 1 MB
 * (< 50 ms), of 10 MB (< 500 ms) and of 50 MB (< 2.6 s), the byte budget
 * over 2,000 messages of 20 MB (< 200 ms). The TypeScript is bundled
 * with the web build's own bundler and run in node; medians of a few runs.
 * Prints its figures and never fails.
 *
 *   node bench/web/ai.bench.mjs [runs]
 */
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { performance } from "node:perf_hooks";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "../../web/package.json"));
const { rolldown } = await import(pathToFileURL(require.resolve("rolldown")).href);
const RUNS = Number(process.argv[2] ?? 5);

const out = mkdtempSync(join(tmpdir(), "kw-bench-ai-"));
try {
  // The measured modules reach the explorer's index, and with it style sheets
  // and asset addresses, which only the page's bundler knows and node has no
  // use for: each is an empty module here.
  const pageOnly = {
    name: "page-only-imports",
    resolveId: (source) => (source.endsWith("?url") ? `\0page-only:${source}` : null),
    load: (id) =>
      id.endsWith(".css") || id.startsWith("\0page-only:") ? { code: 'export default "";', moduleType: "js" } : null,
  };
  const build = await rolldown({ input: join(here, "ai_paths.ts"), platform: "node", logLevel: "silent", plugins: [pageOnly] });
  await build.write({ dir: out, format: "esm", entryFileNames: "ai_paths.mjs" });
  const { cases } = await import(pathToFileURL(join(out, "ai_paths.mjs")).href);
  for (const c of cases) {
    await c.run();
    const times = [];
    for (let i = 0; i < RUNS; i++) {
      const start = performance.now();
      await c.run();
      times.push(performance.now() - start);
    }
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    console.log(`${c.name}: median ${median.toFixed(1)} ms (min ${times[0].toFixed(1)}, max ${times.at(-1).toFixed(1)}), aim < ${c.aimMs} ms`);
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
