import { afterEach, describe, expect, it } from "vitest";
import { budgetEventBus, type BudgetEvent } from "../../explorer/budget/budgetEvents";
import { BudgetRejectedError } from "./aiError";
import { applyByteBudget, applyRequestBudget, messagesByteSize, utf8Length } from "./budget";
import { usableByteLimit } from "./limits";
import type { ChatMessage } from "./types";

const events: BudgetEvent[] = [];
const unsubscribe = budgetEventBus.subscribe((e) => events.push(e));
afterEach(() => {
  events.length = 0;
});

const user = (content: string): ChatMessage => ({ role: "user", content });
const filler = (n: number, bytes: number) => Array.from({ length: n }, (_, i) => user(`${i}:${"x".repeat(bytes)}`));

describe("the byte budget", () => {
  it("gives openai a usable limit of 891,289 bytes", () => {
    expect(usableByteLimit("openai")).toBe(891_289);
    expect(usableByteLimit("nobody")).toBe(891_289);
  });

  it("measures the UTF-8 length of the list's JSON", () => {
    const list = [user("汉字 🌍"), { role: "assistant", content: null } as ChatMessage];
    expect(messagesByteSize(list)).toBe(new TextEncoder().encode(JSON.stringify(list)).length);
    expect(utf8Length("a汉🌍")).toBe(8);
    // Long texts are counted in slices: a pair that straddles a slice's edge still counts 4, a lone half 3.
    expect(utf8Length(`${"a".repeat(65_535)}🌍${"汉".repeat(70_000)}`)).toBe(65_535 + 4 + 210_000);
    expect(utf8Length("\ud800x\udc00")).toBe(7);
  });

  it("passes a list within the limit unchanged", () => {
    const list = filler(5, 100);
    expect(applyByteBudget(list, "openai")).toBe(list);
    expect(events).toEqual([]);
  });

  it("drops the oldest middle messages of 30 until the body fits", () => {
    const list = filler(30, 30_000);
    const kept = applyByteBudget(list, "openai");
    expect(kept.slice(0, 3)).toEqual(list.slice(0, 3));
    expect(kept.slice(-20)).toEqual(list.slice(-20));
    expect(messagesByteSize(kept)).toBeLessThanOrEqual(891_289);
    const dropped = list.length - kept.length;
    expect(kept[3]).toBe(list[3 + dropped]);
    expect(events).toEqual([expect.objectContaining({ kind: "byte-truncated", droppedCount: dropped, vendorType: "openai" })]);
  });

  it("rejects 20 messages that are over the limit, dropping nothing", () => {
    const run = () => applyByteBudget(filler(20, 50_000), "openai");
    expect(run).toThrow(BudgetRejectedError);
    expect(run).toThrow(/^请求体估算 0\.95 MB,已超 vendor 网关入口字节限 0\.85 MB\(openai\)。/);
    expect(events[0]).toMatchObject({ kind: "byte-rejected", limitBytes: 891_289, vendorType: "openai" });
  });

  it("never leaves a tool call without its result after dropping", () => {
    const call = (id: string): ChatMessage => ({
      role: "assistant",
      content: "",
      tool_calls: [{ id, type: "function", function: { name: "read", arguments: "{}" } }],
    });
    const result = (id: string): ChatMessage => ({ role: "tool", tool_call_id: id, content: "x".repeat(200_000) });
    const list = [user("a"), user("b"), call("early"), result("early"), result("early"), ...filler(5, 200_000), ...filler(19, 10)];
    const kept = applyByteBudget(list, "openai");
    expect(kept.slice(2, 4)).toEqual([call("early"), { role: "tool", tool_call_id: "early", content: "[已压缩 — 原工具输出不再可用]" }]);
    expect(kept.filter((m) => m.role === "tool")).toHaveLength(1);
  });

  describe("a large tool call earlier in the conversation", () => {
    const write = (id: string, bytes: number): ChatMessage => ({
      role: "assistant",
      content: "",
      tool_calls: [{ id, type: "function", function: { name: "fs_write", arguments: JSON.stringify({ path: "大.md", content: "x".repeat(bytes) }) } }],
    });
    const result = (id: string, bytes: number): ChatMessage => ({ role: "tool", tool_call_id: id, content: JSON.stringify({ ok: true, echo: "y".repeat(bytes) }) });
    const earlier = [user("写个大文件"), write("w1", 5_000_000), result("w1", 900_000), { role: "assistant", content: "写好了" } as ChatMessage];

    it("is shortened, its pair kept, so that nine typed characters still go out", () => {
      const list = [...earlier, user("你好呀,还在吗?")];
      const kept = applyByteBudget(list, "openai");
      expect(messagesByteSize(kept)).toBeLessThanOrEqual(891_289);
      expect(kept).toHaveLength(list.length);
      expect(kept[1]?.tool_calls?.[0]).toMatchObject({ id: "w1", function: { name: "fs_write", arguments: "<truncated 原长度 5000028 字符>" } });
      expect(kept[2]).toEqual({ role: "tool", tool_call_id: "w1", content: "[已清理早期工具输出 — 释放上下文空间]" });
      expect(kept.slice(3)).toEqual(list.slice(3));
    });

    it.each([
      { vendorType: "ollama", bytes: 4_500_000, shortened: true },
      { vendorType: "qwen", bytes: 4_500_000, shortened: true },
      { vendorType: "ollama", bytes: 100_000 - 28, shortened: false },
      { vendorType: "ollama", bytes: 100_000 - 27, shortened: true },
    ])("of $bytes bytes goes out shortened: $shortened, even where the $vendorType gateway would take it", async ({ vendorType, bytes, shortened }) => {
      const written = write("w1", bytes);
      const list = [user("写个大文件"), written, result("w1", 10), { role: "assistant", content: "写好了" } as ChatMessage, user("你好呀")];
      const sent = await applyRequestBudget({ messages: list, vendorType, modelId: "m", outputReserve: undefined, summarise: async () => "" });
      const args = written.tool_calls?.[0]?.function.arguments ?? "";
      expect(sent[1]?.tool_calls?.[0]?.function.arguments).toBe(shortened ? `<truncated 原长度 ${args.length} 字符>` : args);
      expect(sent.slice(2)).toEqual(list.slice(2));
      expect(list[1]).toBe(written);
    });

    it("keeps the current turn's own large call whole", async () => {
      const list = [user("写个大文件"), write("w1", 4_500_000), result("w1", 10)];
      const sent = await applyRequestBudget({ messages: list, vendorType: "ollama", modelId: "m", outputReserve: undefined, summarise: async () => "" });
      expect(sent).toEqual(list);
    });

    it.each([
      ["the person's own new message", [...earlier, user("z".repeat(1_000_000))]],
      ["a call of the current turn", [...earlier, user("再写一个"), write("w2", 1_000_000)]],
    ])("still refuses when %s is too big", (_what, list) => {
      expect(() => applyByteBudget(list, "openai")).toThrow(BudgetRejectedError);
    });
  });
});

void unsubscribe;
