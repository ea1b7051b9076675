/**
 * Page side of the `--serve` host: the same `window.__kestrel` bridge as in
 * the window, carried over HTTP to the local server that served the page, so
 * that a plain browser drives the real native side.
 *
 * Invariants:
 *   1. Installed only when the address carries `#code=<hex>` and no host has
 *      installed a bridge already; a bridge of the window host always wins.
 *   2. The code is one-time: the page gives it to the host at once, before
 *      any call, for the run's credential, a cookie the page never sees
 *      (HttpOnly) and every request then carries. The printed address lands
 *      in the browser's command line, which any account reads, so it is
 *      worthless once used: a reload, or another tab of the same browser,
 *      finds its code refused and goes on with the cookie it already holds;
 *      another browser gets nowhere.
 *   3. All subscriptions share one event stream, and `listen` resolves only
 *      once that stream is open, so an event that a command emits right after
 *      the subscription reaches its listener.
 *   4. A new code put into the address (a host started again with the
 *      same `--port`, so only the fragment changes and the browser loads
 *      nothing) is exchanged, then loads the page again: a new run of the
 *      program holds other state (the active profile, the page's store), and
 *      the page starts over with it. What the page sends as it goes already
 *      carries the new credential.
 *   5. A call made while the page is being left (a save on `pagehide`) is
 *      sent from the main thread, so that it outlives the page when the
 *      browser allows that for its size; while the page stays, calls are
 *      turned into JSON and sent in the page's worker (`lib/offThread.ts`),
 *      in the order made.
 *   6. A call the host refuses for its credential fails with
 *      `ServeTokenRefused`, whose text tells the person what to do. That
 *      refusal and a new credential are announced on the bus
 *      (`serveTokenRefused`, `serveTokenChanged`), so that no address a
 *      former run of the program gave is used on.
 */
import { BUS, dispatchBus } from "../lib/bus";
import { isRecord } from "../lib/isRecord";
import { createOffThread, type OffThread } from "../lib/offThread";
import { postJson, replyOf, type PostReply } from "../lib/offThreadJobs";
import type { CommandArgs, KestrelBridge, NativeEventHandler, Unlisten } from "./bridge";
import { PROGRAM_UNREACHABLE } from "./shell";
import { texts } from "./texts";

export const CODE_HEADER = "X-Kestrel-Code";

const CODE_PATTERN = /^[0-9a-fA-F]+$/;

/** Chromium refuses a request that outlives its page once such bodies in flight pass 64 KiB. */
export const KEEPALIVE_BODY_LIMIT = 60 * 1024;

interface Listener {
  event: string;
  handler: NativeEventHandler;
}

/** The one-time code from an address fragment such as "#code=ab12", or null. */
export function readServeCode(hash: string): string | null {
  const params = new URLSearchParams(hash.startsWith("#") ? hash.slice(1) : hash);
  const code = params.get("code");
  return code !== null && CODE_PATTERN.test(code) ? code : null;
}

/**
 * Gives the host the address's code for the run's cookie. A refusal (a code
 * used already) is no failure here: the browser may hold the cookie from
 * that use, and the calls tell whether it does.
 */
async function exchangeCode(code: string, fetchImpl: typeof fetch): Promise<void> {
  try {
    await fetchImpl("/__kestrel/session", { method: "POST", headers: { [CODE_HEADER]: code } });
  } catch {
    // No program answers: the calls say so.
  }
}

/** The "err" of a refusal's JSON body (a body too large for its command), if it has one. */
function refusalText(text: string): string | null {
  try {
    const reply: unknown = JSON.parse(text);
    return isRecord(reply) && typeof reply.err === "string" ? reply.err : null;
  } catch {
    return null;
  }
}

/** A call the serve host refused for its credential (a tab left open across a restart: the port is kept, the credential is new). */
export class ServeTokenRefused extends Error {
  constructor() {
    super(texts.wrongToken);
    this.name = "ServeTokenRefused";
  }
}

function readInvokeReply(response: PostReply): unknown {
  const { text } = response;
  // The host refuses its routes with 403 for the credential alone: the
  // page's own requests always carry its Host and Origin.
  if (response.status === 403) throw new ServeTokenRefused();
  if (response.status < 200 || response.status > 299) {
    throw new Error(refusalText(text) ?? (text || `HTTP ${response.status}`));
  }
  let reply: unknown;
  try {
    reply = JSON.parse(text);
  } catch {
    throw new Error(`malformed reply from ${response.url || "the serve host"}`);
  }
  if (isRecord(reply)) {
    if ("err" in reply) throw new Error(String(reply.err));
    if ("ok" in reply) return reply.ok;
  }
  throw new Error(`malformed reply from ${response.url || "the serve host"}`);
}

class SharedEventStream {
  private opened: Promise<void> | null = null;
  private source: EventSource | null = null;
  private readonly listeners = new Map<number, Listener>();
  private nextId = 1;

  constructor(
    private readonly url: string,
    private readonly ready: () => Promise<void>,
  ) {}

  /** Reopens the stream (with a new credential); the subscriptions stay. */
  reopen(): void {
    this.source?.close();
    this.source = null;
    this.opened = null;
    if (this.listeners.size > 0) this.connect().catch((error: unknown) => console.warn("[serveBridge] event stream:", error));
  }

  async listen(event: string, handler: NativeEventHandler): Promise<Unlisten> {
    await this.ready();
    await this.connect();
    const id = this.nextId++;
    this.listeners.set(id, { event, handler });
    return () => {
      this.listeners.delete(id);
    };
  }

  private connect(): Promise<void> {
    if (this.opened === null) {
      const source = new EventSource(this.url);
      this.source = source;
      source.onmessage = (message: MessageEvent<string>) => this.dispatch(message.data);
      this.opened = new Promise<void>((resolve, reject) => {
        source.addEventListener("open", () => resolve(), { once: true });
        source.addEventListener("error", () => {
          // A closed source is final (refused or gone); a connecting one retries.
          if (source.readyState === EventSource.CLOSED && this.source === source) {
            this.opened = null;
            reject(new Error("event stream of the serve host is closed"));
          }
        });
      });
    }
    return this.opened;
  }

  private dispatch(data: string): void {
    let message: unknown;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (!isRecord(message) || typeof message.event !== "string") {
      return;
    }
    const { event, payload } = message;
    for (const [id, listener] of [...this.listeners]) {
      if (listener.event !== event) continue;
      try {
        listener.handler({ event, id, payload });
      } catch (error: unknown) {
        // One failing listener must not starve the others of the same event.
        console.error(`[serveBridge] listener of ${event} failed:`, error);
      }
    }
  }
}

/** Whether the page is being left, followed from `pagehide` and `pageshow` (the page came back). */
function followLeaving(): () => boolean {
  let leaving = false;
  if (typeof window !== "undefined") {
    window.addEventListener("pagehide", () => (leaving = true));
    window.addEventListener("pageshow", () => (leaving = false));
  }
  return () => leaving;
}

/** A page's requests are cancelled when it goes, unless kept alive; only small bodies may be. */
function outlivesPage(body: string): boolean {
  return new TextEncoder().encode(body).length <= KEEPALIVE_BODY_LIMIT;
}

export interface ServeBridge extends KestrelBridge {
  /** Exchanges a new code; every request after carries its credential, and the event stream is reopened with it. */
  useCode(code: string): Promise<void>;
}

/**
 * `offThread` sends the calls while the page stays: turning a long text into
 * JSON and handing it to the network holds the main thread for as long as a
 * key waits on screen.
 */
export function createServeBridge(
  initialCode: string,
  fetchImpl: typeof fetch = (input, init) => fetch(input, init),
  offThread: OffThread = createOffThread(() => null, fetchImpl),
): ServeBridge {
  let code = initialCode;
  let exchanged = exchangeCode(code, fetchImpl);
  const stream = new SharedEventStream("/__kestrel/events", () => exchanged);
  const leaving = followLeaving();
  return {
    async invoke(name: string, args?: CommandArgs): Promise<unknown> {
      const url = `/__kestrel/invoke/${encodeURIComponent(name)}`;
      await exchanged;
      // A worker's requests go with the page: as it goes, calls are sent from here, where a small one may outlive it.
      const outcome = leaving() ? replyOf(await postJson(url, args, fetchImpl, outlivesPage)) : await offThread.postJson(url, args);
      // The request got no answer at all: each browser words that its own way ("Failed to fetch").
      if (outcome === null) throw new Error(PROGRAM_UNREACHABLE);
      try {
        return readInvokeReply(outcome);
      } catch (error) {
        if (error instanceof ServeTokenRefused) dispatchBus(BUS.serveTokenRefused);
        throw error;
      }
    },
    listen(event: string, handler: NativeEventHandler): Promise<Unlisten> {
      return stream.listen(event, handler);
    },
    convertFileSrc(path: string): string {
      return `/__kestrel/asset?path=${encodeURIComponent(path)}`;
    },
    // The page runs in a browser, where the server cannot open a window.
    nativeDialogs: false,
    async useCode(next: string): Promise<void> {
      if (next === code) return;
      code = next;
      exchanged = exchangeCode(next, fetchImpl);
      await exchanged;
      stream.reopen();
      dispatchBus(BUS.serveTokenChanged);
    },
  };
}

/** Installs the bridge when the page was served by `--serve`; true when it did. */
export function installServeBridge(): boolean {
  if (typeof window === "undefined" || window.__kestrel !== undefined) {
    return false;
  }
  const code = readServeCode(window.location.hash);
  if (code === null) {
    return false;
  }
  const bridge = createServeBridge(code, undefined, createOffThread());
  window.__kestrel = bridge;
  let current = code;
  window.addEventListener("hashchange", () => {
    const next = readServeCode(window.location.hash);
    if (next === null || next === current) return;
    current = next;
    void bridge.useCode(next).then(() => window.location.reload());
  });
  return true;
}

export type ServeTokenProblem = "missing" | "wrong";

/**
 * What keeps a page that `--serve` served from reaching the program: an
 * address without the code, or a credential the host refuses (403 on its
 * own route, which any other server the page may come from does not know):
 * a code used by another browser, or a tab left from a former run. Null for
 * a page the host answers and for the window's page, whose host gave the
 * bridge itself.
 */
export async function serveTokenProblem(fetchImpl: typeof fetch = fetch): Promise<ServeTokenProblem | null> {
  if (typeof window === "undefined") return null;
  const code = readServeCode(window.location.hash);
  const bridge = window.__kestrel;
  if (bridge !== undefined) {
    if (code === null) return null;
    // Asked through the bridge, which has given the code before.
    try {
      await bridge.invoke("health");
      return null;
    } catch (error) {
      return error instanceof ServeTokenRefused ? "wrong" : null;
    }
  }
  try {
    const response = await fetchImpl("/__kestrel/invoke/health", { method: "POST", body: "{}" });
    // Without a code the page has no bridge, even in a browser that holds
    // the cookie and is answered.
    if (response.status === 403) return code === null ? "missing" : "wrong";
    return code === null && response.ok ? "missing" : null;
  } catch {
    return null;
  }
}

/**
 * Puts the notice of a missing or refused code at the top of the page when
 * one applies; once the person gives the address a code, the page starts
 * again with it (only the fragment changes, so the browser loads nothing).
 */
export async function reportServeTokenProblem(fetchImpl: typeof fetch = fetch): Promise<ServeTokenProblem | null> {
  const problem = await serveTokenProblem(fetchImpl);
  if (problem === null) return null;
  const notice = document.createElement("div");
  notice.setAttribute("role", "alert");
  notice.dataset.testid = "serve-token-notice";
  notice.textContent = problem === "missing" ? texts.missingToken : texts.wrongToken;
  notice.style.cssText = "padding:8px 16px;background:#fff4e5;color:#7a4b00;font-size:14px";
  document.body.prepend(notice);
  // A page with a bridge loads again once its new code is exchanged; one
  // without has none to give it.
  if (window.__kestrel === undefined) {
    window.addEventListener("hashchange", () => {
      if (readServeCode(window.location.hash) !== null) window.location.reload();
    });
  }
  return problem;
}
