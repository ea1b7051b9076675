/**
 * Sends uncaught page failures, native panics and failures handed over by
 * other modules to the platform server. Unsent reports wait in local storage
 * (the last 50) and go out with the next flush. Nothing in here ever throws
 * into its caller.
 */
import { chatForScenario, getModelForScenario, setAiFailureReporter } from "../ai";
import { isDesktopShell, listenNative } from "../native/shell";
import { answeredPlatformBase, platformHeaders } from "../platform/base";
import { readJson, writeJson } from "../profile/storage";
import { CURRENT_APP_VERSION, getDeviceId, getPlatformId } from "../platform/identity";

export const QUEUE_KEY = "kestrelwin.errorReporter.queue";
export const NATIVE_PANIC_CATEGORY = "native-panic";
export const NATIVE_ASSERTION_CODE = "native:assertion";
const QUEUE_LIMIT = 50;
const DEDUPE_MS = 60_000;
const DEDUPE_TABLE_LIMIT = 200;
const FLUSH_EVERY_MS = 30_000;
const ENV_REUSE_MS = 30_000;
const DIAGNOSIS_TIMEOUT_MS = 8000;
const NO_DIAGNOSIS = new Set(["ai", NATIVE_PANIC_CATEGORY]);

export interface ErrorReport {
  deviceId: string;
  appVersion: string;
  platform: string;
  category: string;
  errorCode?: string;
  message: string;
  stack?: string;
  contextJson?: string;
  occurredAt: string;
  llmAnalysis?: string;
}

interface ReportOptions {
  errorCode?: string;
  ctx?: Record<string, unknown>;
}

const startedAt = Date.now();
const lastReported = new Map<string, number>();
let envCache: { at: number; value: Record<string, unknown> } | null = null;
let installed = false;

const SECRET_PATTERNS: Array<[RegExp, string]> = [
  [/(Bearer\s+)[A-Za-z0-9._~+/=-]+/gi, "$1[redacted]"],
  [/("?(?:api[_-]?key|apiKey|access[_-]?token|refresh[_-]?token|password)"?\s*[:=]\s*"?)[^"\s,}]+/gi, "$1[redacted]"],
  [/\bsk-[A-Za-z0-9_-]{8,}/g, "[redacted]"],
];

/** Keys and tokens never leave the machine inside a report. */
export function redactSecrets(text: string): string {
  return SECRET_PATTERNS.reduce((out, [pattern, replacement]) => out.replace(pattern, replacement), text);
}

/** JSON in which an object met again on its own path is written "[Circular]". */
export function safeStringify(value: unknown): string | undefined {
  const path: object[] = [];
  const walk = (item: unknown): unknown => {
    if (typeof item !== "object" || item === null) return item;
    if (path.includes(item)) return "[Circular]";
    path.push(item);
    try {
      if (Array.isArray(item)) return item.map(walk);
      const source = typeof (item as { toJSON?: unknown }).toJSON === "function" ? (item as { toJSON: () => unknown }).toJSON() : item;
      if (typeof source !== "object" || source === null) return source;
      const out: Record<string, unknown> = {};
      for (const [key, member] of Object.entries(source)) out[key] = walk(member);
      return out;
    } finally {
      path.pop();
    }
  };
  try {
    return JSON.stringify(walk(value));
  } catch {
    return undefined;
  }
}

export function normaliseError(error: unknown): { message: string; stack?: string } {
  if (error instanceof Error) {
    return { message: error.message || error.name, ...(error.stack ? { stack: error.stack } : {}) };
  }
  if (typeof error === "string") return { message: error };
  if (typeof error === "object" && error !== null) {
    const record = error as Record<string, unknown>;
    if (typeof record.message === "string") {
      return { message: record.message, ...(typeof record.stack === "string" ? { stack: record.stack } : {}) };
    }
    const text = safeStringify(error);
    return { message: text === undefined ? "[unstringifiable error]" : text.slice(0, 1000) };
  }
  return { message: String(error) };
}

function envContext(now: number): Record<string, unknown> {
  if (envCache !== null && now - envCache.at < ENV_REUSE_MS) return envCache.value;
  const value: Record<string, unknown> = {
    os_locale: navigator.language,
    online: navigator.onLine,
    uptime_seconds: Math.floor((now - startedAt) / 1000),
    app_version: CURRENT_APP_VERSION,
  };
  if (isDesktopShell()) value.desktop_shell = true;
  envCache = { at: now, value };
  return value;
}

/** False when the same failure was reported less than a minute ago. */
export function shouldReport(key: string, now: number): boolean {
  const last = lastReported.get(key);
  if (last !== undefined && now - last < DEDUPE_MS) return false;
  lastReported.set(key, now);
  if (lastReported.size > DEDUPE_TABLE_LIMIT) {
    for (const [k, at] of lastReported) if (now - at > DEDUPE_MS) lastReported.delete(k);
  }
  return true;
}

export function resetErrorReporterForTests(): void {
  lastReported.clear();
  envCache = null;
  installed = false;
}

async function diagnose(report: ErrorReport): Promise<string | undefined> {
  if (NO_DIAGNOSIS.has(report.category) || getModelForScenario("chat") === null) return undefined;
  const lines = [
    "Kestrelwin 桌面客户端发生了一次错误,请用 2-3 句中文给出诊断。",
    "要求:",
    "1) 第一句:大致根因(技术层面,简洁)",
    "2) 第二句:开发者下一步建议(查哪个模块 / 哪个日志)",
    "3) 如环境上下文有线索,结合环境因素分析",
    "4) 不复述原文,不输出 markdown,不超过 200 字",
    "",
    `category   : ${report.category}`,
    `errorCode  : ${report.errorCode ?? "(无)"}`,
    `appVersion : ${report.appVersion}`,
    `message    : ${report.message}`,
  ];
  if (report.stack) lines.push(`stack(头部):${report.stack.split("\n").slice(0, 8).join("\n")}`);
  if (report.contextJson) {
    lines.push(`context: ${report.contextJson.slice(0, 600)}`);
    try {
      const env = (JSON.parse(report.contextJson) as Record<string, unknown>).env_context;
      const text = safeStringify(env);
      if (text !== undefined) lines.push(`env_context: ${text.slice(0, 400)}`);
    } catch {
      // No environment head for a context that does not parse.
    }
  }
  try {
    const reply = await Promise.race([
      chatForScenario({
        scenario: "chat",
        temperature: 0,
        maxTokens: 250,
        messages: [
          { role: "system", content: "你是 Kestrelwin 桌面客户端的诊断助手,只输出简洁中文诊断。" },
          { role: "user", content: lines.map((line) => `${line}\n`).join("") },
        ],
      }),
      new Promise<string>((resolve) => setTimeout(() => resolve(""), DIAGNOSIS_TIMEOUT_MS)),
    ]);
    const text = reply.trim().slice(0, 1500);
    return text === "" ? undefined : text;
  } catch {
    return undefined;
  }
}

// A report waits for the address the native side gives; until then, and when
// it gives none, the report stays queued.
async function send(report: ErrorReport): Promise<boolean> {
  try {
    const base = await answeredPlatformBase();
    if (base === null) return false;
    const response = await fetch(`${base}/api/v1/client/error-report`, {
      method: "POST",
      headers: { ...platformHeaders(), "Content-Type": "application/json" },
      body: JSON.stringify(report),
    });
    if (!response.ok) return false;
    const envelope = (await response.json()) as { code?: unknown };
    return envelope.code === 0;
  } catch {
    return false;
  }
}

function readQueue(): ErrorReport[] {
  const stored = readJson<unknown>(QUEUE_KEY, []);
  return Array.isArray(stored) ? (stored as ErrorReport[]) : [];
}

function writeQueue(reports: ErrorReport[]): void {
  writeJson(QUEUE_KEY, reports.slice(-QUEUE_LIMIT));
}

export async function reportError(category: string, error: unknown, options: ReportOptions = {}): Promise<void> {
  try {
    const now = Date.now();
    const { message, stack } = normaliseError(error);
    const key = `${category}|${options.errorCode ?? ""}|${message.slice(0, 200)}`;
    if (!shouldReport(key, now)) return;
    const contextJson = safeStringify({ ...(options.ctx ?? {}), env_context: envContext(now) });
    const report: ErrorReport = {
      deviceId: getDeviceId(),
      appVersion: CURRENT_APP_VERSION,
      platform: await getPlatformId(),
      category,
      ...(options.errorCode === undefined ? {} : { errorCode: options.errorCode }),
      message: redactSecrets(message).slice(0, 2000),
      ...(stack === undefined ? {} : { stack: redactSecrets(stack).slice(0, 12_288) }),
      ...(contextJson === undefined ? {} : { contextJson: redactSecrets(contextJson).slice(0, 8192) }),
      occurredAt: new Date(now).toISOString(),
    };
    const analysis = await diagnose(report);
    if (analysis !== undefined) report.llmAnalysis = analysis;
    if (!(await send(report))) writeQueue([...readQueue(), report]);
  } catch (inner) {
    console.warn("[errorReporter] swallow inner err:", inner);
  }
}

// Failed model calls arrive here already classified.
setAiFailureReporter((error, errorCode, ctx) => void reportError("ai", error, { errorCode, ctx }));

/** Sends what waits; a report queued while the flush runs is kept. */
export async function flushQueue(): Promise<void> {
  const pending = readQueue();
  if (pending.length === 0) return;
  const failed: ErrorReport[] = [];
  for (const report of pending) if (!(await send(report))) failed.push(report);
  const arrivedMeanwhile = readQueue().slice(pending.length);
  writeQueue([...failed, ...arrivedMeanwhile]);
}

export function installErrorReporter(): void {
  if (installed) return;
  installed = true;
  window.addEventListener("error", (event) => {
    void reportError("frontend", event.error ?? event.message, {
      errorCode: "fe:runtime-unknown",
      ctx: { source: event.filename, line: event.lineno, col: event.colno },
    });
  });
  window.addEventListener("unhandledrejection", (event) => {
    void reportError("frontend", event.reason, { errorCode: "fe:runtime-unhandled-rejection" });
  });
  if (isDesktopShell()) {
    listenNative<{ message?: unknown; location?: unknown; backtrace?: unknown }>("kw-native-panic", ({ payload }) => {
      const backtrace = typeof payload?.backtrace === "string" ? payload.backtrace.slice(0, 4096) : payload?.backtrace ?? null;
      void reportError(NATIVE_PANIC_CATEGORY, new Error(String(payload?.message ?? "")), {
        errorCode: NATIVE_ASSERTION_CODE,
        ctx: { location: payload?.location ?? null, backtrace },
      });
    }).catch(() => undefined);
  }
  void flushQueue();
  setInterval(() => void flushQueue(), FLUSH_EVERY_MS);
}
