/**
 * Where the conversations live on disk: the program's store, in the data
 * folder (`profile/pageStore.ts`), in an area of their own, since one long
 * run with tool results passes what the settings should hold. Values are
 * kept as JSON text under the same profile-scoped key the settings used, so
 * a value reads the same wherever it was written.
 */
import { type PageAreaStore, type PageEntry, pageArea, pageStoreOpened } from "../../profile/pageStore";

/** The little of a key-value store the conversation store needs; each call is one transaction. */
export interface TextStore {
  read(keys: readonly string[]): Promise<Array<string | undefined>>;
  /** Puts and removes together: all or nothing. */
  write(put: ReadonlyArray<readonly [string, string]>, remove?: readonly string[]): Promise<void>;
  /**
   * Reads `keys` and writes what `decide` makes of their values, so that no
   * other page's write comes in between: when one did, `decide` runs again
   * on the values that page wrote. `decide` runs synchronously; null writes
   * nothing.
   */
  update(keys: readonly string[], decide: (values: Array<string | undefined>) => TextStoreWrite | null): Promise<void>;
}

export interface TextStoreWrite {
  put: ReadonlyArray<readonly [string, string]>;
  remove?: readonly string[];
}

/** Read-decide-write attempts before a write gives up on other pages writing the same keys. */
const UPDATE_ATTEMPTS = 20;

/** The conversations in the program's store ("conversations" area). */
export function pageTextStore(store: PageAreaStore = pageArea("conversations")): TextStore {
  const contents = (entries: readonly PageEntry[]) => entries.map((entry) => entry.content);
  return {
    async read(keys) {
      return contents(await store.read(keys));
    },
    async write(put, remove = []) {
      await store.write({ puts: put, removes: remove });
    },
    async update(keys, decide) {
      for (let attempt = 0; attempt < UPDATE_ATTEMPTS; attempt++) {
        const entries = await store.read(keys);
        const plan = decide(contents(entries));
        if (plan === null) return;
        // Lands only while no other page wrote these keys since the read.
        const expect = entries.map(({ key, revision }) => ({ key, revision }));
        if (await store.write({ puts: plan.put, removes: plan.remove ?? [], expect })) return;
      }
      throw new Error("the stored conversations kept being written by another page");
    },
  };
}

/** The program's store, or null where the page has none (then the settings serve alone). */
export function defaultTextStore(): TextStore | null {
  return pageStoreOpened() ? pageTextStore() : null;
}
