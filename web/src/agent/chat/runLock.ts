/**
 * The hold a page has on a conversation while it runs it. Pages of one
 * profile (serve mode in two tabs, or in two browsers) share its
 * conversations, and only the page that runs one may answer its calls or
 * end those left open: another page that ended them would record a call as
 * not run while it runs, or after it ran.
 *
 * Two holds, taken in this order:
 *   1. the browser's lock, which pages of one browser queue for;
 *   2. where the program keeps the conversations, a hold in its store
 *      (the "conversations" area), which pages of every browser see: a
 *      value naming the page and until when it holds, written only on the
 *      revision read, renewed while the run goes on, removed at its end. A
 *      page that goes away mid-run gives it up as it goes (`pagehide`); one
 *      that could not (it crashed) leaves a hold that lapses after
 *      `PROGRAM_HOLD_MS`.
 * Where the page has neither it is the program's only page.
 */
import { isRecord } from "../../lib/isRecord";
import { type PageAreaStore, pageArea, pageStoreOpened } from "../../profile/pageStore";
import { scopedKey } from "../../profile/storage";

/**
 * How long a run waits for the hold: long enough for another page's look at
 * the conversation and for the end of its run, whose last step writes the
 * whole conversation (a long one, on a busy machine, takes seconds); short of
 * a run.
 */
export const RUN_LOCK_WAIT_MS = 5_000;
/** How long a hold in the program's store lasts unless renewed: what a page that went away mid-run keeps the conversation for. */
export const PROGRAM_HOLD_MS = 15_000;
/** A held conversation's hold is renewed this often, well within its life. */
const RENEW_MS = 4_000;
/** How often a page that waits for a hold in the program's store asks again. */
const RETRY_MS = 300;

const LOG = "[runLock]";

const holdName = (workspaceId: string): string => scopedKey(`torva.conversationRun.${workspaceId}`);

function lockManager(): LockManager | null {
  return typeof navigator !== "undefined" && navigator.locks !== undefined ? navigator.locks : null;
}

function newPageId(): string {
  return typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`;
}

interface StoredHold {
  page: string;
  until: number;
}

function storedHold(content: string | undefined): StoredHold | null {
  if (content === undefined) return null;
  try {
    const value: unknown = JSON.parse(content);
    return isRecord(value) && typeof value.page === "string" && typeof value.until === "number" ? { page: value.page, until: value.until } : null;
  } catch {
    return null;
  }
}

/** One page's holds in the program's store. */
export interface ProgramHolds {
  /** True when the page now holds `key` (it was free, lapsed, or the page's own). */
  take(key: string): Promise<boolean>;
  /** Gives `key` up, when the page still holds it. */
  release(key: string): Promise<void>;
  /**
   * Gives `key` up as the page goes, in one request (a page that is going
   * gets no answer to read before a second): only while the page's own
   * hold still runs, when no other page can have taken it.
   */
  releaseAsItGoes(key: string): void;
}

export function programHolds(store: PageAreaStore, page: string = newPageId(), now: () => number = Date.now): ProgramHolds {
  /** Until when each hold this page wrote runs. */
  const held = new Map<string, number>();
  return {
    async take(key) {
      try {
        const [entry] = await store.read([key]);
        const hold = storedHold(entry?.content);
        if (hold !== null && hold.page !== page && hold.until > now()) return false;
        const mine: StoredHold = { page, until: now() + PROGRAM_HOLD_MS };
        const taken = await store.write({ puts: [[key, JSON.stringify(mine)]], expect: [{ key, revision: entry?.revision ?? 0 }] });
        if (taken) held.set(key, mine.until);
        return taken;
      } catch (failure) {
        // A store that cannot keep the hold (a full disk) cannot keep the
        // conversation either: the run goes on, under the browser's lock
        // alone, rather than not at all.
        console.error(`${LOG} keeping the hold of ${key} failed:`, failure);
        return true;
      }
    },
    async release(key) {
      held.delete(key);
      const [entry] = await store.read([key]);
      if (storedHold(entry?.content)?.page !== page) return;
      await store.write({ removes: [key], expect: [{ key, revision: entry?.revision ?? 0 }] });
    },
    releaseAsItGoes(key) {
      const until = held.get(key);
      held.delete(key);
      if (until === undefined || until <= now()) return;
      store.write({ removes: [key] }).catch((failure: unknown) => console.error(`${LOG} giving up the hold of ${key} failed:`, failure));
    },
  };
}

let pageHolds: ProgramHolds | null = null;

/** This page's holds in the program's store; null where the program keeps no conversations. */
function defaultHolds(): ProgramHolds | null {
  if (!pageStoreOpened()) return null;
  pageHolds ??= programHolds(pageArea("conversations"));
  return pageHolds;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Takes the hold, asking again until `wait` runs out (a number of milliseconds from now, or a signal). */
async function takeWithin(holds: ProgramHolds, key: string, wait: number | AbortSignal): Promise<boolean> {
  const deadline = typeof wait === "number" ? Date.now() + wait : Infinity;
  for (;;) {
    if (await holds.take(key)) return true;
    const aborted = typeof wait === "number" ? Date.now() + RETRY_MS > deadline : wait.aborted;
    if (aborted) return false;
    await sleep(RETRY_MS);
  }
}

/** Runs `work` holding `key` in the program's store, renewed as it runs; null when another page holds it. */
async function holdingInProgram<T>(holds: ProgramHolds, key: string, wait: number | AbortSignal, work: () => Promise<T>): Promise<T | null> {
  if (!(await takeWithin(holds, key, wait))) return null;
  // A page that goes mid-run gives the hold up as it goes, so that its next load need not wait for it to lapse.
  const leaving = () => holds.releaseAsItGoes(key);
  if (typeof window !== "undefined") window.addEventListener("pagehide", leaving);
  const renewal = setInterval(() => {
    holds.take(key).then(
      (kept) => kept || console.error(`${LOG} the hold of ${key} was taken by another page`),
      (failure: unknown) => console.error(`${LOG} renewing the hold of ${key} failed:`, failure),
    );
  }, RENEW_MS);
  try {
    return await work();
  } finally {
    clearInterval(renewal);
    if (typeof window !== "undefined") window.removeEventListener("pagehide", leaving);
    await holds.release(key).catch((failure: unknown) => console.error(`${LOG} giving up the hold of ${key} failed:`, failure));
  }
}

/** Runs `work` under the browser's lock of `name`; null when another page of this browser holds it. */
async function holdingInBrowser<T>(name: string, wait: number | AbortSignal, work: () => Promise<T | null>): Promise<T | null> {
  const locks = lockManager();
  if (locks === null) return work();
  if (wait === 0) {
    return locks.request(name, { ifAvailable: true }, (lock) => (lock === null ? null : work()));
  }
  let granted = false;
  try {
    return await locks.request(name, { signal: typeof wait === "number" ? AbortSignal.timeout(wait) : wait }, () => {
      granted = true;
      return work();
    });
  } catch (failure) {
    // Only the wait ends by the signal; a failure of the work itself is its own.
    if (!granted) return null;
    throw failure;
  }
}

/**
 * Runs `work` holding the conversation; null when another page holds it.
 * `wait` says for how long to wait for it: a number of milliseconds (0:
 * only when it is free now), or until the signal aborts.
 */
export async function holdingConversation<T>(
  workspaceId: string,
  wait: number | AbortSignal,
  work: () => Promise<T>,
  holds: ProgramHolds | null = defaultHolds(),
): Promise<T | null> {
  const name = holdName(workspaceId);
  return holdingInBrowser<T>(name, wait, () => (holds === null ? work() : holdingInProgram(holds, name, wait, work)));
}
