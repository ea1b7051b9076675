/**
 * Sub-agents of `delegate_task`: a pool of workers runs the checked tasks side
 * by side, each task a fresh, short agent run with a reduced tool table and
 * no one to ask for approval.
 *
 * Invariants:
 *   1. No task runs twice: a worker takes the next index from the shared
 *      counter and advances it with no wait in between.
 *   2. The result list has one entry per task, in task order; a task that
 *      never started (the parent was aborted) is reported as aborted.
 *   3. Progress snapshots are fresh copies, so a listener may keep them.
 */
import { fullToolTable, NOT_FOR_SUB_AGENTS } from "../tools/table";
import type { DelegateTask, SubTaskResult } from "../tools/types";
import { errorMessage } from "./dispatch";
import { delegateTexts } from "./delegateTexts";
import type { AgentLoopOptions, AgentLoopUpdate, SubAgentProgress } from "./types";

export const MAX_DELEGATE_TASKS = 10;
export const DEFAULT_DELEGATE_CONCURRENCY = 3;
export const SUB_AGENT_MAX_ITERATIONS = 5;

export type RunLoop = (options: AgentLoopOptions) => Promise<AgentLoopUpdate>;

/** What every sub-agent of one parent run shares. */
export interface SubAgentSetting {
  runLoop: RunLoop;
  vendor: AgentLoopOptions["vendor"];
  modelId: string;
  workspaceId: string;
  signal?: AbortSignal | undefined;
  temperature?: number | undefined;
  maxTokens?: number | undefined;
}

/** The tools a sub-agent may use: the table without the ones that start work of their own or touch the open editor. */
export const subAgentTools = () => fullToolTable().filter((tool) => !NOT_FOR_SUB_AGENTS.has(tool.function.name));

function subAgentMessage(task: DelegateTask): string {
  const goal = task.goal.trim();
  const context = task.context?.trim() ?? "";
  return context === "" ? goal : `# 上下文\n\n${context}\n\n# 你的目标\n\n${goal}`;
}

/** One sub-agent run to its result; never throws. */
export async function runSubAgent(task: DelegateTask, taskIdx: number, setting: SubAgentSetting): Promise<SubTaskResult> {
  const started = Date.now();
  const elapsed = () => Date.now() - started;
  try {
    const final = await setting.runLoop({
      vendor: setting.vendor,
      modelId: setting.modelId,
      initialMessages: [
        { role: "system", content: delegateTexts.subAgentPrompt },
        { role: "user", content: subAgentMessage(task) },
      ],
      tools: subAgentTools(),
      ctx: { workspaceId: setting.workspaceId },
      maxIterations: SUB_AGENT_MAX_ITERATIONS,
      streaming: false,
      approvalMode: "auto_all",
      ...(setting.signal ? { signal: setting.signal } : {}),
      ...(setting.temperature === undefined ? {} : { temperature: setting.temperature }),
      ...(setting.maxTokens === undefined ? {} : { maxTokens: setting.maxTokens }),
    });
    const base = { taskIdx, durationMs: elapsed(), iterations: final.iteration };
    if (final.status === "done") return { ...base, status: "completed", summary: final.finalContent ?? "" };
    if (final.status === "max_iterations") {
      return { ...base, status: "error", summary: "", error: delegateTexts.subAgentOutOfTurns(final.iteration) };
    }
    if (final.error === "aborted") return { ...base, status: "aborted", summary: "", error: "aborted" };
    return { ...base, status: "error", summary: "", error: final.error || "unknown error" };
  } catch (failure) {
    return { taskIdx, status: "error", summary: "", error: errorMessage(failure), durationMs: elapsed(), iterations: 0 };
  }
}

const notStarted = (taskIdx: number): SubTaskResult => ({
  taskIdx,
  status: "aborted",
  summary: "",
  error: delegateTexts.notStarted,
  durationMs: 0,
  iterations: 0,
});

/** Runs the tasks with at most `maxConcurrency` sub-agents at a time. */
export async function runDelegatePool(
  tasks: DelegateTask[],
  options: { maxConcurrency?: number | undefined; onProgress?: (progress: SubAgentProgress) => void },
  setting: SubAgentSetting,
): Promise<SubTaskResult[]> {
  if (tasks.length === 0) return [];
  if (tasks.length > MAX_DELEGATE_TASKS) throw new Error(delegateTexts.poolTooMany(tasks.length));
  const concurrency = Math.max(1, options.maxConcurrency ?? DEFAULT_DELEGATE_CONCURRENCY);
  const progress: SubAgentProgress = { total: tasks.length, completed: 0, running: [], finished: [] };
  const report = () =>
    options.onProgress?.({ ...progress, running: progress.running.map((r) => ({ ...r })), finished: progress.finished.map((f) => ({ ...f })) });
  report();

  const results: Array<SubTaskResult | undefined> = tasks.map(() => undefined);
  let next = 0;
  const worker = async () => {
    while (!setting.signal?.aborted && next < tasks.length) {
      const taskIdx = next++;
      const task = tasks[taskIdx] as DelegateTask;
      progress.running.push({ taskIdx, goal: task.goal, startedAt: Date.now() });
      report();
      const result = await runSubAgent(task, taskIdx, setting);
      results[taskIdx] = result;
      progress.running = progress.running.filter((r) => r.taskIdx !== taskIdx);
      progress.finished.push({ taskIdx, status: result.status, durationMs: result.durationMs });
      progress.completed++;
      report();
    }
  };
  await Promise.all(Array.from({ length: Math.min(concurrency, tasks.length) }, worker));
  return results.map((result, taskIdx) => result ?? notStarted(taskIdx));
}
