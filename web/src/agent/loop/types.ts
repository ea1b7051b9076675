/** The input and the progress records of one agent run. */
import type { AiVendorConfig, ChatMessage, ToolCall, ToolDeclaration } from "../../ai";
import type { SubTaskStatus, ToolContext } from "../tools/types";

/** A model message as the loop keeps it: the chat shape plus the streamed usage. */
export interface AgentMessage extends ChatMessage {
  usage?: { prompt_tokens: number; completion_tokens: number };
}

export type { ToolCall };

export type ApprovalMode = "auto_all" | "ask_each" | (string & {});
export type ApprovalAnswer = "approve" | "deny";

/**
 * Where a call sits: its assistant message's index in the update's list and
 * its place among that message's calls. Models may repeat one call id across
 * turns (or within one), so a call is found by where it is, not by its id.
 */
export interface CallPosition {
  message: number;
  index: number;
}

export interface SubAgentProgress {
  total: number;
  completed: number;
  running: Array<{ taskIdx: number; goal: string; startedAt: number }>;
  finished: Array<{ taskIdx: number; status: SubTaskStatus; durationMs: number }>;
}

export interface AgentLoopOptions {
  vendor: AiVendorConfig;
  modelId: string;
  initialMessages: AgentMessage[];
  tools?: ToolDeclaration[];
  systemPrompt?: string;
  workspaceContext?: string;
  pinnedFileIds?: string[];
  pinnedFileLabels?: string[];
  ctx: Pick<ToolContext, "workspaceId" | "currentFolderId">;
  /** The stored conversation this run continues: its context compression state is kept per conversation. */
  conversationId?: string;
  maxIterations?: number;
  maxConcurrency?: number;
  temperature?: number;
  maxTokens?: number;
  streaming?: boolean;
  approvalMode?: ApprovalMode;
  /** Asks the person about a call; without it, a call that needs an answer is refused. */
  onToolApproval?: (call: ToolCall, at: CallPosition) => Promise<ApprovalAnswer>;
  /** Hears each call refused because no one could be asked. */
  onRefused?: (call: ToolCall) => void;
  onUpdate?: (update: AgentLoopUpdate) => void;
  onGatewayRetry?: (attempt: number, maxRetries: number, delayMs: number) => void;
  signal?: AbortSignal;
}

export type AgentLoopStatus = "thinking" | "tool_running" | "done" | "error" | "max_iterations";

export interface AgentLoopUpdate {
  messages: AgentMessage[];
  iteration: number;
  status: AgentLoopStatus;
  subAgentProgress?: SubAgentProgress;
  finalContent?: string;
  error?: string;
}
