import type { AgentTool } from "./types";

export const mediaTools: AgentTool[] = [];
