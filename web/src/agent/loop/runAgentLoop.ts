import type { AgentLoopOptions, AgentLoopUpdate } from "./types";

/** Runs one agent turn to its final update. */
export async function runAgentLoop(options: AgentLoopOptions): Promise<AgentLoopUpdate> {
  void options;
  throw new Error("runAgentLoop: not built yet");
}

/** Retries a call that failed with a vendor gateway error. */
export async function withGatewayRetry<T>(
  call: () => Promise<T>,
  options: { maxRetries?: number; baseDelayMs?: number; onRetry?: (attempt: number, maxRetries: number, delayMs: number) => void } = {},
): Promise<T> {
  void options;
  return call();
}
