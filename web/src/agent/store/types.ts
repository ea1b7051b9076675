/** The stored shapes of the per-workspace AI conversations. */
import type { SubAgentProgress, ApprovalMode } from "../loop/types";

export type AttachmentKind = "workspace" | "folder" | "file";

export interface Attachment {
  id: string;
  kind: AttachmentKind;
  name: string;
  /** Workspace-relative path, when known. */
  pathHint?: string;
}

export type ApprovalStatus = "pending" | "approved" | "denied";

export interface StoredToolCall {
  id: string;
  name: string;
  /** The arguments as the model produced them (JSON text). */
  arguments: string;
  accepted: true;
  executedAt: string;
  result?: string;
  ok?: boolean;
  error?: string;
  approvalStatus?: ApprovalStatus;
  /** The page went away before the call was answered; its answer says so. */
  interrupted?: boolean;
  subAgentProgress?: SubAgentProgress;
}

interface MessageBase {
  id: string;
  createdAt: string;
  content: string;
}

export interface SystemMessage extends MessageBase {
  role: "system";
}

export interface UserMessage extends MessageBase {
  role: "user";
  attachments?: Attachment[];
}

export interface AssistantMessage extends MessageBase {
  role: "assistant";
  toolCalls?: StoredToolCall[];
  reasoningContent?: string;
  usage?: { promptTokens: number; completionTokens: number };
  sources?: string[];
  /** Notices shown to the person that never reach the model. */
  excludeFromLlm?: boolean;
}

export interface ToolMessage extends MessageBase {
  role: "tool";
  toolCallId: string;
}

export type ConversationMessage = SystemMessage | UserMessage | AssistantMessage | ToolMessage;

export interface ModelOverride {
  vendorId: string;
  modelId: string;
}

export interface Conversation {
  workspaceId: string;
  messages: ConversationMessage[];
  createdAt: string;
  updatedAt: string;
  modelOverride?: ModelOverride | null;
  approvalMode?: ApprovalMode;
  pinnedFileIds?: string[];
}

export interface ConversationEvent {
  id: string;
  conversationId: string;
  workspaceId: string;
  type: string;
  resourceId: string;
  reverted: false;
  source: string;
  createdAt: string;
  metadata: { total_pinned: number; resource_name?: string };
}

/** A patch of any message: the role never changes. */
export type MessagePatch = Partial<Omit<UserMessage, "role">> & Partial<Omit<AssistantMessage, "role">> & Partial<Omit<ToolMessage, "role">>;

/** A conversation write that neither IndexedDB nor web storage took: the change lives only in this page. */
export interface StoreWriteFailure {
  key: string;
  message: string;
}

/** Told of each failed write, and of null once a later write succeeds again. */
export type StoreFailureListener = (failure: StoreWriteFailure | null) => void;
