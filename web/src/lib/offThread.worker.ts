/**
 * The page's worker: runs the jobs of `offThreadJobs.ts` away from the main
 * thread. It says it is running before it takes a job, so that the page
 * knows no job of a worker that failed before then was begun.
 */
import { runJob, type JobOutcome, type OffThreadJob } from "./offThreadJobs";

interface WorkerScope {
  onmessage: ((event: MessageEvent<{ id: number; job: OffThreadJob }>) => void) | null;
  postMessage: (message: { id: number; outcome: JobOutcome } | { running: true }) => void;
}

const scope = self as unknown as WorkerScope;
scope.onmessage = (event) => {
  const { id, job } = event.data;
  void runJob(job, (input, init) => fetch(input, init)).then(
    (outcome) => scope.postMessage({ id, outcome }),
    (error: unknown) => scope.postMessage({ id, outcome: { error: error instanceof Error ? error.message : String(error) } }),
  );
};
scope.postMessage({ running: true });
