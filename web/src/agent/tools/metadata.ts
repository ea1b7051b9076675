import type { AgentTool } from "./types";

export const metadataTools: AgentTool[] = [];
