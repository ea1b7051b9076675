import { beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import type { ChatMessage, ToolCall } from "./types";
import { MISSING_TOOL_RESULT, sanitizeToolPairs } from "./toolPairs";

let warn: MockInstance<typeof console.warn>;
beforeEach(() => {
  warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

const user = (content: string): ChatMessage => ({ role: "user", content });
const call = (id: string): ToolCall => ({ id, type: "function", function: { name: "fs_list", arguments: "{}" } });
const asks = (...ids: string[]): ChatMessage => ({ role: "assistant", content: "看看", tool_calls: ids.map(call) });
const answer = (id: string): ChatMessage => ({ role: "tool", tool_call_id: id, content: `{"ok":true,"id":"${id}"}` });
const stub = (id: string): ChatMessage => ({ role: "tool", tool_call_id: id, content: MISSING_TOOL_RESULT });

describe("sanitizeToolPairs", () => {
  it("keeps complete groups and plain messages as they are", () => {
    const list = [user("a"), asks("1", "2"), answer("2"), answer("1"), { role: "assistant", content: "好" } as ChatMessage];
    const out = sanitizeToolPairs(list, false);
    expect(out).toEqual(list);
    out.forEach((m, i) => expect(m).toBe(list[i]));
    expect(warn).not.toHaveBeenCalled();
  });

  it.each([
    {
      name: "a call left unanswered",
      list: [user("a"), asks("1", "2"), answer("1"), user("b")],
      bare: [user("a"), user("b")],
      stubbed: [user("a"), asks("1", "2"), answer("1"), stub("2"), user("b")],
    },
    {
      name: "results separated from their call by another message",
      list: [asks("1"), user("b"), answer("1")],
      bare: [user("b")],
      stubbed: [asks("1"), stub("1"), user("b")],
    },
    {
      name: "an orphan result at the start",
      list: [answer("x"), user("a")],
      bare: [user("a")],
      stubbed: [user("a")],
    },
    {
      name: "a result for an id the group never called, and a second result for one id",
      list: [asks("1"), answer("zzz"), answer("1"), answer("1")],
      bare: [asks("1"), answer("1")],
      stubbed: [asks("1"), answer("1")],
    },
    {
      name: "a group at the very end with no results",
      list: [user("a"), asks("1")],
      bare: [user("a")],
      stubbed: [user("a"), asks("1"), stub("1")],
    },
  ])("$name", ({ list, bare, stubbed }) => {
    expect(sanitizeToolPairs(list, false)).toEqual(bare);
    expect(sanitizeToolPairs(list, true)).toEqual(stubbed);
  });

  it("logs a dropped group with its counts and the start of its text", () => {
    sanitizeToolPairs([{ ...asks("1", "2"), content: "x".repeat(100) }, answer("1")], false);
    expect(warn).toHaveBeenCalledWith("[toolPairs] sanitize:剔除残缺 tool_calls 组", { expected: 2, collected: 1, assistant: "x".repeat(80) });
  });

  it("drops calls without an id: with stubs only the calls that can be answered stay", () => {
    const noId = asks("1", "");
    expect(sanitizeToolPairs([noId, answer("1")], false)).toEqual([]);
    expect(sanitizeToolPairs([noId, answer("1")], true)).toEqual([asks("1"), answer("1")]);
    expect(sanitizeToolPairs([asks(""), user("a")], true)).toEqual([user("a")]);
  });
});
