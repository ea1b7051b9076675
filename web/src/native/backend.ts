/**
 * HTTP client for the companion backend, which browser mode uses in place of
 * the native commands. Failures carry the backend's own message so that the
 * callers can show or classify it without knowing the reply's body layout.
 *
 * The backend is the one the program started, at the address the native side
 * gives (`get_backend_base`): requests carry vendors' keys, so without that
 * answer (no program behind the page, a page without a valid token, no
 * backend started) nothing is sent, and no address is ever guessed.
 */
import { BUS, listenBus } from "../lib/bus";
import { isRecord } from "../lib/isRecord";
import { invokeCommand, isDesktopShell } from "./shell";
import { texts } from "./texts";

let givenBase: string | null = null;

// An address a former run of the program gave is never used on.
function forgetBase(): void {
  givenBase = null;
}
listenBus(BUS.serveTokenRefused, forgetBase);
listenBus(BUS.serveTokenChanged, forgetBase);

async function askBackendBase(): Promise<string | null> {
  if (!isDesktopShell()) return null;
  try {
    const base = await invokeCommand<unknown>("get_backend_base");
    if (typeof base !== "string" || base.trim() === "") return null;
    return `${base.trim().replace(/\/+$/, "")}/api`;
  } catch {
    return null;
  }
}

/**
 * The backend's API base once the program gave it. An answer is kept for the
 * page's life; a failure is not, so the next call asks again.
 */
export async function backendBase(): Promise<string> {
  givenBase ??= await askBackendBase();
  if (givenBase === null) throw new Error(texts.noBackend);
  return givenBase;
}

export const resetBackendBaseForTests = forgetBase;

export async function backendUrl(path: string): Promise<string> {
  return (await backendBase()) + (path.startsWith("/") ? path : `/${path}`);
}

function withJsonContentType(init: RequestInit): RequestInit {
  const { body } = init;
  // Multipart bodies must keep the content type the browser derives, since
  // only it knows the boundary.
  if (body === undefined || body === null || body instanceof FormData) {
    return init;
  }
  const headers = new Headers(init.headers);
  if (!headers.has("Content-Type")) {
    headers.set("Content-Type", "application/json");
  }
  return { ...init, headers };
}

function messageFromBody(text: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return text;
  }
  if (isRecord(parsed)) {
    if (typeof parsed.error === "string") return parsed.error;
    if (typeof parsed.message === "string") return parsed.message;
    if (isRecord(parsed.error) && typeof parsed.error.message === "string") {
      return parsed.error.message;
    }
  }
  return text;
}

async function failureMessage(response: Response): Promise<string> {
  let text = "";
  try {
    text = await response.text();
  } catch {
    text = "";
  }
  const fromBody = text === "" ? "" : messageFromBody(text);
  return fromBody || response.statusText || `HTTP ${response.status}`;
}

/** The result type is the caller's claim about the route's reply. */
export async function backendRequest<T = unknown>(path: string, init: RequestInit = {}): Promise<T> {
  const response = await fetch(await backendUrl(path), withJsonContentType(init));
  if (!response.ok) {
    throw new Error(await failureMessage(response));
  }
  if (response.status === 204) {
    return undefined as T;
  }
  const contentType = response.headers.get("Content-Type") ?? "";
  if (contentType.includes("application/json")) {
    return (await response.json()) as T;
  }
  return (await response.text()) as T;
}
