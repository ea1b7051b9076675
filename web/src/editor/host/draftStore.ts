/**
 * Where the text of a document that could not be saved waits until its file
 * is opened again: the page's IndexedDB, as a file may hold megabytes and
 * web storage a few in all. One draft per profile, workspace and resource.
 *
 * A draft names its owner (the open document that kept it), so that one
 * page saving its text does not remove what another page on the same file
 * kept.
 *
 * A draft is often kept as the page goes: the write is committed at once,
 * without waiting for the page to hear of its requests.
 */
import { databaseOpener, requestResult, transactionDone } from "../../lib/indexedDb";
import { readJson, removeItem, scopedKey, writeJson } from "../../profile/storage";

export interface Draft {
  workspaceId: string;
  resourceId: string;
  text: string;
  /** When it was kept, in ms since the epoch. */
  keptAt: number;
  owner: string;
  /** The file's text the draft was made from, when known. */
  base?: string;
}

export interface DraftStore {
  read(key: string): Promise<Draft | null>;
  /** Every draft under keys that begin with `prefix`. */
  list(prefix: string): Promise<Draft[]>;
  keep(key: string, draft: Draft): Promise<void>;
  /** Removes the draft under `key` when `owner` kept it. */
  drop(key: string, owner: string): Promise<void>;
}

/** The key of a document's draft in the current profile. */
export const draftKey = (workspaceId: string, resourceId: string): string =>
  scopedKey(`editor.draft.${workspaceId}.${resourceId}`);

/** What the keys of the current profile's drafts begin with. */
export const draftPrefix = (): string => scopedKey("editor.draft.");

const isDraft = (value: unknown): value is Draft => {
  if (typeof value !== "object" || value === null) return false;
  const draft = value as Record<string, unknown>;
  return (
    typeof draft.workspaceId === "string" &&
    typeof draft.resourceId === "string" &&
    typeof draft.text === "string" &&
    typeof draft.keptAt === "number" &&
    typeof draft.owner === "string"
  );
};

const DATABASE = "kestrelwin-editor-drafts";
const OBJECT_STORE = "drafts";

export function indexedDbDraftStore(factory: IDBFactory): DraftStore {
  const open = databaseOpener(factory, DATABASE, OBJECT_STORE);
  const transaction = async (mode: IDBTransactionMode) =>
    (await open()).transaction(OBJECT_STORE, mode, { durability: "strict" });
  return {
    async read(key) {
      const value: unknown = await requestResult((await transaction("readonly")).objectStore(OBJECT_STORE).get(key));
      return isDraft(value) ? value : null;
    },
    async list(prefix) {
      const store = (await transaction("readonly")).objectStore(OBJECT_STORE);
      const values: unknown[] = await requestResult(store.getAll(IDBKeyRange.bound(prefix, `${prefix}\uffff`)));
      return values.filter(isDraft);
    },
    async keep(key, draft) {
      const writing = await transaction("readwrite");
      writing.objectStore(OBJECT_STORE).put(draft, key);
      // Sent now: a page that is going never runs the task that would commit it.
      writing.commit?.();
      await transactionDone(writing);
    },
    async drop(key, owner) {
      const dropping = await transaction("readwrite");
      const store = dropping.objectStore(OBJECT_STORE);
      const request = store.get(key);
      request.onsuccess = () => {
        if (isDraft(request.result) && request.result.owner === owner) store.delete(key);
      };
      await transactionDone(dropping);
    },
  };
}

/** Drafts in web storage, as far as its room goes: for a page without IndexedDB. */
export function webStorageDraftStore(): DraftStore {
  return {
    read: (key) => {
      const value = readJson<unknown>(key, null);
      return Promise.resolve(isDraft(value) ? value : null);
    },
    list: (prefix) => {
      const found: Draft[] = [];
      for (let i = 0; i < localStorage.length; i++) {
        const key = localStorage.key(i);
        const value = key?.startsWith(prefix) === true ? readJson<unknown>(key, null) : null;
        if (isDraft(value)) found.push(value);
      }
      return Promise.resolve(found);
    },
    keep: (key, draft) => {
      writeJson(key, draft);
      return Promise.resolve();
    },
    drop: (key, owner) => {
      const value = readJson<unknown>(key, null);
      if (isDraft(value) && value.owner === owner) removeItem(key);
      return Promise.resolve();
    },
  };
}

export function defaultDraftStore(): DraftStore {
  try {
    const factory = typeof window === "undefined" ? undefined : window.indexedDB;
    return factory ? indexedDbDraftStore(factory) : webStorageDraftStore();
  } catch {
    return webStorageDraftStore();
  }
}
