/** One AI conversation per workspace, in the signed-in profile's storage. */
import type { AgentMessage } from "../loop/types";
import type {
  Attachment,
  AssistantMessage,
  Conversation,
  ConversationMessage,
  MessagePatch,
  ModelOverride,
  StoredToolCall,
  ToolMessage,
  UserMessage,
} from "./types";
import type { ApprovalMode } from "../loop/types";

const notBuilt = (): never => {
  throw new Error("conversation store: not built yet");
};

export type ConversationListener = (workspaceId: string) => void;

export const subscribeConversations = (listener: ConversationListener): (() => void) => (void listener, notBuilt());
export const getConversation = (workspaceId: string): Conversation => (void workspaceId, notBuilt());
export const appendMessage = (workspaceId: string, message: ConversationMessage): Conversation => (void [workspaceId, message], notBuilt());
export const updateMessage = (workspaceId: string, messageId: string, patch: MessagePatch): Conversation | null =>
  (void [workspaceId, messageId, patch], notBuilt());
export const updateToolCall = (workspaceId: string, messageId: string, toolCallId: string, patch: Partial<StoredToolCall>): void =>
  void [workspaceId, messageId, toolCallId, patch, notBuilt()];
export const clearConversation = (workspaceId: string): void => void [workspaceId, notBuilt()];
export const truncateFrom = (workspaceId: string, messageId: string): void => void [workspaceId, messageId, notBuilt()];
export const setModelOverride = (workspaceId: string, override: ModelOverride | null): void => void [workspaceId, override, notBuilt()];
export const setApprovalMode = (workspaceId: string, mode: ApprovalMode): void => void [workspaceId, mode, notBuilt()];
export const clearPinnedFiles = (workspaceId: string): void => void [workspaceId, notBuilt()];
export const recordConversationEvent = (
  workspaceId: string,
  action: string,
  resourceId: string,
  source?: string,
  totalPinned?: number,
  resourceName?: string,
): void => void [workspaceId, action, resourceId, source, totalPinned, resourceName, notBuilt()];
export const newMessageId = (prefix = "msg"): string => (void prefix, notBuilt());
export const toModelMessages = (messages: ConversationMessage[]): AgentMessage[] => (void messages, notBuilt());
export const fromModelAssistant = (message: AgentMessage): AssistantMessage => (void message, notBuilt());
export const fromModelTool = (message: AgentMessage): ToolMessage => (void message, notBuilt());
export const newUserMessage = (text: string, attachments: Attachment[]): UserMessage => (void [text, attachments], notBuilt());
