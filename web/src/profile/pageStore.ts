/**
 * The program's store of what the page keeps between runs (settings,
 * sessions, conversations, editor drafts), reached through its commands.
 *
 * A page that `--serve` served lives at `http://127.0.0.1:<port>`, where any
 * program may serve a page of its own while ours is stopped: what the
 * browser keeps for that address is theirs to read and to plant. So nothing
 * of value is kept there, and nothing read from there is trusted.
 *
 * Invariants:
 *   1. The settings are read whole once, before the first render
 *      (`openPageStore`); reads then come from memory, and each change is
 *      sent to the program, in the order made, the changes made meanwhile
 *      going together in the next call. A change made as the page goes is
 *      sent at once, so that it can outlive the page.
 *   2. Without the program (no bridge, or it did not answer) nothing is
 *      kept: the settings stay in memory, and `pageStoreOpened` is false.
 *   3. A write that names revisions (`expect`) lands only while every key
 *      still has the revision named, so a read-decide-write of one page is
 *      never interleaved with another page's write.
 */
import { isRecord } from "../lib/isRecord";
import { ServeTokenRefused } from "../native/serveBridge";
import { invokeCommand, isDesktopShell, PROGRAM_UNREACHABLE } from "../native/shell";
import { type PageHostKind, readItem, setPageHost, type SettingsBackend, useSettingsBackend } from "./storage";

export type PageArea = "settings" | "conversations" | "drafts";

export interface PageEntry {
  key: string;
  /** Absent when the key holds no value. */
  content?: string;
  /** 0 when the key holds no value. */
  revision: number;
}

export interface PageWriteRequest {
  puts?: ReadonlyArray<readonly [string, string]>;
  removes?: readonly string[];
  expect?: ReadonlyArray<{ key: string; revision: number }>;
}

export interface PageAreaStore {
  read(keys: readonly string[]): Promise<PageEntry[]>;
  list(prefix: string): Promise<PageEntry[]>;
  /** False, and nothing written, when an expected revision no longer holds. */
  write(request: PageWriteRequest): Promise<boolean>;
}

const LOG = "[pageStore]";

function isPageEntry(value: unknown): value is PageEntry {
  return (
    isRecord(value) &&
    typeof value.key === "string" &&
    typeof value.revision === "number" &&
    (value.content === undefined || value.content === null || typeof value.content === "string")
  );
}

function entriesOf(value: unknown, command: string): PageEntry[] {
  if (!Array.isArray(value) || !value.every(isPageEntry)) throw new Error(`${command}: malformed answer`);
  return value.map((entry) => (typeof entry.content === "string" ? entry : { key: entry.key, revision: entry.revision }));
}

/** One area of the program's store. */
export function pageArea(area: PageArea): PageAreaStore {
  return {
    async read(keys) {
      return entriesOf(await invokeCommand("page_store_read", { area, keys: [...keys] }), "page_store_read");
    },
    async list(prefix) {
      return entriesOf(await invokeCommand("page_store_list", { area, prefix }), "page_store_list");
    },
    async write({ puts = [], removes = [], expect = [] }) {
      const answer = await invokeCommand("page_store_write", {
        area,
        puts: puts.map(([key, content]) => ({ key, content })),
        removes: [...removes],
        expect: [...expect],
      });
      if (!isRecord(answer) || typeof answer.written !== "boolean") throw new Error("page_store_write: malformed answer");
      return answer.written;
    },
  };
}

/** Whether the page is being left, followed from `pagehide` and `pageshow`. */
function followLeaving(): () => boolean {
  let leaving = false;
  window.addEventListener("pagehide", () => (leaving = true));
  window.addEventListener("pageshow", () => (leaving = false));
  return () => leaving;
}

/** After a write of the settings failed (a full disk), the next try comes this long after it. */
export const SETTINGS_RETRY_MS = 5000;

/** The settings, and a way to learn that what they hold has reached the program. */
export interface ProgramSettings extends SettingsBackend {
  /** Resolves once every change made so far is written; rejects with the failure while a write of one fails. */
  written(): Promise<void>;
  /** What the program holds for `key`, as far as this page knows: what it read, then each write of its that landed. */
  stored(key: string): string | null;
  /** Calls `listener` after each write lands or fails; answers how to stop. */
  onWrites(listener: () => void): () => void;
}

/**
 * The settings in memory, each change sent to the program's "settings"
 * area: one call at a time, so that two changes of a key land in order. A
 * change whose write failed is tried again every `SETTINGS_RETRY_MS` until
 * it lands; setting its value again sends it again at once.
 */
export function programSettings(entries: readonly PageEntry[], store: PageAreaStore = pageArea("settings")): ProgramSettings {
  const values = new Map<string, string>();
  for (const entry of entries) if (entry.content !== undefined) values.set(entry.key, entry.content);
  const stored = new Map(values);
  const listeners = new Set<() => void>();
  const tell = () => {
    for (const listener of listeners) listener();
  };
  const pending = new Map<string, string | null>();
  /** Keys whose last write failed, and why. */
  const unsent = new Set<string>();
  let failure: unknown = null;
  let sending = false;
  let queued = false;
  let retry: ReturnType<typeof setTimeout> | null = null;
  let waiters: Array<{ resolve: () => void; reject: (reason: unknown) => void }> = [];
  const leaving = typeof window === "undefined" ? () => false : followLeaving();

  const answerWaiters = () => {
    if (sending || (pending.size > 0 && unsent.size === 0)) return;
    const answered = waiters;
    waiters = [];
    for (const waiter of answered) {
      if (unsent.size === 0) waiter.resolve();
      else waiter.reject(failure);
    }
  };
  const send = (batch: Map<string, string | null>): Promise<boolean> => {
    const puts: Array<readonly [string, string]> = [];
    const removes: string[] = [];
    for (const [key, value] of batch) {
      if (value === null) removes.push(key);
      else puts.push([key, value]);
    }
    return store.write({ puts, removes }).then(
      () => {
        for (const [key, value] of batch) {
          unsent.delete(key);
          if (value === null) stored.delete(key);
          else stored.set(key, value);
        }
        tell();
        return true;
      },
      (error: unknown) => {
        console.error(`${LOG} keeping ${[...batch.keys()].join(", ")} failed:`, error);
        failure = error;
        // Tried again later, unless a newer value of the key waits already.
        for (const [key, value] of batch) {
          unsent.add(key);
          if (!pending.has(key)) pending.set(key, value);
        }
        tell();
        return false;
      },
    );
  };
  const takePending = () => {
    const batch = new Map(pending);
    pending.clear();
    return batch;
  };
  const retryLater = () => {
    if (retry !== null) return;
    retry = setTimeout(() => {
      retry = null;
      flush();
    }, SETTINGS_RETRY_MS);
  };
  const flush = (): void => {
    queued = false;
    if (pending.size === 0) return answerWaiters();
    // A page that is going runs no later task: what it changed goes now.
    if (leaving()) {
      void send(takePending());
      return;
    }
    if (sending) return;
    sending = true;
    void send(takePending()).then((landed) => {
      sending = false;
      if (landed) flush();
      else {
        retryLater();
        answerWaiters();
      }
    });
  };
  const changed = (key: string, value: string | null): void => {
    pending.set(key, value);
    if (leaving()) return flush();
    if (queued) return;
    queued = true;
    queueMicrotask(flush);
  };
  return {
    get: (key) => values.get(key) ?? null,
    set: (key, value) => {
      if (values.get(key) === value && !unsent.has(key)) return;
      values.set(key, value);
      changed(key, value);
    },
    remove: (key) => {
      if (!values.has(key) && !unsent.has(key)) return;
      values.delete(key);
      changed(key, null);
    },
    keys: () => [...values.keys()],
    written: () =>
      new Promise<void>((resolve, reject) => {
        waiters.push({ resolve, reject });
        if (!queued) answerWaiters();
      }),
    stored: (key) => stored.get(key) ?? null,
    onWrites: (listener) => {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

let opened = false;

/** Whether the settings come from the program's store (and the other areas are there to use). */
export function pageStoreOpened(): boolean {
  return opened;
}

export interface PageStoreOpening {
  settings: PageEntry[];
  /** Whether this page should carry over what an earlier version kept in its browser storage. */
  carryOver: boolean;
  host: PageHostKind;
}

/** The program is there but could not open its store (a full disk): why. */
export interface PageStoreFailure {
  failed: string;
}

/**
 * What the program's store holds for the page's start; null where there is
 * no program to ask, or none that answers this page (a code it refused: the
 * page says so itself and keeps nothing).
 */
export async function readPageStore(): Promise<PageStoreOpening | PageStoreFailure | null> {
  if (!isDesktopShell()) return null;
  try {
    const answer = await invokeCommand("page_store_open");
    if (!isRecord(answer)) throw new Error("page_store_open: malformed answer");
    return {
      settings: entriesOf(answer.settings, "page_store_open"),
      carryOver: answer.carryOver === true,
      host: answer.host === "window" ? "window" : "serve",
    };
  } catch (failure) {
    if (failure instanceof ServeTokenRefused || (failure instanceof Error && failure.message === PROGRAM_UNREACHABLE)) {
      console.error(`${LOG} no program answers this page; nothing is kept:`, failure);
      return null;
    }
    console.error(`${LOG} the program's store could not be read:`, failure);
    return { failed: failure instanceof Error ? failure.message : String(failure) };
  }
}

/** Makes the program's store the page's, with these settings in memory, for the host that serves it. */
export function installPageStore(settings: readonly PageEntry[], host: PageHostKind = "serve"): void {
  setPageHost(host);
  installed = programSettings(settings);
  useSettingsBackend(installed);
  opened = true;
}

let installed: ProgramSettings | null = null;

/** Resolves once the settings changed so far are in the program's store (at once where the page keeps them itself). */
export function settingsWritten(): Promise<void> {
  return installed?.written() ?? Promise.resolve();
}

/**
 * The value the program's store holds for `key` as far as this page knows, which differs from the
 * setting's value while a write of it has not landed (a full disk). Where the page keeps its settings
 * itself, the value it holds.
 */
export function storedSetting(key: string): string | null {
  return installed === null ? readItem(key) : installed.stored(key);
}

/** Calls `listener` after each write of the settings lands or fails; answers how to stop. */
export function onSettingsWrites(listener: () => void): () => void {
  return installed === null ? () => undefined : installed.onWrites(listener);
}
