/**
 * When the open document is written: 800 ms after the last change, at once
 * on Ctrl+S, and before the document is closed. Plain TypeScript with the
 * clock and the write handed in, so the rules are tested with fake timers.
 *
 * The current text is read lazily: a change only records how to get it, so
 * a key press in a large document does not serialise it; the text is taken
 * when a save actually runs.
 */

export type SaveStatus = "idle" | "saving" | "saved" | "error";

export interface SaveState {
  status: SaveStatus;
  error: string;
  dirty: boolean;
}

export const AUTOSAVE_DELAY_MS = 800;
export const SAVED_SHOWN_MS = 1500;

export interface SaveControllerOptions {
  write: (text: string) => Promise<void>;
  onState: (state: SaveState) => void;
}

export interface SaveController {
  /** The text as read from disk: it is the saved text. */
  load: (text: string) => void;
  /** A user edit: the text is read when the save runs. */
  change: (readText: () => string) => void;
  /** Ctrl+S: cancel the timer and save now. True when nothing is left unsaved. */
  saveNow: () => Promise<boolean>;
  /** The agent replaced the text with what is on disk: saved, nothing written. */
  takeFromDisk: (text: string) => void;
  state: () => SaveState;
  /** The host went away: no timer may fire afterwards. */
  dispose: () => void;
}

const errorText = (error: unknown): string => {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : "";
};

export function createSaveController({ write, onState }: SaveControllerOptions): SaveController {
  let saved: string | null = null;
  let readCurrent: (() => string) | null = null;
  let state: SaveState = { status: "idle", error: "", dirty: false };
  let timer: ReturnType<typeof setTimeout> | null = null;
  let idleTimer: ReturnType<typeof setTimeout> | null = null;
  let disposed = false;
  /** The save under way; a second request waits for it, then saves what is current. */
  let running: Promise<boolean> | null = null;

  const publish = (next: Partial<SaveState>) => {
    state = { ...state, ...next };
    if (!disposed) onState(state);
  };
  const cancelTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const cancelIdle = () => {
    if (idleTimer !== null) clearTimeout(idleTimer);
    idleTimer = null;
  };

  async function saveCurrent(): Promise<boolean> {
    if (readCurrent === null || saved === null) return true;
    const text = readCurrent();
    if (text === saved) {
      readCurrent = null;
      publish({ dirty: false });
      return true;
    }
    cancelIdle();
    publish({ status: "saving", error: "" });
    try {
      await write(text);
    } catch (error) {
      publish({ status: "error", error: errorText(error), dirty: true });
      return false;
    }
    saved = text;
    // A change made while the write ran stays pending.
    let stillDirty = false;
    if (readCurrent !== null) {
      try {
        stillDirty = readCurrent() !== text;
      } catch {
        stillDirty = true;
      }
      if (!stillDirty) readCurrent = null;
    }
    publish({ status: "saved", error: "", dirty: stillDirty });
    idleTimer = setTimeout(() => {
      idleTimer = null;
      if (state.status === "saved") publish({ status: "idle" });
    }, SAVED_SHOWN_MS);
    return !stillDirty;
  }

  const save = (): Promise<boolean> => {
    const previous = running ?? Promise.resolve(true);
    const next = previous.then(() => saveCurrent());
    running = next;
    void next.finally(() => {
      if (running === next) running = null;
    });
    return next;
  };

  return {
    load: (text) => {
      saved = text;
      readCurrent = null;
      cancelTimer();
      publish({ dirty: false });
    },
    change: (readText) => {
      if (disposed) return;
      readCurrent = readText;
      if (!state.dirty) publish({ dirty: true });
      cancelTimer();
      timer = setTimeout(() => {
        timer = null;
        void save();
      }, AUTOSAVE_DELAY_MS);
    },
    saveNow: () => {
      cancelTimer();
      return save();
    },
    takeFromDisk: (text) => {
      cancelTimer();
      saved = text;
      readCurrent = null;
      publish({ dirty: false });
    },
    state: () => state,
    dispose: () => {
      cancelTimer();
      cancelIdle();
      // Whatever path took the document away, its last edit is not dropped.
      const pending = readCurrent !== null;
      disposed = true;
      if (pending) void save();
    },
  };
}
