import { invokeCommand } from "../native/shell";

/** The answer of the native `health` command; further keys are shown as they come. */
export interface HealthInfo {
  ok: boolean;
  backend: string;
  version: string;
  [key: string]: unknown;
}

export function fetchHealth(): Promise<HealthInfo> {
  return invokeCommand<HealthInfo>("health");
}
