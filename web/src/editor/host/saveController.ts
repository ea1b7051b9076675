/**
 * When the open document is written: 800 ms after the last change, but no
 * later than 3 s after the first change not yet written (steady typing
 * never pauses for 800 ms, and what lives only in the page is lost with
 * it), at once on Ctrl+S, and before the document is closed or the page left. Plain
 * TypeScript with the clock and the write handed in, so the rules are tested
 * with fake timers.
 *
 * The current text is read lazily: a change only records how to get it, so
 * a key press in a large document does not serialise it; the text is taken
 * when a save actually runs.
 *
 * A write names the text the file held when it was last read or written (its
 * base); when another writer changed the file meanwhile, nothing is written
 * and the person chooses: overwrite, reload the file, or keep editing. Once
 * they chose to keep editing, the timer stops writing until they save again.
 *
 * Writes run one after the other, except when the page is being left: the
 * newest text cannot wait for an earlier write's answer, which a page that
 * is gone never receives. It is sent at once, over the text that earlier
 * write puts in the file (its base), so that it lands right after it.
 *
 * A write that failed (a full disk, the program out of reach) is tried
 * again every `SAVE_RETRY_MS` while the text stays unsaved, so the text
 * reaches the file by itself once the cause is gone.
 *
 * A change may name its document (the editor's tree). When the person types
 * back to the document of the saved text, nothing is unsaved any more: the
 * mark goes at once, by comparing the two documents (cheap, unlike reading
 * a long text per key), not when the timer finds the texts equal.
 */

export type SaveStatus = "idle" | "saving" | "saved" | "error" | "conflict";

export interface SaveState {
  status: SaveStatus;
  error: string;
  dirty: boolean;
}

export const AUTOSAVE_DELAY_MS = 800;
/** The longest a change waits for its save while changes keep coming. */
export const AUTOSAVE_MAX_WAIT_MS = 3000;
export const SAVED_SHOWN_MS = 1500;
/** After a failed write, the next try comes this long after it while the text stays unsaved. */
export const SAVE_RETRY_MS = 5000;

/** "changed": the file no longer holds the base, so nothing was written. */
export type WriteOutcome = "written" | "changed";
export type ConflictChoice = "overwrite" | "reload" | "cancel";

export interface SaveControllerOptions<Doc> {
  /** Writes `text` over `base`, or over whatever the file holds when `base` is null. */
  write: (text: string, base: string | null) => Promise<WriteOutcome>;
  /** The file changed since it was read: the person chooses what happens. */
  askConflict: () => Promise<ConflictChoice>;
  /** Puts the file's text in the editor again; it calls `load`. */
  reload: () => Promise<void>;
  onState: (state: SaveState) => void;
  /** Whether two documents are the same; it runs per key, so it must be cheap. */
  sameDocument?: (a: Doc, b: Doc) => boolean;
  /** Runs a save the timer starts once the page is idle, or after `most` ms at the latest (by default at once). */
  whenIdle?: (work: () => void, most: number) => void;
}

export interface SaveController<Doc> {
  /** The text as read from disk (shown as `doc`, when known): it is the saved text. */
  load: (text: string, doc?: Doc) => void;
  /** The editor now shows the saved text, unchanged, as `doc` (a long text comes in after `load`). */
  shows: (doc: Doc) => void;
  /** A user edit, leaving `doc` when known: the text is read when the save runs. */
  change: (readText: () => string, doc?: Doc) => void;
  /** Ctrl+S: cancel the timer and save now. True when nothing is left unsaved. */
  saveNow: () => Promise<boolean>;
  /** The page or the document is going: as `saveNow`, but the newest text is sent without waiting for a write under way. */
  leave: () => Promise<boolean>;
  /** The agent replaced the text with what is on disk: saved, nothing written. */
  takeFromDisk: (text: string, doc?: Doc) => void;
  /** The text not saved yet, or null when every change is saved. */
  unsaved: () => string | null;
  /** The text the file held when last read or written here: what the unsaved text was made from. */
  base: () => string | null;
  state: () => SaveState;
  /** The host went away: no timer may fire afterwards. */
  dispose: () => void;
}

const errorText = (error: unknown): string => {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : "";
};

export function createSaveController<Doc = never>({
  write,
  askConflict,
  reload,
  onState,
  sameDocument,
  whenIdle = (work) => work(),
}: SaveControllerOptions<Doc>): SaveController<Doc> {
  let saved: string | null = null;
  /** The document of the saved text, when known. */
  let savedDoc: Doc | null = null;
  let readCurrent: (() => string) | null = null;
  /** The document the pending change left, when known. */
  let currentDoc: Doc | null = null;
  let state: SaveState = { status: "idle", error: "", dirty: false };
  let timer: ReturnType<typeof setTimeout> | null = null;
  /** Runs out `AUTOSAVE_MAX_WAIT_MS` after the first change the timer has not saved yet. */
  let longest: ReturnType<typeof setTimeout> | null = null;
  let idleTimer: ReturnType<typeof setTimeout> | null = null;
  let retryTimer: ReturnType<typeof setTimeout> | null = null;
  let disposed = false;
  /** The person kept their text over a changed file: only an explicit save writes again. */
  let conflictKept = false;
  /** The save under way; a second request waits for it, then saves what is current. */
  let running: Promise<boolean> | null = null;
  /** The text of the write that has not answered yet. */
  let inFlight: string | null = null;

  const publish = (next: Partial<SaveState>) => {
    state = { ...state, ...next };
    if (!disposed) onState(state);
  };
  const cancelTimer = () => {
    if (timer !== null) clearTimeout(timer);
    if (longest !== null) clearTimeout(longest);
    timer = null;
    longest = null;
  };
  const cancelRetry = () => {
    if (retryTimer !== null) clearTimeout(retryTimer);
    retryTimer = null;
  };
  const cancelIdle = () => {
    if (idleTimer !== null) clearTimeout(idleTimer);
    idleTimer = null;
  };

  /** Null when the write failed (shown as the error); else whether the file held the base. */
  async function tryWrite(text: string, base: string | null): Promise<WriteOutcome | null> {
    inFlight = text;
    try {
      return await write(text, base);
    } catch (error) {
      publish({ status: "error", error: errorText(error), dirty: true });
      retryLater();
      return null;
    } finally {
      inFlight = null;
    }
  }

  function retryLater(): void {
    cancelRetry();
    if (disposed) return;
    retryTimer = setTimeout(() => {
      retryTimer = null;
      if (state.status === "error" && state.dirty && !conflictKept) void save();
    }, SAVE_RETRY_MS);
  }

  /** The written text is the saved one; a change made while the write ran stays pending. */
  function written(text: string, doc: Doc | null): boolean {
    cancelRetry();
    saved = text;
    savedDoc = doc;
    conflictKept = false;
    let stillDirty = false;
    if (readCurrent !== null) {
      try {
        stillDirty = readCurrent() !== text;
      } catch {
        stillDirty = true;
      }
      if (!stillDirty) {
        readCurrent = null;
        currentDoc = null;
      }
    }
    publish({ status: "saved", error: "", dirty: stillDirty });
    idleTimer = setTimeout(() => {
      idleTimer = null;
      if (state.status === "saved") publish({ status: "idle" });
    }, SAVED_SHOWN_MS);
    return !stillDirty;
  }

  async function resolveConflict(text: string, doc: Doc | null): Promise<boolean> {
    publish({ status: "conflict", error: "", dirty: true });
    const choice = disposed ? "cancel" : await askConflict();
    if (choice === "overwrite") {
      publish({ status: "saving" });
      const outcome = await tryWrite(text, null);
      return outcome === null ? false : written(text, doc);
    }
    if (choice === "reload") {
      try {
        await reload();
        return true;
      } catch (error) {
        publish({ status: "error", error: errorText(error), dirty: true });
        return false;
      }
    }
    conflictKept = true;
    return false;
  }

  async function saveCurrent(): Promise<boolean> {
    if (readCurrent === null || saved === null) return true;
    const text = readCurrent();
    const doc = currentDoc;
    if (text === saved) {
      readCurrent = null;
      currentDoc = null;
      if (doc !== null) savedDoc = doc;
      publish({ dirty: false });
      return true;
    }
    cancelIdle();
    publish({ status: "saving", error: "" });
    const outcome = await tryWrite(text, saved);
    if (outcome === null) return false;
    return outcome === "written" ? written(text, doc) : resolveConflict(text, doc);
  }

  /** Runs `step` once the save under way (if any) has ended. */
  const queue = (step: () => Promise<boolean>): Promise<boolean> => {
    const previous = running ?? Promise.resolve(true);
    const next = previous.then(step);
    running = next;
    void next.finally(() => {
      if (running === next) running = null;
    });
    return next;
  };
  const save = (): Promise<boolean> => queue(saveCurrent);

  /** The newest text, when it differs from the write that has not answered. */
  function newerThanInFlight(): string | null {
    if (inFlight === null || readCurrent === null) return null;
    try {
      const text = readCurrent();
      return text === inFlight ? null : text;
    } catch {
      return null;
    }
  }

  function leave(): Promise<boolean> {
    cancelTimer();
    const base = inFlight;
    const text = newerThanInFlight();
    const doc = currentDoc;
    if (base === null || text === null) return save();
    const early = write(text, base).catch(() => null);
    // Still here when the earlier write answered: the early one counts if it went through, else the text is saved as usual.
    return queue(async () => ((await early) === "written" ? written(text, doc) : saveCurrent()));
  }

  /** Back at the saved document while no write is under way (one may be writing another text). */
  const backToSaved = (doc: Doc | undefined): boolean =>
    doc !== undefined && savedDoc !== null && running === null && sameDocument !== undefined && sameDocument(doc, savedDoc);

  return {
    load: (text, doc) => {
      cancelRetry();
      saved = text;
      savedDoc = doc ?? null;
      readCurrent = null;
      currentDoc = null;
      conflictKept = false;
      cancelTimer();
      publish({ status: "idle", error: "", dirty: false });
    },
    shows: (doc) => {
      if (readCurrent === null && !state.dirty) savedDoc = doc;
    },
    change: (readText, doc) => {
      if (disposed) return;
      if (backToSaved(doc)) {
        readCurrent = null;
        currentDoc = null;
        cancelTimer();
        if (state.dirty) publish({ dirty: false });
        return;
      }
      readCurrent = readText;
      currentDoc = doc ?? null;
      if (!state.dirty) publish({ dirty: true });
      if (timer !== null) clearTimeout(timer);
      timer = null;
      if (conflictKept) return;
      const fire = () => {
        cancelTimer();
        whenIdle(() => void save(), AUTOSAVE_DELAY_MS);
      };
      timer = setTimeout(fire, AUTOSAVE_DELAY_MS);
      longest ??= setTimeout(fire, AUTOSAVE_MAX_WAIT_MS);
    },
    saveNow: () => {
      cancelTimer();
      return save();
    },
    leave,
    takeFromDisk: (text, doc) => {
      cancelTimer();
      cancelRetry();
      saved = text;
      savedDoc = doc ?? null;
      readCurrent = null;
      currentDoc = null;
      conflictKept = false;
      publish({ dirty: false });
    },
    unsaved: () => {
      if (!state.dirty || readCurrent === null) return null;
      try {
        return readCurrent();
      } catch {
        return null;
      }
    },
    base: () => saved,
    state: () => state,
    dispose: () => {
      cancelTimer();
      cancelIdle();
      cancelRetry();
      // Whatever path took the document away, its last edit is not dropped.
      const pending = readCurrent !== null;
      disposed = true;
      if (pending) void save();
    },
  };
}
