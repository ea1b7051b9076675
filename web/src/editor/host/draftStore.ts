/**
 * Where the text of a document that could not be saved waits until its file
 * is opened again: the program's store, in the data folder, in an area of
 * its own, as a file may hold megabytes. One draft per profile, workspace
 * and resource.
 *
 * A draft names its owner (the open document that kept it), so that one
 * page saving its text does not remove what another page on the same file
 * kept.
 *
 * A draft is often kept as the page goes: the write is sent at once, and
 * outlives the page as far as the browser lets it (serveBridge.ts).
 */
import { type PageAreaStore, pageArea, pageStoreOpened } from "../../profile/pageStore";
import { itemKeys, readJson, removeItem, scopedKey, writeJson } from "../../profile/storage";

export interface Draft {
  workspaceId: string;
  resourceId: string;
  text: string;
  /** When it was kept, in ms since the epoch. */
  keptAt: number;
  owner: string;
  /** The file's text the draft was made from, when known. */
  base?: string;
  /** Carried over from an earlier version's browser storage, not kept by this program. */
  fromBrowser?: boolean;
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

const parsedDraft = (text: string | undefined): Draft | null => {
  if (text === undefined) return null;
  try {
    const value: unknown = JSON.parse(text);
    return isDraft(value) ? value : null;
  } catch {
    return null;
  }
};

/** Read-decide-write attempts of a drop before it gives up on other pages keeping the same draft. */
const DROP_ATTEMPTS = 20;

/** Drafts in the program's store ("drafts" area), as JSON text. */
export function pageDraftStore(store: PageAreaStore = pageArea("drafts")): DraftStore {
  return {
    async read(key) {
      const [entry] = await store.read([key]);
      return parsedDraft(entry?.content);
    },
    async list(prefix) {
      const drafts: Draft[] = [];
      for (const entry of await store.list(prefix)) {
        const draft = parsedDraft(entry.content);
        if (draft !== null) drafts.push(draft);
      }
      return drafts;
    },
    async keep(key, draft) {
      await store.write({ puts: [[key, JSON.stringify(draft)]] });
    },
    async drop(key, owner) {
      for (let attempt = 0; attempt < DROP_ATTEMPTS; attempt++) {
        const [entry] = await store.read([key]);
        if (entry === undefined || parsedDraft(entry.content)?.owner !== owner) return;
        // Only while it is still the draft read: another page may have kept its own since.
        if (await store.write({ removes: [key], expect: [{ key, revision: entry.revision }] })) return;
      }
      throw new Error("the draft kept being rewritten by another page");
    },
  };
}

/** Drafts in the page's settings: for a page without the program's store, where they last as long as the page. */
export function webStorageDraftStore(): DraftStore {
  return {
    read: (key) => {
      const value = readJson<unknown>(key, null);
      return Promise.resolve(isDraft(value) ? value : null);
    },
    list: (prefix) => {
      const found: Draft[] = [];
      for (const key of itemKeys()) {
        const value = key.startsWith(prefix) ? readJson<unknown>(key, null) : null;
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
  return pageStoreOpened() ? pageDraftStore() : webStorageDraftStore();
}
