/**
 * What earlier versions kept in the browser's storage (web storage and two
 * IndexedDB databases), moved into the program's store once, then removed
 * from the browser.
 *
 * Whatever serves at the address may have written that storage, so only
 * what cannot act or redirect is moved as it is.
 *
 * Invariants:
 *   1. Only a page the program told to (`carryOver`, from a page that holds
 *      the run's token, at the address the earlier version used) carries
 *      anything over, and the program is told it is done only once the
 *      browser held something: a browser with nothing to carry (another
 *      browser, another browser profile) leaves the offer for the one that
 *      has the person's values.
 *   2. A value the store already holds is never replaced by the browser's.
 *   3. Not carried: the platform address override, sessions and tokens,
 *      remembered passwords, the device id and the download address. The
 *      person signs in again; where requests go comes from the program.
 *   4. Carried but held aside (`heldAi.ts`): values that route AI requests,
 *      used only once the person has confirmed them. Conversations lose
 *      their approval mode, so every writer asks again; drafts are marked
 *      as coming from the browser.
 *   5. An entry the store cannot take (an empty or over-long key, a value
 *      too large, text that is not well formed) is skipped and named; it
 *      never keeps the others from being carried.
 *   6. Once the store has the page's data, or there is nothing to carry, the
 *      browser's storage of the address is emptied: nothing that another
 *      program serving at it may have planted is read later.
 */
import { deleteDatabase, readWholeDatabase } from "../lib/indexedDb";
import { invokeCommand } from "../native/shell";
import { type PageArea, type PageEntry, pageArea } from "./pageStore";
import { routesAi } from "./heldAi";
import { heldKey } from "./storage";

/** The databases of earlier versions, and the area each went to. */
const DATABASES: ReadonlyArray<{ name: string; objectStore: string; area: PageArea }> = [
  { name: "kestrelwin", objectStore: "profileValues", area: "conversations" },
  { name: "kestrelwin-editor-drafts", objectStore: "drafts", area: "drafts" },
];

const NOT_CARRIED = new Set([
  "kestrelwin.platform.base",
  "kestrelwin.user.accessToken",
  "kestrelwin.user.refreshToken",
  "kestrelwin.user.info",
  "kestrelwin.user.expiresAt",
  "kestrelwin.user.remembered",
  "kestrelwin.ai.accessToken",
  "kestrelwin.ai.refreshToken",
  "kestrelwin.ai.expiresAt",
  "kestrelwin.update.deviceId",
  "kestrelwin.desktop.downloadUrl",
]);

/** Drafts a page without IndexedDB kept in web storage, under "<scope>editor.draft.<workspace>.<resource>". */
const isWebStorageDraft = (key: string) => key.startsWith("kestrelwin.profile.") && key.includes(".editor.draft.");

const isConversations = (key: string) => /torva\.conversations\.v1(\.journal)?$/.test(key);

/** As the program's store bounds them. */
const MAX_KEY_BYTES = 1024;
const MAX_VALUE_BYTES = 64 * 1024 * 1024;
/** Keys the program reads in one call at most, and what one write carries at most. */
const READ_CHUNK = 1000;
const WRITE_CHUNK_ENTRIES = 500;
const WRITE_CHUNK_BYTES = 8 * 1024 * 1024;

const LOG = "[carryOver]";

type Puts = Map<PageArea, Array<[string, string]>>;

/** An entry left in the browser, and why. */
export interface Skipped {
  area: PageArea;
  key: string;
  reason: string;
}

const utf8Bytes = (text: string): number => new TextEncoder().encode(text).length;

/** No lone surrogate: text the program can keep as UTF-8. */
const isWellFormed = (text: string): boolean => !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(text);

/** Why the store cannot take an entry, or null when it can. */
function refusal(key: string, value: string): string | null {
  if (key === "") return "empty key";
  if (!isWellFormed(key) || !isWellFormed(value)) return "text that is not well formed";
  if (utf8Bytes(key) > MAX_KEY_BYTES) return `key longer than ${MAX_KEY_BYTES} bytes`;
  if (value.length > MAX_VALUE_BYTES || utf8Bytes(value) > MAX_VALUE_BYTES) return `value larger than ${MAX_VALUE_BYTES >> 20} MiB`;
  return null;
}

/** Conversations without their approval mode: a writer asks again. */
function withoutApprovalModes(text: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return text;
  }
  const strip = (value: unknown): unknown => {
    if (Array.isArray(value)) return value.map(strip);
    if (typeof value !== "object" || value === null) return value;
    return Object.fromEntries(Object.entries(value).filter(([name]) => name !== "approvalMode").map(([name, inner]) => [name, strip(inner)]));
  };
  return JSON.stringify(strip(parsed));
}

/** A draft marked as coming from the browser, so its offer says so. */
function markedDraft(text: string): string {
  try {
    const parsed: unknown = JSON.parse(text);
    if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) return JSON.stringify({ ...parsed, fromBrowser: true });
  } catch {
    // Not a draft the editor can read: carried as it is, and never offered.
  }
  return text;
}

/** Files an entry of the browser where it goes, as it goes there (invariants 3 and 4). */
function file(puts: Puts, area: PageArea, key: string, value: string): void {
  if (NOT_CARRIED.has(key)) return;
  let put: [string, string] = [key, value];
  if (area === "settings" && routesAi(key)) put = [heldKey(key), value];
  else if (area === "drafts") put = [key, markedDraft(value)];
  else if (isConversations(key)) put = [key, withoutApprovalModes(value)];
  puts.get(area)?.push(put);
}

function webStorageValues(puts: Puts): number {
  const storage = window.localStorage;
  let found = 0;
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    const value = key === null ? null : storage.getItem(key);
    if (key === null || value === null) continue;
    found++;
    file(puts, isWebStorageDraft(key) ? "drafts" : "settings", key, value);
  }
  return found;
}

async function databaseValues(factory: IDBFactory, puts: Puts, skipped: Skipped[]): Promise<number> {
  let found = 0;
  for (const { name, objectStore, area } of DATABASES) {
    for (const [key, value] of await readWholeDatabase(factory, name, objectStore)) {
      found++;
      if (typeof key !== "string") {
        skipped.push({ area, key: String(key), reason: "key that is not text" });
        continue;
      }
      // Conversations were kept as JSON text, drafts as objects.
      file(puts, area, key, typeof value === "string" ? value : JSON.stringify(value) ?? "");
    }
  }
  return found;
}

function* chunks<T>(items: readonly T[], size: number): Generator<T[]> {
  for (let at = 0; at < items.length; at += size) yield items.slice(at, at + size);
}

/** Puts grouped so that no write is large: a bounded count and size each. */
function* writeChunks(puts: ReadonlyArray<[string, string]>): Generator<Array<[string, string]>> {
  let chunk: Array<[string, string]> = [];
  let bytes = 0;
  for (const put of puts) {
    const size = put[0].length + put[1].length;
    if (chunk.length > 0 && (chunk.length >= WRITE_CHUNK_ENTRIES || bytes + size > WRITE_CHUNK_BYTES)) {
      yield chunk;
      chunk = [];
      bytes = 0;
    }
    chunk.push(put);
    bytes += size;
  }
  if (chunk.length > 0) yield chunk;
}

/** Writes puts whose keys hold no value; a write that lands only while they still hold none. */
async function writeAbsent(area: PageArea, puts: Array<[string, string]>): Promise<void> {
  const written = await pageArea(area).write({ puts, expect: puts.map(([key]) => ({ key, revision: 0 })) });
  if (!written) throw new Error(`another page wrote ${area} meanwhile`);
}

/**
 * Writes a chunk; one the program refuses is written entry by entry, the
 * entries it refuses skipped (invariant 5). When it takes none of them, it
 * is the store that fails (a full disk), not an entry: that throws, and the
 * browser keeps its values for the next start.
 */
async function writeChunk(area: PageArea, chunk: Array<[string, string]>, skipped: Skipped[]): Promise<Array<[string, string]>> {
  let refused: unknown;
  try {
    await writeAbsent(area, chunk);
    return chunk;
  } catch (failure) {
    refused = failure;
  }
  const written: Array<[string, string]> = [];
  const refusedEntries: Skipped[] = [];
  if (chunk.length > 1) {
    for (const put of chunk) {
      try {
        await writeAbsent(area, [put]);
        written.push(put);
      } catch (failure) {
        refusedEntries.push({ area, key: put[0], reason: failure instanceof Error ? failure.message : String(failure) });
      }
    }
  }
  if (written.length === 0) throw refused;
  skipped.push(...refusedEntries);
  return written;
}

/** Writes what the area has no value for; answers the entries written. */
async function putWhereAbsent(
  area: PageArea,
  puts: Array<[string, string]>,
  settings: readonly PageEntry[],
  skipped: Skipped[],
): Promise<PageEntry[]> {
  const storable = puts.filter(([key, value]) => {
    const reason = refusal(key, value);
    if (reason !== null) skipped.push({ area, key, reason });
    return reason === null;
  });
  if (storable.length === 0) return [];
  const present = new Set<string>();
  if (area === "settings") {
    for (const entry of settings) if (entry.content !== undefined) present.add(entry.key);
  } else {
    for (const keys of chunks(storable.map(([key]) => key), READ_CHUNK)) {
      for (const entry of await pageArea(area).read(keys)) if (entry.content !== undefined) present.add(entry.key);
    }
  }
  const absent = storable.filter(([key]) => !present.has(key));
  const written: PageEntry[] = [];
  for (const chunk of writeChunks(absent)) {
    for (const [key, content] of await writeChunk(area, chunk, skipped)) written.push({ key, content, revision: 1 });
  }
  return written;
}

/** A key as a log line shows it: bounded, so that a huge planted key does not flood the log. */
const shown = (key: string): string => (key.length > 80 ? `${key.slice(0, 80)}… (${key.length} characters)` : JSON.stringify(key));

/**
 * Moves the browser's values into the program's store and tells the program
 * it is done; answers the settings with what was carried added. Throws, the
 * browser's storage left as it was, when the program could not be reached.
 */
export async function carryOverBrowserStorage(settings: readonly PageEntry[]): Promise<PageEntry[]> {
  const puts: Puts = new Map([
    ["settings", []],
    ["conversations", []],
    ["drafts", []],
  ]);
  const skipped: Skipped[] = [];
  let found = webStorageValues(puts);
  if (typeof indexedDB !== "undefined") found += await databaseValues(indexedDB, puts, skipped);
  const carried: PageEntry[] = [];
  for (const [area, values] of puts) {
    const written = await putWhereAbsent(area, values, settings, skipped);
    if (area === "settings") carried.push(...written);
  }
  for (const { area, key, reason } of skipped) console.error(`${LOG} not carried over (${area}) ${shown(key)}: ${reason}`);
  // Invariant 1: a browser with nothing of the earlier version's leaves the offer standing.
  if (found > 0) await invokeCommand("page_store_carried_over");
  return [...settings, ...carried];
}

/** Empties the browser's storage of this address (invariant 6). */
export async function emptyBrowserStorage(): Promise<void> {
  try {
    window.localStorage.clear();
  } catch (failure) {
    console.error(`${LOG} web storage could not be emptied:`, failure);
  }
  if (typeof indexedDB === "undefined") return;
  for (const { name } of DATABASES) {
    try {
      await deleteDatabase(indexedDB, name);
    } catch (failure) {
      console.error(`${LOG} IndexedDB ${name} could not be removed:`, failure);
    }
  }
}
