import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import type { NativeEvent } from "./bridge";
import {
  createServeBridge,
  installServeBridge,
  readServeToken,
  reportServeTokenProblem,
  ServeTokenRefused,
  TOKEN_HEADER,
} from "./serveBridge";
import { texts } from "./texts";
import { invokeCommand, isDesktopShell, PROGRAM_UNREACHABLE } from "./shell";

const TOKEN = "0f".repeat(32);

/** Stands in for the browser's EventSource; the test opens, fails and feeds it. */
class FakeEventSource extends EventTarget {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 2;
  static instances: FakeEventSource[] = [];

  readyState = FakeEventSource.CONNECTING;
  onmessage: ((message: MessageEvent<string>) => void) | null = null;

  constructor(readonly url: string) {
    super();
    FakeEventSource.instances.push(this);
  }

  open(): void {
    this.readyState = FakeEventSource.OPEN;
    this.dispatchEvent(new Event("open"));
  }

  fail(final: boolean): void {
    this.readyState = final ? FakeEventSource.CLOSED : FakeEventSource.CONNECTING;
    this.dispatchEvent(new Event("error"));
  }

  send(data: string): void {
    this.onmessage?.(new MessageEvent("message", { data }));
  }

  close(): void {
    this.readyState = FakeEventSource.CLOSED;
  }
}

function onlySource(): FakeEventSource {
  expect(FakeEventSource.instances).toHaveLength(1);
  const source = FakeEventSource.instances[0];
  if (source === undefined) throw new Error("no event source");
  return source;
}

function stubFetch(status: number, body: string) {
  const fetchMock = vi.fn<typeof fetch>(() => Promise.resolve(new Response(body, { status })));
  vi.stubGlobal("fetch", fetchMock);
  return fetchMock;
}

beforeEach(() => {
  FakeEventSource.instances = [];
  vi.stubGlobal("EventSource", FakeEventSource);
});

afterEach(() => {
  vi.unstubAllGlobals();
  removeBridges();
  history.replaceState(null, "", "/");
});

describe("readServeToken", () => {
  it.each([
    { hash: `#token=${TOKEN}`, expected: TOKEN },
    { hash: "#token=ABCdef09", expected: "ABCdef09" },
    { hash: "#view=list&token=ab", expected: "ab" },
    { hash: "", expected: null },
    { hash: "#token=", expected: null },
    { hash: "#token=xyz", expected: null },
    { hash: "#token=ab%20cd", expected: null },
    { hash: "#other=ab", expected: null },
  ])("'$hash' → $expected", ({ hash, expected }) => {
    expect(readServeToken(hash)).toBe(expected);
  });
});

describe("installServeBridge", () => {
  it("installs a bridge when the address carries a token", () => {
    history.replaceState(null, "", `/#token=${TOKEN}`);
    expect(installServeBridge()).toBe(true);
    expect(isDesktopShell()).toBe(true);
  });

  it("leaves a plain browser page in browser mode", () => {
    expect(installServeBridge()).toBe(false);
    expect(isDesktopShell()).toBe(false);
  });

  it("never replaces a bridge that a host installed", () => {
    history.replaceState(null, "", `/#token=${TOKEN}`);
    const hostBridge = new FakeBridge().install();
    expect(installServeBridge()).toBe(false);
    expect(window.__kestrel).toBe(hostBridge);
  });

  it("carries invokeCommand over HTTP once installed", async () => {
    history.replaceState(null, "", `/#token=${TOKEN}`);
    installServeBridge();
    const fetchMock = stubFetch(200, '{"ok":{"ok":true,"backend":"Kestrelwin","version":"0.16.0"}}');
    await expect(invokeCommand("health")).resolves.toEqual({ ok: true, backend: "Kestrelwin", version: "0.16.0" });
    expect(fetchMock).toHaveBeenCalledOnce();
  });
});

describe("a new token in the address", () => {
  it("loads the page again, and what the page sends meanwhile carries the new token", async () => {
    const next = "a1".repeat(32);
    history.replaceState(null, "", `/#token=${TOKEN}`);
    installServeBridge();
    const reload = vi.fn();
    const at = (hash: string) =>
      vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, hash, reload } as Location);

    at(`#token=${TOKEN}`);
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    at("#other");
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    expect(reload).not.toHaveBeenCalled();

    at(`#token=${next}`);
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    expect(reload).toHaveBeenCalled();
    const fetchMock = stubFetch(200, '{"ok":1}');
    await invokeCommand("page_store_write");
    expect(new Headers(fetchMock.mock.calls[0]?.[1]?.headers).get(TOKEN_HEADER)).toBe(next);
  });

  it("reopens the event stream with its listeners once taken", async () => {
    const next = "a1".repeat(32);
    const bridge = createServeBridge(TOKEN);
    const seen: unknown[] = [];
    const listening = bridge.listen("e", (message) => seen.push(message.payload));
    onlySource().open();
    await listening;
    // The restarted host refuses the old token: the stream is closed for good.
    onlySource().fail(true);

    bridge.useToken(next);
    const reopened = FakeEventSource.instances.at(-1);
    expect(FakeEventSource.instances).toHaveLength(2);
    expect(reopened?.url).toBe(`/__kestrel/events?token=${next}`);
    reopened?.open();
    reopened?.send('{"event":"e","payload":"after"}');
    expect(seen).toEqual(["after"]);
  });
});

describe("invoke", () => {
  it("posts the arguments with the token to the command's address", async () => {
    const fetchMock = stubFetch(200, '{"ok":[]}');
    await createServeBridge(TOKEN).invoke("list_workspaces", { profileId: null });
    const [url, init] = fetchMock.mock.calls[0] ?? [];
    const headers = new Headers(init?.headers);
    expect(url).toBe("/__kestrel/invoke/list_workspaces");
    expect(init?.method).toBe("POST");
    expect(headers.get(TOKEN_HEADER)).toBe(TOKEN);
    expect(headers.get("Content-Type")).toBe("application/json");
    expect(init?.body).toBe('{"profileId":null}');
  });

  it("keeps a call alive past the page only while the page is being left, and only when it is small", async () => {
    const fetchMock = stubFetch(200, '{"ok":null}');
    const bridge = createServeBridge(TOKEN);
    const keepalive = async (content: string) => {
      await bridge.invoke("write_resource_text", { content });
      return fetchMock.mock.calls.at(-1)?.[1]?.keepalive;
    };
    expect(await keepalive("typed")).toBe(false);
    window.dispatchEvent(new Event("pagehide"));
    expect(await keepalive("typed")).toBe(true);
    // Counted in bytes: 21,000 CJK characters are 63,000 of them.
    expect(await keepalive("字".repeat(21_000))).toBe(false);
    window.dispatchEvent(new Event("pageshow"));
    expect(await keepalive("typed")).toBe(false);
  });

  it.each([
    { case: "no arguments", name: "health", args: undefined, url: "/__kestrel/invoke/health", body: "{}" },
    { case: "shell operation name", name: "plugin:dialog|open", args: { options: { directory: true } }, url: "/__kestrel/invoke/plugin%3Adialog%7Copen", body: '{"options":{"directory":true}}' },
  ])("request for $case", async ({ name, args, url, body }) => {
    const fetchMock = stubFetch(200, '{"ok":null}');
    await createServeBridge(TOKEN).invoke(name, args);
    expect(fetchMock.mock.calls[0]?.[0]).toBe(url);
    expect(fetchMock.mock.calls[0]?.[1]?.body).toBe(body);
  });

  it.each([
    { case: "a record", status: 200, body: '{"ok":{"id":"w1"}}', expected: { id: "w1" } },
    { case: "null", status: 200, body: '{"ok":null}', expected: null },
    { case: "a number", status: 200, body: '{"ok":3}', expected: 3 },
  ])("resolves with $case", async ({ status, body, expected }) => {
    stubFetch(status, body);
    await expect(createServeBridge(TOKEN).invoke("x")).resolves.toEqual(expected);
  });

  it.each([
    { case: "native error text", status: 200, body: '{"err":"工作空间不存在"}', expected: "工作空间不存在" },
    { case: "refused token with a body", status: 403, body: "forbidden", expected: texts.wrongToken },
    { case: "refused token without a body", status: 403, body: "", expected: texts.wrongToken },
    {
      case: "a body too large for the command",
      status: 413,
      body: '{"err":"request body too large: `health` takes at most 1024 bytes"}',
      expected: "request body too large: `health` takes at most 1024 bytes",
    },
  ])("rejects with $case", async ({ status, body, expected }) => {
    stubFetch(status, body);
    const call = createServeBridge(TOKEN).invoke("x");
    await expect(call).rejects.toThrow(expected);
    await expect(call.catch((e: unknown) => e instanceof ServeTokenRefused)).resolves.toBe(status === 403);
  });

  it("rejects with the one text of a call that never reached the program, whatever the browser said", async () => {
    vi.stubGlobal("fetch", vi.fn<typeof fetch>(() => Promise.reject(new TypeError("Failed to fetch"))));
    await expect(createServeBridge(TOKEN).invoke("write_resource_text", { content: "x" })).rejects.toThrow(new Error(PROGRAM_UNREACHABLE));
  });

  it.each([
    { case: "not JSON", body: "<html>" },
    { case: "neither ok nor err", body: '{"result":1}' },
    { case: "not an object", body: "[1]" },
  ])("rejects a malformed reply: $case", async ({ body }) => {
    stubFetch(200, body);
    await expect(createServeBridge(TOKEN).invoke("x")).rejects.toThrow(/malformed reply/);
  });
});

describe("listen", () => {
  it("resolves only once the shared stream is open", async () => {
    const bridge = createServeBridge(TOKEN);
    let resolved = false;
    const pending = bridge.listen("a", () => {}).then(() => (resolved = true));
    await Promise.resolve();
    expect(resolved).toBe(false);
    onlySource().open();
    await pending;
    expect(resolved).toBe(true);
  });

  it("shares one stream and dispatches each message to the listeners of its name", async () => {
    const bridge = createServeBridge(TOKEN);
    const seen: Array<[string, NativeEvent]> = [];
    const pendingA = bridge.listen("a", (message) => seen.push(["first", message]));
    onlySource().open();
    await pendingA;
    const unlistenB = await bridge.listen("a", (message) => seen.push(["second", message]));
    await bridge.listen("b", (message) => seen.push(["third", message]));
    const source = onlySource();
    expect(source.url).toBe(`/__kestrel/events?token=${TOKEN}`);

    source.send('{"event":"a","payload":{"n":1}}');
    unlistenB();
    source.send('{"event":"a","payload":2}');
    source.send('{"event":"c","payload":3}');

    expect(seen).toEqual([
      ["first", { event: "a", id: 1, payload: { n: 1 } }],
      ["second", { event: "a", id: 2, payload: { n: 1 } }],
      ["first", { event: "a", id: 1, payload: 2 }],
    ]);
  });

  it("ignores malformed messages and survives a failing listener", async () => {
    const bridge = createServeBridge(TOKEN);
    const received: unknown[] = [];
    const pending = bridge.listen("a", () => {
      throw new Error("listener bug");
    });
    onlySource().open();
    await pending;
    await bridge.listen("a", (message) => received.push(message.payload));
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});

    for (const data of ["not json", '{"payload":1}', '{"event":5}', "[]", '{"event":"a","payload":"kept"}']) {
      onlySource().send(data);
    }

    expect(received).toEqual(["kept"]);
    expect(consoleError).toHaveBeenCalledOnce();
  });

  it("keeps waiting through a retry and fails when the stream is closed before opening", async () => {
    const bridge = createServeBridge(TOKEN);
    const pending = bridge.listen("a", () => {});
    onlySource().fail(false);
    onlySource().fail(true);
    await expect(pending).rejects.toThrow("event stream of the serve host is closed");

    const retry = bridge.listen("a", () => {});
    expect(FakeEventSource.instances).toHaveLength(2);
    FakeEventSource.instances[1]?.open();
    await expect(retry).resolves.toBeTypeOf("function");
  });
});

describe("convertFileSrc", () => {
  it.each([
    { path: "/home/u/a.png", expected: `/__kestrel/asset?token=${TOKEN}&path=%2Fhome%2Fu%2Fa.png` },
    { path: "/数据/a b&c=#.pdf", expected: `/__kestrel/asset?token=${TOKEN}&path=%2F%E6%95%B0%E6%8D%AE%2Fa%20b%26c%3D%23.pdf` },
  ])("$path", ({ path, expected }) => {
    expect(createServeBridge(TOKEN).convertFileSrc(path, "asset")).toBe(expected);
  });
});

describe("a served page without a valid token", () => {
  afterEach(() => {
    removeBridges();
    window.location.hash = "";
    document.body.replaceChildren();
  });

  // `status`: the host's answer to the page's probe of its own route.
  const cases: Array<{ name: string; hash: string; status: number | "offline"; bridge?: boolean; shown: string | null }> = [
    { name: "served by --serve, no token", hash: "", status: 403, shown: texts.missingToken },
    { name: "served by --serve, a token it refuses", hash: `#token=${TOKEN}`, status: 403, shown: texts.wrongToken },
    { name: "served by --serve, its token", hash: `#token=${TOKEN}`, status: 200, shown: null },
    { name: "another server", hash: "", status: 404, shown: null },
    { name: "another server, a token in the address", hash: `#token=${TOKEN}`, status: 404, shown: null },
    { name: "no server", hash: "", status: "offline", shown: null },
    { name: "the window's page", hash: "", status: 403, bridge: true, shown: null },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      window.location.hash = c.hash;
      if (c.bridge === true) new FakeBridge().install();
      const fetchImpl = vi.fn(async (_url: string, init?: RequestInit) => {
        if (c.status === "offline") throw new TypeError("network");
        // The probe carries the address's token, as every call of the page does.
        const sent = new Headers(init?.headers).get(TOKEN_HEADER);
        expect(sent).toBe(c.hash === "" ? null : TOKEN);
        return new Response("", { status: c.status });
      });
      const problem = await reportServeTokenProblem(fetchImpl as unknown as typeof fetch);
      expect(problem === null).toBe(c.shown === null);
      const notice = document.querySelector('[data-testid="serve-token-notice"]');
      expect(notice?.textContent ?? null).toBe(c.shown);
      if (c.bridge === true) expect(fetchImpl).not.toHaveBeenCalled();
    });
  }

  it("starts again once a token is put into the address", async () => {
    const reload = vi.fn();
    vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, hash: "", reload } as Location);
    await reportServeTokenProblem((async () => new Response("", { status: 403 })) as unknown as typeof fetch);
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    expect(reload).not.toHaveBeenCalled();
    vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, hash: `#token=${TOKEN}`, reload } as Location);
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    expect(reload).toHaveBeenCalled();
  });
});
