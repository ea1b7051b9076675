/**
 * Work on a long text that holds key presses back on the main thread (a
 * save's megabytes turned into JSON and sent, a text encoded for its
 * digest), done in a worker of the page instead: the main thread only
 * hands the text over, a copy of its memory.
 *
 * The worker takes a job only once it said it runs; until then, and for
 * good when it cannot start, jobs are done on the main thread, so a page
 * whose worker never starts works as one without. Jobs are begun in the
 * order given. A worker that fails once running may have sent a request it
 * was given: such a request ends as one that got no answer, never sent
 * twice; a digest is made again on the main thread.
 */
import { replyOf, runJob, type JobOutcome, type OffThreadJob, type PostReply } from "./offThreadJobs";

export type { PostReply } from "./offThreadJobs";

export interface OffThread {
  /** The SHA-256 of the text's UTF-8 bytes in lower-case hex. */
  sha256: (text: string) => Promise<string>;
  /** POSTs `value` as JSON to `url`: its answer, or null when none came. */
  postJson: (url: string, value: unknown) => Promise<PostReply | null>;
  /** Ends the worker; jobs given afterwards are done on the main thread. */
  close: () => void;
}

/** The page's worker, where the page can have one. */
export function startPageWorker(): Worker | null {
  if (typeof Worker !== "function") return null;
  return new Worker(new URL("./offThread.worker.ts", import.meta.url), { type: "module" });
}

interface Pending {
  job: OffThreadJob;
  resolve: (outcome: JobOutcome | Promise<JobOutcome>) => void;
}

const failed = (error: unknown): JobOutcome => ({ error: error instanceof Error ? error.message : String(error) });

export function createOffThread(
  startWorker: () => Worker | null = startPageWorker,
  fetchImpl: typeof fetch = (input, init) => fetch(input, init),
): OffThread {
  let worker: Worker | null = null;
  let state: "idle" | "starting" | "running" | "gone" = "idle";
  let nextId = 0;
  const pending = new Map<number, Pending>();

  const onMain = (job: OffThreadJob): Promise<JobOutcome> => runJob(job, fetchImpl).catch(failed);
  const end = () => {
    const begun = state === "running";
    state = "gone";
    worker?.terminate();
    worker = null;
    for (const { job, resolve } of pending.values()) resolve(begun && job.kind === "postJson" ? { unreachable: true } : onMain(job));
    pending.clear();
  };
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
      waiting?.resolve(message.outcome);
    };
    worker.onerror = end;
    worker.onmessageerror = end;
  };

  const run = (job: OffThreadJob): Promise<JobOutcome> => {
    if (state === "idle") start();
    if (state !== "running" || worker === null) return onMain(job);
    const running = worker;
    const id = nextId++;
    return new Promise<JobOutcome>((resolve) => {
      pending.set(id, { job, resolve });
      try {
        running.postMessage({ id, job });
      } catch {
        // What cannot be copied to the worker (a function among the values) is done here.
        pending.delete(id);
        resolve(onMain(job));
      }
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
      if (state !== "idle") end();
      state = "gone";
    },
  };
}
