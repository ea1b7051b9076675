/**
 * Token estimates without a tokenizer, cheap enough for every request: a
 * quarter token a character, a flat 1600 for a picture or video.
 */
import { type AiModelConfig, type ChatMessage, resolveContextWindow, resolveMaxOutputTokens } from "../../ai";

const MEDIA_PART_TOKENS = 1600;
const MEDIA_PART_TYPES = new Set(["image_url", "image", "video_url", "video"]);

export function estimateTextTokens(text: string): number {
  return Math.floor((text.length + 3) / 4);
}

export function estimateMessageTokens(message: ChatMessage): number {
  let tokens = 0;
  const content: unknown = message.content;
  if (typeof content === "string") tokens += estimateTextTokens(content);
  else if (Array.isArray(content)) {
    for (const part of content as unknown[]) {
      const type = typeof part === "object" && part !== null ? (part as { type?: unknown }).type : undefined;
      if (type === "text" && typeof (part as { text?: unknown }).text === "string") tokens += estimateTextTokens((part as { text: string }).text);
      else if (typeof type === "string" && MEDIA_PART_TYPES.has(type)) tokens += MEDIA_PART_TOKENS;
      else tokens += estimateTextTokens(JSON.stringify(part) ?? "");
    }
  }
  if (typeof message.reasoning_content === "string") tokens += estimateTextTokens(message.reasoning_content);
  for (const call of message.tool_calls ?? []) tokens += estimateTextTokens(JSON.stringify(call));
  return tokens;
}

export function estimateMessagesTokens(messages: readonly ChatMessage[]): number {
  let tokens = 0;
  for (const message of messages) tokens += estimateMessageTokens(message);
  return tokens;
}

export interface ContextBudgetFigures {
  contextWindow: number;
  reserveOutput: number;
  safetyMargin: number;
  effectiveLimit: number;
  threshold: number;
  tailBudget: number;
  estimatedTokens: number;
  exceeded: boolean;
  overLimit: boolean;
}

export type ModelRecord = Pick<AiModelConfig, "id" | "contextWindow" | "maxOutputTokens">;

const positiveWhole = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.floor(v) : null);

export function computeBudget(
  messages: readonly ChatMessage[],
  model: ModelRecord | null | undefined,
  modelId: string,
  outputReserve?: number,
): ContextBudgetFigures {
  const contextWindow = resolveContextWindow(model, modelId);
  const reserveOutput = positiveWhole(outputReserve) ?? resolveMaxOutputTokens(model);
  const safetyMargin = Math.floor(contextWindow * 0.05);
  const effectiveLimit = Math.max(1024, contextWindow - reserveOutput - safetyMargin);
  const threshold = Math.floor(effectiveLimit * 0.5);
  const tailBudget = Math.floor(threshold * 0.2);
  const estimatedTokens = estimateMessagesTokens(messages);
  return {
    contextWindow,
    reserveOutput,
    safetyMargin,
    effectiveLimit,
    threshold,
    tailBudget,
    estimatedTokens,
    exceeded: estimatedTokens > threshold,
    overLimit: estimatedTokens >= effectiveLimit,
  };
}
