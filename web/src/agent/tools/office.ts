import type { AgentTool } from "./types";

export const officeTools: AgentTool[] = [];
