import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import type { NativeEvent } from "./bridge";
import { BUS, listenBus } from "../lib/bus";
import {
  CODE_HEADER,
  createServeBridge,
  installServeBridge,
  readServeCode,
  reportServeTokenProblem,
  ServeTokenRefused,
} from "./serveBridge";
import type { OffThread } from "../lib/offThread";
import { texts } from "./texts";
import { invokeCommand, isDesktopShell, PROGRAM_UNREACHABLE } from "./shell";

const CODE = "0f".repeat(32);
const SESSION = "/__kestrel/session";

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

/** The stream, once the bridge has given its code and opened one. */
async function openedSource(count = 1): Promise<FakeEventSource> {
  await vi.waitFor(() => expect(FakeEventSource.instances).toHaveLength(count));
  const source = FakeEventSource.instances[count - 1];
  if (source === undefined) throw new Error("no event source");
  return source;
}

/** Answers every call with `body`, and the code's exchange with `session`. */
function stubFetch(status: number, body: string, session = 204) {
  const fetchMock = vi.fn<typeof fetch>((input) =>
    Promise.resolve(input === SESSION ? new Response(null, { status: session }) : new Response(body, { status })),
  );
  vi.stubGlobal("fetch", fetchMock);
  return fetchMock;
}

/** The calls the bridge made, the code's exchange left out. */
function callsOf(fetchMock: ReturnType<typeof stubFetch>) {
  return fetchMock.mock.calls.filter(([url]) => url !== SESSION);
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

describe("readServeCode", () => {
  it.each([
    { hash: `#code=${CODE}`, expected: CODE },
    { hash: "#code=ABCdef09", expected: "ABCdef09" },
    { hash: "#view=list&code=ab", expected: "ab" },
    { hash: "", expected: null },
    { hash: "#code=", expected: null },
    { hash: "#code=xyz", expected: null },
    { hash: "#code=ab%20cd", expected: null },
    { hash: `#token=${CODE}`, expected: null },
  ])("'$hash' → $expected", ({ hash, expected }) => {
    expect(readServeCode(hash)).toBe(expected);
  });
});

describe("installServeBridge", () => {
  it("installs a bridge when the address carries a code", () => {
    stubFetch(200, "{}");
    history.replaceState(null, "", `/#code=${CODE}`);
    expect(installServeBridge()).toBe(true);
    expect(isDesktopShell()).toBe(true);
  });

  it("leaves a plain browser page in browser mode", () => {
    expect(installServeBridge()).toBe(false);
    expect(isDesktopShell()).toBe(false);
  });

  it("never replaces a bridge that a host installed", () => {
    history.replaceState(null, "", `/#code=${CODE}`);
    const hostBridge = new FakeBridge().install();
    expect(installServeBridge()).toBe(false);
    expect(window.__kestrel).toBe(hostBridge);
  });

  it("carries invokeCommand over HTTP once installed", async () => {
    const fetchMock = stubFetch(200, '{"ok":{"ok":true,"backend":"Kestrelwin","version":"0.16.0"}}');
    history.replaceState(null, "", `/#code=${CODE}`);
    installServeBridge();
    await expect(invokeCommand("health")).resolves.toEqual({ ok: true, backend: "Kestrelwin", version: "0.16.0" });
    expect(callsOf(fetchMock)).toHaveLength(1);
  });
});

describe("the one-time code", () => {
  it("is given once, before the first call, and no call carries it", async () => {
    const fetchMock = stubFetch(200, '{"ok":null}');
    const bridge = createServeBridge(CODE);
    await bridge.invoke("health");
    await bridge.invoke("list_workspaces");
    const [first, ...rest] = fetchMock.mock.calls;
    expect(first?.[0]).toBe(SESSION);
    expect(first?.[1]?.method).toBe("POST");
    expect(new Headers(first?.[1]?.headers).get(CODE_HEADER)).toBe(CODE);
    expect(rest.map(([url]) => url)).toEqual(["/__kestrel/invoke/health", "/__kestrel/invoke/list_workspaces"]);
    for (const [, init] of rest) expect(new Headers(init?.headers).get(CODE_HEADER)).toBeNull();
  });

  it("refused (used already: a reload, another tab) leaves the calls to the cookie the browser holds", async () => {
    stubFetch(200, '{"ok":"answered"}', 403);
    await expect(createServeBridge(CODE).invoke("health")).resolves.toBe("answered");
  });

  it("refused to a browser without the cookie leaves every call refused", async () => {
    stubFetch(403, "forbidden", 403);
    await expect(createServeBridge(CODE).invoke("health")).rejects.toBeInstanceOf(ServeTokenRefused);
  });
});

describe("a new code in the address", () => {
  it("is given before the page loads again, and what the page sends meanwhile carries its credential", async () => {
    const next = "a1".repeat(32);
    const fetchMock = stubFetch(200, '{"ok":1}');
    history.replaceState(null, "", `/#code=${CODE}`);
    installServeBridge();
    const reload = vi.fn();
    const at = (hash: string) =>
      vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, hash, reload } as Location);

    at(`#code=${CODE}`);
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    at("#other");
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    await invokeCommand("health");
    expect(reload).not.toHaveBeenCalled();

    at(`#code=${next}`);
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    await vi.waitFor(() => expect(reload).toHaveBeenCalled());
    const given = fetchMock.mock.calls.flatMap(([url, init], i) =>
      url === SESSION ? [{ code: new Headers(init?.headers).get(CODE_HEADER), order: fetchMock.mock.invocationCallOrder[i] ?? 0 }] : [],
    );
    // Earlier tests' pages listen too: each gives the new code once.
    expect(new Set(given.map(({ code }) => code))).toEqual(new Set([CODE, next]));
    const givenNext = Math.min(...given.filter(({ code }) => code === next).map(({ order }) => order));
    expect(givenNext).toBeLessThan(reload.mock.invocationCallOrder[0] ?? 0);
  });

  it("reopens the event stream with its listeners once given, and says the page's credential changed", async () => {
    stubFetch(200, "{}");
    const next = "a1".repeat(32);
    const bridge = createServeBridge(CODE);
    const seen: unknown[] = [];
    const changed = vi.fn();
    const unlisten = listenBus(BUS.serveTokenChanged, changed);
    const listening = bridge.listen("e", (message) => seen.push(message.payload));
    (await openedSource()).open();
    await listening;
    // The restarted host refuses the old cookie: the stream is closed for good.
    onlySource().fail(true);

    await bridge.useCode(next);
    const reopened = await openedSource(2);
    expect(reopened.url).toBe("/__kestrel/events");
    expect(changed).toHaveBeenCalledOnce();
    reopened.open();
    reopened.send('{"event":"e","payload":"after"}');
    expect(seen).toEqual(["after"]);
    unlisten();
  });
});

describe("invoke", () => {
  it("posts the arguments to the command's address", async () => {
    const fetchMock = stubFetch(200, '{"ok":[]}');
    await createServeBridge(CODE).invoke("list_workspaces", { profileId: null });
    const [url, init] = callsOf(fetchMock)[0] ?? [];
    const headers = new Headers(init?.headers);
    expect(url).toBe("/__kestrel/invoke/list_workspaces");
    expect(init?.method).toBe("POST");
    expect(headers.get("Content-Type")).toBe("application/json");
    expect(init?.body).toBe('{"profileId":null}');
  });

  it("keeps a call alive past the page only while the page is being left, and only when it is small", async () => {
    const fetchMock = stubFetch(200, '{"ok":null}');
    const bridge = createServeBridge(CODE);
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

  it("sends the calls off the main thread while the page stays, and from it as the page goes, where they may outlive it", async () => {
    const fetchMock = stubFetch(200, '{"ok":"main"}');
    const offThread = {
      sha256: vi.fn<OffThread["sha256"]>(),
      postJson: vi.fn<OffThread["postJson"]>(() => Promise.resolve({ status: 200, text: '{"ok":"worker"}', url: "" })),
      close: vi.fn(),
    };
    const bridge = createServeBridge(CODE, undefined, offThread);
    await expect(bridge.invoke("write_resource_text", { content: "typed" })).resolves.toBe("worker");
    expect(offThread.postJson).toHaveBeenCalledWith("/__kestrel/invoke/write_resource_text", { content: "typed" });
    expect(callsOf(fetchMock)).toEqual([]);
    window.dispatchEvent(new Event("pagehide"));
    await expect(bridge.invoke("write_resource_text", { content: "typed" })).resolves.toBe("main");
    expect(callsOf(fetchMock)[0]?.[1]?.keepalive).toBe(true);
    expect(offThread.postJson).toHaveBeenCalledTimes(1);
    window.dispatchEvent(new Event("pageshow"));
    offThread.postJson.mockResolvedValueOnce(null);
    await expect(bridge.invoke("health")).rejects.toThrow(new Error(PROGRAM_UNREACHABLE));
  });

  it.each([
    { case: "no arguments", name: "health", args: undefined, url: "/__kestrel/invoke/health", body: "{}" },
    { case: "shell operation name", name: "plugin:dialog|open", args: { options: { directory: true } }, url: "/__kestrel/invoke/plugin%3Adialog%7Copen", body: '{"options":{"directory":true}}' },
  ])("request for $case", async ({ name, args, url, body }) => {
    const fetchMock = stubFetch(200, '{"ok":null}');
    await createServeBridge(CODE).invoke(name, args);
    expect(callsOf(fetchMock)[0]?.[0]).toBe(url);
    expect(callsOf(fetchMock)[0]?.[1]?.body).toBe(body);
  });

  it.each([
    { case: "a record", status: 200, body: '{"ok":{"id":"w1"}}', expected: { id: "w1" } },
    { case: "null", status: 200, body: '{"ok":null}', expected: null },
    { case: "a number", status: 200, body: '{"ok":3}', expected: 3 },
  ])("resolves with $case", async ({ status, body, expected }) => {
    stubFetch(status, body);
    await expect(createServeBridge(CODE).invoke("x")).resolves.toEqual(expected);
  });

  it.each([
    { case: "native error text", status: 200, body: '{"err":"工作空间不存在"}', expected: "工作空间不存在" },
    { case: "refused credential with a body", status: 403, body: "forbidden", expected: texts.wrongToken },
    { case: "refused credential without a body", status: 403, body: "", expected: texts.wrongToken },
    {
      case: "a body too large for the command",
      status: 413,
      body: '{"err":"request body too large: `health` takes at most 1024 bytes"}',
      expected: "request body too large: `health` takes at most 1024 bytes",
    },
  ])("rejects with $case", async ({ status, body, expected }) => {
    stubFetch(status, body);
    const call = createServeBridge(CODE).invoke("x");
    await expect(call).rejects.toThrow(expected);
    await expect(call.catch((e: unknown) => e instanceof ServeTokenRefused)).resolves.toBe(status === 403);
  });

  it("rejects with the one text of a call that never reached the program, whatever the browser said", async () => {
    vi.stubGlobal("fetch", vi.fn<typeof fetch>(() => Promise.reject(new TypeError("Failed to fetch"))));
    await expect(createServeBridge(CODE).invoke("write_resource_text", { content: "x" })).rejects.toThrow(new Error(PROGRAM_UNREACHABLE));
  });

  it.each([
    { case: "not JSON", body: "<html>" },
    { case: "neither ok nor err", body: '{"result":1}' },
    { case: "not an object", body: "[1]" },
  ])("rejects a malformed reply: $case", async ({ body }) => {
    stubFetch(200, body);
    await expect(createServeBridge(CODE).invoke("x")).rejects.toThrow(/malformed reply/);
  });
});

describe("listen", () => {
  beforeEach(() => {
    stubFetch(200, "{}");
  });

  it("resolves only once the shared stream is open", async () => {
    const bridge = createServeBridge(CODE);
    let resolved = false;
    const pending = bridge.listen("a", () => {}).then(() => (resolved = true));
    const source = await openedSource();
    expect(resolved).toBe(false);
    source.open();
    await pending;
    expect(resolved).toBe(true);
  });

  it("shares one stream and dispatches each message to the listeners of its name", async () => {
    const bridge = createServeBridge(CODE);
    const seen: Array<[string, NativeEvent]> = [];
    const pendingA = bridge.listen("a", (message) => seen.push(["first", message]));
    (await openedSource()).open();
    await pendingA;
    const unlistenB = await bridge.listen("a", (message) => seen.push(["second", message]));
    await bridge.listen("b", (message) => seen.push(["third", message]));
    const source = onlySource();
    expect(source.url).toBe("/__kestrel/events");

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
    const bridge = createServeBridge(CODE);
    const received: unknown[] = [];
    const pending = bridge.listen("a", () => {
      throw new Error("listener bug");
    });
    (await openedSource()).open();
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
    const bridge = createServeBridge(CODE);
    const pending = bridge.listen("a", () => {});
    (await openedSource()).fail(false);
    onlySource().fail(true);
    await expect(pending).rejects.toThrow("event stream of the serve host is closed");

    const retry = bridge.listen("a", () => {});
    (await openedSource(2)).open();
    await expect(retry).resolves.toBeTypeOf("function");
  });
});

describe("convertFileSrc", () => {
  it.each([
    { path: "/home/u/a.png", expected: "/__kestrel/asset?path=%2Fhome%2Fu%2Fa.png" },
    { path: "/数据/a b&c=#.pdf", expected: "/__kestrel/asset?path=%2F%E6%95%B0%E6%8D%AE%2Fa%20b%26c%3D%23.pdf" },
  ])("$path", ({ path, expected }) => {
    stubFetch(200, "{}");
    expect(createServeBridge(CODE).convertFileSrc(path, "asset")).toBe(expected);
  });
});

describe("a served page without a valid credential", () => {
  afterEach(() => {
    removeBridges();
    window.location.hash = "";
    document.body.replaceChildren();
  });

  // `status`: the host's answer to the page's probe of its own route.
  const cases: Array<{ name: string; hash: string; status: number | "offline"; bridge?: "window" | "serve"; shown: string | null }> = [
    { name: "served by --serve, no code", hash: "", status: 403, shown: texts.missingToken },
    { name: "served by --serve, no code, in a browser that holds the cookie", hash: "", status: 200, shown: texts.missingToken },
    { name: "served by --serve, a code it refuses and no cookie", hash: `#code=${CODE}`, status: 403, bridge: "serve", shown: texts.wrongToken },
    { name: "served by --serve, a code used already and its cookie", hash: `#code=${CODE}`, status: 200, bridge: "serve", shown: null },
    { name: "another server", hash: "", status: 404, shown: null },
    { name: "another server, a code in the address", hash: `#code=${CODE}`, status: 404, bridge: "serve", shown: null },
    { name: "no server", hash: "", status: "offline", shown: null },
    { name: "the window's page", hash: "", status: 403, bridge: "window", shown: null },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      window.location.hash = c.hash;
      const fetchImpl = vi.fn(async (url: string) => {
        if (c.status === "offline") throw new TypeError("network");
        return url === SESSION ? new Response(null, { status: 403 }) : new Response(c.status === 200 ? '{"ok":{}}' : "", { status: c.status });
      });
      vi.stubGlobal("fetch", fetchImpl);
      if (c.bridge === "window") new FakeBridge().install();
      if (c.bridge === "serve") installServeBridge();
      const problem = await reportServeTokenProblem(fetchImpl as unknown as typeof fetch);
      expect(problem === null).toBe(c.shown === null);
      const notice = document.querySelector('[data-testid="serve-token-notice"]');
      expect(notice?.textContent ?? null).toBe(c.shown);
      if (c.bridge === "window") expect(fetchImpl).not.toHaveBeenCalled();
    });
  }

  it("starts again once a code is put into the address", async () => {
    const reload = vi.fn();
    vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, hash: "", reload } as Location);
    await reportServeTokenProblem((async () => new Response("", { status: 403 })) as unknown as typeof fetch);
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    expect(reload).not.toHaveBeenCalled();
    vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, hash: `#code=${CODE}`, reload } as Location);
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    expect(reload).toHaveBeenCalled();
  });
});
