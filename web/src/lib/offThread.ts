/**
 * Work on a long text that holds key presses back on the main thread (a
 * save's megabytes turned into JSON and sent, a text encoded for its
 * digest), done in a worker of the page instead. Even copying a text of
 * megabytes to the worker holds the thread for a while: a long text is
 * handed over in pieces, a task each, so a key waits for one piece at most.
 *
 * The worker takes a job only once it said it runs; until then, and for
 * good when it cannot start, jobs are done on the main thread, so a page
 * whose worker never starts works as one without. Jobs are begun in the
 * order given. A worker that fails once running may have sent a request it
 * was given: such a request ends as one that got no answer, never sent
 * twice; a digest is made again on the main thread. As the page goes, the
 * jobs the worker does not have yet are done on the main thread at once:
 * the page has no time left for pieces.
 */
import { replyOf, runJob, withoutLongTexts, type JobOutcome, type OffThreadJob, type PostReply } from "./offThreadJobs";

export type { PostReply } from "./offThreadJobs";

export interface OffThread {
  /** The SHA-256 of the text's UTF-8 bytes in lower-case hex. */
  sha256: (text: string) => Promise<string>;
  /** POSTs `value` as JSON to `url`: its answer, or null when none came. */
  postJson: (url: string, value: unknown) => Promise<PostReply | null>;
  /** Ends the worker; jobs given afterwards are done on the main thread. */
  close: () => void;
}

/** The most UTF-16 units of a text copied to the worker in one task: about a millisecond's copy. */
export const PIECE = 1 << 16;

/** The page's worker, where the page can have one. */
export function startPageWorker(): Worker | null {
  if (typeof Worker !== "function") return null;
  return new Worker(new URL("./offThread.worker.ts", import.meta.url), { type: "module" });
}

interface Pending {
  id: number;
  job: OffThreadJob;
  /** The job itself (not only pieces of its texts) is with the worker. */
  given: boolean;
  resolve: (outcome: JobOutcome | Promise<JobOutcome>) => void;
}

const failed = (error: unknown): JobOutcome => ({ error: error instanceof Error ? error.message : String(error) });

/** Lets the tasks waiting (a key) run before the next piece. */
const nextTask = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

export function createOffThread(
  startWorker: () => Worker | null = startPageWorker,
  fetchImpl: typeof fetch = (input, init) => fetch(input, init),
): OffThread {
  let worker: Worker | null = null;
  let state: "idle" | "starting" | "running" | "gone" = "idle";
  let nextId = 0;
  const pending = new Map<number, Pending>();
  /** Jobs not yet given to the worker, in order; the first is being given. */
  const queue: Pending[] = [];
  let giving = false;

  const onMain = (job: OffThreadJob): Promise<JobOutcome> => runJob(job, fetchImpl).catch(failed);
  const end = () => {
    const begun = state === "running";
    state = "gone";
    worker?.terminate();
    worker = null;
    queue.length = 0;
    for (const { job, given, resolve } of pending.values()) {
      resolve(begun && given && job.kind === "postJson" ? { unreachable: true } : onMain(job));
    }
    pending.clear();
  };
  const giveUpWaiting = () => {
    queue.length = 0;
    for (const entry of [...pending.values()].filter(({ given }) => !given)) {
      pending.delete(entry.id);
      entry.resolve(onMain(entry.job));
    }
  };
  const pageWindow = typeof window === "undefined" ? null : window;
  pageWindow?.addEventListener("pagehide", giveUpWaiting);
  const start = () => {
    state = "starting";
    try {
      worker = startWorker();
    } catch {
      worker = null;
    }
    if (worker === null) {
      state = "gone";
      return;
    }
    worker.onmessage = (event: MessageEvent<{ running: true } | { id: number; outcome: JobOutcome }>) => {
      const message = event.data;
      if ("running" in message) {
        if (state === "starting") state = "running";
        return;
      }
      const waiting = pending.get(message.id);
      pending.delete(message.id);
      // A worker without what a digest takes (a page whose workers lack crypto.subtle): it is made here.
      if (waiting?.job.kind === "sha256" && "error" in message.outcome) waiting.resolve(onMain(waiting.job));
      else waiting?.resolve(message.outcome);
    };
    worker.onerror = end;
    worker.onmessageerror = end;
  };

  /** Gives the worker one job: its long texts piece by piece, a task each, then the job. */
  async function give(entry: Pending): Promise<void> {
    const { value: job, texts } = withoutLongTexts(entry.job, PIECE);
    for (const { text } of texts) {
      for (let at = 0; at < text.length; at += PIECE) {
        if (worker === null || !pending.has(entry.id)) return;
        worker.postMessage({ id: entry.id, piece: text.slice(at, at + PIECE) });
        await nextTask();
      }
    }
    if (worker === null || !pending.has(entry.id)) return;
    try {
      worker.postMessage({ id: entry.id, job, texts: texts.map(({ path, text }) => ({ path, pieces: Math.ceil(text.length / PIECE) })) });
      entry.given = true;
    } catch {
      // What cannot be copied to the worker (a function among the values) is done here.
      pending.delete(entry.id);
      entry.resolve(onMain(entry.job));
    }
  }

  async function giveInOrder(): Promise<void> {
    if (giving) return;
    giving = true;
    try {
      for (let entry = queue.shift(); entry !== undefined; entry = queue.shift()) await give(entry);
    } finally {
      giving = false;
    }
  }

  const run = (job: OffThreadJob): Promise<JobOutcome> => {
    if (state === "idle") start();
    if (state !== "running" || worker === null) return onMain(job);
    const id = nextId++;
    return new Promise<JobOutcome>((resolve) => {
      const entry: Pending = { id, job, given: false, resolve };
      pending.set(id, entry);
      queue.push(entry);
      void giveInOrder();
    });
  };

  return {
    sha256: async (text) => {
      const outcome = await run({ kind: "sha256", text });
      if ("digest" in outcome) return outcome.digest;
      throw new Error("error" in outcome ? outcome.error : "no digest");
    },
    postJson: async (url, value) => replyOf(await run({ kind: "postJson", url, value })),
    close: () => {
      pageWindow?.removeEventListener("pagehide", giveUpWaiting);
      if (state !== "idle") end();
      state = "gone";
    },
  };
}
