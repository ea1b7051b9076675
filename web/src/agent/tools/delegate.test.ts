import { beforeEach, describe, expect, it, vi } from "vitest";
import { runDelegatePool, runSubAgent, subAgentTools, type SubAgentSetting } from "../loop/delegatePool";
import { testVendor } from "../../test/testModel";
import type { AgentLoopOptions, AgentLoopUpdate, SubAgentProgress } from "../loop/types";
import { delegateTools } from "./delegate";
import type { DelegateTask, RunDelegate, SubTaskResult, ToolArgs } from "./types";

vi.mock("./table", async (original) => {
  const real = await original<typeof import("./table")>();
  const { declarations: declare } = await import("../../test/testModel");
  return { ...real, fullToolTable: () => declare(real.TOOL_NAMES) };
});

const handler = delegateTools[0]?.handler as (args: ToolArgs, ctx: { workspaceId: string; runDelegate?: RunDelegate }) => ReturnType<NonNullable<(typeof delegateTools)[0]>["handler"]>;
const task = (goal: string, extra: Record<string, unknown> = {}) => ({ goal, ...extra });
const completed = (tasks: DelegateTask[]): SubTaskResult[] =>
  tasks.map((_, taskIdx) => ({ taskIdx, status: "completed", summary: `done ${taskIdx}`, durationMs: 5, iterations: 1 }));

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

describe("delegate_task checks", () => {
  it.each([
    { name: "no pool in a sub-agent", args: { tasks: [task("a")] }, pool: false, error: /^delegate_task 在当前上下文不可用/ },
    { name: "tasks not a list", args: { tasks: "a" }, pool: true, error: "delegate_task 参数错误:tasks 必须是非空数组" },
    { name: "empty list", args: { tasks: [] }, pool: true, error: "delegate_task 参数错误:tasks 必须是非空数组" },
    { name: "a task that is no object", args: { tasks: [task("a"), "b"] }, pool: true, error: "tasks[1] 必须是对象" },
    { name: "a blank goal", args: { tasks: [task("  ")] }, pool: true, error: "tasks[0].goal 必须是非空字符串" },
    { name: "11 tasks", args: { tasks: Array.from({ length: 11 }, (_, i) => task(`建文件夹 ${i}`)) }, pool: true, error: "delegate_task 单次最多 10 个子任务,收到 11 个。请拆批多次调用。" },
    { name: "the sop keyword", args: { tasks: [task("整理 SOP 文档")] }, pool: true, error: /^delegate_task 子任务 #0 含 SOP 关键词 "sop"/ },
    { name: "an organising tool named in the context", args: { tasks: [task("a"), task("b", { context: "先跑 FS_Organize" })] }, pool: true, error: /^delegate_task 子任务 #1 含 SOP 关键词 "fs_organize"/ },
    { name: "AI 整理 in the label", args: { tasks: [task("a", { label: "AI 整理" })] }, pool: true, error: /关键词 "ai 整理"/ },
  ])("refuses $name before any sub-agent starts", async ({ args, pool, error }) => {
    const runDelegate = vi.fn<RunDelegate>(async () => []);
    const result = await handler(args, { workspaceId: "ws", ...(pool ? { runDelegate } : {}) });
    expect(result.ok).toBe(false);
    expect(result.error).toMatch(error);
    expect(runDelegate).not.toHaveBeenCalled();
  });

  it.each([
    { given: 0.5, passed: 1, warned: "[delegate_task] LLM 给的 maxConcurrency=0.5 越界,夹到 1" },
    { given: 12, passed: 10, warned: "[delegate_task] LLM 给的 maxConcurrency=12 越界,夹到 10" },
    { given: "3", passed: undefined, warned: expect.stringContaining("maxConcurrency=\"3\"") },
    { given: 4, passed: 4, warned: null },
    { given: null, passed: undefined, warned: null },
  ])("maxConcurrency $given reaches the pool as $passed", async ({ given, passed, warned }) => {
    const runDelegate = vi.fn<RunDelegate>(async (tasks) => completed(tasks));
    await handler({ tasks: [task("a")], maxConcurrency: given }, { workspaceId: "ws", runDelegate });
    expect(runDelegate.mock.calls[0]?.[1]).toEqual(passed === undefined ? {} : { maxConcurrency: passed });
    if (warned === null) expect(warn).not.toHaveBeenCalled();
    else expect(warn).toHaveBeenCalledWith(warned);
  });

  it("keeps context and label only when they say something, and reports the results", async () => {
    const runDelegate = vi.fn<RunDelegate>(async (tasks) => [
      ...completed(tasks.slice(0, 1)),
      { taskIdx: 1, status: "error", summary: "", error: "坏了", durationMs: 2, iterations: 3 },
    ]);
    const result = await handler(
      { tasks: [task(" a ", { context: " 背景 ", label: "   " }), task("b", { context: 3 })] },
      { workspaceId: "ws", runDelegate },
    );
    expect(runDelegate.mock.calls[0]?.[0]).toEqual([{ goal: " a ", context: " 背景 " }, { goal: "b" }]);
    expect(result).toEqual({
      ok: true,
      data: {
        total: 2,
        completed: 1,
        results: [
          { taskIdx: 0, status: "completed", summary: "done 0", durationMs: 5, iterations: 1 },
          { taskIdx: 1, status: "error", summary: "", error: "坏了", durationMs: 2, iterations: 3 },
        ],
      },
    });
  });
});

/** A stand-in loop whose runs finish when the test says so. */
function controllableLoop() {
  const pending: Array<{ options: AgentLoopOptions; finish: (update: Partial<AgentLoopUpdate>) => void }> = [];
  const runLoop = vi.fn(
    (options: AgentLoopOptions) =>
      new Promise<AgentLoopUpdate>((resolve) => {
        const finish = (update: Partial<AgentLoopUpdate>) => resolve({ messages: [], iteration: 1, status: "done", ...update });
        pending.push({ options, finish });
        options.signal?.addEventListener("abort", () => finish({ status: "error", error: "aborted" }));
      }),
  );
  return { runLoop, pending };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the sub-agent pool", () => {
  const setting = (runLoop: SubAgentSetting["runLoop"], signal?: AbortSignal): SubAgentSetting => ({
    runLoop,
    vendor: testVendor,
    modelId: "m",
    workspaceId: "ws",
    signal,
    temperature: 0.3,
  });

  it("starts the third of three tasks when the first worker is free, counting 0, 1, 2, 3", async () => {
    const { runLoop, pending } = controllableLoop();
    const snapshots: SubAgentProgress[] = [];
    const tasks = [task("a"), task("b"), task("c")];
    const done = runDelegatePool(tasks, { maxConcurrency: 2, onProgress: (p) => snapshots.push(p) }, setting(runLoop));
    await settle();
    expect(pending).toHaveLength(2);
    pending[0]?.finish({ finalContent: "A" });
    await settle();
    expect(pending).toHaveLength(3);
    expect(pending[2]?.options.initialMessages[1]).toEqual({ role: "user", content: "c" });
    pending[1]?.finish({ finalContent: "B" });
    pending[2]?.finish({ finalContent: "C" });
    const results = await done;
    expect(results.map((r) => [r.taskIdx, r.status, r.summary])).toEqual([
      [0, "completed", "A"],
      [1, "completed", "B"],
      [2, "completed", "C"],
    ]);
    expect([...new Set(snapshots.map((s) => s.completed))]).toEqual([0, 1, 2, 3]);
    expect(snapshots[0]).toEqual({ total: 3, completed: 0, running: [], finished: [] });
    expect(Math.max(...snapshots.map((s) => s.running.length))).toBe(2);
  });

  it("on abort ends running sub-agents as aborted and reports the unstarted ones", async () => {
    const { runLoop, pending } = controllableLoop();
    const controller = new AbortController();
    const done = runDelegatePool([task("1"), task("2"), task("3"), task("4"), task("5")], { maxConcurrency: 2 }, setting(runLoop, controller.signal));
    await settle();
    controller.abort();
    const results = await done;
    expect(pending).toHaveLength(2);
    expect(results.map((r) => [r.status, r.error])).toEqual([
      ["aborted", "aborted"],
      ["aborted", "aborted"],
      ...Array.from({ length: 3 }, () => ["aborted", "父 agent 中止,该子任务未启动"]),
    ]);
    expect(results[4]).toMatchObject({ taskIdx: 4, summary: "", durationMs: 0, iterations: 0 });
  });

  it("refuses more than 10 tasks and answers none with nothing", async () => {
    const { runLoop } = controllableLoop();
    await expect(runDelegatePool([], {}, setting(runLoop))).resolves.toEqual([]);
    await expect(runDelegatePool(Array.from({ length: 11 }, () => task("x")), {}, setting(runLoop))).rejects.toThrow(
      "delegate_task 单次最多 10 个子任务,收到 11 个",
    );
  });
});

describe("a sub-agent run", () => {
  it("gets its own prompt, the goal with its context, 27 tools (none that saves a generated file) and no one to ask", async () => {
    const runLoop = vi.fn(async (_options: AgentLoopOptions): Promise<AgentLoopUpdate> => ({ messages: [], iteration: 2, status: "done", finalContent: "建好了" }));
    const result = await runSubAgent(task(" 建 A ", { context: " 在根下 " }), 4, {
      runLoop,
      vendor: testVendor,
      modelId: "m",
      workspaceId: "ws",
    });
    const options = runLoop.mock.calls[0]?.[0] as AgentLoopOptions;
    expect(options.initialMessages[0]?.content).toMatch(/^你是一个\*\*专注的子 agent\*\*/);
    expect(options.initialMessages[1]).toEqual({ role: "user", content: "# 上下文\n\n在根下\n\n# 你的目标\n\n建 A" });
    expect(options).toMatchObject({ maxIterations: 5, streaming: false, approvalMode: "auto_safe", ctx: { workspaceId: "ws" } });
    expect(options.onToolApproval).toBeUndefined();
    expect(options.tools).toHaveLength(27);
    expect(options.tools).toEqual(subAgentTools());
    const withheld = ["delegate_task", "image_generate", "tts_speak", "video_generate", "music_generate"];
    expect(subAgentTools().filter((t) => withheld.includes(t.function.name))).toEqual([]);
    expect(result).toMatchObject({ taskIdx: 4, status: "completed", summary: "建好了", iterations: 2 });
  });

  it.each([
    { final: { status: "max_iterations", iteration: 5 }, status: "error", error: "子 agent 达到最大轮数(5)未完成任务" },
    { final: { status: "error", error: "aborted" }, status: "aborted", error: "aborted" },
    { final: { status: "error", error: "" }, status: "error", error: "unknown error" },
    { final: new Error("boom"), status: "error", error: "boom" },
  ])("maps a run ending $final.status to $status", async ({ final, status, error }) => {
    const runLoop = vi.fn(async (): Promise<AgentLoopUpdate> => {
      if (final instanceof Error) throw final;
      return { messages: [], iteration: 1, ...final } as AgentLoopUpdate;
    });
    const result = await runSubAgent(task("x"), 0, { runLoop, vendor: testVendor, modelId: "m", workspaceId: "ws" });
    expect(result).toMatchObject({ status, error, summary: "" });
  });
});


