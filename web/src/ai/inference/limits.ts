/**
 * What a request may hold: the body size each vendor's gateway accepts and
 * the context window and output reserve of a model.
 */
import type { AiModelConfig } from "../vendors";

const MiB = 1024 * 1024;

export const VENDOR_BYTE_LIMITS: Record<string, number> = {
  openai: 1 * MiB,
  anthropic: 5 * MiB,
  google: 20 * MiB,
  deepseek: 1 * MiB,
  qwen: 6 * MiB,
  zhipu: 1 * MiB,
  moonshot: 1 * MiB,
  baidu: 1 * MiB,
  ollama: 100 * MiB,
  custom: 1 * MiB,
  "kestrelwin-platform": 4 * MiB,
};

export function usableByteLimit(vendorType: string): number {
  return Math.floor((VENDOR_BYTE_LIMITS[vendorType] ?? MiB) * 0.85);
}

export const MODEL_CONTEXT_WINDOWS: ReadonlyArray<readonly [string, number]> = [
  ["claude-opus-4.7", 1_000_000],
  ["claude-opus-4.6", 1_000_000],
  ["claude-sonnet-4.6", 1_000_000],
  ["claude-haiku-4", 200_000],
  ["claude", 200_000],
  ["gpt-5.5", 1_050_000],
  ["gpt-5.4-nano", 400_000],
  ["gpt-5.4-mini", 400_000],
  ["gpt-5.4", 1_050_000],
  ["gpt-5.1-chat", 128_000],
  ["gpt-5", 400_000],
  ["gpt-4.1", 1_047_576],
  ["gpt-4o", 128_000],
  ["gpt-4", 128_000],
  ["gemini-2.5-pro", 2_097_152],
  ["gemini-2.5-flash", 1_048_576],
  ["gemini-2.0", 1_048_576],
  ["gemini", 1_048_576],
  ["deepseek-v4-pro", 1_000_000],
  ["deepseek-v4-flash", 1_000_000],
  ["deepseek-chat", 1_000_000],
  ["deepseek-reasoner", 1_000_000],
  ["deepseek", 128_000],
  ["qwen3-coder-plus", 1_000_000],
  ["qwen3-coder", 262_144],
  ["qwen3", 131_072],
  ["qwen", 131_072],
  ["kimi-k2", 262_144],
  ["kimi", 262_144],
  ["grok-4.20", 2_000_000],
  ["grok-4-fast", 2_000_000],
  ["grok-4", 256_000],
  ["grok-code-fast", 256_000],
  ["grok", 131_072],
  ["glm-5", 200_000],
  ["glm-4.5", 128_000],
  ["glm", 128_000],
  ["minimax", 204_800],
];

const positiveWhole = (v: unknown): number | null =>
  typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.trunc(v) : null;

function lookUp(id: string | undefined): number | null {
  if (!id) return null;
  const lower = id.toLowerCase();
  return MODEL_CONTEXT_WINDOWS.find(([part]) => lower.includes(part))?.[1] ?? null;
}

export function resolveContextWindow(model: Pick<AiModelConfig, "id" | "contextWindow"> | null | undefined, modelId?: string): number {
  return positiveWhole(model?.contextWindow) ?? lookUp(modelId) ?? lookUp(model?.id) ?? 32768;
}

export function resolveMaxOutputTokens(model: Pick<AiModelConfig, "maxOutputTokens"> | null | undefined): number {
  return positiveWhole(model?.maxOutputTokens) ?? 4096;
}
