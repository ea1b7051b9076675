/**
 * The request budget run before every chat call: the conversation's context
 * budget (installed by the agent; until then messages pass through), then
 * the byte budget of the vendor's gateway.
 *
 * The byte budget keeps the first 3 and the last 20 messages and drops
 * middle messages from the oldest on until the body fits. Dropping never
 * leaves a tool call without its result or a result without its call: the
 * vendors refuse such a history, so a call whose result went gets a placeholder.
 * When that is not enough, the tool-call arguments and tool results before
 * the newest user message are shortened to placeholders (the pairs stay).
 * Only what the current turn adds can make a request too big: history the
 * person did not type never blocks the next message.
 *
 * Whatever the gateway takes, the arguments of an earlier turn's call past
 * OLD_ARGUMENTS_LIMIT go out shortened: the model wrote them and the tool has
 * used them; megabytes of them would ride along with every later question.
 */
import { oldToolOutputPlaceholder, sanitizeToolPairs, truncatedArgumentsPlaceholder } from "./toolPairs";
import { budgetEventBus } from "../../explorer";
import { BudgetRejectedError } from "./aiError";
import { usableByteLimit } from "./limits";
import type { ChatMessage, ToolCall } from "./types";
import type { AiModelConfig } from "../vendors";

const KEEP_HEAD = 3;
const KEEP_TAIL = 20;
const MiB = 1024 * 1024;

const encoder = new TextEncoder();
const SLICE_CHARS = 65_536;
// Room for the UTF-8 of one slice: at most three bytes a UTF-16 unit.
const scratch = new Uint8Array(3 * SLICE_CHARS);

/**
 * UTF-8 length of a text, encoded natively a slice at a time into one small
 * buffer (a character loop in script costs ten times as much on megabytes).
 * A slice never ends between the two halves of a surrogate pair.
 */
export function utf8Length(text: string): number {
  let bytes = 0;
  for (let at = 0; at < text.length; ) {
    let end = Math.min(text.length, at + SLICE_CHARS);
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end--;
    bytes += encoder.encodeInto(text.slice(at, end), scratch).written;
    at = end;
  }
  return bytes;
}

interface Sizes {
  each: number[];
  /** Each message's bytes count whole; the list adds brackets and commas. */
  exact: boolean;
}

function measure(messages: readonly ChatMessage[]): Sizes {
  const each: number[] = [];
  let exact = true;
  for (const message of messages) {
    try {
      each.push(utf8Length(JSON.stringify(message)));
    } catch {
      exact = false;
      each.push(-1);
    }
  }
  if (exact) return { each, exact };
  // Without a serialisable list the estimate is generous: three bytes a character.
  return {
    each: messages.map((m, i) => {
      if ((each[i] ?? -1) >= 0) {
        try {
          return JSON.stringify(m).length * 3;
        } catch {
          return 600;
        }
      }
      return 600;
    }),
    exact: false,
  };
}

function total(sizes: number[], exact: boolean): number {
  const sum = sizes.reduce((a, b) => a + b, 0);
  return exact ? sum + 2 + Math.max(0, sizes.length - 1) : sum;
}

export function messagesByteSize(messages: readonly ChatMessage[]): number {
  const { each, exact } = measure(messages);
  return total(each, exact);
}

const mb = (bytes: number) => (bytes / MiB).toFixed(2);

/** Arguments this short are left as they are: shortening them would save nothing worth a lost detail. */
const SHORT_ARGUMENTS = 1_024;

function withoutToolBulk(message: ChatMessage): ChatMessage {
  if (message.role === "tool") return message.content === oldToolOutputPlaceholder ? message : { ...message, content: oldToolOutputPlaceholder };
  if (message.role !== "assistant" || !message.tool_calls?.some((call) => call.function.arguments.length > SHORT_ARGUMENTS)) return message;
  return { ...message, tool_calls: message.tool_calls.map((call) => shortenedArguments(call, SHORT_ARGUMENTS)) };
}

/** Where the current turn begins: just after the newest user message. */
function currentTurnStart(messages: readonly ChatMessage[]): number {
  let turnStart = messages.length;
  while (turnStart > 0 && messages[turnStart - 1]?.role !== "user") turnStart--;
  return turnStart;
}

/** Earlier turns' call arguments longer than this always go out as a placeholder. */
export const OLD_ARGUMENTS_LIMIT = 100_000;

const shortenedArguments = (call: ToolCall, limit: number): ToolCall =>
  call.function.arguments.length > limit
    ? { ...call, function: { ...call.function, arguments: truncatedArgumentsPlaceholder(call.function.arguments.length) } }
    : call;

/** The list with every call of an earlier turn whose arguments pass OLD_ARGUMENTS_LIMIT shortened; the pairs stay. */
export function withoutHugeOldArguments<T extends ChatMessage>(messages: T[]): T[] {
  const turnStart = currentTurnStart(messages);
  let out: T[] | null = null;
  for (let i = 0; i < turnStart; i++) {
    const message = messages[i] as T;
    if (message.role !== "assistant" || !message.tool_calls?.some((call) => call.function.arguments.length > OLD_ARGUMENTS_LIMIT)) continue;
    out ??= messages.slice();
    out[i] = { ...message, tool_calls: message.tool_calls.map((call) => shortenedArguments(call, OLD_ARGUMENTS_LIMIT)) };
  }
  return out ?? messages;
}

/** Shortens tool arguments and results before the newest user message, oldest first, until the list fits. */
function shortenOldToolTraffic(messages: ChatMessage[], limit: number): ChatMessage[] {
  const { each, exact } = measure(messages);
  let size = total(each, exact);
  if (size <= limit) return messages;
  const turnStart = currentTurnStart(messages);
  const out = messages.slice();
  for (let i = 0; i < turnStart - 1 && size > limit; i++) {
    const message = out[i] as ChatMessage;
    const shorter = withoutToolBulk(message);
    if (shorter === message) continue;
    out[i] = shorter;
    size -= (each[i] ?? 0) - (measure([shorter]).each[0] ?? 0);
  }
  return out;
}

export function applyByteBudget(messages: ChatMessage[], vendorType: string): ChatMessage[] {
  const limit = usableByteLimit(vendorType);
  const { each, exact } = measure(messages);
  const before = total(each, exact);
  if (before <= limit) return messages;
  let kept = messages;
  if (messages.length > KEEP_HEAD + KEEP_TAIL) {
    const middleEnd = messages.length - KEEP_TAIL;
    let size = before;
    let dropUntil = KEEP_HEAD;
    while (dropUntil < middleEnd && size > limit) {
      size -= (each[dropUntil] ?? 0) + (exact ? 1 : 0);
      dropUntil++;
    }
    kept = sanitizeToolPairs([...messages.slice(0, KEEP_HEAD), ...messages.slice(dropUntil)], true);
  }
  kept = shortenOldToolTraffic(kept, limit);
  const after = messagesByteSize(kept);
  if (after > limit) {
    budgetEventBus.emit({ kind: "byte-rejected", bytes: after, limitBytes: limit, vendorType });
    throw new BudgetRejectedError(
      `请求体估算 ${mb(after)} MB,已超 vendor 网关入口字节限 ${mb(limit)} MB(${vendorType})。请缩小本次输入(粘贴文本 / 多模态 base64 / 长工具结果)后再试。`,
      after,
      limit,
    );
  }
  budgetEventBus.emit({
    kind: "byte-truncated",
    droppedCount: messages.length - kept.length,
    beforeBytes: before,
    afterBytes: after,
    limitBytes: limit,
    vendorType,
  });
  return kept;
}

export interface ContextBudgetRequest {
  messages: ChatMessage[];
  vendorType: string;
  modelId: string;
  /** The model's record in the vendor's list (context window, output reserve), when it has one. */
  model?: Pick<AiModelConfig, "id" | "contextWindow" | "maxOutputTokens"> | undefined;
  /** The conversation the request continues, when the caller keeps one. */
  conversationId?: string | undefined;
  outputReserve: number | undefined;
  summarise: (messages: ChatMessage[]) => Promise<string>;
}
export type ContextBudget = (request: ContextBudgetRequest) => Promise<ChatMessage[]>;

let contextBudget: ContextBudget = async ({ messages }) => messages;

/** The agent's conversation budget takes over the first step of every request. */
export function setContextBudget(budget: ContextBudget): void {
  contextBudget = budget;
}

export async function applyRequestBudget(request: ContextBudgetRequest): Promise<ChatMessage[]> {
  const shaped = await contextBudget({ ...request, messages: withoutHugeOldArguments(request.messages) });
  return applyByteBudget(shaped, request.vendorType);
}
