import type { AgentTool } from "./types";

export const delegateTools: AgentTool[] = [];
