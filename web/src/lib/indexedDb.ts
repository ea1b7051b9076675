/**
 * The small part of IndexedDB the page's stores share: one object store per
 * database, opened once and opened again after another tab's upgrade or the
 * browser closed it, and promises for a request and for a transaction.
 */

export function requestResult<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error("IndexedDB request failed"));
  });
}

/** Settles once the transaction commits: a request's success can still be rolled back. */
export function transactionDone(transaction: IDBTransaction): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onerror = () => reject(transaction.error ?? new Error("IndexedDB write failed"));
    transaction.onabort = () => reject(transaction.error ?? new Error("IndexedDB write aborted"));
  });
}

function openDatabase(factory: IDBFactory, name: string, objectStore: string): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = factory.open(name, 1);
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains(objectStore)) request.result.createObjectStore(objectStore);
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error("IndexedDB open failed"));
    request.onblocked = () => reject(new Error("IndexedDB open blocked"));
  });
}

/** Opens the database on first use and keeps it open until something ends the handle. */
export function databaseOpener(factory: IDBFactory, name: string, objectStore: string): () => Promise<IDBDatabase> {
  let database: Promise<IDBDatabase> | null = null;
  return () => {
    if (database === null) {
      const opening = openDatabase(factory, name, objectStore).then((db) => {
        // Another tab upgrading the database, or the browser closing it, ends this handle: reopen on next use.
        db.onversionchange = () => db.close();
        db.onclose = () => {
          database = null;
        };
        return db;
      });
      opening.catch(() => {
        database = null;
      });
      database = opening;
    }
    return database;
  };
}
