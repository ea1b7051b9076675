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

/** Starts a program and answers its child and the first line it prints that matches. */
async function startPrinting(binary, args, env, pattern) {
  const child = spawn(binary, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const match = await new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      const found = pattern.exec(line);
      if (found) resolve(found);
    });
    child.once("exit", (code) => reject(new Error(`${binary} ended early with ${code}`)));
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

export async function startPlatformServer(binary, dataDir, extraArgs = []) {
  const { child, match } = await startPrinting(
    binary,
    ["--port", "0", "--data-dir", dataDir, "--test-hooks", ...extraArgs],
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

export async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  await new Promise((resolve) => child.once("exit", resolve));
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
  const child = spawn(binary, ["--headless"], {
    env: { ...process.env, XDG_DATA_HOME: dataHome },
    stdio: ["pipe", "pipe", "inherit"],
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
  await new Promise((resolve) => child.once("exit", resolve));
  return answers;
}

/** Starts `torva-backend` on a free port and waits for the line that names it. */
export async function startBackend(backendBinary, dataRoot) {
  const child = spawn(backendBinary, [], {
    env: { ...process.env, TORVA_DATA_ROOT: dataRoot, TORVA_BACKEND_PORT: "0" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      const found = /^torva-backend listening on 127\.0\.0\.1:(\d+)$/.exec(line);
      if (found) resolve(found[1]);
    });
    child.once("exit", (code) => reject(new Error(`torva-backend ended early with ${code}`)));
  });
  return { child, origin: `http://127.0.0.1:${port}` };
}

/** The newest value a platform outbox file holds for a key. */
export function outboxValue(file, key) {
  const line = readFileSync(file, "utf8").trim().split("\n").reverse().find((l) => l.startsWith(`${key}\t`));
  assert.ok(line, `${key} not in ${file}`);
  return line.split("\t")[1];
}

/** Registers an account through the platform's own API. */
export async function registerAccount(platform, platformData, loginName, password, phone) {
  const call = async (path, body) => {
    const reply = await fetch(platform.base + path, body === undefined ? {} : {
      method: "POST",
      headers: { "Content-Type": "application/json" },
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
