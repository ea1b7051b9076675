/**
 * Sub-agents of `delegate_task`: a pool of workers runs the checked tasks side
 * by side, each task a fresh, short agent run with a reduced tool table and
 * no one to ask for approval.
 *
 * A sub-agent runs the safe set on its own and is refused every other call:
 * the person allowed the task, not whatever its model then decides to change.
 * Each refused call comes back in the task's result, with its arguments, so
 * the parent can make it itself, where the person is asked.
 *
 * Invariants:
 *   1. No task runs twice: a worker takes the next index from the shared
 *      counter and advances it with no wait in between.
 *   2. The result list has one entry per task, in task order; a task that
 *      never started (the parent was aborted) is reported as aborted.
 *   3. Progress snapshots are fresh copies, so a listener may keep them.
 */
import { fullToolTable, NOT_FOR_SUB_AGENTS } from "../tools/table";
import type { DelegateTask, RefusedCall, SubTaskResult } from "../tools/types";
import { errorMessage } from "./dispatch";
import { delegateTexts } from "./delegateTexts";
import type { AgentLoopOptions, AgentLoopUpdate, SubAgentProgress, ToolCall } from "./types";

export const MAX_DELEGATE_TASKS = 10;
export const DEFAULT_DELEGATE_CONCURRENCY = 3;
export const SUB_AGENT_MAX_ITERATIONS = 5;
/** The safe set runs; every other call needs an answer, which no one in a sub-task can give. */
export const SUB_AGENT_APPROVAL_MODE = "auto_safe";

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

/** The tools a sub-agent may use: the table without those in NOT_FOR_SUB_AGENTS. */
export const subAgentTools = () => fullToolTable().filter((tool) => !NOT_FOR_SUB_AGENTS.has(tool.function.name));

/** Arguments longer than this are cut in a refused call's report: the parent needs to see what was meant, not megabytes. */
export const REFUSED_ARGUMENTS_PREVIEW = 500;

function refusedCall(call: ToolCall): RefusedCall {
  const text = call.function.arguments ?? "";
  return {
    tool: call.function.name,
    arguments: text.length > REFUSED_ARGUMENTS_PREVIEW ? `${text.slice(0, REFUSED_ARGUMENTS_PREVIEW)}…` : text,
  };
}

function subAgentMessage(task: DelegateTask): string {
  const goal = task.goal.trim();
  const context = task.context?.trim() ?? "";
  return context === "" ? goal : `# 上下文\n\n${context}\n\n# 你的目标\n\n${goal}`;
}

/** One sub-agent run to its result; never throws. */
export async function runSubAgent(task: DelegateTask, taskIdx: number, setting: SubAgentSetting): Promise<SubTaskResult> {
  const started = Date.now();
  const elapsed = () => Date.now() - started;
  const refused: RefusedCall[] = [];
  const withRefused = (result: SubTaskResult): SubTaskResult => (refused.length === 0 ? result : { ...result, refused });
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
      approvalMode: SUB_AGENT_APPROVAL_MODE,
      onRefused: (call) => refused.push(refusedCall(call)),
      ...(setting.signal ? { signal: setting.signal } : {}),
      ...(setting.temperature === undefined ? {} : { temperature: setting.temperature }),
      ...(setting.maxTokens === undefined ? {} : { maxTokens: setting.maxTokens }),
    });
    const base = { taskIdx, durationMs: elapsed(), iterations: final.iteration };
    if (final.status === "done") return withRefused({ ...base, status: "completed", summary: final.finalContent ?? "" });
    if (final.status === "max_iterations") {
      return withRefused({ ...base, status: "error", summary: "", error: delegateTexts.subAgentOutOfTurns(final.iteration) });
    }
    if (final.error === "aborted") return withRefused({ ...base, status: "aborted", summary: "", error: "aborted" });
    return withRefused({ ...base, status: "error", summary: "", error: final.error || "unknown error" });
  } catch (failure) {
    return withRefused({ taskIdx, status: "error", summary: "", error: errorMessage(failure), durationMs: elapsed(), iterations: 0 });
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
