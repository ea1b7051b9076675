/**
 * What earlier versions kept in the browser's storage (web storage and two
 * IndexedDB databases), moved into the program's store once, then removed
 * from the browser.
 *
 * Invariants:
 *   1. Only a page the program told to (`carryOver`, from a page that holds
 *      the run's token, at the address the earlier version used) carries
 *      anything over, and the program then never tells one again.
 *   2. A value the store already holds is never replaced by the browser's.
 *   3. The platform address override of earlier versions is not carried:
 *      where requests go comes from the program alone.
 *   4. Once the store has the page's data, or there is nothing to carry, the
 *      browser's storage of the address is emptied: nothing that another
 *      program serving at it may have planted is read later.
 */
import { deleteDatabase, readWholeDatabase } from "../lib/indexedDb";
import { invokeCommand } from "../native/shell";
import { type PageArea, type PageEntry, pageArea } from "./pageStore";

/** The databases of earlier versions, and the area each went to. */
const DATABASES: ReadonlyArray<{ name: string; objectStore: string; area: PageArea }> = [
  { name: "kestrelwin", objectStore: "profileValues", area: "conversations" },
  { name: "kestrelwin-editor-drafts", objectStore: "drafts", area: "drafts" },
];

const NOT_CARRIED = new Set(["kestrelwin.platform.base"]);

/** Drafts a page without IndexedDB kept in web storage, under "<scope>editor.draft.<workspace>.<resource>". */
const isWebStorageDraft = (key: string) => key.startsWith("kestrelwin.profile.") && key.includes(".editor.draft.");

const LOG = "[carryOver]";

type Puts = Map<PageArea, Array<[string, string]>>;

function webStorageValues(puts: Puts): void {
  const storage = window.localStorage;
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    const value = key === null ? null : storage.getItem(key);
    if (key === null || value === null || NOT_CARRIED.has(key)) continue;
    puts.get(isWebStorageDraft(key) ? "drafts" : "settings")?.push([key, value]);
  }
}

async function databaseValues(factory: IDBFactory, puts: Puts): Promise<void> {
  for (const { name, objectStore, area } of DATABASES) {
    for (const [key, value] of await readWholeDatabase(factory, name, objectStore)) {
      if (typeof key !== "string") continue;
      // Conversations were kept as JSON text, drafts as objects.
      puts.get(area)?.push([key, typeof value === "string" ? value : JSON.stringify(value)]);
    }
  }
}

/** Writes what the area has no value for; answers the entries written. */
async function putWhereAbsent(area: PageArea, puts: Array<[string, string]>, settings: readonly PageEntry[]): Promise<PageEntry[]> {
  if (puts.length === 0) return [];
  const store = pageArea(area);
  const held =
    area === "settings" ? settings : await store.read(puts.map(([key]) => key));
  const present = new Set(held.filter((entry) => entry.content !== undefined).map((entry) => entry.key));
  const absent = puts.filter(([key]) => !present.has(key));
  if (absent.length === 0) return [];
  const written = await store.write({ puts: absent, expect: absent.map(([key]) => ({ key, revision: 0 })) });
  if (!written) throw new Error(`another page wrote ${area} meanwhile`);
  return absent.map(([key, content]) => ({ key, content, revision: 1 }));
}

/**
 * Moves the browser's values into the program's store and tells the program
 * it is done; answers the settings with what was carried added. Throws, the
 * browser's storage left as it was, when something could not be moved.
 */
export async function carryOverBrowserStorage(settings: readonly PageEntry[]): Promise<PageEntry[]> {
  const puts: Puts = new Map([
    ["settings", []],
    ["conversations", []],
    ["drafts", []],
  ]);
  webStorageValues(puts);
  if (typeof indexedDB !== "undefined") await databaseValues(indexedDB, puts);
  const carried: PageEntry[] = [];
  for (const [area, values] of puts) {
    const written = await putWhereAbsent(area, values, settings);
    if (area === "settings") carried.push(...written);
  }
  await invokeCommand("page_store_carried_over");
  return [...settings, ...carried];
}

/** Empties the browser's storage of this address (invariant 4). */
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
