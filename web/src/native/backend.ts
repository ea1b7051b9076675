/**
 * HTTP client for the companion backend, which browser mode uses in place of
 * the native commands. Failures carry the backend's own message so that the
 * callers can show or classify it without knowing the reply's body layout.
 */
import { isRecord } from "../lib/isRecord";

export const BACKEND_BASE = "http://localhost:3001/api";

function backendUrl(path: string): string {
  const base = BACKEND_BASE.endsWith("/") ? BACKEND_BASE.slice(0, -1) : BACKEND_BASE;
  return base + (path.startsWith("/") ? path : `/${path}`);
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
  const response = await fetch(backendUrl(path), withJsonContentType(init));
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
