/**
 * Vendors refuse a history in which a tool call has no result or a result has
 * no call. Every list the agent sends, after trimming or merging, passes here.
 */
import type { ChatMessage } from "./types";

/** The result that stands in for a tool output no longer in the conversation. */
export const MISSING_TOOL_RESULT = "[已压缩 — 原工具输出不再可用]";
/** What an early tool output or call's arguments become when a budget shortens them (the pair stays). */
export const oldToolOutputPlaceholder = "[已清理早期工具输出 — 释放上下文空间]";
export const truncatedArgumentsPlaceholder = (length: number) => `<truncated 原长度 ${length} 字符>`;

const hasCalls = (m: ChatMessage): boolean => m.role === "assistant" && (m.tool_calls?.length ?? 0) > 0;

const textOf = (m: ChatMessage): string => (typeof m.content === "string" ? m.content : "");

/**
 * Keeps only complete tool-call groups (an assistant message with calls and the
 * tool messages right after it). With `injectStub`, an incomplete group whose
 * calls carry ids is kept and each unanswered id gets a placeholder result;
 * without, the group is dropped. Tool messages outside a group, or answering an
 * id the group did not call (or already answered), are dropped.
 */
export function sanitizeToolPairs<T extends ChatMessage>(messages: T[], injectStub: boolean): T[] {
  const out: T[] = [];
  let i = 0;
  while (i < messages.length) {
    const message = messages[i] as T;
    if (!hasCalls(message)) {
      if (message.role === "tool") console.warn("[toolPairs] sanitize:剔除孤儿 tool 消息", message.tool_call_id);
      else out.push(message);
      i++;
      continue;
    }
    const calls = message.tool_calls ?? [];
    const ids = calls.map((c) => c.id).filter((id) => typeof id === "string" && id !== "");
    const wanted = new Set(ids);
    const results: T[] = [];
    const answered = new Set<string>();
    let j = i + 1;
    for (; j < messages.length && messages[j]?.role === "tool"; j++) {
      const result = messages[j] as T;
      const id = result.tool_call_id ?? "";
      if (wanted.has(id) && !answered.has(id)) {
        answered.add(id);
        results.push(result);
      } else console.warn("[toolPairs] sanitize:剔除孤儿 tool 消息", result.tool_call_id);
    }
    i = j;
    const complete = ids.length === calls.length && answered.size === wanted.size;
    if (complete) {
      out.push(message, ...results);
      continue;
    }
    if (injectStub && ids.length > 0) {
      // A call without an id can never be answered; the vendor would refuse it.
      const kept = ids.length === calls.length ? message : ({ ...message, tool_calls: calls.filter((c) => wanted.has(c.id)) } as T);
      out.push(kept, ...results);
      for (const id of wanted) {
        if (!answered.has(id)) out.push({ role: "tool", tool_call_id: id, content: MISSING_TOOL_RESULT } as T);
      }
      continue;
    }
    console.warn("[toolPairs] sanitize:剔除残缺 tool_calls 组", {
      expected: calls.length,
      collected: answered.size,
      assistant: textOf(message).slice(0, 80),
    });
  }
  return out;
}
