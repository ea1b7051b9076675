/**
 * Where the conversations live on disk: IndexedDB, because web storage holds
 * a few megabytes and one long run with tool results passes that. Values are
 * kept as JSON text under the same profile-scoped key web storage used, so a
 * value reads the same wherever it was written.
 */

/** The little of a key-value store the conversation store needs; each call is one transaction. */
export interface TextStore {
  read(keys: readonly string[]): Promise<Array<string | undefined>>;
  /** Puts and removes together: all or nothing. */
  write(put: ReadonlyArray<readonly [string, string]>, remove?: readonly string[]): Promise<void>;
}

const DATABASE = "kestrelwin";
const OBJECT_STORE = "profileValues";

function requestResult<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error("IndexedDB request failed"));
  });
}

function openDatabase(factory: IDBFactory): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = factory.open(DATABASE, 1);
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains(OBJECT_STORE)) request.result.createObjectStore(OBJECT_STORE);
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error("IndexedDB open failed"));
    request.onblocked = () => reject(new Error("IndexedDB open blocked"));
  });
}

export function indexedDbTextStore(factory: IDBFactory): TextStore {
  let database: Promise<IDBDatabase> | null = null;
  const open = (): Promise<IDBDatabase> => {
    if (database === null) {
      database = openDatabase(factory).then((db) => {
        // Another tab upgrading the database, or the browser closing it, ends this handle: reopen on next use.
        db.onversionchange = () => db.close();
        db.onclose = () => {
          database = null;
        };
        return db;
      });
      database.catch(() => {
        database = null;
      });
    }
    return database;
  };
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
      for (const [key, text] of put) store.put(text, key);
      for (const key of remove) store.delete(key);
      // Written only once the transaction commits: a request's success can still be rolled back.
      await new Promise<void>((resolve, reject) => {
        transaction.oncomplete = () => resolve();
        transaction.onerror = () => reject(transaction.error ?? new Error("IndexedDB write failed"));
        transaction.onabort = () => reject(transaction.error ?? new Error("IndexedDB write aborted"));
      });
    },
  };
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
