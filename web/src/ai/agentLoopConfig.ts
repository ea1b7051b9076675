/** The agent's run parameters, kept per profile and clamped on every read and write. */
import { readProfileJson, writeProfileJson } from "../profile/storage";

export const AGENT_LOOP_CONFIG_KEY = "torva.aiAgentLoopConfig";

export interface AgentLoopConfig {
  maxIterations: number;
  maxConcurrency: number;
}

export const DEFAULT_AGENT_LOOP_CONFIG: AgentLoopConfig = { maxIterations: 10, maxConcurrency: 3 };

function clamp(value: unknown, low: number, high: number, fallback: number): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return fallback;
  return Math.min(high, Math.max(low, Math.trunc(value)));
}

function clamped(value: Partial<Record<keyof AgentLoopConfig, unknown>>): AgentLoopConfig {
  return {
    maxIterations: clamp(value.maxIterations, 1, 100, DEFAULT_AGENT_LOOP_CONFIG.maxIterations),
    maxConcurrency: clamp(value.maxConcurrency, 1, 10, DEFAULT_AGENT_LOOP_CONFIG.maxConcurrency),
  };
}

export function getAgentLoopConfig(): AgentLoopConfig {
  const stored = readProfileJson<unknown>(AGENT_LOOP_CONFIG_KEY, null);
  return typeof stored === "object" && stored !== null ? clamped(stored) : { ...DEFAULT_AGENT_LOOP_CONFIG };
}

export function setAgentLoopConfig(patch: Partial<AgentLoopConfig>): AgentLoopConfig {
  const next = clamped({ ...getAgentLoopConfig(), ...patch });
  writeProfileJson(AGENT_LOOP_CONFIG_KEY, next);
  return next;
}
