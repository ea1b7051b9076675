import { vi } from "vitest";

export interface Reply {
  status?: number;
  body?: unknown;
  text?: string;
  statusText?: string;
}

export interface RecordedRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

/**
 * Stubs fetch with a table of replies by path (the address without the
 * platform base); every request is recorded for the test to inspect.
 */
export function stubPlatform(routes: Record<string, Reply | ((request: RecordedRequest) => Reply)>) {
  const requests: RecordedRequest[] = [];
  const fetchMock = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    const headers = Object.fromEntries([...new Headers(init?.headers).entries()].map(([k, v]) => [k.toLowerCase(), v]));
    const body = typeof init?.body === "string" ? JSON.parse(init.body) : undefined;
    const request = { url, method: init?.method ?? "GET", headers, body };
    requests.push(request);
    const path = new URL(url).pathname;
    const route = routes[path];
    if (route === undefined) throw new TypeError("Failed to fetch");
    const reply = typeof route === "function" ? route(request) : route;
    const text = reply.text ?? JSON.stringify(reply.body ?? { code: 0, msg: "ok" });
    return new Response(text, { status: reply.status ?? 200, statusText: reply.statusText ?? "" });
  });
  vi.stubGlobal("fetch", fetchMock);
  return { requests, fetchMock };
}
