/**
 * Copies a run's loop messages into the workspace's stored conversation
 * while they stream. Ids are derived from the run's placeholder, so that
 * every update lands on the same stored records.
 */
import type { AgentLoopUpdate, AgentMessage, SubAgentProgress } from "../loop/types";
import {
  appendMessage,
  fromModelAssistant,
  fromModelTool,
  getConversation,
  updateMessage,
  updateToolCallAt,
} from "../store/conversations";
import type { AssistantMessage, ConversationMessage, MessagePatch, StoredToolCall } from "../store/types";
import { parseJsonObject } from "./format";

export const runMessageId = (placeholderId: string, index: number): string =>
  index === 0 ? placeholderId : `${placeholderId}__${index}`;

export const isRunMessageId = (placeholderId: string, id: string): boolean =>
  id === placeholderId || id.startsWith(`${placeholderId}__`);

const contentText = (message: AgentMessage): string => (typeof message.content === "string" ? message.content : "");

/** The paths this run read successfully, first read first. */
export function runSources(runMessages: readonly AgentMessage[]): string[] {
  const okIds = new Set<string>();
  for (const message of runMessages) {
    if (message.role !== "tool" || message.tool_call_id === undefined) continue;
    if (parseJsonObject(contentText(message))?.ok === true) okIds.add(message.tool_call_id);
  }
  const sources: string[] = [];
  for (const message of runMessages) {
    for (const call of message.role === "assistant" ? (message.tool_calls ?? []) : []) {
      if (call.function.name !== "fs_read" || !okIds.has(call.id)) continue;
      const path = parseJsonObject(call.function.arguments)?.path;
      if (typeof path === "string" && path !== "" && !sources.includes(path)) sources.push(path);
    }
  }
  return sources;
}

/** Where a run's own messages begin in the loop's list: after its system message and the conversation handed in. */
export function runStart(firstUpdate: readonly AgentMessage[], initialCount: number): number {
  let leadingSystem = 0;
  while (leadingSystem < firstUpdate.length && firstUpdate[leadingSystem]?.role === "system") leadingSystem++;
  return Math.min(firstUpdate.length, leadingSystem + initialCount);
}

function mergeCalls(
  stored: readonly StoredToolCall[] | undefined,
  fresh: readonly StoredToolCall[],
  progress: SubAgentProgress | undefined,
): StoredToolCall[] {
  return fresh.map((call, index) => {
    // Paired by place: a model may give two calls one id.
    const old = stored?.[index]?.id === call.id ? stored[index] : undefined;
    const merged: StoredToolCall = { ...call };
    if (old !== undefined) {
      merged.executedAt = old.executedAt;
      merged.accepted = old.accepted;
      if (old.result !== undefined) merged.result = old.result;
      if (old.ok !== undefined) merged.ok = old.ok;
      if (old.error !== undefined) merged.error = old.error;
      if (old.approvalStatus !== undefined) merged.approvalStatus = old.approvalStatus;
    }
    if (call.name === "delegate_task") {
      if (merged.result !== undefined) delete merged.subAgentProgress;
      else if (progress !== undefined) merged.subAgentProgress = progress;
      else if (old?.subAgentProgress !== undefined) merged.subAgentProgress = old.subAgentProgress;
    }
    return merged;
  });
}

/** The fields a tool result sets on the call it answers. */
export function toolOutcome(content: string): Pick<StoredToolCall, "result" | "ok" | "error"> {
  const parsed = parseJsonObject(content);
  if (parsed === null) {
    try {
      JSON.parse(content);
    } catch {
      return { result: content, ok: true };
    }
  }
  const outcome: Pick<StoredToolCall, "result" | "ok" | "error"> = { result: content, ok: parsed?.ok === true };
  if (typeof parsed?.error === "string") outcome.error = parsed.error;
  return outcome;
}

export interface RunPosition {
  workspaceId: string;
  placeholderId: string;
  /** Index of the run's first own message in the loop's list. */
  start: number;
}

/** Applies one loop update to the store. */
export function mirrorUpdate(run: RunPosition, update: AgentLoopUpdate): void {
  const runMessages = update.messages.slice(run.start);
  if (runMessages.length === 0) return;
  const sources = runSources(runMessages);
  const stored = new Map<string, ConversationMessage>();
  for (const message of getConversation(run.workspaceId).messages) {
    if (message.role !== "user" && isRunMessageId(run.placeholderId, message.id)) stored.set(message.id, message);
  }
  let owner: { id: string; callIds: string[]; answered: number[] } | null = null;
  runMessages.forEach((message, index) => {
    const id = runMessageId(run.placeholderId, index);
    const existing = stored.get(id);
    if (message.role === "assistant") {
      const converted = fromModelAssistant(message);
      const calls = converted.toolCalls ?? [];
      owner = { id, callIds: calls.map((c) => c.id), answered: [] };
      const withSources = calls.length === 0 && sources.length > 0;
      if (existing !== undefined && existing.role === "assistant") {
        const patch: MessagePatch = { content: converted.content };
        patch.toolCalls = mergeCalls(existing.toolCalls, calls, update.subAgentProgress);
        if (converted.reasoningContent !== undefined) patch.reasoningContent = converted.reasoningContent;
        if (converted.usage !== undefined) patch.usage = converted.usage;
        if (withSources) patch.sources = sources;
        if (!sameAssistant(existing, patch)) updateMessage(run.workspaceId, id, patch);
      } else if (existing === undefined) {
        const fresh: AssistantMessage = { ...converted, id, toolCalls: mergeCalls(undefined, calls, update.subAgentProgress) };
        if (calls.length === 0) delete fresh.toolCalls;
        if (withSources) fresh.sources = sources;
        appendMessage(run.workspaceId, fresh);
      }
    } else if (message.role === "tool") {
      const answers = owner === null ? -1 : answeredCall(owner, message.tool_call_id ?? "");
      if (existing !== undefined) return;
      const tool = { ...fromModelTool(message), id };
      appendMessage(run.workspaceId, tool);
      if (owner !== null && answers >= 0) updateToolCallAt(run.workspaceId, owner.id, answers, toolOutcome(tool.content));
    }
  });
}

/** The place of the call a tool message answers: the first of its id in the owning message not answered yet. */
function answeredCall(owner: { callIds: string[]; answered: number[] }, callId: string): number {
  const index = owner.callIds.findIndex((id, i) => id === callId && !owner.answered.includes(i));
  if (index >= 0) owner.answered.push(index);
  return index;
}

/** Skips store writes for updates that change nothing the store holds. */
function sameAssistant(existing: AssistantMessage, patch: MessagePatch): boolean {
  if (existing.content !== patch.content) return false;
  if (patch.reasoningContent !== undefined && existing.reasoningContent !== patch.reasoningContent) return false;
  if (patch.usage !== undefined && JSON.stringify(existing.usage) !== JSON.stringify(patch.usage)) return false;
  if (patch.sources !== undefined && JSON.stringify(existing.sources) !== JSON.stringify(patch.sources)) return false;
  return JSON.stringify(existing.toolCalls ?? []) === JSON.stringify(patch.toolCalls ?? []);
}

/** Whether the run left anything a person can read. */
export function runAnswered(workspaceId: string, placeholderId: string): boolean {
  return getConversation(workspaceId).messages.some(
    (m) =>
      m.role === "assistant" &&
      isRunMessageId(placeholderId, m.id) &&
      (m.content.trim() !== "" || (m.toolCalls?.length ?? 0) > 0 || (m.reasoningContent ?? "") !== ""),
  );
}
