import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BudgetRejectedError } from "../../ai/inference/aiError";
import type { ChatMessage } from "../../ai/inference/types";
import { budgetEventBus, type BudgetEvent } from "../../explorer/budget/budgetEvents";
import {
  compressorStateOf,
  middleBounds,
  pruneOldToolOutput,
  resetCompressor,
  serialiseForSummary,
} from "./compressor";
import { applyContextBudget, truncateMessages } from "./contextBudget";
import { computeBudget, estimateMessageTokens, estimateMessagesTokens } from "./estimate";
import { MISSING_TOOL_RESULT, oldToolOutputPlaceholder } from "../../ai/inference/toolPairs";
import { fallbackHandover, oldReasoningPlaceholder } from "./texts";

const user = (content: string): ChatMessage => ({ role: "user", content });
const assistant = (content: string): ChatMessage => ({ role: "assistant", content });
const call = (id: string, args = "{}") => ({ id, type: "function" as const, function: { name: "fs_read", arguments: args } });
const calling = (...ids: string[]): ChatMessage => ({ role: "assistant", content: "", tool_calls: ids.map((id) => call(id)) });
const result = (id: string, content = "结果"): ChatMessage => ({ role: "tool", tool_call_id: id, content });
const text = (tokens: number) => "x".repeat(tokens * 4);

/** A conversation of turns: user, assistant calling a tool, its result, the answer. */
function turns(count: number, resultTokens: number): ChatMessage[] {
  const out: ChatMessage[] = [{ role: "system", content: "系统提示" }];
  for (let i = 0; i < count; i++) out.push(user(`问题 ${i}`), calling(`c${i}`), result(`c${i}`, text(resultTokens)), assistant(`回答 ${i}`));
  return out;
}

const events: BudgetEvent[] = [];
let stop: () => void;
beforeEach(() => {
  stop = budgetEventBus.subscribe((e) => events.push(e));
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  stop();
  events.length = 0;
  resetCompressor("conv");
});

const model32k = { id: "m", contextWindow: 32768 };

describe("the budget of a request", () => {
  it.each([
    ["a 32k model with the default reserve", { id: "m", contextWindow: 32768 }, undefined, [32768, 4096, 1638, 27034, 13517, 2703]],
    ["a 4k window with a 4k reserve", { id: "m", contextWindow: 4096 }, 4096, [4096, 4096, 204, 1024, 512, 102]],
    ["fractions floored", { id: "m", contextWindow: 100000.7, maxOutputTokens: 8000.9 }, 0, [100000, 8000, 5000, 87000, 43500, 8700]],
    ["no record and an unknown id", null, undefined, [32768, 4096, 1638, 27034, 13517, 2703]],
  ] as const)("%s", (_, model, reserve, expected) => {
    const b = computeBudget([user("hi")], model, "unknown-model", reserve);
    expect([b.contextWindow, b.reserveOutput, b.safetyMargin, b.effectiveLimit, b.threshold, b.tailBudget]).toEqual(expected);
  });

  it("estimates characters by four, media parts flat and tool calls by their JSON", () => {
    expect(estimateMessageTokens(user(""))).toBe(0);
    expect(estimateMessageTokens(user("abcde"))).toBe(2);
    const parts = {
      role: "user",
      content: [
        { type: "text", text: "abcd" },
        { type: "image_url", image_url: { url: "data:..." } },
      ],
    } as ChatMessage;
    expect(estimateMessageTokens(parts)).toBe(1 + 1600);
    const withCall: ChatMessage = { ...calling("c1"), reasoning_content: "abcdefgh" };
    expect(estimateMessageTokens(withCall)).toBe(2 + Math.floor((JSON.stringify(call("c1")).length + 3) / 4));
  });

  it("lets a list under the threshold pass untouched", async () => {
    const messages = turns(3, 10);
    const out = await applyContextBudget({ messages, model: model32k, modelId: "m", summarise: vi.fn() });
    expect(out.action).toBe("no-op");
    expect(out.messages).toBe(messages);
    expect(events).toEqual([]);
  });

  it("refuses a single message of nine tenths of the usable window", async () => {
    const messages = [user(text(Math.floor(27034 * 0.9)))];
    await expect(applyContextBudget({ messages, model: model32k, modelId: "m", summarise: vi.fn() })).rejects.toThrow(
      new BudgetRejectedError(`单条消息估算 24330 tokens,已超模型上下文窗口可用容量 27034 tokens。请缩小选区 / 分段后再试。`, 0, 0).message,
    );
    expect(events).toEqual([{ kind: "rejected", reason: "too-big", estimatedTokens: 24330, limit: 27034 }]);
  });

  it("sends ten long messages as they are, telling of a truncation that dropped none", async () => {
    const messages = Array.from({ length: 10 }, (_, i) => (i % 2 ? assistant(text(2000)) : user(text(2000))));
    const summarise = vi.fn();
    const out = await applyContextBudget({ messages, model: model32k, modelId: "m", summarise });
    expect(out.action).toBe("truncated");
    expect(out.messages).toEqual(messages);
    expect(summarise).not.toHaveBeenCalled();
    expect(events).toEqual([{ kind: "truncated", droppedCount: 0, beforeTokens: 20000, afterTokens: 20000 }]);
  });
});

describe("pruning and compression", () => {
  it("blanks old tool output, reasoning and long arguments before the protected tail", () => {
    const old: ChatMessage = {
      role: "assistant",
      content: "",
      reasoning_content: "长长的思考",
      tool_calls: [call("c0", "a".repeat(501)), call("c1", "b".repeat(500))],
    };
    const messages = [user("q"), old, result("c0"), result("c1"), ...turns(6, 10).slice(1)];
    const pruned = pruneOldToolOutput(messages, 10);
    // Both old results, and that of the first of the six turns.
    expect(pruned.prunedCount).toBe(3);
    expect(pruned.prunedReasoningCount).toBe(1);
    expect(pruned.messages[1]).toMatchObject({
      reasoning_content: oldReasoningPlaceholder,
      tool_calls: [{ function: { arguments: "<truncated 原长度 501 字符>" } }, { function: { arguments: "b".repeat(500) } }],
    });
    expect(pruned.messages[2]?.content).toBe(oldToolOutputPlaceholder);
    expect(pruned.messages.slice(-20)).toEqual(messages.slice(-20));
    // Fewer than twenty messages: nothing to prune.
    expect(pruneOldToolOutput(messages.slice(0, 19), 0).messages).toEqual(messages.slice(0, 19));
  });

  it("stops at pruning when that alone brings the list under the threshold", async () => {
    const messages = turns(20, 1000);
    const out = await applyContextBudget({ messages, model: model32k, modelId: "m", summarise: vi.fn(), conversationId: "conv" });
    expect(out.action).toBe("pruned-only");
    expect(events).toMatchObject([{ kind: "pruned-only", prunedCount: 15 }]);
    expect(estimateMessagesTokens(out.messages)).toBeLessThanOrEqual(13517);
  });

  it("grows the head over the results of a call it ends on, and starts the tail at a call", () => {
    const messages = [user("q"), assistant("a"), calling("c1", "c2"), result("c1"), result("c2"), ...turns(6, 1).slice(1)];
    expect(middleBounds(messages).headEnd).toBe(5);
    const long = turns(10, 1);
    // The last twenty messages would begin at a tool result: the tail takes its call along.
    expect(long[long.length - 20]?.role).toBe("user");
    const shifted = long.slice(0, -2);
    expect(shifted[shifted.length - 20]?.role).toBe("tool");
    expect(shifted[middleBounds(shifted).tailStart]?.role).toBe("assistant");
  });

  it("summarises the middle into the handover and keeps head and tail", async () => {
    const messages = turns(24, 60).map((m) => (m.role === "assistant" && !m.tool_calls ? assistant(text(600)) : m));
    const summarise = vi.fn(async (_: ChatMessage[]) => "## 目标\n整理合同");
    const out = await applyContextBudget({ messages, model: model32k, modelId: "m", summarise, conversationId: "conv" });
    expect(out.action).toBe("compressed");
    const request = summarise.mock.calls[0]?.[0] ?? [];
    expect(request[0]?.content).toMatch(/^你是对话压缩器。/);
    expect(request[1]?.content).toMatch(/^# 待压缩的历史对话\n\n\[assistant\] x{2000}\.\.\. <truncated 400 字符>\n\n\[user\] 问题 1\n\n/);
    // The head ends on a call, so it takes the call's result; a user message opens the tail.
    expect(out.messages.slice(0, 3)).toEqual(messages.slice(0, 3));
    expect(out.messages[3]).toEqual(result("c0", oldToolOutputPlaceholder));
    expect(out.messages.slice(5)).toEqual(messages.slice(-20));
    expect(out.messages[4]?.role).toBe("assistant");
    const handover = out.messages[4]?.content as string;
    expect(handover).toMatch(/^\[CONTEXT COMPACTION — 仅供参考\]\n/);
    expect(handover.endsWith("--- BEGIN CONTEXT SUMMARY ---\n## 目标\n整理合同\n--- END OF CONTEXT SUMMARY — 请回应下方消息 ---")).toBe(true);
    expect(events).toMatchObject([{ kind: "compressed", summarizedCount: messages.length - 4 - 20 }]);
    expect(compressorStateOf("conv").previousSummary).toBe("## 目标\n整理合同");
    // Another conversation starts without that summary; this one updates it next time.
    expect(compressorStateOf("other").previousSummary).toBeNull();
    await applyContextBudget({ messages, model: model32k, modelId: "m", summarise, conversationId: "conv" });
    expect(summarise.mock.calls[1]?.[0][1]?.content).toMatch(/^# 上次摘要\(参考此做增量更新,不要推翻重写\)\n\n## 目标\n整理合同\n\n# 待压缩的历史对话/);
  });

  it.each([
    ["answers nothing", async () => "  "],
    ["fails", async () => Promise.reject(new Error("offline"))],
  ])("uses the fixed handover when the summariser %s", async (_, summarise) => {
    const messages = Array.from({ length: 41 }, (_, i) => (i % 2 ? assistant(`答${i}${text(700)}`) : user(`问${i}${text(700)}`)));
    const out = await applyContextBudget({ messages, model: model32k, modelId: "m", summarise, conversationId: "conv" });
    expect(out.action).toBe("fallback");
    expect(events).toMatchObject([{ kind: "compressed", summarizedCount: 18 }]);
    // Head ends on a user message, tail begins with an answer: the handover opens that answer.
    expect(out.messages).toHaveLength(23);
    const opened = out.messages[3]?.content as string;
    expect(opened).toContain(`--- BEGIN CONTEXT SUMMARY ---\n${fallbackHandover}\n`);
    expect(opened.endsWith(`请回应下方消息 ---\n\n${messages[21]?.content as string}`)).toBe(true);
    expect(console.warn).toHaveBeenCalledWith("[compressor] Phase 3 summarizer 失败,使用静态占位", expect.anything());
  });

  it("gives up compressing after two that saved little, until the conversation is cleared", async () => {
    // A long last stretch that no compression can shrink.
    const messages = [user("q"), assistant("a"), user("q2"), ...Array.from({ length: 4 }, () => user("中")), ...turns(5, 1).slice(1)];
    const tail = Array.from({ length: 20 }, (_, i) => (i % 2 ? assistant(text(700)) : user(text(700))));
    const list = [...messages, ...tail];
    const summarise = vi.fn(async () => text(100));
    const run = () => applyContextBudget({ messages: list, model: model32k, modelId: "m", summarise, conversationId: "conv" });
    expect((await run()).action).toBe("compressed");
    expect((await run()).action).toBe("compressed");
    expect((await run()).action).toBe("truncated");
    expect(summarise).toHaveBeenCalledTimes(2);
    resetCompressor("conv");
    expect((await run()).action).toBe("compressed");
  });

  it("serialises the middle for the summariser", () => {
    const long = "长".repeat(2005);
    expect(
      serialiseForSummary([
        user(long),
        { role: "assistant", content: "看看", tool_calls: [call("c1", `{"path":"${"p".repeat(200)}"}`)] },
        result("c1", "ok"),
        { role: "user", content: [{ type: "text", text: "图" }, { type: "image_url", image_url: { url: "x" } }] },
      ]),
    ).toBe(
      [
        `[user] ${"长".repeat(2000)}... <truncated 5 字符>`,
        `[assistant] 看看\n  → tool_calls: fs_read(${`{"path":"${"p".repeat(200)}"}`.slice(0, 120)})`,
        "[tool:c1] ok",
        "[user] 图 [image_url]",
      ].join("\n\n"),
    );
  });
});

/** What a vendor checks: every call answered right after it, no result without its call. */
function pairingFaults(messages: readonly ChatMessage[]): string[] {
  const faults: string[] = [];
  for (let i = 0; i < messages.length; i++) {
    const message = messages[i] as ChatMessage;
    if (message.role === "tool") {
      faults.push(`orphan result ${message.tool_call_id} at ${i}`);
      continue;
    }
    const ids = (message.tool_calls ?? []).map((c) => c.id);
    let j = i + 1;
    const answered = new Set<string>();
    for (; messages[j]?.role === "tool"; j++) answered.add(messages[j]?.tool_call_id ?? "");
    for (const id of ids) if (!answered.has(id)) faults.push(`unanswered ${id} at ${i}`);
    if (ids.length > 0) i = j - 1;
  }
  return faults;
}

describe("truncation", () => {
  it("leaves no call without its result and no result without its call", () => {
    const head = [user("q"), assistant("a"), calling("h1")];
    const middle = [result("h1", text(500)), calling("m1", "m2"), result("m1", text(500)), result("m2", text(500)), user(text(300))];
    const tail = turns(5, 10).slice(1);
    const messages = [...head, ...middle, ...tail];
    for (let threshold = 0; threshold <= estimateMessagesTokens(messages); threshold += 250) {
      const out = truncateMessages(messages, threshold);
      expect(pairingFaults(out.messages), `threshold ${threshold}`).toEqual([]);
      expect(out.messages.slice(-20)).toEqual(messages.slice(-20));
    }
    // The head's call lost its result: a placeholder answers it.
    const cut = truncateMessages(messages, 0).messages;
    expect(cut.slice(0, 4)).toEqual([...head, result("h1", MISSING_TOOL_RESULT)]);
  });

  it("goes out whole through the budget when the summary is merged in", async () => {
    // The tail starts on the results of a call from the middle; compression must not orphan them.
    const messages = [user("q"), assistant("a"), user("q2"), ...Array.from({ length: 30 }, (_, i) => (i % 2 ? assistant(text(500)) : user(text(500)))), calling("t1", "t2"), result("t1"), result("t2"), ...turns(5, 10).slice(1)];
    const out = await applyContextBudget({ messages, model: model32k, modelId: "m", summarise: async () => "## 目标\n总结", conversationId: "conv" });
    expect(out.action).toBe("compressed");
    expect(pairingFaults(out.messages)).toEqual([]);
    expect(pairingFaults(messages)).toEqual([]);
  });

  it("drops middle messages from the oldest until the list fits", () => {
    const messages = Array.from({ length: 30 }, (_, i) => user(`${i}:${text(100)}`));
    const out = truncateMessages(messages, 23 * 102);
    expect(out.droppedCount).toBe(7);
    expect(out.messages).toEqual([...messages.slice(0, 3), ...messages.slice(10)]);
    expect(truncateMessages(messages, 0).messages).toEqual([...messages.slice(0, 3), ...messages.slice(10)]);
  });
});

describe("the budget event bus", () => {
  it("keeps telling the others when a listener throws", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const stopThrowing = budgetEventBus.subscribe(() => {
      throw new Error("boom");
    });
    const seen: BudgetEvent[] = [];
    const stopSeen = budgetEventBus.subscribe((e) => seen.push(e));
    budgetEventBus.emit({ kind: "truncated", droppedCount: 1, beforeTokens: 2, afterTokens: 1 });
    expect(seen).toHaveLength(1);
    expect(error).toHaveBeenCalledWith("[budgetEventBus] 监听器抛错(已吞):", expect.any(Error));
    stopThrowing();
    stopSeen();
  });
});
