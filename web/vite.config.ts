import { readFileSync } from "node:fs";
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
      },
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
  },
});
