/**
 * HTTP client for the companion backend, which browser mode uses in place of
 * the native commands. Failures carry the backend's own message so that the
 * callers can show or classify it without knowing the reply's body layout.
 *
 * The backend is the one the program started, at the address the native side
 * gives (`get_backend_base`): requests carry vendors' keys, so without that
 * answer (no program behind the page, a page without a valid token, no
 * backend started) nothing is sent, and no address is ever guessed. The same
 * answer holds this run's secret, which every request carries: the backend
 * answers nothing without it, since any process on the machine can reach its
 * port and write any Origin.
 */
import { BUS, listenBus } from "../lib/bus";
import { isRecord } from "../lib/isRecord";
import { invokeCommand, isDesktopShell } from "./shell";
import { texts } from "./texts";

/** The header the backend reads the run's secret from. */
export const BACKEND_SECRET_HEADER = "X-Torva-Secret";

interface BackendAddress {
  /** The API base, ".../api". */
  base: string;
  secret: string;
}

let given: BackendAddress | null = null;

// An address (and secret) a former run of the program gave is never used on.
function forgetAddress(): void {
  given = null;
}
listenBus(BUS.serveTokenRefused, forgetAddress);
listenBus(BUS.serveTokenChanged, forgetAddress);

function addressOf(answer: unknown): BackendAddress | null {
  if (!isRecord(answer) || typeof answer.base !== "string" || typeof answer.secret !== "string") return null;
  const base = answer.base.trim();
  if (base === "" || answer.secret === "") return null;
  return { base: `${base.replace(/\/+$/, "")}/api`, secret: answer.secret };
}

async function askBackendAddress(): Promise<BackendAddress | null> {
  if (!isDesktopShell()) return null;
  try {
    return addressOf(await invokeCommand<unknown>("get_backend_base"));
  } catch {
    return null;
  }
}

/**
 * The backend's address and secret once the program gave them. An answer is
 * kept for the page's life; a failure is not, so the next call asks again.
 */
async function backendAddress(): Promise<BackendAddress> {
  given ??= await askBackendAddress();
  if (given === null) throw new Error(texts.noBackend);
  return given;
}

/** The backend's API base once the program gave it. */
export async function backendBase(): Promise<string> {
  return (await backendAddress()).base;
}

export const resetBackendBaseForTests = forgetAddress;

/** A request to a backend route (`path` below the API base), carrying the run's secret. */
export async function backendFetch(path: string, init: RequestInit = {}): Promise<Response> {
  const { base, secret } = await backendAddress();
  const headers = new Headers(init.headers);
  headers.set(BACKEND_SECRET_HEADER, secret);
  return fetch(base + (path.startsWith("/") ? path : `/${path}`), { ...init, headers });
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
  const response = await backendFetch(path, withJsonContentType(init));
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
