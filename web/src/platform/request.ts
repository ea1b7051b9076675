/**
 * The common request routine of every platform-server call.
 *
 * Invariants:
 *   1. Every failure is an Error whose message is a text a person can read:
 *      the server's own `msg` when it gave one, else the status's text.
 *   2. A reply that is not JSON never reaches a caller as data.
 *   3. No call waits longer than the time-out.
 *   4. A call goes only to the base the program gave (base.ts); without
 *      one it fails before anything is sent.
 */
import { answeredPlatformBase, platformHeaders } from "./base";
import { texts } from "./texts";
import { isRecord } from "../lib/isRecord";

export interface Envelope<T> {
  code: number;
  msg: string;
  data?: T;
}

export interface PlatformRequestInit {
  method?: "GET" | "POST";
  body?: unknown;
  /** Bearer token for the Authorization header. */
  token?: string | null;
  headers?: Record<string, string>;
  timeoutMs?: number;
}

export const PLATFORM_TIMEOUT_MS = 15_000;

function statusText(status: number): string {
  if (status === 401) return texts.unauthorized;
  if (status === 403) return texts.forbidden;
  if (status === 404) return texts.notFound;
  if (status >= 500) return texts.serverBusy;
  return texts.failedStatus(status);
}

function messageOf(text: string): string | null {
  try {
    const parsed: unknown = JSON.parse(text);
    if (!isRecord(parsed)) return null;
    if (typeof parsed.msg === "string" && parsed.msg !== "") return parsed.msg;
    if (typeof parsed.message === "string" && parsed.message !== "") return parsed.message;
  } catch {
    return null;
  }
  return null;
}

function looksLikeHtml(text: string): boolean {
  const head = text.trimStart().slice(0, 5).toLowerCase();
  return head.startsWith("<!") || head.startsWith("<html");
}

async function send(path: string, init: PlatformRequestInit): Promise<Response> {
  // Waits for the program's answer: a call made before it must not go to a guess.
  const base = await answeredPlatformBase();
  if (base === null) throw new Error(texts.noBase);
  const headers: Record<string, string> = { ...platformHeaders(), ...init.headers };
  if (init.token) headers.Authorization = `Bearer ${init.token}`;
  let body: string | undefined;
  if (init.body !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(init.body);
  }
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), init.timeoutMs ?? PLATFORM_TIMEOUT_MS);
  try {
    return await fetch(base + path, {
      method: init.method ?? (body === undefined ? "GET" : "POST"),
      headers,
      ...(body === undefined ? {} : { body }),
      signal: controller.signal,
    });
  } catch {
    throw new Error(texts.network);
  } finally {
    clearTimeout(timer);
  }
}

async function bodyText(response: Response): Promise<string> {
  try {
    return await response.text();
  } catch {
    throw new Error(texts.network);
  }
}

/** Sends one call and answers the reply envelope; a failed status or a non-JSON body fails. */
export async function platformRequest<T>(path: string, init: PlatformRequestInit = {}): Promise<Envelope<T>> {
  const response = await send(path, init);
  const text = await bodyText(response);
  if (!response.ok) {
    throw new Error(messageOf(text) ?? statusText(response.status));
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error(looksLikeHtml(text) ? texts.network : texts.invalidData);
  }
  if (!isRecord(parsed)) throw new Error(texts.invalidData);
  return {
    code: typeof parsed.code === "number" ? parsed.code : -1,
    msg: typeof parsed.msg === "string" ? parsed.msg : "",
    ...(parsed.data === undefined || parsed.data === null ? {} : { data: parsed.data as T }),
  };
}

/**
 * The usual shape of a call: a `code` other than 0 fails with `msg`, else
 * with the caller's fallback; `needsData` makes a missing `data` fail too.
 */
export async function platformCall<T>(
  path: string,
  init: PlatformRequestInit,
  fallback: string,
  needsData: boolean,
): Promise<T | undefined> {
  const envelope = await platformRequest<T>(path, init);
  if (envelope.code !== 0) throw new Error(envelope.msg || fallback);
  if (needsData && envelope.data === undefined) throw new Error(envelope.msg || fallback);
  return envelope.data;
}
