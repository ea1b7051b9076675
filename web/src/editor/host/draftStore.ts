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
import { applyChange, changeBetween, isChangeOf, type TextChange } from "./textChange";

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

/** Read-decide-write attempts of a drop before it gives up on other pages keeping the same draft. */
const DROP_ATTEMPTS = 20;

/**
 * In the program's store a draft is kept as a change of a text written once
 * (its origin: the file's text when the page first kept a draft of it),
 * under a key of its own per page. Each later keep writes only what changed
 * since the origin, for the text and for its base, so a key typed into a
 * long document costs a few bytes, and a draft kept as the page goes is
 * small enough to outlive it.
 */
interface StoredChange {
  workspaceId: string;
  resourceId: string;
  keptAt: number;
  owner: string;
  origin: string;
  change: TextChange;
  baseChange?: TextChange;
}

const originKey = (key: string, owner: string): string => `${key}.origin.${owner}`;
const originContent = (id: string, text: string): string => `${id}\n${text}`;

/** The text of an origin entry, when it is the origin named `id`. */
function originText(content: string | undefined, id: string): string | null {
  if (content === undefined || !content.startsWith(`${id}\n`)) return null;
  return content.slice(id.length + 1);
}

const isStoredChange = (value: unknown): value is StoredChange => {
  if (typeof value !== "object" || value === null) return false;
  const kept = value as Record<string, unknown>;
  return (
    typeof kept.workspaceId === "string" &&
    typeof kept.resourceId === "string" &&
    typeof kept.keptAt === "number" &&
    typeof kept.owner === "string" &&
    typeof kept.origin === "string" &&
    typeof kept.change === "object"
  );
};

const parsedJson = (text: string | undefined): unknown => {
  if (text === undefined) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
};

/** The draft a stored change stands for, given the text of its origin. */
function draftOfChange(kept: StoredChange, origin: string | null): Draft | null {
  if (origin === null || !isChangeOf(kept.change, origin.length)) return null;
  const { workspaceId, resourceId, keptAt, owner } = kept;
  const draft: Draft = { workspaceId, resourceId, keptAt, owner, text: applyChange(origin, kept.change) };
  if (isChangeOf(kept.baseChange, origin.length)) draft.base = applyChange(origin, kept.baseChange);
  return draft;
}

/** A change whose inserted text is past this share of its origin is kept over a new origin. */
const REBASE_SHARE = 0.5;

const newOriginId = (): string => `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

/** Drafts in the program's store ("drafts" area): one origin per page and file, and each keep as a change of it. */
export function pageDraftStore(store: PageAreaStore = pageArea("drafts")): DraftStore {
  /** The origins this store wrote, by draft key, while they are in the store. */
  const origins = new Map<string, { owner: string; id: string; text: string }>();
  /** Per draft key, the last base compared with its origin: the base stays the same text from one save to the next, and comparing is a pass over it. */
  const baseChanges = new Map<string, { origin: string; base: string; change: TextChange }>();
  const baseChangeOf = (key: string, origin: string, base: string): TextChange => {
    const known = baseChanges.get(key);
    if (known !== undefined && known.origin === origin && known.base === base) return known.change;
    const change = changeBetween(origin, base);
    baseChanges.set(key, { origin, base, change });
    return change;
  };

  async function draftAt(key: string, content: string | undefined): Promise<Draft | null> {
    const value = parsedJson(content);
    if (isDraft(value)) return value;
    if (!isStoredChange(value)) return null;
    const [origin] = await store.read([originKey(key, value.owner)]);
    return draftOfChange(value, originText(origin?.content, value.origin));
  }

  return {
    async read(key) {
      const [entry] = await store.read([key]);
      return draftAt(key, entry?.content);
    },
    async list(prefix) {
      const entries = await store.list(prefix);
      const byKey = new Map(entries.map((entry) => [entry.key, entry.content]));
      const drafts: Draft[] = [];
      for (const entry of entries) {
        const value = parsedJson(entry.content);
        const draft = isDraft(value)
          ? value
          : isStoredChange(value)
            ? draftOfChange(value, originText(byKey.get(originKey(entry.key, value.owner)), value.origin))
            : null;
        if (draft !== null) drafts.push(draft);
      }
      return drafts;
    },
    async keep(key, draft) {
      const base = typeof draft.base === "string" ? draft.base : null;
      let origin = origins.get(key);
      if (origin !== undefined && origin.owner !== draft.owner) origin = undefined;
      let change = origin === undefined ? null : changeBetween(origin.text, draft.text);
      let baseChange = origin === undefined || base === null ? undefined : baseChangeOf(key, origin.text, base);
      const grown = (change?.insert.length ?? 0) + (baseChange?.insert.length ?? 0);
      const puts: [string, string][] = [];
      if (origin === undefined || change === null || grown > origin.text.length * REBASE_SHARE + 1024) {
        origin = { owner: draft.owner, id: newOriginId(), text: base ?? draft.text };
        change = changeBetween(origin.text, draft.text);
        baseChange = base === null ? undefined : baseChangeOf(key, origin.text, base);
        puts.push([originKey(key, draft.owner), originContent(origin.id, origin.text)]);
      }
      const { workspaceId, resourceId, keptAt, owner } = draft;
      const kept: StoredChange = { workspaceId, resourceId, keptAt, owner, origin: origin.id, change, ...(baseChange ? { baseChange } : {}) };
      puts.push([key, JSON.stringify(kept)]);
      await store.write({ puts });
      origins.set(key, origin);
    },
    async drop(key, owner) {
      // This page's origin goes with its last draft; another page's draft names its own.
      if (origins.get(key)?.owner === owner) {
        origins.delete(key);
        baseChanges.delete(key);
      }
      for (let attempt = 0; attempt < DROP_ATTEMPTS; attempt++) {
        const [entry] = await store.read([key]);
        const keptBy = parsedJson(entry?.content);
        const mine = (isDraft(keptBy) || isStoredChange(keptBy)) && keptBy.owner === owner;
        if (entry?.content === undefined || !mine) {
          await store.write({ removes: [originKey(key, owner)] });
          return;
        }
        // Only while it is still the draft read: another page may have kept its own since.
        if (await store.write({ removes: [key, originKey(key, owner)], expect: [{ key, revision: entry.revision }] })) return;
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
