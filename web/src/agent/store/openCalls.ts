/**
 * Calls of a stored answer that no tool message answers: what a run leaves
 * behind when the page goes away mid-turn. Every request must answer each
 * call, so such a call is ended with an answer of its own.
 */
import type { ConversationMessage, StoredToolCall, ToolMessage } from "./types";

/** How an unanswered call ends: what changes on the call, and the answer the model will read. */
export interface OpenCallEnd {
  patch: Partial<StoredToolCall>;
  content: string;
}

/** Told whether the call is the first open one of its answer: the only one that can have started. */
export type OpenCallEnder = (call: StoredToolCall, first: boolean) => OpenCallEnd;

/**
 * Which calls of an answer are open: no tool message answers them and they
 * hold no result. The tool messages right after the answer are paired with
 * its calls by id, each with the first of that id not yet answered, so a
 * repeated id is paired by place.
 */
export function openCallIndexes(calls: readonly StoredToolCall[], answers: readonly ToolMessage[]): number[] {
  const answered = new Set<number>();
  for (const answer of answers) {
    const index = calls.findIndex((call, i) => call.id === answer.toolCallId && !answered.has(i));
    if (index >= 0) answered.add(index);
  }
  return calls.flatMap((call, i) => (answered.has(i) || call.result !== undefined ? [] : [i]));
}

/**
 * The messages with every open call ended: the call patched and its answer
 * put right after the answers its message already has. The same list when
 * no call was open.
 */
export function withOpenCallsEnded(
  source: readonly ConversationMessage[],
  end: OpenCallEnder,
  newAnswer: () => { id: string; createdAt: string },
): ConversationMessage[] {
  const messages: ConversationMessage[] = [];
  let changed = false;
  for (let i = 0; i < source.length; ) {
    const message = source[i] as ConversationMessage;
    let next = i + 1;
    while (source[next]?.role === "tool") next++;
    const answers = source.slice(i + 1, next) as ToolMessage[];
    const open = message.role === "assistant" && message.toolCalls ? openCallIndexes(message.toolCalls, answers) : [];
    if (message.role !== "assistant" || message.toolCalls === undefined || open.length === 0) {
      messages.push(message);
      i++;
      continue;
    }
    changed = true;
    const toolCalls = message.toolCalls.slice();
    const added: ToolMessage[] = [];
    for (const [n, index] of open.entries()) {
      const call = toolCalls[index] as StoredToolCall;
      const { patch, content } = end(call, n === 0);
      toolCalls[index] = { ...call, ...patch, accepted: true };
      added.push({ ...newAnswer(), role: "tool", toolCallId: call.id, content });
    }
    messages.push({ ...message, toolCalls }, ...answers, ...added);
    i = next;
  }
  return changed ? messages : (source as ConversationMessage[]);
}

/** Whether any call of the messages is still open. */
export function hasOpenCalls(messages: readonly ConversationMessage[]): boolean {
  return withOpenCallsEnded(messages, () => ({ patch: {}, content: "" }), () => ({ id: "", createdAt: "" })) !== messages;
}
