import { readFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { defineConfig } from "vitest/config";

// The version is the project's one constant, in its CMake file, which the
// native side compiles in as well: the page and the program cannot differ.
const cmakeLists = readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
const appVersion = /project\(kestrelwin VERSION ([0-9]+\.[0-9]+\.[0-9]+)/.exec(cmakeLists)?.[1];
if (appVersion === undefined) throw new Error("CMakeLists.txt names no project version");

// The native build embeds dist/ file by file, so every output name must be
// stable across builds: no content hashes, one folder for scripts and styles.
export default defineConfig({
  define: {
    __KW_APP_VERSION__: JSON.stringify(appVersion),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/[name].js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: "assets/[name][extname]",
        // React and the UI primitives change with the lock file alone: a
        // script of their own keeps the main script small. The PDF viewer
        // stays a part loaded when a PDF is first shown.
        codeSplitting: {
          groups: [
            { name: "react", test: /node_modules[\\/](react|react-dom|scheduler)[\\/]/, priority: 20 },
            { name: "radix", test: /node_modules[\\/]@radix-ui[\\/]/, priority: 10 },
          ],
        },
      },
      // The UI primitives mark their modules "use client", a directive for
      // server-rendering frameworks; this page is rendered in the browser
      // alone, where it means nothing.
      onLog(level, log, handler) {
        if (log.code === "MODULE_LEVEL_DIRECTIVE" && log.message.includes('"use client"')) return;
        handler(level, log);
      },
    },
  },
  // The page's worker (src/lib/offThread.worker.ts), under a stable name like the rest.
  worker: {
    format: "es",
    rolldownOptions: {
      output: { entryFileNames: "assets/[name].js", chunkFileNames: "assets/worker-[name].js" },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    unstubGlobals: true,
    // Tests that render the whole application take a few hundred
    // milliseconds alone but several seconds on a busy two-core machine.
    testTimeout: 30_000,
    // vitest leaves one core to itself by default, which on a two-core
    // machine runs the files one at a time; the files wait mostly on their
    // own work, so one worker per core finishes sooner.
    maxWorkers: Math.max(2, availableParallelism()),
  },
});
