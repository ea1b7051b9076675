/**
 * An in-memory conversation store with the real one's interface, for the
 * panel's tests (mocked in with `vi.mock("../agent/store/conversations", ...)`).
 */
import type { AgentMessage } from "../agent/loop/types";
import { hasOpenCalls, type OpenCallEnder, withOpenCallsEnded } from "../agent/store/openCalls";
import type {
  AssistantMessage,
  Attachment,
  Conversation,
  ConversationMessage,
  MessagePatch,
  ModelOverride,
  StoredToolCall,
  ToolMessage,
  UserMessage,
} from "../agent/store/types";

const conversations = new Map<string, Conversation>();
const listeners = new Set<(workspaceId: string) => void>();
let counter = 0;
const now = () => new Date().toISOString();

function notify(workspaceId: string): void {
  for (const listener of listeners) listener(workspaceId);
}

function stored(workspaceId: string): Conversation {
  let conversation = conversations.get(workspaceId);
  if (conversation === undefined) {
    conversation = { workspaceId, messages: [], createdAt: now(), updatedAt: now() };
    conversations.set(workspaceId, conversation);
  }
  return conversation;
}

function write(workspaceId: string, next: Conversation): Conversation {
  conversations.set(workspaceId, next);
  notify(workspaceId);
  return next;
}

let loaded = true;
const loadListeners = new Set<() => void>();

export const resetFakeStore = (): void => {
  conversations.clear();
  listeners.clear();
  failureListeners.clear();
  loadListeners.clear();
  failure = null;
  loaded = true;
};

export const conversationsLoaded = (): boolean => loaded;
export const subscribeConversationsLoaded = (listener: () => void): (() => void) => {
  loadListeners.add(listener);
  return () => loadListeners.delete(listener);
};
/** Whether the stored conversations have been read; the listeners hear of a change. */
export const setFakeLoaded = (next: boolean): void => {
  loaded = next;
  for (const listener of [...loadListeners]) listener();
};
export const whenConversationsLoaded = (): Promise<void> =>
  loaded
    ? Promise.resolve()
    : new Promise((resolve) => {
        const listener = () => {
          if (!loaded) return;
          loadListeners.delete(listener);
          resolve();
        };
        loadListeners.add(listener);
      });

export const subscribeConversations = (listener: (workspaceId: string) => void): (() => void) => {
  listeners.add(listener);
  return () => listeners.delete(listener);
};

export const getConversation = (workspaceId: string): Conversation =>
  conversations.get(workspaceId) ?? { workspaceId, messages: [], createdAt: now(), updatedAt: now() };

export const appendMessage = (workspaceId: string, message: ConversationMessage): Conversation => {
  const c = stored(workspaceId);
  return write(workspaceId, { ...c, messages: [...c.messages, message], updatedAt: now() });
};

export const updateMessage = (workspaceId: string, id: string, patch: MessagePatch): Conversation | null => {
  const c = conversations.get(workspaceId);
  if (c === undefined) return null;
  const messages = c.messages.map((m) => (m.id === id ? ({ ...m, ...patch, role: m.role } as ConversationMessage) : m));
  return write(workspaceId, { ...c, messages, updatedAt: now() });
};

export const updateToolCallAt = (workspaceId: string, id: string, index: number, patch: Partial<StoredToolCall>): void => {
  const c = conversations.get(workspaceId);
  if (c === undefined) return;
  const messages = c.messages.map((m) =>
    m.id === id && m.role === "assistant" && m.toolCalls !== undefined
      ? { ...m, toolCalls: m.toolCalls.map((t, i) => (i === index ? { ...t, ...patch } : t)) }
      : m,
  );
  write(workspaceId, { ...c, messages, updatedAt: now() });
};

export const updateToolCall = (workspaceId: string, id: string, callId: string, patch: Partial<StoredToolCall>): void => {
  const message = conversations.get(workspaceId)?.messages.find((m) => m.id === id);
  const index = message?.role === "assistant" ? (message.toolCalls ?? []).findIndex((t) => t.id === callId) : -1;
  if (index >= 0) updateToolCallAt(workspaceId, id, index, patch);
};

export const endOpenToolCalls = (workspaceId: string, end: OpenCallEnder): boolean => {
  const c = conversations.get(workspaceId);
  if (c === undefined) return false;
  const messages = withOpenCallsEnded(c.messages, end, () => ({ id: `tool_${++counter}`, createdAt: now() }));
  if (messages === c.messages) return false;
  write(workspaceId, { ...c, messages, updatedAt: now() });
  return true;
};

export const hasOpenToolCalls = (workspaceId: string): boolean => hasOpenCalls(conversations.get(workspaceId)?.messages ?? []);

export const clearConversation = (workspaceId: string): void => {
  write(workspaceId, { ...stored(workspaceId), messages: [], updatedAt: now() });
};

export const truncateFrom = (workspaceId: string, id: string): void => {
  const c = stored(workspaceId);
  const at = c.messages.findIndex((m) => m.id === id);
  if (at >= 0) write(workspaceId, { ...c, messages: c.messages.slice(0, at), updatedAt: now() });
};

export const setModelOverride = (workspaceId: string, override: ModelOverride | null): void => {
  write(workspaceId, { ...stored(workspaceId), modelOverride: override });
};

export const setApprovalMode = (workspaceId: string, mode: string): void => {
  write(workspaceId, { ...stored(workspaceId), approvalMode: mode });
};

export const clearPinnedFiles = (workspaceId: string): void => {
  write(workspaceId, { ...stored(workspaceId), pinnedFileIds: [] });
};

let failure: { key: string; message: string } | null = null;
const failureListeners = new Set<(f: typeof failure) => void>();
export const getStoreFailure = () => failure;
export const subscribeStoreFailures = (listener: (f: typeof failure) => void): (() => void) => {
  failureListeners.add(listener);
  return () => failureListeners.delete(listener);
};
/** Tests: a write failing (or succeeding again). */
export const setFakeStoreFailure = (next: typeof failure): void => {
  failure = next;
  for (const listener of failureListeners) listener(next);
};

export const recordConversationEvent = (): void => undefined;

export const newMessageId = (prefix = "msg"): string => `${prefix}_${(++counter).toString(36)}`;

export const toModelMessages = (messages: ConversationMessage[]): AgentMessage[] =>
  messages.flatMap((m): AgentMessage[] => {
    if (m.role === "system" || (m.role === "assistant" && m.excludeFromLlm === true)) return [];
    if (m.role === "tool") return [{ role: "tool", tool_call_id: m.toolCallId, content: m.content }];
    if (m.role === "user") return [{ role: "user", content: m.content }];
    return [
      {
        role: "assistant",
        content: m.content,
        ...(m.toolCalls !== undefined && m.toolCalls.length > 0
          ? { tool_calls: m.toolCalls.map((t) => ({ id: t.id, type: "function" as const, function: { name: t.name, arguments: t.arguments } })) }
          : {}),
      },
    ];
  });

export const fromModelAssistant = (message: AgentMessage): AssistantMessage => ({
  id: newMessageId("asst"),
  role: "assistant",
  createdAt: now(),
  content: typeof message.content === "string" ? message.content : "",
  ...(message.tool_calls !== undefined
    ? {
        toolCalls: message.tool_calls.map((t) => ({
          id: t.id,
          name: t.function.name,
          arguments: t.function.arguments,
          accepted: true as const,
          executedAt: now(),
        })),
      }
    : {}),
  ...(message.reasoning_content !== undefined ? { reasoningContent: message.reasoning_content } : {}),
  ...(message.usage !== undefined
    ? { usage: { promptTokens: message.usage.prompt_tokens, completionTokens: message.usage.completion_tokens } }
    : {}),
});

export const fromModelTool = (message: AgentMessage): ToolMessage => ({
  id: newMessageId("tool"),
  role: "tool",
  createdAt: now(),
  toolCallId: message.tool_call_id ?? "",
  content: typeof message.content === "string" ? message.content : "",
});

export const newUserMessage = (text: string, attachments: Attachment[]): UserMessage => ({
  id: newMessageId("user"),
  role: "user",
  createdAt: now(),
  content: text,
  attachments,
});

/** One page alone: nothing another page wrote to take in. */
export const refreshConversations = async (): Promise<void> => undefined;
export const flushConversationStore = async (): Promise<void> => undefined;
