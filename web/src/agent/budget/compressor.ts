/**
 * The compressor's memory: one per conversation, so that one workspace's
 * summary never reaches another's requests. Requests that name no
 * conversation share one state.
 */
import { type ChatMessage, oldToolOutputPlaceholder, sanitizeToolPairs, truncatedArgumentsPlaceholder } from "../../ai";
import { estimateMessagesTokens, estimateMessageTokens, type ContextBudgetFigures } from "./estimate";
import {
  compressionPrompt,
  fallbackHandover,
  historyHeading,
  oldReasoningPlaceholder,
  outputHeading,
  outputRule,
  previousSummaryHeading,
  renderedTemplate,
  summarizerFailedLog,
  wrapHandover,
} from "./texts";

export interface CompressorState {
  /** The last handover, updated incrementally by the next compression. */
  previousSummary: string | null;
  /** Compressions in a row that saved too little; at the limit only truncation applies. */
  consecutiveLowSavings: number;
}

const SHARED = "";
const states = new Map<string, CompressorState>();

export function compressorStateOf(conversationId: string | undefined): CompressorState {
  const id = conversationId ?? SHARED;
  let state = states.get(id);
  if (state === undefined) {
    state = { previousSummary: null, consecutiveLowSavings: 0 };
    states.set(id, state);
  }
  return state;
}

/** Forgets a conversation's summary and count, and those of requests that named none. */
export function resetCompressor(conversationId: string): void {
  states.delete(conversationId);
  states.delete(SHARED);
}

// ---- compression ----------------------------------------------------------------

export const PROTECT_FIRST = 3;
export const PROTECT_LAST = 20;
export const MAX_CONSECUTIVE_LOW_SAVINGS = 2;
export const MIN_SAVINGS_RATIO = 0.1;
const LONG_ARGUMENTS = 500;
const SERIALISED_TEXT_LIMIT = 2000;
const SERIALISED_ARGUMENTS_LIMIT = 120;

export function compressorAllows(state: CompressorState): boolean {
  return state.consecutiveLowSavings < MAX_CONSECUTIVE_LOW_SAVINGS;
}

export interface PruneResult<T extends ChatMessage> {
  messages: T[];
  prunedCount: number;
  prunedReasoningCount: number;
}

/** Blanks old tool output, reasoning and long call arguments before the protected tail. */
export function pruneOldToolOutput<T extends ChatMessage>(messages: T[], tailBudget: number, keepLast = PROTECT_LAST): PruneResult<T> {
  let tokens = 0;
  let count = 0;
  let boundary = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    tokens += estimateMessageTokens(messages[i] as T);
    count++;
    if (count >= keepLast && tokens >= tailBudget) {
      boundary = i;
      break;
    }
  }
  if (boundary <= 0) return { messages, prunedCount: 0, prunedReasoningCount: 0 };
  let prunedCount = 0;
  let prunedReasoningCount = 0;
  const out = messages.slice();
  for (let i = 0; i < boundary; i++) {
    const message = out[i] as T;
    if (message.role === "tool") {
      if (message.content !== oldToolOutputPlaceholder) {
        out[i] = { ...message, content: oldToolOutputPlaceholder };
        prunedCount++;
      }
      continue;
    }
    if (message.role !== "assistant") continue;
    let next = message;
    if (message.reasoning_content && message.reasoning_content !== oldReasoningPlaceholder) {
      next = { ...next, reasoning_content: oldReasoningPlaceholder };
      prunedReasoningCount++;
    }
    if (message.tool_calls?.some((call) => call.function.arguments.length > LONG_ARGUMENTS)) {
      next = {
        ...next,
        tool_calls: message.tool_calls.map((call) =>
          call.function.arguments.length > LONG_ARGUMENTS
            ? { ...call, function: { ...call.function, arguments: truncatedArgumentsPlaceholder(call.function.arguments.length) } }
            : call,
        ),
      };
    }
    out[i] = next;
  }
  return { messages: out, prunedCount, prunedReasoningCount };
}

function contentText(content: ChatMessage["content"]): string {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return (content as unknown[])
    .map((part) => {
      const type = typeof part === "object" && part !== null ? (part as { type?: unknown }).type : undefined;
      if (type === "text") return String((part as { text?: unknown }).text ?? "");
      return typeof type === "string" ? `[${type}]` : "[unknown-part]";
    })
    .join(" ");
}

export function serialiseForSummary(messages: readonly ChatMessage[]): string {
  return messages
    .map((message) => {
      const role = (message.role as string | undefined) ?? "?";
      let text = contentText(message.content);
      if (text.length > SERIALISED_TEXT_LIMIT) {
        text = `${text.slice(0, SERIALISED_TEXT_LIMIT)}... <truncated ${text.length - SERIALISED_TEXT_LIMIT} 字符>`;
      }
      if (role === "tool" && message.tool_call_id) return `[tool:${message.tool_call_id}] ${text}`;
      if (role === "assistant" && message.tool_calls && message.tool_calls.length > 0) {
        const calls = message.tool_calls
          .map((call) => `${call.function.name}(${call.function.arguments.slice(0, SERIALISED_ARGUMENTS_LIMIT)})`)
          .join(", ");
        return `[assistant] ${text}\n  → tool_calls: ${calls}`;
      }
      return `[${role}] ${text}`;
    })
    .join("\n\n");
}

export function summaryRequest(middle: readonly ChatMessage[], previousSummary: string | null): ChatMessage[] {
  const parts: string[] = [];
  if (previousSummary !== null && previousSummary.trim() !== "") parts.push(previousSummaryHeading, previousSummary.trim());
  parts.push(historyHeading, serialiseForSummary(middle), outputHeading, outputRule, renderedTemplate);
  return [
    { role: "system", content: compressionPrompt },
    { role: "user", content: parts.join("\n\n") },
  ];
}

export type CompressStatus = "pruned-only" | "compressed" | "fallback" | "no-op";

export interface CompressResult<T extends ChatMessage> {
  messages: T[];
  status: CompressStatus;
  beforeTokens: number;
  afterTokens: number;
  summarizedCount: number;
  prunedCount: number;
  prunedReasoningCount: number;
}

export type Summariser = (messages: ChatMessage[]) => Promise<string>;

/** Where head and tail end: neither splits a tool call from its results. */
export function middleBounds(messages: readonly ChatMessage[]): { headEnd: number; tailStart: number } {
  const count = messages.length;
  let headEnd = Math.min(PROTECT_FIRST, count);
  const last = messages[headEnd - 1];
  if (last && ((last.role === "assistant" && (last.tool_calls?.length ?? 0) > 0) || last.role === "tool")) {
    while (headEnd < count && messages[headEnd]?.role === "tool") headEnd++;
  }
  let tailStart = Math.max(count - PROTECT_LAST, headEnd);
  while (tailStart > headEnd && messages[tailStart]?.role === "tool") tailStart--;
  return { headEnd, tailStart };
}

function withText<T extends ChatMessage>(message: T, prefix: string): T {
  return {
    ...message,
    content: typeof message.content === "string" ? `${prefix}\n\n${message.content}` : prefix,
  };
}

function insertHandover<T extends ChatMessage>(head: T[], tail: T[], wrapped: string): T[] {
  const lastHead = head[head.length - 1]?.role;
  const firstTail = tail[0];
  const roles = [lastHead, firstTail?.role];
  if (firstTail?.role === "tool") return [...head, { role: "assistant", content: wrapped } as T, ...tail];
  if (!roles.includes("user")) return [...head, { role: "user", content: wrapped } as T, ...tail];
  if (!roles.includes("assistant")) return [...head, { role: "assistant", content: wrapped } as T, ...tail];
  if (firstTail === undefined) return [...head, { role: "user", content: wrapped } as T];
  return [...head, withText(firstTail, wrapped), ...tail.slice(1)];
}

export async function compress<T extends ChatMessage>(
  messages: T[],
  budget: Pick<ContextBudgetFigures, "threshold" | "tailBudget">,
  summarise: Summariser,
  state: CompressorState,
): Promise<CompressResult<T>> {
  const beforeTokens = estimateMessagesTokens(messages);
  const pruned = pruneOldToolOutput(messages, budget.tailBudget, PROTECT_LAST);
  const prunedTokens = estimateMessagesTokens(pruned.messages);
  const counts = { prunedCount: pruned.prunedCount, prunedReasoningCount: pruned.prunedReasoningCount };
  if (prunedTokens <= budget.threshold) {
    state.consecutiveLowSavings = 0;
    return { messages: pruned.messages, status: "pruned-only", beforeTokens, afterTokens: prunedTokens, summarizedCount: 0, ...counts };
  }
  const { headEnd, tailStart } = middleBounds(pruned.messages);
  if (tailStart <= headEnd) {
    return { messages: pruned.messages, status: "no-op", beforeTokens, afterTokens: prunedTokens, summarizedCount: 0, ...counts };
  }
  const middle = pruned.messages.slice(headEnd, tailStart);
  let handover: string;
  try {
    handover = (await summarise(summaryRequest(middle, state.previousSummary))).trim();
    if (handover === "") console.warn(summarizerFailedLog, "(empty reply)");
  } catch (failure) {
    console.warn(summarizerFailedLog, failure);
    handover = "";
  }
  let status: CompressStatus = "compressed";
  if (handover === "") {
    handover = fallbackHandover;
    status = "fallback";
  }
  state.previousSummary = handover;
  const joined = insertHandover(pruned.messages.slice(0, headEnd), pruned.messages.slice(tailStart), wrapHandover(handover));
  const result = sanitizeToolPairs(joined, true);
  const afterTokens = estimateMessagesTokens(result);
  const savings = beforeTokens === 0 ? 0 : (beforeTokens - afterTokens) / beforeTokens;
  state.consecutiveLowSavings = savings < MIN_SAVINGS_RATIO ? state.consecutiveLowSavings + 1 : 0;
  return { messages: result, status, beforeTokens, afterTokens, summarizedCount: middle.length, ...counts };
}
