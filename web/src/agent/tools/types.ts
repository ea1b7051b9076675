/** What every agent tool shares: its definition for the model, its handler and its result. */
import type { ToolDeclaration } from "../../ai";
import type { ToolResult } from "../../editor";

export type { ToolResult };

/** One sub-task of `delegate_task`, after checking. */
export interface DelegateTask {
  goal: string;
  context?: string;
  label?: string;
}

export type SubTaskStatus = "completed" | "error" | "aborted";

/** A call a sub-agent asked for and was refused, since no one in a sub-task can allow it. */
export interface RefusedCall {
  tool: string;
  /** The arguments as the model sent them, cut when long. */
  arguments: string;
}

export interface SubTaskResult {
  taskIdx: number;
  status: SubTaskStatus;
  summary: string;
  error?: string;
  durationMs: number;
  iterations: number;
  refused?: RefusedCall[];
}

/** Runs sub-agents for a checked task list; provided by each run of the agent loop. */
export type RunDelegate = (tasks: DelegateTask[], options: { maxConcurrency?: number }) => Promise<SubTaskResult[]>;

export interface ToolContext {
  /** The active workspace; may be empty. */
  workspaceId: string;
  /** The folder the person is browsing; absent for sub-agents. */
  currentFolderId?: string | null;
  runDelegate?: RunDelegate;
  /** Ends with the run: a call that works through many paths stops between them. */
  signal?: AbortSignal;
}

export type ToolArgs = Record<string, unknown>;
export type ToolHandler = (args: ToolArgs, ctx: ToolContext) => Promise<ToolResult>;

export interface AgentTool {
  definition: ToolDeclaration;
  handler: ToolHandler;
}

/** Builds a tool from its name, description for the model, argument schema and handler. */
export function defineTool(
  name: string,
  description: string,
  parameters: Record<string, unknown>,
  handler: ToolHandler,
): AgentTool {
  return { definition: { type: "function", function: { name, description, parameters } }, handler };
}
