/**
 * Unsaved text is never dropped silently. While the open document holds text
 * it could not save (the page goes before its save lands, a save fails or
 * was refused over a changed file), the text is kept as a draft; once the
 * document is saved, or the person took the file's text instead, the draft
 * is removed. When the file is opened again, a draft whose text the file
 * does not hold is offered back. A draft kept as a page went whose save
 * landed all the same is removed when the page starts again, before another
 * writer changes the file and the draft would pass for unsaved text.
 */
import { invokeCommand } from "../../native/shell";
import { defaultDraftStore, draftKey, draftPrefix, type Draft, type DraftStore } from "./draftStore";

export interface DraftKeeper {
  /** Keeps `text` as the document's draft; the same text twice is written once. */
  keep: (text: string) => Promise<void>;
  /** Nothing is unsaved any more: the draft this document kept goes. */
  settle: () => void;
}

export interface DraftKeeperOptions {
  store: DraftStore;
  workspaceId: string;
  resourceId: string;
  /** Tells this open document's drafts from those of another page on the same file. */
  owner?: string;
  now?: () => number;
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
}: DraftKeeperOptions): DraftKeeper {
  const key = draftKey(workspaceId, resourceId);
  /** The text last kept, while it is the draft. */
  let kept: string | null = null;
  return {
    keep: (text) => {
      if (text === kept) return Promise.resolve();
      kept = text;
      return store.keep(key, { workspaceId, resourceId, text, keptAt: now(), owner }).catch(warn("a draft could not be kept"));
    },
    settle: () => {
      if (kept === null) return;
      kept = null;
      store.drop(key, owner).catch(warn("a draft could not be removed"));
    },
  };
}

/**
 * The draft to offer for a file just read as `fileText`, or null. A draft the
 * file already holds (its save landed as the page went) goes without a word.
 */
export async function draftToOffer(store: DraftStore, key: string, fileText: string): Promise<Draft | null> {
  let draft: Draft | null;
  try {
    draft = await store.read(key);
  } catch (error) {
    warn("drafts could not be read")(error);
    return null;
  }
  if (draft === null) return null;
  if (draft.text !== fileText) return draft;
  await store.drop(key, draft.owner).catch(warn("a draft could not be removed"));
  return null;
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
