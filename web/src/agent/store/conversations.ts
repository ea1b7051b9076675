/**
 * One AI conversation per workspace, in the signed-in profile's storage.
 *
 * Invariants:
 *   1. Reads and changes are synchronous: the profile's conversations are
 *      held in memory, read from IndexedDB once the profile is activated;
 *      nobody waits for that read, the listeners hear of what it brings.
 *   2. Nothing on disk is replaced by less: until the stored value has been
 *      read, no write goes out, and the changes made meanwhile are made
 *      again on the value read, so a message sent early joins the stored
 *      conversation instead of replacing it.
 *   3. Writes are coalesced to one per WRITE_INTERVAL_MS. IndexedDB holds
 *      the conversations object as the same JSON text web storage held,
 *      plus a journal of what changed since: per conversation, its other
 *      fields and its messages from the first that differs. A write puts
 *      only the journal, so it costs what changed, not the conversation's
 *      length; past JOURNAL_LIMIT characters the whole object is written
 *      again and the journal removed, in one transaction. A write IndexedDB
 *      refuses goes whole to web storage; one both refuse is logged and
 *      told to the store-failure listeners.
 *   4. A value left in web storage (by an older version, or by a refused
 *      write) is merged in at activation and removed once IndexedDB has it.
 *   5. Stored conversations and messages are never changed in place: every
 *      change replaces the objects on its path, so a holder of an old
 *      object keeps a consistent snapshot.
 */
import type { AgentMessage, ApprovalMode } from "../loop/types";
import { resetCompressor } from "../budget/compressor";
import { getStorageScope, scopedKey } from "../../profile/storage";
import { type OpenCallEnder, withOpenCallsEnded } from "./openCalls";
import { defaultTextStore, type TextStore } from "./persistence";
import {
  attachmentBlockRules,
  attachmentBlockTitle,
  attachmentKindWord,
  attachmentWithoutPath,
  attachmentWithPath,
} from "./texts";
import type {
  Attachment,
  AssistantMessage,
  Conversation,
  ConversationEvent,
  ConversationMessage,
  MessagePatch,
  ModelOverride,
  StoredToolCall,
  StoreFailureListener,
  StoreWriteFailure,
  ToolMessage,
  UserMessage,
} from "./types";

export const CONVERSATIONS_KEY = "torva.conversations.v1";
export const CONVERSATIONS_JOURNAL_KEY = "torva.conversations.v1.journal";
export const JOURNAL_LIMIT = 512 * 1024;
export const CONVERSATION_EVENTS_KEY = "torva.conversationEvents.v1";
export const MAX_CONVERSATION_EVENTS = 5000;
export const WRITE_INTERVAL_MS = 50;

const LOG = "[conversations.store]";

export type ConversationListener = (workspaceId: string) => void;

/** One change of a workspace's conversation: the next conversation, or undefined for none. */
type Change = (conversation: Conversation | undefined) => Conversation | undefined;

interface ScopeState {
  key: string;
  journalKey: string;
  /** What the whole object in IndexedDB holds: the journal is relative to it. */
  snapshot: Map<string, Conversation>;
  journalStored: boolean;
  scope: string;
  conversations: Map<string, Conversation>;
  /** Web storage's value as it was when the scope was opened. */
  local: ReadonlyMap<string, Conversation>;
  /** The changes made before the stored value was read, in order; null once it has been. */
  pending: Array<readonly [string, Change]> | null;
  loaded: Promise<void>;
  /** False where IndexedDB is missing or could not be read: web storage then serves alone. */
  useTextStore: boolean;
  /** Web storage holds a value of this key that IndexedDB does not have yet. */
  localCopy: boolean;
  dirty: boolean;
  timer: ReturnType<typeof setTimeout> | null;
  writing: Promise<void>;
}

const listeners = new Set<ConversationListener>();
const loadListeners = new Set<() => void>();
const failureListeners = new Set<StoreFailureListener>();
let storeFailure: StoreWriteFailure | null = null;
let textStore: TextStore | null | undefined;
let state: ScopeState | null = null;

const hasWindow = () => typeof window !== "undefined";
const now = () => new Date().toISOString();
const textStoreOf = (): TextStore | null => (textStore === undefined ? (textStore = defaultTextStore()) : textStore);

// ---- reading and writing ----------------------------------------------------

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function parseConversations(text: string, where: string, key: string): Map<string, Conversation> | null {
  try {
    const value: unknown = JSON.parse(text);
    if (!isPlainObject(value)) throw new Error("not an object");
    return new Map(Object.entries(value as Record<string, Conversation>));
  } catch (failure) {
    console.error(`${LOG} ${where} read ${key} failed:`, failure);
    return null;
  }
}

function readLocalText(key: string): string | null {
  if (!hasWindow()) return null;
  try {
    return window.localStorage.getItem(key);
  } catch (failure) {
    console.error(`${LOG} localStorage read ${key} failed:`, failure);
    return null;
  }
}

function errorMessage(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

function setStoreFailure(next: StoreWriteFailure | null): void {
  if ((next === null) === (storeFailure === null)) {
    storeFailure = next;
    return;
  }
  storeFailure = next;
  for (const listener of [...failureListeners]) {
    try {
      listener(next);
    } catch (failure) {
      console.error(`${LOG} listener threw:`, failure);
    }
  }
}

const newer = (a: Conversation, b: Conversation): boolean => (Date.parse(a.updatedAt) || 0) > (Date.parse(b.updatedAt) || 0);

function openScope(scope: string): ScopeState {
  const key = scopedKey(CONVERSATIONS_KEY, scope);
  const localText = readLocalText(key);
  const local = localText === null ? null : parseConversations(localText, "localStorage", key);
  const store = textStoreOf();
  const opened: ScopeState = {
    key,
    journalKey: scopedKey(CONVERSATIONS_JOURNAL_KEY, scope),
    snapshot: new Map(),
    journalStored: false,
    scope,
    conversations: new Map(local ?? []),
    local: local ?? new Map(),
    pending: store === null ? null : [],
    loaded: Promise.resolve(),
    useTextStore: store !== null,
    localCopy: store !== null && local !== null,
    dirty: false,
    timer: null,
    writing: Promise.resolve(),
  };
  if (store !== null) opened.loaded = loadStored(opened, store).finally(() => tellLoaded(opened));
  return opened;
}

async function loadStored(scope: ScopeState, store: TextStore): Promise<void> {
  let text: string | undefined;
  let journal: string | undefined;
  try {
    [text, journal] = await store.read([scope.key, scope.journalKey]);
  } catch (failure) {
    // Writing to a value that could not be read would replace it unseen: web storage serves this session.
    console.error(`${LOG} IndexedDB read ${scope.key} failed:`, failure);
    scope.useTextStore = false;
    scope.localCopy = false;
    scope.pending = null;
    return;
  }
  const snapshot = (text === undefined ? null : parseConversations(text, "IndexedDB", scope.key)) ?? new Map<string, Conversation>();
  scope.snapshot = snapshot;
  scope.journalStored = journal !== undefined;
  const stored = journal === undefined ? snapshot : applyJournal(snapshot, journal, scope.journalKey);
  const pending = scope.pending ?? [];
  scope.pending = null;
  const merged = new Map(stored);
  for (const [id, conversation] of scope.local) {
    const have = merged.get(id);
    if (have === undefined || newer(conversation, have)) merged.set(id, conversation);
  }
  for (const [id, change] of pending) {
    const next = change(merged.get(id));
    if (next !== undefined) merged.set(id, next);
  }
  const shown = scope.conversations;
  scope.conversations = merged;
  if (scope.localCopy || pending.length > 0) scope.dirty = true;
  if (scope.dirty) void writeNow(scope);
  for (const [id, conversation] of merged) if (shown.get(id) !== conversation) notify(id);
}

function tellLoaded(scope: ScopeState): void {
  if (state !== scope) return;
  for (const listener of [...loadListeners]) {
    try {
      listener();
    } catch (failure) {
      console.error(`${LOG} listener threw:`, failure);
    }
  }
}

function currentScope(): ScopeState {
  const scope = getStorageScope();
  if (state !== null && state.scope === scope) return state;
  // The previous profile's pending write still goes out, under its own key.
  if (state !== null && state.timer !== null) {
    clearTimeout(state.timer);
    state.timer = null;
    void writeNow(state);
  }
  state = openScope(scope);
  return state;
}

function writeNow(scope: ScopeState): Promise<void> {
  scope.writing = scope.writing.then(() => scope.loaded).then(() => writeDirty(scope));
  return scope.writing;
}

function schedule(scope: ScopeState): void {
  scope.dirty = true;
  if (scope.timer !== null || !hasWindow()) return;
  scope.timer = setTimeout(() => {
    scope.timer = null;
    void writeNow(scope);
  }, WRITE_INTERVAL_MS);
}

async function writeDirty(scope: ScopeState): Promise<void> {
  if (!scope.dirty || !hasWindow()) return;
  scope.dirty = false;
  const store = textStoreOf();
  if (scope.useTextStore && store !== null) {
    try {
      await writeToTextStore(scope, store);
      if (scope.localCopy) {
        scope.localCopy = false;
        try {
          window.localStorage.removeItem(scope.key);
        } catch {
          // Left behind, it is merged in again next time and loses nothing.
        }
      }
      setStoreFailure(null);
      return;
    } catch (failure) {
      console.error(`${LOG} IndexedDB write ${scope.key} failed:`, failure);
    }
  }
  try {
    window.localStorage.setItem(scope.key, serialiseConversations(scope.conversations));
    if (scope.useTextStore) scope.localCopy = true;
    setStoreFailure(null);
  } catch (failure) {
    console.error(`${LOG} localStorage write ${scope.key} failed:`, failure);
    setStoreFailure({ key: CONVERSATIONS_KEY, message: errorMessage(failure) });
  }
}

async function writeToTextStore(scope: ScopeState, store: TextStore): Promise<void> {
  const conversations = new Map(scope.conversations);
  const journal = scope.localCopy ? null : journalOf(scope.snapshot, conversations);
  if (journal !== null && journal.length <= JOURNAL_LIMIT) {
    if (journal === "{}") {
      if (scope.journalStored) await store.write([], [scope.journalKey]);
    } else await store.write([[scope.journalKey, journal]]);
    scope.journalStored = journal !== "{}";
    return;
  }
  await store.write([[scope.key, serialiseConversations(conversations)]], [scope.journalKey]);
  scope.snapshot = conversations;
  scope.journalStored = false;
}

// Every change replaces the objects on its path (invariant 5), so a message or
// conversation object met again has the text it had: a write of a long
// conversation stringifies only what changed since the last one.
const messageTexts = new WeakMap<ConversationMessage, string>();
const conversationTexts = new WeakMap<Conversation, string>();

function messageText(message: ConversationMessage): string {
  let text = messageTexts.get(message);
  if (text === undefined) {
    text = JSON.stringify(message);
    messageTexts.set(message, text);
  }
  return text;
}

function conversationTextOf(conversation: Conversation, messages: readonly ConversationMessage[]): string {
  const { messages: _all, ...rest } = conversation;
  const restText = JSON.stringify(rest);
  const messagesText = `"messages":[${messages.map(messageText).join(",")}]`;
  return restText === "{}" ? `{${messagesText}}` : `{${messagesText},${restText.slice(1)}`;
}

function conversationText(conversation: Conversation): string {
  let text = conversationTexts.get(conversation);
  if (text === undefined) {
    text = conversationTextOf(conversation, conversation.messages);
    conversationTexts.set(conversation, text);
  }
  return text;
}

/**
 * The journal of what differs from the snapshot: each changed conversation
 * with its messages from the first one that is not the snapshot's.
 */
function journalOf(snapshot: ReadonlyMap<string, Conversation>, conversations: ReadonlyMap<string, Conversation>): string {
  const parts: string[] = [];
  for (const [id, conversation] of conversations) {
    const base = snapshot.get(id);
    if (base === conversation) continue;
    let from = 0;
    if (base !== undefined) {
      const shared = Math.min(base.messages.length, conversation.messages.length);
      while (from < shared && base.messages[from] === conversation.messages[from]) from++;
    }
    parts.push(`${JSON.stringify(id)}:{"from":${from},"conversation":${conversationTextOf(conversation, conversation.messages.slice(from))}}`);
  }
  return `{${parts.join(",")}}`;
}

function applyJournal(snapshot: ReadonlyMap<string, Conversation>, text: string, key: string): Map<string, Conversation> {
  const out = new Map(snapshot);
  let entries: Record<string, unknown>;
  try {
    const value: unknown = JSON.parse(text);
    if (!isPlainObject(value)) throw new Error("not an object");
    entries = value;
  } catch (failure) {
    console.error(`${LOG} IndexedDB read ${key} failed:`, failure);
    return out;
  }
  for (const [id, entry] of Object.entries(entries)) {
    if (!isPlainObject(entry) || !isPlainObject(entry.conversation) || !Array.isArray(entry.conversation.messages)) continue;
    const from = typeof entry.from === "number" && Number.isInteger(entry.from) && entry.from >= 0 ? entry.from : 0;
    const changed = entry.conversation as unknown as Conversation;
    const before = snapshot.get(id)?.messages ?? [];
    out.set(id, { ...changed, messages: before.slice(0, from).concat(changed.messages) });
  }
  return out;
}

/** The JSON text of the conversations object (the key order within a conversation aside). */
export function serialiseConversations(conversations: ReadonlyMap<string, Conversation>): string {
  const parts: string[] = [];
  for (const [id, conversation] of conversations) parts.push(`${JSON.stringify(id)}:${conversationText(conversation)}`);
  return `{${parts.join(",")}}`;
}

function notify(workspaceId: string): void {
  for (const listener of [...listeners]) {
    try {
      listener(workspaceId);
    } catch (failure) {
      console.error(`${LOG} listener threw:`, failure);
    }
  }
}

function stored(workspaceId: string): Conversation | undefined {
  return currentScope().conversations.get(workspaceId);
}

/** Makes a change, and keeps it to be made again on the stored value while that is being read. */
function change(workspaceId: string, next: Change): Conversation | undefined {
  const scope = currentScope();
  const conversation = next(scope.conversations.get(workspaceId));
  if (conversation === undefined) return undefined;
  scope.pending?.push([workspaceId, next]);
  scope.conversations.set(workspaceId, conversation);
  schedule(scope);
  notify(workspaceId);
  return conversation;
}

function fresh(workspaceId: string): Conversation {
  const at = now();
  return { workspaceId, messages: [], createdAt: at, updatedAt: at };
}

function lastIndexOf(messages: readonly ConversationMessage[], messageId: string): number {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i]?.id === messageId) return i;
  return -1;
}

// ---- the profile's store ----------------------------------------------------

/**
 * Starts reading the active profile's conversations; resolves once they are
 * in memory. A profile is shown without waiting for this: the listeners
 * hear of the conversations the read brings.
 */
export function activateConversationStore(): Promise<void> {
  return currentScope().loaded;
}

/** Resolves once the active profile's stored conversations are in memory (or could not be read). */
export function whenConversationsLoaded(): Promise<void> {
  return currentScope().loaded;
}

/** Whether the active profile's stored conversations have been read (or could not be). */
export function conversationsLoaded(): boolean {
  return currentScope().pending === null;
}

/** Called once the active profile's stored conversations have been read. */
export function subscribeConversationsLoaded(listener: () => void): () => void {
  loadListeners.add(listener);
  return () => loadListeners.delete(listener);
}

/** Writes a pending change now; resolves once it has been written (or refused). */
export function flushConversationStore(): Promise<void> {
  if (state === null) return Promise.resolve();
  if (state.timer !== null) {
    clearTimeout(state.timer);
    state.timer = null;
  }
  return writeNow(state);
}

/** Chooses where conversations are kept (null: web storage alone); memory is read afresh. */
export function setConversationTextStore(next: TextStore | null): void {
  if (state?.timer != null) clearTimeout(state.timer);
  state = null;
  textStore = next;
  storeFailure = null;
}

export function subscribeStoreFailures(listener: StoreFailureListener): () => void {
  failureListeners.add(listener);
  return () => failureListeners.delete(listener);
}

/** The last write's failure, or null when it was written. */
export function getStoreFailure(): StoreWriteFailure | null {
  return storeFailure;
}

if (hasWindow()) {
  // A reload or a closing window must not drop the last 50 ms of a run.
  window.addEventListener("pagehide", () => void flushConversationStore());
}

// ---- conversations ----------------------------------------------------------

export function subscribeConversations(listener: ConversationListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The stored conversation, or a fresh empty one that is not stored. */
export function getConversation(workspaceId: string): Conversation {
  return stored(workspaceId) ?? fresh(workspaceId);
}

export function appendMessage(workspaceId: string, message: ConversationMessage): Conversation {
  // A copy: the caller's object may change later, the stored one only through this module.
  const copy = { ...message };
  return change(workspaceId, (conversation) => {
    const base = conversation ?? fresh(workspaceId);
    return { ...base, messages: [...base.messages, copy], updatedAt: now() };
  }) as Conversation;
}

export function updateMessage(workspaceId: string, messageId: string, patch: MessagePatch): Conversation | null {
  const conversation = stored(workspaceId);
  if (conversation === undefined) return null;
  const changed = change(workspaceId, (current) => {
    const index = current === undefined ? -1 : lastIndexOf(current.messages, messageId);
    const old = current?.messages[index];
    if (current === undefined || old === undefined) return undefined;
    const messages = current.messages.slice();
    messages[index] = { ...old, ...patch, role: old.role } as ConversationMessage;
    return { ...current, messages, updatedAt: now() };
  });
  if (changed === undefined) console.warn(`${LOG} updateMessage: ${messageId} not found`);
  return changed ?? conversation;
}

/** Patches the first call of the given id in a message. */
export function updateToolCall(workspaceId: string, messageId: string, toolCallId: string, patch: Partial<StoredToolCall>): void {
  patchToolCall(workspaceId, messageId, (calls) => calls.findIndex((call) => call.id === toolCallId), patch);
}

/** Patches the call at `index` of a message: the one way to reach a call whose id the model repeated. */
export function updateToolCallAt(workspaceId: string, messageId: string, index: number, patch: Partial<StoredToolCall>): void {
  patchToolCall(workspaceId, messageId, () => index, patch);
}

function patchToolCall(
  workspaceId: string,
  messageId: string,
  find: (calls: readonly StoredToolCall[]) => number,
  patch: Partial<StoredToolCall>,
): void {
  change(workspaceId, (conversation) => {
    if (conversation === undefined) return undefined;
    const at = lastIndexOf(conversation.messages, messageId);
    const message = conversation.messages[at];
    if (message?.role !== "assistant" || !message.toolCalls) return undefined;
    const index = find(message.toolCalls);
    const call = message.toolCalls[index];
    if (call === undefined) return undefined;
    const toolCalls = message.toolCalls.slice();
    toolCalls[index] = { ...call, ...patch, accepted: true };
    const messages = conversation.messages.slice();
    messages[at] = { ...message, toolCalls };
    return { ...conversation, messages, updatedAt: now() };
  });
}

/**
 * Ends every call that no tool message answers, as `end` says: the call is
 * patched and its answer put right after the answers its message already
 * has. False when no call was open.
 */
export function endOpenToolCalls(workspaceId: string, end: OpenCallEnder): boolean {
  let ended = false;
  change(workspaceId, (conversation) => {
    if (conversation === undefined) return undefined;
    const messages = withOpenCallsEnded(conversation.messages, end, () => ({ id: newMessageId("tool"), createdAt: now() }));
    if (messages === conversation.messages) return undefined;
    ended = true;
    return { ...conversation, messages, updatedAt: now() };
  });
  return ended;
}

export function clearConversation(workspaceId: string): void {
  // A new conversation starts without the old one's summary.
  resetCompressor(workspaceId);
  change(workspaceId, (conversation) => conversation && { ...conversation, messages: [], updatedAt: now() });
}

/** Keeps only the messages before the given one. */
export function truncateFrom(workspaceId: string, messageId: string): void {
  change(workspaceId, (conversation) => {
    const index = conversation === undefined ? -1 : lastIndexOf(conversation.messages, messageId);
    return conversation === undefined || index < 0 ? undefined : { ...conversation, messages: conversation.messages.slice(0, index), updatedAt: now() };
  });
}

export function setModelOverride(workspaceId: string, override: ModelOverride | null): void {
  change(workspaceId, (conversation) => ({ ...(conversation ?? fresh(workspaceId)), modelOverride: override }));
}

export function setApprovalMode(workspaceId: string, mode: ApprovalMode): void {
  change(workspaceId, (conversation) => ({ ...(conversation ?? fresh(workspaceId)), approvalMode: mode }));
}

export function clearPinnedFiles(workspaceId: string): void {
  const cleared = change(workspaceId, (conversation) =>
    conversation === undefined || !conversation.pinnedFileIds || conversation.pinnedFileIds.length === 0
      ? undefined
      : { ...conversation, pinnedFileIds: [], updatedAt: now() },
  );
  if (cleared !== undefined) recordConversationEvent(workspaceId, "pinned_file_cleared", "", "user", 0);
}

// ---- the event log ------------------------------------------------------------

function readEvents(key: string): ConversationEvent[] {
  const text = readLocalText(key);
  if (text === null) return [];
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? (value as ConversationEvent[]) : [];
  } catch (failure) {
    console.error(`${LOG} localStorage read ${key} failed:`, failure);
    return [];
  }
}

export function readConversationEvents(): ConversationEvent[] {
  return readEvents(scopedKey(CONVERSATION_EVENTS_KEY));
}

export function recordConversationEvent(
  workspaceId: string,
  action: string,
  resourceId: string,
  source?: string,
  totalPinned?: number,
  resourceName?: string,
): void {
  if (!hasWindow()) return;
  const key = scopedKey(CONVERSATION_EVENTS_KEY);
  const event: ConversationEvent = {
    id: newMessageId("evt"),
    conversationId: workspaceId,
    workspaceId,
    type: action,
    resourceId: resourceId || "",
    reverted: false,
    source: source || "user",
    createdAt: now(),
    metadata: { total_pinned: totalPinned ?? 0, ...(resourceName !== undefined ? { resource_name: resourceName } : {}) },
  };
  const events = readEvents(key);
  events.push(event);
  const kept = events.length > MAX_CONVERSATION_EVENTS ? events.slice(events.length - MAX_CONVERSATION_EVENTS) : events;
  try {
    window.localStorage.setItem(key, JSON.stringify(kept));
  } catch (failure) {
    console.error(`${LOG} localStorage write ${key} failed:`, failure);
  }
}

// ---- messages -------------------------------------------------------------------

const BASE36 = "0123456789abcdefghijklmnopqrstuvwxyz";

function randomBase36(count: number): string {
  const bytes = new Uint8Array(count);
  if (typeof crypto !== "undefined" && typeof crypto.getRandomValues === "function") crypto.getRandomValues(bytes);
  else for (let i = 0; i < count; i++) bytes[i] = Math.floor(Math.random() * 256);
  let out = "";
  for (const byte of bytes) out += BASE36[byte % 36];
  return out;
}

export function newMessageId(prefix = "msg"): string {
  return `${prefix}_${Date.now().toString(36)}_${randomBase36(8)}`;
}

function attachmentBlock(attachments: readonly Attachment[]): string {
  const lines = [attachmentBlockTitle];
  for (const attachment of attachments) {
    const kind = attachmentKindWord[attachment.kind] ?? attachmentKindWord.file;
    lines.push(
      attachment.pathHint
        ? attachmentWithPath(kind, attachment.pathHint, attachment.name)
        : attachmentWithoutPath(kind, attachment.name, attachment.id),
    );
  }
  lines.push(...attachmentBlockRules);
  return lines.join("\n");
}

/** The model's view of a conversation: no system messages, no notices meant for the person. */
export function toModelMessages(messages: ConversationMessage[]): AgentMessage[] {
  const out: AgentMessage[] = [];
  for (const message of messages) {
    switch (message.role) {
      case "system":
        break;
      case "user": {
        const attachments = message.attachments ?? [];
        const content = attachments.length > 0 ? `${message.content}\n\n${attachmentBlock(attachments)}` : message.content;
        out.push({ role: "user", content });
        break;
      }
      case "assistant": {
        if (message.excludeFromLlm) break;
        const model: AgentMessage = { role: "assistant", content: message.content ?? "" };
        if (message.toolCalls && message.toolCalls.length > 0) {
          model.tool_calls = message.toolCalls.map((call) => ({
            id: call.id,
            type: "function" as const,
            function: { name: call.name, arguments: call.arguments },
          }));
        }
        if (message.reasoningContent) model.reasoning_content = message.reasoningContent;
        out.push(model);
        break;
      }
      case "tool":
        out.push({ role: "tool", tool_call_id: message.toolCallId, content: message.content });
        break;
    }
  }
  return out;
}

function textOf(content: AgentMessage["content"]): string {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content.map((part) => (part.type === "text" ? part.text : "")).join("");
}

export function fromModelAssistant(message: AgentMessage): AssistantMessage {
  const at = now();
  const out: AssistantMessage = { id: newMessageId("asst"), role: "assistant", createdAt: at, content: textOf(message.content) };
  if (message.tool_calls && message.tool_calls.length > 0) {
    out.toolCalls = message.tool_calls.map((call) => ({
      id: call.id,
      name: call.function.name,
      arguments: call.function.arguments,
      accepted: true,
      executedAt: at,
    }));
  }
  if (message.reasoning_content) out.reasoningContent = message.reasoning_content;
  if (message.usage) out.usage = { promptTokens: message.usage.prompt_tokens, completionTokens: message.usage.completion_tokens };
  return out;
}

export function fromModelTool(message: AgentMessage): ToolMessage {
  return {
    id: newMessageId("tool"),
    role: "tool",
    createdAt: now(),
    toolCallId: message.tool_call_id ?? "",
    content: textOf(message.content),
  };
}

export function newUserMessage(text: string, attachments: Attachment[]): UserMessage {
  return { id: newMessageId("user"), role: "user", createdAt: now(), content: text, attachments };
}
