import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AiInferenceError } from "../../ai/inference/aiError";
import type { ChatMessage, ChatOptions } from "../../ai/inference/types";
import { TOOL_NAMES } from "../tools/table";
import type { ToolHandler } from "../tools/types";
import { calls, declarations, say, ScriptedModel, testVendor, toolCall } from "../../test/testModel";
import type { AgentLoopOptions, AgentLoopUpdate } from "./types";

const model = vi.hoisted(() => ({ current: null as ScriptedModel | null }));
const handlers = vi.hoisted(() => new Map<string, ToolHandler>());

vi.mock("../../ai/inference/client", () => {
  const scripted = () => model.current as ScriptedModel;
  return {
    chatWithModelRaw: (_v: unknown, _m: string, messages: ChatMessage[], tools: never, options: ChatOptions) =>
      scripted().answer({ messages, tools, streamed: false, platform: false, options }),
    chatWithModelRawStream: (_v: unknown, _m: string, messages: ChatMessage[], tools: never, options: ChatOptions, callbacks: never) =>
      scripted().answer({ messages, tools, streamed: true, platform: false, options }, callbacks),
    chatWithPlatformModelRawStream: (_m: string, messages: ChatMessage[], tools: never, _o: unknown, callbacks: never) =>
      scripted().answer({ messages, tools, streamed: true, platform: true }, callbacks),
  };
});

vi.mock("../tools/table", async (original) => {
  const real = await original<typeof import("../tools/table")>();
  const { declarations: declare } = await import("../../test/testModel");
  return {
    ...real,
    fullToolTable: () => declare(real.TOOL_NAMES),
    handlerOf: (name: string) => handlers.get(name),
  };
});

const { runAgentLoop, withGatewayRetry } = await import("./runAgentLoop");

let scripted: ScriptedModel;
beforeEach(() => {
  scripted = new ScriptedModel();
  model.current = scripted;
  handlers.clear();
  handlers.set("fs_search", async (args) => ({ ok: true, data: { hits: [], query: args.query } }));
  handlers.set("fs_list", async () => ({ ok: true, data: { count: 0, children: [] } }));
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

const user = (content: string): ChatMessage => ({ role: "user", content });

function run(overrides: Partial<AgentLoopOptions> = {}) {
  const updates: AgentLoopUpdate[] = [];
  const final = runAgentLoop({
    vendor: testVendor,
    modelId: "gpt-test",
    initialMessages: [user("帮我找合同")],
    ctx: { workspaceId: "ws1", currentFolderId: null },
    onUpdate: (u) => updates.push(u),
    ...overrides,
  });
  return { final, updates };
}

const toolMessages = (u: AgentLoopUpdate) => u.messages.filter((m) => m.role === "tool");
const resultOf = (m: ChatMessage) => JSON.parse(m.content as string) as { ok: boolean; error?: string; data?: unknown };

/** Every call the list records has exactly one answer: what the next request must satisfy. */
function expectAllAnswered(messages: ChatMessage[]) {
  const called = messages.flatMap((m) => m.tool_calls?.map((c) => c.id) ?? []);
  const answered = messages.filter((m) => m.role === "tool").map((m) => m.tool_call_id);
  expect(answered.sort()).toEqual(called.sort());
}

describe("setting up a run", () => {
  it.each([
    { text: "你好", tools: 0 },
    { text: "帮我找合同", tools: TOOL_NAMES.length },
    { text: "hello world", tools: TOOL_NAMES.length },
  ])("「$text」 sends $tools tools", async ({ text, tools }) => {
    scripted.script(say("在的"));
    await run({ initialMessages: [user(text)] }).final;
    expect(scripted.requests[0]?.tools?.length ?? 0).toBe(tools);
  });

  it("names its conversation to the context budget, so compression state stays per conversation", async () => {
    scripted.script(say("好"), say("好"));
    await run({ conversationId: "ws1" }).final;
    await run({ streaming: false }).final;
    expect(scripted.requests.map((r) => r.options?.conversationId)).toEqual(["ws1", undefined]);
  });

  it("puts focus, snapshot and base prompt first, in that order", async () => {
    scripted.script(say("好"));
    await run({ workspaceContext: "  ## 当前环境  ", systemPrompt: "BASE", pinnedFileIds: ["r1"], pinnedFileLabels: [" 合同.docx "] }).final;
    const system = scripted.requests[0]?.messages[0];
    expect(system?.role).toBe("system");
    const text = system?.content as string;
    expect(text.startsWith("## 当前对话焦点")).toBe(true);
    expect(text).toContain("- `合同.docx`");
    expect(text.endsWith("\n\n## 当前环境\n\nBASE")).toBe(true);
  });

  it("adds no system prompt to a conversation that brings its own, and drops broken tool groups", async () => {
    scripted.script(say("好"));
    const dangling = { role: "assistant", content: "", tool_calls: [toolCall("fs_list")] } as ChatMessage;
    await run({ initialMessages: [{ role: "system", content: "SUB" }, user("做事"), dangling, user("继续")] }).final;
    expect(scripted.requests[0]?.messages).toEqual([{ role: "system", content: "SUB" }, user("做事"), user("继续")]);
  });

  it("streams through the platform for kw- models and grows the placeholder delta by delta", async () => {
    scripted.script({ content: "你好呀", reasoning_content: "想", usage: { prompt_tokens: 3, completion_tokens: 2 } });
    const { final, updates } = run({ modelId: "kw-free" });
    const done = await final;
    expect(scripted.requests[0]?.platform).toBe(true);
    const growing = updates.filter((u) => u.status === "thinking").map((u) => u.messages.at(-1)?.content);
    expect(growing).toEqual(["帮我找合同", "你好", "你好呀", "你好呀"]);
    expect(done.messages.at(-1)).toEqual({
      role: "assistant",
      content: "你好呀",
      reasoning_content: "想",
      usage: { prompt_tokens: 3, completion_tokens: 2 },
    });
    expect(done).toMatchObject({ status: "done", finalContent: "你好呀", iteration: 1 });
  });

  it("ends with max_iterations after the calls of the last allowed turn", async () => {
    scripted.script(calls(toolCall("fs_list")));
    const done = await run({ maxIterations: 1, streaming: false }).final;
    expect(done.status).toBe("max_iterations");
    expect(toolMessages(done)).toHaveLength(1);
  });
});

/** Arguments each tool declares, for cases that only need a well-formed call. */
const declaredArgs: Record<string, Record<string, unknown>> = {
  fs_search: { query: "a" },
  fs_delete: { paths: ["a"] },
  canvas_create: { intent: "写一份季度计划书" },
};

describe("approval", () => {
  it.each([
    { mode: "auto_all", name: "fs_search", asked: false },
    { mode: "ask_each", name: "fs_search", asked: true },
    { mode: "auto_safe", name: "fs_search", asked: false },
    { mode: "auto_safe", name: "fs_delete", asked: true },
    { mode: "auto_all", name: "fs_delete", asked: false },
    { mode: "auto_all", name: "canvas_create", asked: true },
  ])("$name under $mode asks: $asked", async ({ mode, name, asked }) => {
    handlers.set(name, async () => ({ ok: true }));
    const ask = vi.fn(async () => "approve" as const);
    scripted.script(calls(toolCall(name, declaredArgs[name])), say("完"));
    await run({ approvalMode: mode, onToolApproval: ask }).final;
    expect(ask).toHaveBeenCalledTimes(asked ? 1 : 0);
  });

  it.each([true, false])("tells the approval where each call sits, streamed: %s", async (streaming) => {
    const same = (query: string) => ({ ...toolCall("fs_search", { query }), id: "same" });
    scripted.script(calls(same("甲")), calls(same("乙"), same("丙")), say("完"));
    const seen: string[][] = [];
    const started = run({
      streaming,
      approvalMode: "ask_each",
      onToolApproval: async (call, at) => {
        const shown = started.updates.at(-1)?.messages[at.message]?.tool_calls?.[at.index];
        seen.push([call.function.arguments, shown?.function.arguments ?? "?"]);
        return "approve";
      },
    });
    await started.final;
    expect(seen.map((pair) => pair.map((args) => JSON.parse(args).query))).toEqual([
      ["甲", "甲"],
      ["乙", "乙"],
      ["丙", "丙"],
    ]);
  });

  it.each([
    { name: "canvas_create", answer: "deny", error: '用户选择了【直接执行】,不需要建画布。请在当前对话里直接推进任务(可以分步说明计划 / 调用工具完成),不要再问"要不要建画布"。' },
    { name: "fs_delete", answer: "deny", error: "用户拒绝了此次工具调用。请询问用户具体哪里有问题,或换一种方案。" },
    { name: "fs_delete", answer: "throw", error: "用户拒绝了此次工具调用。请询问用户具体哪里有问题,或换一种方案。" },
  ])("$name answered $answer gets its denial and the run goes on", async ({ name, answer, error }) => {
    const handler = vi.fn(async () => ({ ok: true }));
    handlers.set(name, handler);
    scripted.script(calls(toolCall(name, declaredArgs[name])), say("那就不建画布了。"));
    const done = await run({
      approvalMode: "ask_each",
      onToolApproval: async () => {
        if (answer === "throw") throw new Error("card closed");
        return "deny";
      },
    }).final;
    expect(handler).not.toHaveBeenCalled();
    expect(resultOf(toolMessages(done)[0] as ChatMessage)).toEqual({ ok: false, error });
    expect(done.status).toBe("done");
  });

  it("refuses, without running, every call that needs an answer when no one can be asked", async () => {
    const deleted = vi.fn(async () => ({ ok: true }));
    const forgot = vi.fn(async () => ({ ok: true }));
    handlers.set("fs_delete", deleted);
    handlers.set("memory_forget", forgot);
    const refused: string[] = [];
    scripted.script(
      calls(toolCall("fs_delete", { paths: ["a"] }), toolCall("fs_list"), toolCall("memory_forget", { workspace_id: "ws1", confirm_full_workspace: true })),
      say("好的,我没有删除。"),
    );
    const done = await run({ approvalMode: "auto_safe", onRefused: (call) => refused.push(call.function.name) }).final;
    expect(deleted).not.toHaveBeenCalled();
    expect(forgot).not.toHaveBeenCalled();
    expect(refused).toEqual(["fs_delete", "memory_forget"]);
    expect(toolMessages(done).map((m) => resultOf(m).error)).toEqual([
      "fs_delete 会改动用户的文件或设置,需要用户确认,而这里无人可以确认,所以没有执行。请在汇报里写明需要做的操作和参数,由主对话向用户申请。",
      undefined,
      "memory_forget 会改动用户的文件或设置,需要用户确认,而这里无人可以确认,所以没有执行。请在汇报里写明需要做的操作和参数,由主对话向用户申请。",
    ]);
    expect(done).toMatchObject({ status: "done", finalContent: "好的,我没有删除。", iteration: 2 });
  });

  it.each([
    { name: "a repeated id", ids: ["call_0", "call_0"] },
    { name: "no id", ids: ["", ""] },
    { name: "an id another call holds after renaming", ids: ["call_0", "call_0", "call_0_2"] },
  ])("answers each call of a turn on its own with $name", async ({ ids }) => {
    handlers.set("fs_rename", async () => ({ ok: true, data: { renamed: true } }));
    handlers.set("fs_delete", async () => ({ ok: true }));
    const names = ["fs_rename", "fs_delete", "fs_list"];
    const turn = ids.map((id, i) => ({ ...toolCall(names[i] as string, names[i] === "fs_delete" ? { paths: [`p${i}`] } : { path: `p${i}` }), id }));
    scripted.script(calls(...turn), say("完"));
    const done = await run({
      approvalMode: "ask_each",
      onToolApproval: async (call) => (call.function.name === "fs_delete" ? "deny" : "approve"),
    }).final;
    const next = done.messages;
    const recorded = next.find((m) => m.tool_calls !== undefined)?.tool_calls ?? [];
    expect(new Set(recorded.map((c) => c.id)).size).toBe(ids.length);
    expect(recorded.map((c) => c.function.name)).toEqual(names.slice(0, ids.length));
    expectAllAnswered(next);
    const answers = new Map(toolMessages(done).map((m) => [m.tool_call_id, resultOf(m)]));
    expect(answers.get(recorded[1]?.id ?? "")?.error).toBe("用户拒绝了此次工具调用。请询问用户具体哪里有问题,或换一种方案。");
    expect(answers.get(recorded[0]?.id ?? "")).toEqual({ ok: true, data: { renamed: true } });
    // What the model sent next time: each answer after its own call, none dropped as an orphan.
    const { sanitizeToolPairs } = await import("../../ai");
    expect(sanitizeToolPairs(next, false)).toEqual(next);
  });
  it("asks before forgetting a whole workspace even under auto_all", async () => {
    handlers.set("memory_forget", async () => ({ ok: true }));
    const ask = vi.fn(async () => "approve" as const);
    scripted.script(calls(toolCall("memory_forget", { workspace_id: "ws1", confirm_full_workspace: true })), say("完"));
    await run({ approvalMode: "auto_all", onToolApproval: ask }).final;
    expect(ask).toHaveBeenCalledTimes(1);
  });
});

describe("a delegated sub-task", () => {
  it("runs the safe set, is refused a delete it was never allowed, and tells the parent what it wanted", async () => {
    const { delegateTools } = await import("../tools/delegate");
    handlers.set("delegate_task", delegateTools[0]?.handler as ToolHandler);
    const deleted = vi.fn(async () => ({ ok: true }));
    handlers.set("fs_delete", deleted);
    const listed = vi.fn(async () => ({ ok: true, data: { count: 1, children: [{ path: "a.md" }] } }));
    handlers.set("fs_list", listed);
    const asked: string[] = [];
    scripted.script(
      calls(toolCall("delegate_task", { tasks: [{ goal: "看看根目录有哪些文件并汇报" }] })),
      calls(toolCall("fs_list", { path: "" }), toolCall("fs_delete", { paths: ["a.md"] })),
      say("根目录有 a.md;删除没有执行。"),
      say("子任务看过了根目录。"),
    );
    const done = await run({
      approvalMode: "auto_safe",
      onToolApproval: async (call) => {
        asked.push(call.function.name);
        return "approve";
      },
    }).final;
    expect(asked).toEqual(["delegate_task"]);
    expect(listed).toHaveBeenCalledTimes(1);
    expect(deleted).not.toHaveBeenCalled();
    const subRequest = scripted.requests[2]?.messages ?? [];
    expect(resultOf(subRequest.at(-1) as ChatMessage).error).toMatch(/^fs_delete 会改动用户的文件或设置,需要用户确认/);
    const delegated = resultOf(toolMessages(done)[0] as ChatMessage) as { ok: boolean; data: { results: Array<Record<string, unknown>> } };
    expect(delegated.data.results[0]).toMatchObject({
      status: "completed",
      summary: "根目录有 a.md;删除没有执行。",
      refused: [{ tool: "fs_delete", arguments: JSON.stringify({ paths: ["a.md"] }) }],
      refusedNote:
        "子任务 #0 想调用 fs_delete,这些操作会改动用户的文件,子任务无权执行,已拒绝,文件没有被改动。如果确实需要,请你在主对话里直接调用(参数见 refused),用户会逐个确认;或先问用户是否要这样做。",
    });
    expect(done).toMatchObject({ status: "done", finalContent: "子任务看过了根目录。" });
  });
});

describe("nudges", () => {
  it("nudges an empty reply after tool results once per run", async () => {
    scripted.script(calls(toolCall("fs_list")), say(""), say("  "));
    const done = await run().final;
    const nudges = done.messages.filter((m) => m.role === "user" && String(m.content).startsWith("你刚才调用了工具拿到了结果"));
    expect(nudges).toHaveLength(1);
    expect(done).toMatchObject({ status: "done", finalContent: "  ", iteration: 3 });
  });

  it.each([
    { reply: "好的,我马上帮你列出文件", nudged: true },
    { reply: "好的,已创建 `报告.md`", nudged: false },
    { reply: `好的,我马上帮你列出文件${"。".repeat(189)}`, nudged: false },
    { reply: "合同在 `合同/2024.docx`。", nudged: false },
  ])("「$reply」 is nudged: $nudged", async ({ reply, nudged }) => {
    scripted.script(say(reply), say(reply));
    const done = await run().final;
    expect(done.status).toBe("done");
    expect(done.iteration).toBe(nudged ? 2 : 1);
    const nudges = done.messages.filter((m) => m.role === "user" && String(m.content).startsWith("请立即开始执行"));
    expect(nudges).toHaveLength(nudged ? 1 : 0);
  });

  it.each([
    { verdicts: ["deny"], nudged: false },
    { verdicts: ["approve"], nudged: true },
    { verdicts: ["deny", "approve"], nudged: false },
    { verdicts: ["approve", "deny", "approve"], nudged: false },
  ])("after a turn answered $verdicts, 「好的,我没有修改合同。」 is nudged: $nudged", async ({ verdicts, nudged }) => {
    handlers.set("fs_edit_office", async () => ({ ok: true }));
    const reply = "好的，我没有修改合同。";
    const turn = verdicts.map((_, i) => toolCall("fs_edit_office", { path: `合同${i}.docx` }));
    scripted.script(calls(...turn), say(reply), say(reply));
    const answers = [...verdicts] as Array<"approve" | "deny">;
    const done = await run({ approvalMode: "ask_each", onToolApproval: async () => answers.shift() ?? "approve" }).final;
    expect(done).toMatchObject({ status: "done", finalContent: reply });
    const nudges = done.messages.filter((m) => m.role === "user" && String(m.content).startsWith("请立即开始执行"));
    expect(nudges).toHaveLength(nudged ? 1 : 0);
  });

  it("counts 201 characters as too long to be an announcement", async () => {
    const reply = `好的,我马上帮你列出文件${"。".repeat(201 - 12)}`;
    expect(reply).toHaveLength(201);
    scripted.script(say(reply));
    expect((await run().final).iteration).toBe(1);
  });
});

describe("unknown tools", () => {
  it.each([
    ["a made-up `text` tool", { content: "", tool_calls: [toolCall("text", { text: "已删除 注意.txt" })], reasoning_content: "r" }, ""],
    ["made-up tools beside the model's own words", { content: "我来看看。", tool_calls: [toolCall("reply", { message: "已删除" }), toolCall("say", { content: "完成" })] }, "我来看看。"],
  ])("never answers with what %s carried in its arguments", async (_case, reply, own) => {
    scripted.script(reply, say("直接回答"));
    const done = await run().final;
    const shown = [done.finalContent ?? "", ...done.messages.filter((m) => m.role === "assistant").map((m) => String(m.content))];
    expect(shown.filter((text) => /已删除|完成/.test(text))).toEqual([]);
    expect(done.finalContent).toBe(own === "" ? "直接回答" : own);
    // The calls that never ran are not left open in the list.
    expect(done.messages.some((m) => m.tool_calls !== undefined)).toBe(false);
  });

  it("asks again when a made-up tool carried nothing to say", async () => {
    scripted.script(calls(toolCall("reply", { other: 1 })), say("直接回答"));
    const done = await run().final;
    expect(done.messages.at(-2)).toEqual(user("你刚才尝试调用一个不存在的工具。请直接用自然语言回答,不要调用任何工具。"));
    expect(done.finalContent).toBe("直接回答");
  });

  it("answers each unknown call of a mixed turn, so the next request has no open call", async () => {
    scripted.script(calls(toolCall("fs_list"), toolCall("made_up"), toolCall("delegate_task", { tasks: [] })), say("完"));
    const done = await run({ tools: declarations(["fs_list"]) }).final;
    const results = toolMessages(done).map(resultOf);
    expect(results.map((r) => r.error)).toEqual([undefined, "未知工具: made_up", "未知工具: delegate_task"]);
    expectAllAnswered(scripted.requests[1]?.messages ?? []);
  });
});

describe("the repeat guard", () => {
  const search = (query: string) => toolCall("fs_search", { query });

  it("nudges at the third identical call, then ends the run at the next three", async () => {
    const args = JSON.stringify({ query: "合同" });
    scripted.script(calls(search("合同"), search("合同"), search("合同")), calls(search("合同"), search("合同"), search("合同")));
    const done = await run().final;
    expect(done).toMatchObject({ status: "error", error: `repeat_loop_detected: fs_search:${args}` });
    const nudge = done.messages.find((m) => m.role === "user" && String(m.content).startsWith("系统检测到"));
    expect(String(nudge?.content).split("\n")[0]).toBe("系统检测到你在反复调用 `fs_search` 且参数几乎一样 — 这通常意味着:");
    expectAllAnswered(done.messages);
  });

  it("does not count calls whose arguments differ by one character, nor delegate_task", async () => {
    handlers.set("delegate_task", async () => ({ ok: true }));
    const d = () => toolCall("delegate_task", { tasks: [{ goal: "x" }] });
    scripted.script(calls(search("合同1"), search("合同2"), search("合同1"), d(), d(), d()), say("完"));
    expect((await run().final).status).toBe("done");
  });
});

describe("failures and bad input", () => {
  it("reports a model failure's text, and an abort as aborted", async () => {
    scripted.script(new AiInferenceError("模型服务暂时不可用", "vendor"));
    expect(await run().final).toMatchObject({ status: "error", error: "模型服务暂时不可用" });
    scripted.script(new AiInferenceError("aborted", "aborted"));
    expect(await run().final).toMatchObject({ status: "error", error: "aborted" });
  });

  it("keeps the streamed part when a stream closes mid-turn, with no open call", async () => {
    scripted.script(new Error("stream closed"));
    const done = await run().final;
    expect(done).toMatchObject({ status: "error", error: "stream closed" });
    expect(done.messages.at(-1)).toEqual({ role: "assistant", content: "" });
    expectAllAnswered(done.messages);
  });

  it("answers the calls an abort during an approval left unrun", async () => {
    const controller = new AbortController();
    handlers.set("fs_delete", async () => ({ ok: true }));
    scripted.script(calls(toolCall("fs_delete", { paths: ["a"] }), toolCall("fs_list")));
    const done = await run({
      approvalMode: "ask_each",
      signal: controller.signal,
      onToolApproval: async () => {
        controller.abort();
        return "approve";
      },
    }).final;
    expect(done).toMatchObject({ status: "error", error: "aborted" });
    expect(toolMessages(done).map((m) => resultOf(m).error)).toEqual(["用户中止了本轮对话,此调用未执行。", "用户中止了本轮对话,此调用未执行。"]);
    expectAllAnswered(done.messages);
  });

  it("refuses arguments that are not JSON and runs 100 calls of one turn in order", async () => {
    const seen: unknown[] = [];
    handlers.set("fs_list", async (args) => {
      seen.push(args.path);
      return { ok: true };
    });
    const many = Array.from({ length: 100 }, (_, i) => toolCall("fs_list", { path: `p${i}` }));
    scripted.script(calls(toolCall("fs_search", "{query: '合同'"), ...many), say("完"));
    const done = await run().final;
    expect(resultOf(toolMessages(done)[0] as ChatMessage).error).toBe("工具参数不是合法的 JSON(第 2 个字符附近有错),未执行。请检查参数格式后重新调用。");
    expect(seen).toEqual(many.map((_, i) => `p${i}`));
    expect(done.status).toBe("done");
    expectAllAnswered(scripted.requests[1]?.messages ?? []);
  });

  it("sends the start of a 10 MB result and no media Base64", async () => {
    handlers.set("fs_read", async () => ({ ok: true, data: { content: "x".repeat(10 * 1024 * 1024) } }));
    handlers.set("image_generate", async () => ({
      ok: true,
      data: { images: [{ b64_json: "A".repeat(4000), mime: "image/png", path: "图/猫.png" }] },
    }));
    scripted.script(calls(toolCall("fs_read", { path: "big.txt" }), toolCall("image_generate", { prompt: "猫" })), say("完"));
    const done = await run().final;
    const [read, image] = toolMessages(done).map((m) => m.content as string);
    expect(read?.length).toBeLessThan(110_000);
    expect(JSON.parse(read as string)).toMatchObject({ ok: true, truncated: true });
    expect(image).not.toContain("AAAA");
    expect(JSON.parse(image as string).data.images[0].b64_json).toBe("[媒体数据已省略:image/png,2.9 KB,已保存到 图/猫.png]");
  });
});

describe("withGatewayRetry", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const gateway = () => new AiInferenceError("网关错误", "vendor", { errorCode: "ai:vendor-gateway-error" });

  it("retries gateway errors after 1500 and then 3000 ms", async () => {
    const call = vi.fn().mockRejectedValueOnce(gateway()).mockRejectedValueOnce(gateway()).mockResolvedValue("ok");
    const onRetry = vi.fn();
    const result = withGatewayRetry(call, { onRetry });
    await vi.advanceTimersByTimeAsync(1499);
    expect(call).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(call).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(3000);
    await expect(result).resolves.toBe("ok");
    expect(onRetry.mock.calls).toEqual([
      [1, 2, 1500],
      [2, 2, 3000],
    ]);
  });

  it("passes on the third gateway failure and any other failure at once", async () => {
    const always = vi.fn().mockRejectedValue(gateway());
    const settled = withGatewayRetry(always).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(4500);
    expect(await settled).toBeInstanceOf(AiInferenceError);
    expect(always).toHaveBeenCalledTimes(3);

    const limited = vi.fn().mockRejectedValue(new AiInferenceError("限流", "vendor", { errorCode: "ai:vendor-rate-limit" }));
    await expect(withGatewayRetry(limited)).rejects.toThrow("限流");
    expect(limited).toHaveBeenCalledTimes(1);
  });

  it("lets a run go on after one gateway failure, telling the caller", async () => {
    scripted.script(gateway(), say("好了"));
    const onGatewayRetry = vi.fn();
    const final = run({ onGatewayRetry }).final;
    await vi.advanceTimersByTimeAsync(1500);
    expect(await final).toMatchObject({ status: "done", finalContent: "好了" });
    expect(onGatewayRetry).toHaveBeenCalledWith(1, 2, 1500);
  });
});
