/**
 * What the browser tests share: Debian's Chromium with the flags this
 * machine needs, and the real programs started on free ports.
 */
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * The serve hosts' credentials, held as a person's browser holds them once it
 * opened a host's printed address: each running host's cookie is in every
 * browser a test launches, whichever started first. The tests' own client
 * used each one-time code already (`startServeHost`), so a page opened at a
 * host's address finds its code refused and goes on with the cookie. A
 * browser launched with `serveCredentials: false` holds none, as another
 * browser on the machine would not.
 */
const runningHosts = new Set();
const credentialedBrowsers = new Set();

const cookieOf = (host) => ({ ...host.cookie, url: host.origin, httpOnly: true, sameSite: "Strict" });

export async function launchChromium(profileDir, options = {}) {
  const { serveCredentials = true, ...rest } = options;
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
    ...rest,
  });
  if (serveCredentials) {
    credentialedBrowsers.add(context);
    context.once("close", () => credentialedBrowsers.delete(context));
    if (runningHosts.size > 0) await context.addCookies([...runningHosts].map(cookieOf));
  }
  return context;
}

/**
 * What a program's standard error says when a sanitizer caught a memory or
 * undefined-behaviour fault. Such a report is written while the program ends,
 * often during a test's teardown, so it must fail the test even when every
 * case before it passed.
 */
const SANITIZER_REPORT = /ERROR: (AddressSanitizer|LeakSanitizer|ThreadSanitizer|MemorySanitizer)|runtime error: |SUMMARY: UndefinedBehaviorSanitizer|WARNING: ThreadSanitizer/;

/**
 * Starts a program whose standard error is passed on to the test's own as it
 * comes and kept whole in the child (`child.stderrText()`): the program's
 * stderr is a pipe read by this process, so a report the program writes while
 * it ends is read to its last line before `stop` or `ended` returns — a
 * program that inherited the test's stderr lost the end of such a report once
 * the test runner stopped reading.
 */
export function spawnProgram(binary, args, options = {}) {
  const { stdin = "ignore", ...rest } = options;
  const child = spawn(binary, args, { ...rest, stdio: [stdin, "pipe", "pipe"] });
  const chunks = [];
  child.stderr.on("data", (chunk) => {
    chunks.push(chunk);
    process.stderr.write(chunk);
  });
  child.stderrText = () => Buffer.concat(chunks).toString("utf8");
  // "close" comes after "exit" once the program's pipes have ended, so the
  // whole report is in hand; a grandchild that kept the pipe open does not
  // hold a test up longer than a few seconds after the program itself ended.
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const closed = new Promise((resolve) => child.once("close", resolve));
  child.ended = exited.then(async (status) => {
    await Promise.race([closed, new Promise((resolve) => setTimeout(resolve, 5_000).unref())]);
    return status;
  });
  child.ended.catch(() => {});
  return child;
}

/**
 * Throws, with the program's whole standard error, when the program ended on
 * a sanitizer report or a fault signal. Waits for the end first.
 */
export async function assertEndedCleanly(child, name = child.spawnfile) {
  const { code, signal } = await child.ended;
  const text = child.stderrText();
  const faulted = SANITIZER_REPORT.test(text) || (signal !== null && signal !== "SIGTERM" && signal !== "SIGKILL");
  if (faulted) {
    throw new Error(`${name} ended with ${signal ?? `exit code ${code}`} and reported a fault; its standard error:\n${text}`);
  }
  return { code, signal };
}

/** Starts a program and answers its child and the first line it prints that matches. */
async function startPrinting(binary, args, env, pattern) {
  const child = spawnProgram(binary, args, { env: { ...process.env, ...env } });
  const lines = createInterface({ input: child.stdout });
  const match = await new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      const found = pattern.exec(line);
      if (found) resolve(found);
    });
    child.ended.then(({ code, signal }) =>
      reject(new Error(`${binary} ended early with ${signal ?? code}; its standard error:\n${child.stderrText()}`)),
    );
  });
  return { child, match };
}

/** Gives a serve host the one-time code of its address; answers the cookie it gives for it, or null when refused. */
export async function exchangeServeCode(origin, code) {
  const reply = await fetch(`${origin}/__kestrel/session`, { method: "POST", headers: { "X-Kestrel-Code": code } });
  if (reply.status !== 204) return null;
  const [pair] = (reply.headers.get("set-cookie") ?? "").split(";");
  const at = pair.indexOf("=");
  return { name: pair.slice(0, at), value: pair.slice(at + 1) };
}

/**
 * Starts `--serve` on a free port; `port` null starts it as a person would,
 * without `--port`. The host's `address` is the one it printed, whose code
 * the tests' client has used for the cookie (`cookieHeader` for requests of
 * its own, and in every browser a test launches); with `{ codeUnused: true }`
 * the code is left for a page to use, and the host has no cookie.
 */
export async function startServeHost(binary, dataHome, env = {}, port = 0, { codeUnused = false } = {}) {
  const { child, match } = await startPrinting(
    binary,
    ["--serve", ...(port === null ? [] : ["--port", String(port)])],
    { XDG_DATA_HOME: dataHome, ...env },
    /^serving (http:\/\/127\.0\.0\.1:(\d+))\/#code=([0-9a-f]{64})$/,
  );
  assert.ok(match);
  const host = { child, address: `${match[1]}/#code=${match[3]}`, origin: match[1], code: match[3] };
  if (codeUnused) return host;
  host.cookie = await exchangeServeCode(host.origin, host.code);
  assert.ok(host.cookie, "the serve host gave a cookie for its code");
  host.cookieHeader = `${host.cookie.name}=${host.cookie.value}`;
  runningHosts.add(host);
  child.once("exit", () => runningHosts.delete(host));
  await Promise.all([...credentialedBrowsers].map((context) => context.addCookies([cookieOf(host)]).catch(() => {})));
  return host;
}

/** The platform data folder of a program run over `dataHome`. */
export function platformDataOf(dataHome) {
  const folder = join(dataHome, "com.torva.explorer", "platform-data");
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  return folder;
}

/**
 * A program only ever uses a platform server it started itself, so a test
 * that needs a platform server of its own with its test hooks (captcha
 * outbox, releases) runs the program from a folder of its own, beside a
 * `kestrelwin-platform` that starts the real server with those options, and
 * names the server's address with KESTRELWIN_PLATFORM_BASE (README). The
 * program starts it with its data in `platformDataOf(dataHome)`, lets the
 * serve page in, and gives the page its address: nothing in the page names
 * where requests go. Other tests tell the program the platform is elsewhere
 * (`PLATFORM_ELSEWHERE`) so that it starts none.
 */
export const PLATFORM_ELSEWHERE = "https://platform.invalid";

/** A free loopback port, for a program told to listen there. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const shellQuoted = (text) => `'${String(text).replaceAll("'", "'\\''")}'`;

/**
 * The program (and the helpers it starts from beside itself) in `folder`,
 * with a `kestrelwin-platform` there that runs `platformBinary` with its
 * test hooks and `extraArgs`; answers the program's path.
 */
export function programWithTestPlatform(binary, platformBinary, folder, extraArgs = []) {
  mkdirSync(folder, { recursive: true });
  for (const name of ["kestrelwin", "torva-backend", "docwright"]) {
    const from = join(dirname(binary), name);
    // A link made by an earlier start stays: a copy over it would write into the build's own file.
    if (!existsSync(from) || existsSync(join(folder, name))) continue;
    try {
      linkSync(from, join(folder, name));
    } catch {
      copyFileSync(from, join(folder, name));
    }
  }
  const args = ["--test-hooks", ...extraArgs].map(shellQuoted).join(" ");
  writeFileSync(join(folder, "kestrelwin-platform"), `#!/bin/sh\nexec ${shellQuoted(platformBinary)} "$@" ${args}\n`, { mode: 0o755 });
  return join(folder, "kestrelwin");
}

/**
 * Starts `--serve` with a platform server of the test's own (see above);
 * answers the host and `platform.base` and `platform.secret`, the address
 * and the run's secret the program gives its page.
 */
export async function startServeWithTestPlatform(binary, platformBinary, dataHome, { folder, env = {}, extraArgs = [], port = 0 } = {}) {
  const program = programWithTestPlatform(binary, platformBinary, folder ?? mkdtempSync(join(dataHome, "bin-")), extraArgs);
  const host = await startServeHost(program, dataHome, { KESTRELWIN_PLATFORM_BASE: `http://127.0.0.1:${await freePort()}`, ...env }, port);
  const { base, secret } = await invokeServe(host, "get_platform_base");
  return { host, platform: { base, secret, program } };
}

/** The header with the run's secret that every request to a platform server the program started carries. */
export function platformSecretHeader(platform) {
  return { "X-Kestrelwin-Secret": platform.secret };
}

/** The platform server a program started beside itself, ended as if it had failed; waits until it is gone. */
export async function stopPlatformOf(host) {
  const childrenOf = (pid) =>
    readdirSync("/proc")
      .filter((entry) => /^\d+$/.test(entry))
      .filter((entry) => {
        try {
          const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
          // pid (comm) state ppid ...: comm may hold spaces, so split after its ")". An ended one waits as a zombie.
          const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
          return stat.includes("(kestrelwin-plat)") && Number(ppid) === pid && state !== "Z";
        } catch {
          return false;
        }
      })
      .map(Number);
  const servers = childrenOf(host.child.pid);
  assert.equal(servers.length, 1, "the program runs one platform server");
  process.kill(servers[0], "SIGTERM");
  const deadline = Date.now() + 30_000;
  while (childrenOf(host.child.pid).length > 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
  assert.deepEqual(childrenOf(host.child.pid), [], "the platform server ended");
}

/** Calls a command of a running serve host with its cookie, as its page does. */
export async function invokeServe(host, cmd, args = {}) {
  const reply = await fetch(`${host.origin}/__kestrel/invoke/${encodeURIComponent(cmd)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Cookie: host.cookieHeader },
    body: JSON.stringify(args),
  });
  const body = await reply.json();
  if (body.err !== undefined) throw new Error(`${cmd}: ${body.err}`);
  return body.ok;
}

/** Puts values among the page's settings in the program's store (read by a page loaded after). */
export async function writePageSettings(host, entries) {
  const puts = Object.entries(entries).map(([key, content]) => ({ key, content }));
  await invokeServe(host, "page_store_write", { area: "settings", puts });
}

/** A session as a page keeps it after a sign-in, for tests that need an account but no platform. */
export async function keepSession(host, user) {
  await writePageSettings(host, {
    "kestrelwin.user.accessToken": "e2e-access",
    "kestrelwin.user.refreshToken": "e2e-refresh",
    "kestrelwin.user.info": JSON.stringify(user),
  });
}

/** A value of the page's settings in the program's store, or null. */
export async function readPageSetting(host, key) {
  const [entry] = await invokeServe(host, "page_store_read", { area: "settings", keys: [key] });
  return entry.content ?? null;
}

/** Every key and value of an area of the program's page store. */
export async function pageStoreArea(host, area) {
  const entries = await invokeServe(host, "page_store_list", { area, prefix: "" });
  return Object.fromEntries(entries.map(({ key, content }) => [key, content]));
}

/**
 * Ends a program with SIGTERM (when it still runs), reads its standard error
 * to the end, and throws with that text when the program ended on a fault.
 */
export async function stop(child) {
  if (!child) return;
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  await assertEndedCleanly(child);
}

/** Temporary folders made by a test, all removed at its end. */
export function tempDirs() {
  const made = [];
  return {
    make(prefix) {
      const path = mkdtempSync(join(tmpdir(), prefix));
      made.push(path);
      return path;
    },
    removeAll() {
      for (const path of made.splice(0)) rmSync(path, { recursive: true, force: true });
    },
  };
}

/**
 * Runs `kestrelwin --headless` over one data folder, sends the requests one
 * after another ([command, args] pairs) and answers their reply lines.
 */
export async function headless(binary, dataHome, requests) {
  const child = spawnProgram(binary, ["--headless"], {
    env: { ...process.env, XDG_DATA_HOME: dataHome },
    stdin: "pipe",
  });
  const lines = createInterface({ input: child.stdout });
  const pending = new Map();
  lines.on("line", (line) => {
    const message = JSON.parse(line);
    pending.get(message.id)?.(message);
  });
  const answers = [];
  for (const [i, [cmd, args]] of requests.entries()) {
    const answered = new Promise((resolve) => pending.set(i + 1, resolve));
    child.stdin.write(`${JSON.stringify({ id: i + 1, cmd, args: args ?? {} })}\n`);
    answers.push(await answered);
  }
  child.stdin.end();
  await assertEndedCleanly(child);
  return answers;
}

/** The newest value a platform outbox file holds for a key. */
export function outboxValue(file, key) {
  const line = readFileSync(file, "utf8").trim().split("\n").reverse().find((l) => l.startsWith(`${key}\t`));
  assert.ok(line, `${key} not in ${file}`);
  return line.split("\t")[1];
}

/** Registers an account through the platform's own API. */
export async function registerAccount(platform, platformData, loginName, password, phone) {
  // The window's origin: the captcha is given only to the program's own pages.
  const headers = { Origin: "kestrel://localhost", ...platformSecretHeader(platform) };
  const call = async (path, body) => {
    const reply = await fetch(platform.base + path, body === undefined ? { headers } : {
      method: "POST",
      headers: { ...headers, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const envelope = await reply.json();
    assert.equal(envelope.code, 0, `${path}: ${envelope.msg}`);
    return envelope.data;
  };
  const { captchaId } = await call("/api/v1/auth/captcha");
  const captchaCode = outboxValue(join(platformData, "captcha-outbox.txt"), captchaId);
  await call("/api/v1/auth/sms/send", { phone, captchaId, captchaCode });
  const smsCode = outboxValue(join(platformData, "sms-outbox.txt"), phone);
  await call("/api/v1/auth/register", { loginName, password, phonenumber: phone, smsCode, deviceId: "e2e-device" });
}
