/**
 * Where the conversations live on disk: IndexedDB, because web storage holds
 * a few megabytes and one long run with tool results passes that. Values are
 * kept as JSON text under the same profile-scoped key web storage used, so a
 * value reads the same wherever it was written.
 */
import { databaseOpener, requestResult, transactionDone } from "../../lib/indexedDb";

/** The little of a key-value store the conversation store needs; each call is one transaction. */
export interface TextStore {
  read(keys: readonly string[]): Promise<Array<string | undefined>>;
  /** Puts and removes together: all or nothing. */
  write(put: ReadonlyArray<readonly [string, string]>, remove?: readonly string[]): Promise<void>;
  /**
   * Reads `keys` and writes what `decide` makes of their values, in one
   * transaction, so that no other page's write comes in between. `decide`
   * runs synchronously; null writes nothing.
   */
  update(keys: readonly string[], decide: (values: Array<string | undefined>) => TextStoreWrite | null): Promise<void>;
}

export interface TextStoreWrite {
  put: ReadonlyArray<readonly [string, string]>;
  remove?: readonly string[];
}

const DATABASE = "kestrelwin";
const OBJECT_STORE = "profileValues";

export function indexedDbTextStore(factory: IDBFactory): TextStore {
  const open = databaseOpener(factory, DATABASE, OBJECT_STORE);
  return {
    async read(keys) {
      const db = await open();
      const store = db.transaction(OBJECT_STORE, "readonly").objectStore(OBJECT_STORE);
      const values = await Promise.all(keys.map((key) => requestResult(store.get(key))));
      return values.map((value) => (typeof value === "string" ? value : undefined));
    },
    async write(put, remove = []) {
      const db = await open();
      const transaction = db.transaction(OBJECT_STORE, "readwrite");
      const store = transaction.objectStore(OBJECT_STORE);
      const committed = transactionDone(transaction);
      putAll(store, { put, remove });
      await committed;
    },
    async update(keys, decide) {
      const db = await open();
      const transaction = db.transaction(OBJECT_STORE, "readwrite");
      const store = transaction.objectStore(OBJECT_STORE);
      const committed = transactionDone(transaction);
      const values: Array<string | undefined> = new Array<string | undefined>(keys.length);
      let left = keys.length;
      let failure: unknown = null;
      // The writes must be asked for from a request's own callback: a
      // transaction left without a request in flight commits at once.
      const decideAndWrite = () => {
        try {
          const plan = decide(values);
          if (plan !== null) putAll(store, plan);
        } catch (thrown) {
          failure = thrown;
          transaction.abort();
        }
      };
      for (const [i, key] of keys.entries()) {
        const request = store.get(key);
        request.onsuccess = () => {
          values[i] = typeof request.result === "string" ? request.result : undefined;
          if (--left === 0) decideAndWrite();
        };
      }
      if (keys.length === 0) decideAndWrite();
      try {
        await committed;
      } catch (aborted) {
        throw failure ?? aborted;
      }
      if (failure !== null) throw failure;
    },
  };
}

function putAll(store: IDBObjectStore, { put, remove = [] }: TextStoreWrite): void {
  for (const [key, text] of put) store.put(text, key);
  for (const key of remove) store.delete(key);
}

/** The page's IndexedDB, or null where it has none (then web storage serves alone). */
export function defaultTextStore(): TextStore | null {
  if (typeof window === "undefined") return null;
  try {
    const factory = window.indexedDB;
    return factory ? indexedDbTextStore(factory) : null;
  } catch {
    return null;
  }
}
