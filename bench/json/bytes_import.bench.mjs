/**
 * A file sent as bytes: `import_resources` with a byte array of 10 MiB (by
 * default) through the real `kestrelwin --headless` and `kestrelwin --serve`,
 * beside the floor: node's JSON.parse of the same request line (and python3's
 * json module when it is there). Aim: each command within 3x of the floor.
 * Medians of a few runs; prints its figures and never fails.
 *
 *   KESTRELWIN_BIN=build/rel/bin/kestrelwin node bench/json/bytes_import.bench.mjs [MiB] [runs]
 */
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { performance } from "node:perf_hooks";
import { startServeHost, stop } from "../../web/e2e/support.mjs";

const binary = process.env.KESTRELWIN_BIN;
if (!binary) {
  console.error("KESTRELWIN_BIN is not set");
  process.exit(2);
}
const MIB = Number(process.argv[2] ?? 10);
const RUNS = Number(process.argv[3] ?? 3);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(0)} ms`;

// Deterministic bytes spread over 0..255, as a binary file's would be.
function byteText(size) {
  const parts = new Array(size);
  let x = 2463534242;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    parts[i] = (x >>> 0) & 255;
  }
  return `[${parts.join(",")}]`;
}

function argsText(workspaceId, bytes, run) {
  return `{"params":{"workspaceId":${JSON.stringify(workspaceId)},"parentId":null,"files":[{"fileName":"blob-${run}.bin","mimeType":"application/octet-stream","size":${MIB * 1048576},"bytes":${bytes}}]}}`;
}

function startHeadless(dataHome) {
  const child = spawn(binary, ["--headless"], { env: { ...process.env, XDG_DATA_HOME: dataHome, HOME: dataHome }, stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const pending = new Map();
  let next = 0;
  lines.on("line", (line) => {
    const message = JSON.parse(line);
    pending.get(message.id)?.(message);
  });
  return {
    child,
    call(cmd, args) {
      const id = ++next;
      const answered = new Promise((resolve) => pending.set(id, resolve));
      child.stdin.write(`{"id":${id},"cmd":${JSON.stringify(cmd)},"args":${typeof args === "string" ? args : JSON.stringify(args)}}\n`);
      return answered;
    },
    async end() {
      child.stdin.end();
      await new Promise((resolve) => child.once("exit", resolve));
    },
  };
}

const work = mkdtempSync(join(tmpdir(), "kw-bench-bytes-"));
let host;
try {
  const bytes = byteText(MIB * 1048576);
  console.log(`request: ${MIB} MiB as a byte array, ${(bytes.length / 1048576).toFixed(1)} MiB of JSON text`);

  const line = argsText("ws", bytes, 0);
  const floorNode = [];
  for (let i = 0; i < RUNS; i++) {
    const t = performance.now();
    JSON.parse(line);
    floorNode.push(performance.now() - t);
  }
  const floor = median(floorNode);
  console.log(`floor, node JSON.parse of the line:       ${ms(floor)}`);
  const file = join(work, "line.json");
  writeFileSync(file, line);
  const py = spawnSync("python3", ["-c", `import json,sys,time\ns=open(sys.argv[1]).read()\nt=time.perf_counter();json.loads(s);print((time.perf_counter()-t)*1000)`, file], { encoding: "utf8" });
  if (py.status === 0) console.log(`python3 json.loads of the line:           ${ms(Number(py.stdout))}`);

  const dataHome = join(work, "data");
  const h = startHeadless(dataHome);
  await h.call("switch_data_profile", { req: { profileKey: "user-5150" } });
  const made = await h.call("create_workspace", { params: { name: "bytes", type: "personal", icon: "folder", locked: false } });
  const workspace = made.ok.id;
  const viaHeadless = [];
  for (let i = 0; i < RUNS; i++) {
    const text = argsText(workspace, bytes, `h${i}`);
    const t = performance.now();
    const answer = await h.call("import_resources", text);
    viaHeadless.push(performance.now() - t);
    if (!answer.ok) throw new Error(`import failed: ${JSON.stringify(answer).slice(0, 300)}`);
  }
  await h.end();
  const headless = median(viaHeadless);
  console.log(`import_resources through --headless:      ${ms(headless)} (${(headless / floor).toFixed(1)}x the floor; aim 3x)`);

  host = await startServeHost(binary, dataHome);
  const post = (cmd, body) =>
    fetch(`${host.origin}/__kestrel/invoke/${cmd}`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-kestrel-token": host.token, origin: host.origin },
      body,
    }).then((r) => r.json());
  await post("switch_data_profile", JSON.stringify({ req: { profileKey: "user-5150" } }));
  const viaServe = [];
  for (let i = 0; i < RUNS; i++) {
    const text = argsText(workspace, bytes, `s${i}`);
    const t = performance.now();
    const answer = await post("import_resources", text);
    viaServe.push(performance.now() - t);
    if (answer.ok === undefined) throw new Error(`import failed: ${JSON.stringify(answer).slice(0, 300)}`);
  }
  const serve = median(viaServe);
  console.log(`import_resources through --serve:         ${ms(serve)} (${(serve / floor).toFixed(1)}x the floor; aim 3x)`);
} finally {
  await stop(host?.child);
  rmSync(work, { recursive: true, force: true });
}
