/**
 * Unsaved text of a tab whose program was started again: the tab's calls
 * are refused for their token, so neither the file nor a draft can be
 * written. The text is kept in this tab's own session storage only to be
 * handed to the page the tab loads at the new address, which keeps it as a
 * draft; the person sees everything it would write and chooses.
 *
 * Invariants:
 *   1. Written only once the program refused the tab's token, and only for
 *      the tab that typed it (session storage belongs to the tab).
 *   2. Taken once, by a page whose active profile is the one it was typed
 *      in, and removed from the browser as it is taken.
 *   3. Handed over as a draft marked as coming from the browser: the browser
 *      is not trusted, so it is never written to a file unasked.
 */
import { BUS, listenBus } from "../../lib/bus";
import { getStorageScope } from "../../profile/storage";
import { defaultDraftStore, draftKey, type Draft, type DraftStore } from "./draftStore";
import type { Unsaved } from "./drafts";

const PREFIX = "kestrelwin.handOver.";

interface HandOver {
  scope: string;
  workspaceId: string;
  resourceId: string;
  text: string;
  base: string | null;
  keptAt: number;
}

let refused = false;
if (typeof window !== "undefined") listenBus(BUS.serveTokenRefused, () => (refused = true));

const tabStorage = (): Storage | null => {
  try {
    return typeof window === "undefined" ? null : window.sessionStorage;
  } catch {
    return null;
  }
};

/** Keeps a document's unsaved text for the tab's next page, once the program refused the tab (invariant 1). */
export function handOverUnsaved(workspaceId: string, resourceId: string, unsaved: Unsaved | null, now: number = Date.now()): void {
  if (!refused || unsaved === null) return;
  const scope = getStorageScope();
  const record: HandOver = { scope, workspaceId, resourceId, text: unsaved.text, base: unsaved.base, keptAt: now };
  try {
    tabStorage()?.setItem(`${PREFIX}${scope}.${workspaceId}.${resourceId}`, JSON.stringify(record));
  } catch (failure) {
    console.warn("[editor] unsaved text could not be kept for the new address:", failure);
  }
}

const isHandOver = (value: unknown): value is HandOver => {
  if (typeof value !== "object" || value === null) return false;
  const record = value as Record<string, unknown>;
  return (
    typeof record.scope === "string" &&
    typeof record.workspaceId === "string" &&
    typeof record.resourceId === "string" &&
    typeof record.text === "string" &&
    (typeof record.base === "string" || record.base === null) &&
    typeof record.keptAt === "number"
  );
};

/** Keeps what the tab handed over in the active profile as drafts (invariants 2 and 3). */
export async function takeHandOvers(store: DraftStore = defaultDraftStore()): Promise<void> {
  const storage = tabStorage();
  if (storage === null) return;
  const scope = getStorageScope();
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null && key.startsWith(`${PREFIX}${scope}.`)) keys.push(key);
  }
  for (const key of keys) {
    let value: unknown = null;
    try {
      value = JSON.parse(storage.getItem(key) ?? "null");
    } catch {
      // Not one this page wrote: dropped below.
    }
    storage.removeItem(key);
    if (!isHandOver(value) || value.scope !== scope) continue;
    const draft: Draft = {
      workspaceId: value.workspaceId,
      resourceId: value.resourceId,
      text: value.text,
      keptAt: value.keptAt,
      owner: `hand-over-${value.keptAt}`,
      fromBrowser: true,
      ...(value.base === null ? {} : { base: value.base }),
    };
    await store.keep(draftKey(value.workspaceId, value.resourceId), draft).catch((failure: unknown) => {
      console.warn("[editor] text handed over from the tab could not be kept:", failure);
    });
  }
}

/** For tests: as a tab the program has not refused. */
export function resetHandOverForTests(): void {
  refused = false;
}
