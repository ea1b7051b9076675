import { afterEach, describe, expect, it, vi } from "vitest";
import { BUS, dispatchBus } from "../lib/bus";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import { TEST_BACKEND_BASE, TEST_BACKEND_SECRET } from "../test/programAnswers";
import { BACKEND_SECRET_HEADER, backendFetch, backendRequest, resetBackendBaseForTests } from "./backend";
import { texts } from "./texts";

function stubFetch(response: Response) {
  const fetchMock = vi.fn<typeof fetch>(() => Promise.resolve(response));
  vi.stubGlobal("fetch", fetchMock);
  return fetchMock;
}

function sentInit(fetchMock: ReturnType<typeof stubFetch>): RequestInit {
  const init = fetchMock.mock.calls[0]?.[1];
  if (init === undefined) throw new Error("fetch was not called with options");
  return init;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("backendRequest failure text", () => {
  const json = { "Content-Type": "application/json" };
  it.each([
    { case: "nested error message", status: 500, statusText: "", body: '{"error":{"message":"x"}}', headers: json, expected: "x" },
    { case: "top-level message", status: 500, statusText: "", body: '{"message":"y"}', headers: json, expected: "y" },
    { case: "error as text", status: 500, statusText: "", body: '{"error":"z"}', headers: json, expected: "z" },
    { case: "error text wins over message", status: 400, statusText: "", body: '{"error":"e","message":"m"}', headers: json, expected: "e" },
    { case: "message wins over nested message", status: 400, statusText: "", body: '{"error":{"message":"n"},"message":"m"}', headers: json, expected: "m" },
    { case: "JSON without a usable field", status: 500, statusText: "", body: '{"error":{"code":7}}', headers: json, expected: '{"error":{"code":7}}' },
    { case: "JSON that is not an object", status: 500, statusText: "", body: '["a"]', headers: json, expected: '["a"]' },
    { case: "plain text body", status: 500, statusText: "", body: "boom", headers: {}, expected: "boom" },
    { case: "empty body, no status text", status: 502, statusText: "", body: "", headers: {}, expected: "HTTP 502" },
    { case: "empty body, status text", status: 503, statusText: "Service Unavailable", body: "", headers: {}, expected: "Service Unavailable" },
    { case: "empty error text falls back to status text", status: 404, statusText: "Not Found", body: '{"error":""}', headers: json, expected: "Not Found" },
    { case: "redirect status is no success", status: 304, statusText: "", body: null, headers: {}, expected: "HTTP 304" },
  ])("$case", async ({ status, statusText, body, headers, expected }) => {
    stubFetch(new Response(body, { status, statusText, headers }));
    await expect(backendRequest("/x")).rejects.toThrow(new Error(expected));
  });

  it("an unreadable body falls back to the status", async () => {
    const response = new Response("ignored", { status: 500, statusText: "" });
    vi.spyOn(response, "text").mockRejectedValue(new TypeError("stream broken"));
    stubFetch(response);
    await expect(backendRequest("/x")).rejects.toThrow(new Error("HTTP 500"));
  });

  it("a network failure passes through unchanged", async () => {
    const failure = new TypeError("Failed to fetch");
    vi.stubGlobal("fetch", vi.fn(() => Promise.reject(failure)));
    await expect(backendRequest("/x")).rejects.toBe(failure);
  });
});

describe("backendRequest success value", () => {
  it.each([
    { case: "204 with a JSON content type", status: 204, body: null, type: "application/json", expected: undefined },
    { case: "JSON", status: 200, body: '{"a":[1,2]}', type: "application/json; charset=utf-8", expected: { a: [1, 2] } },
    { case: "JSON null", status: 201, body: "null", type: "application/json", expected: null },
    { case: "text", status: 200, body: '{"not":"parsed"}', type: "text/plain", expected: '{"not":"parsed"}' },
    { case: "no content type", status: 200, body: "raw", type: null, expected: "raw" },
  ])("$case", async ({ status, body, type, expected }) => {
    const response = new Response(body, { status });
    if (type === null) response.headers.delete("Content-Type");
    else response.headers.set("Content-Type", type);
    stubFetch(response);
    await expect(backendRequest("/x")).resolves.toEqual(expected);
  });
});

describe("backendRequest request", () => {
  it.each([
    { case: "path with slash", path: "/ai/chat", url: `${TEST_BACKEND_BASE}/ai/chat` },
    { case: "path without slash", path: "ai/chat", url: `${TEST_BACKEND_BASE}/ai/chat` },
  ])("address: $case", async ({ path, url }) => {
    const fetchMock = stubFetch(new Response(null, { status: 204 }));
    await backendRequest(path);
    expect(fetchMock.mock.calls[0]?.[0]).toBe(url);
  });

  it.each([
    { case: "JSON body, no header", init: { method: "POST", body: "{}" }, expected: "application/json" },
    { case: "caller's content type kept", init: { method: "POST", body: "a=1", headers: { "content-type": "text/plain" } }, expected: "text/plain" },
    { case: "caller's Headers kept", init: { method: "PUT", body: "x", headers: new Headers({ "Content-Type": "text/csv" }) }, expected: "text/csv" },
    { case: "no body, no header", init: { method: "GET" }, expected: null },
  ])("content type: $case", async ({ init, expected }) => {
    const fetchMock = stubFetch(new Response(null, { status: 204 }));
    await backendRequest("/x", init);
    expect(new Headers(sentInit(fetchMock).headers).get("Content-Type")).toBe(expected);
  });

  it("sends form data with no forced content type and keeps method and other headers", async () => {
    const fetchMock = stubFetch(new Response(null, { status: 204 }));
    const form = new FormData();
    form.append("file", new Blob(["abc"]), "a.txt");
    await backendRequest("/upload", { method: "POST", body: form, headers: { Authorization: "Bearer t" } });
    const init = sentInit(fetchMock);
    const headers = new Headers(init.headers);
    expect(init.method).toBe("POST");
    expect(init.body).toBe(form);
    expect(headers.has("Content-Type")).toBe(false);
    expect(headers.get("Authorization")).toBe("Bearer t");
  });
});

describe("the backend's address is only what the program gave", () => {
  afterEach(removeBridges);

  /** A page whose program answers `get_backend_base` with `answer` (a rejection: its error). */
  function pageOfProgram(answer: () => Promise<unknown>) {
    resetBackendBaseForTests();
    return new FakeBridge({ get_backend_base: answer }).install();
  }

  const given = (base: unknown, secret: unknown = "s3cr3t") => () => Promise.resolve({ base, secret });
  it.each([
    { case: "an address", answer: given("http://127.0.0.1:40123"), url: "http://127.0.0.1:40123/api/ai/chat" },
    { case: "an address with a slash", answer: given(" http://127.0.0.1:40123/ "), url: "http://127.0.0.1:40123/api/ai/chat" },
    { case: "an empty address", answer: given(""), url: null },
    { case: "no address", answer: given(null), url: null },
    { case: "an address without its secret", answer: given("http://127.0.0.1:40123", null), url: null },
    { case: "an empty secret", answer: given("http://127.0.0.1:40123", ""), url: null },
    { case: "a bare address text", answer: () => Promise.resolve("http://127.0.0.1:40123"), url: null },
    { case: "nothing", answer: () => Promise.resolve(null), url: null },
    { case: "no backend started", answer: () => Promise.reject(new Error("配套后端 torva-backend 未能启动")), url: null },
  ])("$case", async ({ answer, url }) => {
    pageOfProgram(answer);
    const fetchMock = stubFetch(new Response(null, { status: 204 }));
    const sent = backendRequest("/ai/chat", { method: "POST", body: '{"apiKey":"sk-secret"}' });
    if (url === null) {
      await expect(sent).rejects.toThrow(texts.noBackend);
      expect(fetchMock).not.toHaveBeenCalled();
    } else {
      await sent;
      expect(fetchMock.mock.calls.map((call) => call[0])).toEqual([url]);
      expect(new Headers(sentInit(fetchMock).headers).get(BACKEND_SECRET_HEADER)).toBe("s3cr3t");
    }
  });

  it("every request carries the run's secret, whatever headers the caller set", async () => {
    const fetchMock = stubFetch(new Response(null, { status: 204 }));
    await backendRequest("/workspaces");
    await backendRequest("/ai/chat", { method: "POST", body: "{}", headers: { [BACKEND_SECRET_HEADER]: "forged", Accept: "text/event-stream" } });
    await backendFetch("/ai/chat-stream", { method: "POST", body: "{}", headers: new Headers({ Accept: "text/event-stream" }) });
    const sent = fetchMock.mock.calls.map((call) => new Headers(call[1]?.headers));
    expect(sent.map((headers) => headers.get(BACKEND_SECRET_HEADER))).toEqual([TEST_BACKEND_SECRET, TEST_BACKEND_SECRET, TEST_BACKEND_SECRET]);
    expect(sent.map((headers) => headers.get("Accept"))).toEqual([null, "text/event-stream", "text/event-stream"]);
    expect(fetchMock.mock.calls.map((call) => String(call[0]))).not.toContainEqual(expect.stringContaining(TEST_BACKEND_SECRET));
  });

  it("sends nothing outside the program's pages", async () => {
    resetBackendBaseForTests();
    const fetchMock = stubFetch(new Response(null, { status: 204 }));
    await expect(backendRequest("/workspaces")).rejects.toThrow(texts.noBackend);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("forgets the address when the host refuses the page's token or the page takes a new one", async () => {
    for (const event of [BUS.serveTokenRefused, BUS.serveTokenChanged]) {
      let address = "http://127.0.0.1:40123";
      pageOfProgram(() => Promise.resolve({ base: address, secret: "s" }));
      const fetchMock = stubFetch(new Response(null, { status: 204 }));
      await backendRequest("/x");
      address = "http://127.0.0.1:40999";
      dispatchBus(event);
      await backendRequest("/x");
      expect(fetchMock.mock.calls.map((call) => call[0])).toEqual(["http://127.0.0.1:40123/api/x", "http://127.0.0.1:40999/api/x"]);
    }
  });

  it("keeps an answer, and asks again after a failure", async () => {
    let started = false;
    const bridge = pageOfProgram(() =>
      started ? Promise.resolve({ base: "http://127.0.0.1:40123", secret: "s" }) : Promise.reject(new Error("not yet")),
    );
    stubFetch(new Response(null, { status: 204 }));
    await expect(backendRequest("/x")).rejects.toThrow(texts.noBackend);
    started = true;
    await backendRequest("/x");
    await backendRequest("/x");
    expect(bridge.calls.filter((call) => call.name === "get_backend_base")).toHaveLength(2);
  });
});
