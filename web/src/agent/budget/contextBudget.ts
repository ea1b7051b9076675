/**
 * The conversation's context budget, run before every chat request through
 * the companion backend: prune old tool output, summarise the middle, or as
 * a last resort drop old messages; refuse a single message that alone
 * overflows the window. Every step is told on the budget event bus.
 */
import { budgetEventBus } from "../../explorer";
import {
  BudgetRejectedError,
  type ChatMessage,
  type ContextBudgetRequest,
  sanitizeToolPairs,
  setContextBudget,
} from "../../ai";
import {
  compress,
  compressorAllows,
  compressorStateOf,
  PROTECT_FIRST,
  PROTECT_LAST,
  type Summariser,
} from "./compressor";
import {
  computeBudget,
  estimateMessagesTokens,
  estimateMessageTokens,
  type ContextBudgetFigures,
  type ModelRecord,
} from "./estimate";
import { tooBigMessage } from "./texts";

export type ContextBudgetAction = "no-op" | "pruned-only" | "compressed" | "fallback" | "truncated";

export interface ContextBudgetResult<T extends ChatMessage> {
  messages: T[];
  budget: ContextBudgetFigures;
  action: ContextBudgetAction;
}

export interface TruncateResult<T extends ChatMessage> {
  messages: T[];
  droppedCount: number;
  beforeTokens: number;
  afterTokens: number;
}

/**
 * Keeps the first and last messages and drops middle ones from the oldest
 * on until the estimate is at or below the threshold. The cut may fall inside
 * a tool-call group, so what is left is made whole again.
 */
export function truncateMessages<T extends ChatMessage>(
  messages: T[],
  threshold: number,
  estimatedTokens = estimateMessagesTokens(messages),
  keepFirst = PROTECT_FIRST,
  keepLast = PROTECT_LAST,
): TruncateResult<T> {
  if (keepFirst + keepLast >= messages.length) {
    return { messages, droppedCount: 0, beforeTokens: estimatedTokens, afterTokens: estimatedTokens };
  }
  const middleEnd = messages.length - keepLast;
  let tokens = estimatedTokens;
  let dropUntil = keepFirst;
  while (dropUntil < middleEnd && tokens > threshold) {
    tokens -= estimateMessageTokens(messages[dropUntil] as T);
    dropUntil++;
  }
  const kept = sanitizeToolPairs([...messages.slice(0, keepFirst), ...messages.slice(dropUntil)], true);
  return { messages: kept, droppedCount: dropUntil - keepFirst, beforeTokens: estimatedTokens, afterTokens: estimateMessagesTokens(kept) };
}

export interface ContextBudgetInput<T extends ChatMessage> {
  messages: T[];
  /** The model's record in its vendor's list, when there is one. */
  model: ModelRecord | null | undefined;
  modelId: string;
  summarise: Summariser;
  outputReserve?: number | undefined;
  /** Whose compressor state serves: each conversation keeps its own summary. */
  conversationId?: string | undefined;
}

function truncated<T extends ChatMessage>(
  messages: T[],
  budget: ContextBudgetFigures,
  estimatedTokens: number,
): ContextBudgetResult<T> {
  const result = truncateMessages(messages, budget.threshold, estimatedTokens);
  budgetEventBus.emit({
    kind: "truncated",
    droppedCount: result.droppedCount,
    beforeTokens: result.beforeTokens,
    afterTokens: result.afterTokens,
  });
  return { messages: result.messages, budget, action: "truncated" };
}

export async function applyContextBudget<T extends ChatMessage>(input: ContextBudgetInput<T>): Promise<ContextBudgetResult<T>> {
  const { messages } = input;
  const budget = computeBudget(messages, input.model, input.modelId, input.outputReserve);
  if (!budget.exceeded) return { messages, budget, action: "no-op" };

  const tooBig = Math.floor(budget.effectiveLimit * 0.9);
  if (messages.some((m) => (m.role === "user" || m.role === "system") && estimateMessageTokens(m) >= tooBig)) {
    budgetEventBus.emit({ kind: "rejected", reason: "too-big", estimatedTokens: budget.estimatedTokens, limit: budget.effectiveLimit });
    throw new BudgetRejectedError(tooBigMessage(budget.estimatedTokens, budget.effectiveLimit), budget.estimatedTokens, budget.effectiveLimit);
  }

  const state = compressorStateOf(input.conversationId);
  if (!compressorAllows(state)) return truncated(messages, budget, budget.estimatedTokens);

  const result = await compress(messages, budget, input.summarise, state);
  switch (result.status) {
    case "pruned-only":
      budgetEventBus.emit({
        kind: "pruned-only",
        prunedCount: result.prunedCount,
        beforeTokens: result.beforeTokens,
        afterTokens: result.afterTokens,
      });
      return { messages: result.messages, budget, action: "pruned-only" };
    case "compressed":
    case "fallback":
      budgetEventBus.emit({
        kind: "compressed",
        beforeTokens: result.beforeTokens,
        afterTokens: result.afterTokens,
        summarizedCount: result.summarizedCount,
      });
      return { messages: result.messages, budget, action: result.status };
    case "no-op":
      return truncated(result.messages, budget, estimateMessagesTokens(result.messages));
  }
}

/** Puts this budget in front of every companion chat request. */
export function installContextBudget(): void {
  setContextBudget(
    async (request: ContextBudgetRequest) =>
      (
        await applyContextBudget({
          messages: request.messages,
          model: request.model,
          modelId: request.modelId,
          summarise: request.summarise,
          outputReserve: request.outputReserve,
          conversationId: request.conversationId,
        })
      ).messages,
  );
}
