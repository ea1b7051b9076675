/**
 * What the browser tests share: Debian's Chromium with the flags this
 * machine needs, and the real programs started on free ports.
 */
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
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

export function launchChromium(profileDir, options = {}) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
    ...options,
  });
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

/** Starts `--serve` on a free port; `port` null starts it as a person would, without `--port`. */
export async function startServeHost(binary, dataHome, env = {}, port = 0) {
  const { child, match } = await startPrinting(
    binary,
    ["--serve", ...(port === null ? [] : ["--port", String(port)])],
    { XDG_DATA_HOME: dataHome, ...env },
    /^serving (http:\/\/127\.0\.0\.1:(\d+))\/#token=([0-9a-f]{64})$/,
  );
  assert.ok(match);
  return { child, address: `${match[1]}/#token=${match[3]}`, origin: match[1], token: match[3] };
}

/** The platform data folder of a program run over `dataHome`. */
export function platformDataOf(dataHome) {
  const folder = join(dataHome, "com.torva.explorer", "platform-data");
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  return folder;
}

/**
 * Starts a platform server of the test's own that lets in the page served at
 * `pageOrigin` (the serve host's origin, so the host is started first), as
 * the program tells the server it starts.
 */
export async function startPlatformServer(binary, dataDir, pageOrigin, extraArgs = []) {
  const { child, match } = await startPrinting(
    binary,
    ["--port", "0", "--data-dir", dataDir, "--test-hooks", "--page-origin", pageOrigin, ...extraArgs],
    {},
    /^listening (http:\/\/127\.0\.0\.1:\d+)$/,
  );
  return { child, base: match[1] };
}

/**
 * A program only ever uses a platform server it started itself, so a test's
 * own server (with its test hooks) reaches the page through the page's own
 * base setting, and the program is told the platform is elsewhere
 * (`PLATFORM_ELSEWHERE`) so that it starts none.
 */
export const PLATFORM_ELSEWHERE = "https://platform.invalid";

export async function pointPageAtPlatform(context, base) {
  await context.addInitScript(([key, value]) => window.localStorage.setItem(key, value), [
    "kestrelwin.platform.base",
    base,
  ]);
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
  const headers = { Origin: "kestrel://localhost" };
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
