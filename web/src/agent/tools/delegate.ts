/**
 * `delegate_task`: checks the model's task list and hands it to the run's
 * sub-agent pool. Organising work is never delegated: a sub-agent that starts
 * the organising pipeline would act without the person's review.
 */
import { delegateTexts as t } from "../loop/delegateTexts";
import {
  defineTool,
  type AgentTool,
  type DelegateTask,
  type ToolArgs,
  type ToolContext,
  type ToolResult,
} from "./types";
import { isRecord } from "../../lib/isRecord";

const MAX_TASKS = 10;
const ORGANIZING_KEYWORDS = ["fs_organize", "fs_batch_metadata", "fs_apply_rollup", "ai 整理", "ai整理", "sop"];

const textOrEmpty = (v: unknown): string => (typeof v === "string" ? v : "");
const nonBlank = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";

/** The first organising keyword in a task's label, goal and context. */
export function organizingKeyword(task: Record<string, unknown>): string | null {
  const text = [task.label, task.goal, task.context].map(textOrEmpty).join("\n").toLowerCase();
  return ORGANIZING_KEYWORDS.find((keyword) => text.includes(keyword)) ?? null;
}

function checkTasks(raw: unknown): { tasks: DelegateTask[] } | { error: string } {
  if (!Array.isArray(raw) || raw.length === 0) return { error: t.tasksNotList };
  const tasks: DelegateTask[] = [];
  for (const [i, task] of raw.entries()) {
    if (!isRecord(task)) return { error: t.taskNotObject(i) };
    if (!nonBlank(task.goal)) return { error: t.goalMissing(i) };
    const keyword = organizingKeyword(task);
    if (keyword !== null) return { error: t.organizingKeyword(i, keyword) };
    tasks.push({
      goal: task.goal,
      ...(nonBlank(task.context) ? { context: task.context } : {}),
      ...(nonBlank(task.label) ? { label: task.label } : {}),
    });
  }
  if (tasks.length > MAX_TASKS) return { error: t.tooMany(tasks.length) };
  return { tasks };
}

/** The call's concurrency, floored and clamped to 1..10; undefined leaves the run's default. */
export function checkedConcurrency(value: unknown): number | undefined {
  if (value === undefined || value === null) return undefined;
  if (typeof value !== "number" || !Number.isFinite(value)) {
    console.warn(t.concurrencyIgnored(value));
    return undefined;
  }
  const clamped = Math.min(MAX_TASKS, Math.max(1, Math.floor(value)));
  if (clamped !== value) console.warn(t.concurrencyClamped(value, clamped));
  return clamped;
}

async function delegateTask(args: ToolArgs, ctx: ToolContext): Promise<ToolResult> {
  if (ctx.runDelegate === undefined) return { ok: false, error: t.unavailable };
  const checked = checkTasks(args.tasks);
  if ("error" in checked) return { ok: false, error: checked.error };
  const maxConcurrency = checkedConcurrency(args.maxConcurrency);
  try {
    const results = await ctx.runDelegate(checked.tasks, maxConcurrency === undefined ? {} : { maxConcurrency });
    return {
      ok: true,
      data: {
        total: results.length,
        completed: results.filter((r) => r.status === "completed").length,
        results: results.map(({ taskIdx, status, summary, error, durationMs, iterations, refused }) => ({
          taskIdx,
          status,
          summary,
          ...(error === undefined ? {} : { error }),
          durationMs,
          iterations,
          ...(refused === undefined ? {} : { refused, refusedNote: t.refusedNote(taskIdx, refused.map((call) => call.tool)) }),
        })),
      },
    };
  } catch (failure) {
    return { ok: false, error: failure instanceof Error ? failure.message : String(failure) };
  }
}

export const delegateTools: AgentTool[] = [
  defineTool(
    "delegate_task",
    t.toolDescription,
    {
      type: "object",
      properties: {
        tasks: {
          type: "array",
          description: t.tasksDescription,
          items: {
            type: "object",
            properties: {
              goal: { type: "string", description: t.goalDescription },
              context: { type: "string", description: t.contextDescription },
            },
            required: ["goal"],
          },
        },
        maxConcurrency: { type: "number", description: t.concurrencyDescription },
      },
      required: ["tasks"],
    },
    delegateTask,
  ),
];
