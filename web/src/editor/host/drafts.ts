/**
 * Unsaved text is never dropped silently. While the open document holds text
 * it could not save (the page goes before its save lands, a save fails or
 * was refused over a changed file), the text is kept as a draft; once the
 * document is saved, or the person took the file's text instead, the draft
 * is removed. When the file is opened again, a draft whose text the file
 * does not hold is offered back. A draft records the text the file held
 * when it began (its base): when another writer changed the file since, the
 * offer says so, shows both changes, and puts the person's change onto the
 * file's text where the two do not meet. A draft follows its file to
 * another workspace (a move keeps the resource's id). A draft kept as a page went whose save
 * landed all the same is removed when the page starts again, before another
 * writer changes the file and the draft would pass for unsaved text.
 */
import { invokeCommand } from "../../native/shell";
import { changesWritten, type DraftChange } from "./draftChanges";
import { mergedChanges } from "./draftMerge";
import { whenIdle } from "./idle";
import { defaultDraftStore, draftKey, draftPrefix, type Draft, type DraftStore } from "./draftStore";

/** The unsaved text and the file's text it was made from (null: not known). */
export interface Unsaved {
  text: string;
  base: string | null;
}

export interface DraftKeeper {
  /** Keeps `text`, made from the file's `base`, as the document's draft; the same text twice is written once. */
  keep: (text: string, base?: string | null) => Promise<void>;
  /** Keeps what `read` gives (null: nothing unsaved) within `DRAFT_EVERY_MS`, at most once in that time: while the person types. */
  keepSoon: (read: () => Unsaved | null) => void;
  /** Nothing is unsaved any more: the draft this document kept goes. */
  settle: () => void;
  /** The document is closed: a keep still waiting does not run, since what it would read is gone with the editor. */
  stop: () => void;
}

/** While the person types, the draft is kept at least this often: what lives only in the page goes with a crashed tab. */
export const DRAFT_EVERY_MS = 1000;

export interface DraftKeeperOptions {
  store: DraftStore;
  workspaceId: string;
  resourceId: string;
  /** Tells this open document's drafts from those of another page on the same file. */
  owner?: string;
  now?: () => number;
  /** Told after each keep whether the unsaved text is now nowhere but in the page (true) or kept (false). */
  onLost?: (lost: boolean) => void;
}

const newOwner = (): string =>
  typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
    ? crypto.randomUUID()
    : `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

const warn = (what: string) => (error: unknown) => console.warn(`[editor] ${what}:`, error);


export function createDraftKeeper({
  store,
  workspaceId,
  resourceId,
  owner = newOwner(),
  now = Date.now,
  onLost = () => undefined,
}: DraftKeeperOptions): DraftKeeper {
  const key = draftKey(workspaceId, resourceId);
  /** The text last kept, while it is the draft. */
  let kept: string | null = null;
  /** The keep asked for by `keepSoon`, waiting for its time and then for an idle moment; cancelled, it does not run. */
  let soon: { timer: ReturnType<typeof setTimeout>; cancelled: boolean } | null = null;
  let stopped = false;
  const cancelSoon = () => {
    if (soon !== null) {
      clearTimeout(soon.timer);
      soon.cancelled = true;
    }
    soon = null;
  };
  const keep = (text: string, base?: string | null): Promise<void> => {
    if (text === kept) return Promise.resolve();
    kept = text;
    const draft: Draft = { workspaceId, resourceId, text, keptAt: now(), owner, ...(typeof base === "string" ? { base } : {}) };
    return store.keep(key, draft).then(
      () => onLost(false),
      (error: unknown) => {
        warn("a draft could not be kept")(error);
        // The same text is tried again at the next keep.
        if (kept === text) kept = null;
        onLost(true);
      },
    );
  };
  return {
    keep,
    keepSoon: (read) => {
      if (soon !== null || stopped) return;
      const pending = {
        cancelled: false,
        // Reading a long text takes a while: done once no key waits, or after as long again at the latest.
        timer: setTimeout(() => {
          whenIdle(() => {
            if (pending.cancelled) return;
            soon = null;
            const unsaved = read();
            if (unsaved !== null) void keep(unsaved.text, unsaved.base);
          }, DRAFT_EVERY_MS);
        }, DRAFT_EVERY_MS),
      };
      soon = pending;
    },
    settle: () => {
      cancelSoon();
      onLost(false);
      if (kept === null) return;
      kept = null;
      store.drop(key, owner).catch(warn("a draft could not be removed"));
    },
    stop: () => {
      stopped = true;
      cancelSoon();
    },
  };
}

/**
 * The draft of a resource: under its key, or one kept while the file was in
 * another workspace, which then moves to the key the file has now.
 */
async function draftOf(store: DraftStore, workspaceId: string, resourceId: string): Promise<Draft | null> {
  const key = draftKey(workspaceId, resourceId);
  const here = await store.read(key);
  if (here !== null) return here;
  const moved = (await store.list(draftPrefix())).find((draft) => draft.resourceId === resourceId && draft.workspaceId !== workspaceId);
  if (moved === undefined) return null;
  const draft: Draft = { ...moved, workspaceId };
  await store.keep(key, draft);
  await store.drop(draftKey(moved.workspaceId, resourceId), moved.owner);
  return draft;
}

/**
 * The draft to offer for a file just read as `fileText`, or null. A draft the
 * file already holds (its save landed as the page went) goes without a word.
 */
export async function draftToOffer(store: DraftStore, workspaceId: string, resourceId: string, fileText: string): Promise<Draft | null> {
  let draft: Draft | null;
  try {
    draft = await draftOf(store, workspaceId, resourceId);
  } catch (error) {
    warn("drafts could not be read")(error);
    return null;
  }
  if (draft === null) return null;
  if (draft.text !== fileText) return draft;
  await store.drop(draftKey(workspaceId, resourceId), draft.owner).catch(warn("a draft could not be removed"));
  return null;
}

/** What the person is offered for a draft of a file that now holds `fileText`. */
export interface DraftOfferText {
  /** Every change 恢复 makes to the file as it is now: nothing it writes goes unseen. */
  changes: DraftChange[];
  /** Another writer changed the file since the draft began: where the file now differs from what the draft was made from. */
  otherChange: string | null;
  /** What 恢复 puts in the editor: the draft, or the person's change made on the file's text when the two changes do not meet. */
  restored: string;
  merged: boolean;
  /** Carried over from an earlier version's browser storage, which another program could have written. */
  fromBrowser: boolean;
}

export function offerOfDraft(draft: Draft, fileText: string): DraftOfferText {
  const base = typeof draft.base === "string" ? draft.base : null;
  const fromBrowser = draft.fromBrowser === true;
  if (base === null || base === fileText) {
    return { changes: changesWritten(fileText, draft.text), otherChange: null, restored: draft.text, merged: false, fromBrowser };
  }
  const merged = mergedChanges(base, draft.text, fileText);
  const restored = merged ?? draft.text;
  return {
    changes: changesWritten(fileText, restored),
    otherChange: whereDraftDiffers(fileText, base),
    restored,
    merged: merged !== null,
    fromBrowser,
  };
}

/** Removes the drafts under `prefix` whose files hold their text; a file that cannot be read keeps its draft. */
export async function forgetDraftsFilesHold(
  store: DraftStore,
  prefix: string,
  readFile: (workspaceId: string, resourceId: string) => Promise<unknown>,
): Promise<void> {
  let drafts: Draft[];
  try {
    drafts = await store.list(prefix);
  } catch (error) {
    return warn("drafts could not be read")(error);
  }
  for (const draft of drafts) {
    const text = await readFile(draft.workspaceId, draft.resourceId).catch(() => null);
    if (text === draft.text) await discardDraft(store, draftKey(draft.workspaceId, draft.resourceId), draft);
  }
}

/** As the page starts in a profile: the drafts of saves that landed as their page went go. */
export function forgetSavedDrafts(): Promise<void> {
  return forgetDraftsFilesHold(defaultDraftStore(), draftPrefix(), (workspaceId, resourceId) =>
    invokeCommand("read_resource_text", { workspaceId, resourceId }),
  );
}

/** The person chose not to have the draft back. */
export function discardDraft(store: DraftStore, key: string, draft: Draft): Promise<void> {
  return store.drop(key, draft.owner).catch(warn("a draft could not be removed"));
}

const EXCERPT_LINES = 4;
const EXCERPT_CHARACTERS = 300;

/** A few lines of the draft from its first line the file does not have there: what the person would get back. */
export function whereDraftDiffers(draftText: string, fileText: string): string {
  const draft = draftText.split(/\r\n?|\n/);
  const file = fileText.split(/\r\n?|\n/);
  let at = 0;
  while (at < draft.length && draft[at] === file[at]) at++;
  const excerpt = draft
    .slice(at)
    .filter((line) => line.trim() !== "")
    .slice(0, EXCERPT_LINES)
    .join("\n");
  return excerpt.length > EXCERPT_CHARACTERS ? `${excerpt.slice(0, EXCERPT_CHARACTERS)}…` : excerpt;
}
