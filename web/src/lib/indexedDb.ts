/**
 * The little of IndexedDB the page still needs: reading what an earlier
 * version kept in a database of one object store, and removing it.
 */

/** Every key and value of the object store; none when the database or the store is not there. */
export function readWholeDatabase(factory: IDBFactory, name: string, objectStore: string): Promise<Array<[IDBValidKey, unknown]>> {
  return new Promise((resolve, reject) => {
    let absent = false;
    const request = factory.open(name);
    request.onupgradeneeded = () => {
      // No such database: opening it would make an empty one.
      absent = true;
      request.transaction?.abort();
    };
    request.onerror = () => (absent ? resolve([]) : reject(request.error ?? new Error(`IndexedDB ${name} could not be opened`)));
    request.onblocked = () => reject(new Error(`IndexedDB ${name} is held open elsewhere`));
    request.onsuccess = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains(objectStore)) {
        db.close();
        resolve([]);
        return;
      }
      const transaction = db.transaction(objectStore, "readonly");
      const store = transaction.objectStore(objectStore);
      const keys = store.getAllKeys();
      const values = store.getAll();
      transaction.oncomplete = () => {
        db.close();
        resolve(keys.result.map((key, i) => [key, values.result[i]]));
      };
      transaction.onerror = () => {
        db.close();
        reject(transaction.error ?? new Error(`IndexedDB ${name} could not be read`));
      };
    };
  });
}

/** Removes a database; settles once it is gone, or could not be removed. */
export function deleteDatabase(factory: IDBFactory, name: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const request = factory.deleteDatabase(name);
    request.onsuccess = () => resolve();
    request.onerror = () => reject(request.error ?? new Error(`IndexedDB ${name} could not be removed`));
    // Another tab holds it open: it goes once that tab lets go.
    request.onblocked = () => resolve();
  });
}
