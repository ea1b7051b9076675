import type { AgentTool } from "./types";

export const fsTools: AgentTool[] = [];
