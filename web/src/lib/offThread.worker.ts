/**
 * The page's worker: runs the jobs of `offThreadJobs.ts` away from the main
 * thread. It says it is running before it takes a job, so that the page
 * knows no job of a worker that failed before then was begun. A job's long
 * texts come first, in pieces, in order; the job then says where each goes.
 */
import { putTexts, runJob, type JobOutcome, type OffThreadJob, type TextPath } from "./offThreadJobs";

type Message = { id: number; piece: string } | { id: number; job: OffThreadJob; texts: { path: TextPath; pieces: number }[] };

interface WorkerScope {
  onmessage: ((event: MessageEvent<Message>) => void) | null;
  postMessage: (message: { id: number; outcome: JobOutcome } | { running: true }) => void;
}

const scope = self as unknown as WorkerScope;
/** The pieces of texts come so far, by job. */
const pieces = new Map<number, string[]>();

scope.onmessage = (event) => {
  const message = event.data;
  if ("piece" in message) {
    const got = pieces.get(message.id) ?? [];
    got.push(message.piece);
    pieces.set(message.id, got);
    return;
  }
  const { id, texts } = message;
  const got = pieces.get(id) ?? [];
  // Jobs come in order: pieces of an earlier one are of a job the page did itself as it went.
  for (const earlier of pieces.keys()) if (earlier <= id) pieces.delete(earlier);
  let used = 0;
  const job = putTexts(
    message.job,
    texts.map(({ path, pieces: count }) => {
      const text = got.slice(used, used + count).join("");
      used += count;
      return { path, text };
    }),
  );
  void runJob(job, (input, init) => fetch(input, init)).then(
    (outcome) => scope.postMessage({ id, outcome }),
    (error: unknown) => scope.postMessage({ id, outcome: { error: error instanceof Error ? error.message : String(error) } }),
  );
};
scope.postMessage({ running: true });
