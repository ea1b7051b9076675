/**
 * One AI conversation per workspace, in the signed-in profile's storage.
 *
 * Invariants:
 *   1. Reads and changes are synchronous: the profile's conversations are
 *      held in memory, read from the conversation store (`persistence.ts`:
 *      the program's, in the data folder) once the profile is activated;
 *      nobody waits for that read, the listeners hear of what it brings.
 *   2. Nothing on disk is replaced by less: until the stored value has been
 *      read, no write goes out, and the changes made meanwhile are made
 *      again on the value read, so a message sent early joins the stored
 *      conversation instead of replacing it.
 *   3. Writes are coalesced to one per WRITE_INTERVAL_MS. The store holds
 *      the conversations object as the same JSON text the settings held,
 *      plus a journal of what changed since: per conversation, its other
 *      fields and its messages from the first that differs. A write puts
 *      only the journal, so it costs what changed, not the conversation's
 *      length; past JOURNAL_LIMIT characters the whole object is written
 *      again and the journal removed, in one transaction. A write the store
 *      refuses goes whole to the page's settings (`profile/storage.ts`); one
 *      both refuse is logged and told to the store-failure listeners.
 *   4. A value left in the settings (by an older version, or by a refused
 *      write) is merged in at activation and removed once the store has it.
 *   5. Stored conversations and messages are never changed in place: every
 *      change replaces the objects on its path, so a holder of an old
 *      object keeps a consistent snapshot.
 *   6. Several pages may hold the same profile (serve mode in two tabs).
 *      Each write reads the stored version first, in its own transaction;
 *      when another page wrote since, the conversations it wrote are taken
 *      in and this page's unwritten changes are made again on them, as at
 *      activation (invariant 2), so no page's write replaces another's. A
 *      page tells the others of each write, and they take it in the same way.
 */
import type { AgentMessage, ApprovalMode } from "../loop/types";
import { resetCompressor } from "../budget/compressor";
import { settingsWritten } from "../../profile/pageStore";
import { getStorageScope, readItem, removeItem, scopedKey, storeItem } from "../../profile/storage";
import { hasOpenCalls, type OpenCallEnder, withOpenCallsEnded } from "./openCalls";
import { defaultTextStore, type TextStore, type TextStoreWrite } from "./persistence";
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
/** "<generation>.<stamp>": the generation changes with each write of the whole object, the stamp with every write. */
export const CONVERSATIONS_VERSION_KEY = "torva.conversations.v1.version";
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
  versionKey: string;
  /** What the whole object in IndexedDB holds: the journal is relative to it. */
  snapshot: Map<string, Conversation>;
  journalStored: boolean;
  /** The stored version this page last read or wrote. */
  version: string | undefined;
  /** Each journal entry's stamp as this page last read or wrote it. */
  stamps: Map<string, string>;
  scope: string;
  conversations: Map<string, Conversation>;
  /** Web storage's value as it was when the scope was opened. */
  local: ReadonlyMap<string, Conversation>;
  /** This page's changes not yet written, in order: made again on what another page wrote. */
  unwritten: Array<readonly [string, Change]>;
  /** The stored value has been read (or could not be). */
  read: boolean;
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
  return hasWindow() ? readItem(key) : null;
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
    versionKey: scopedKey(CONVERSATIONS_VERSION_KEY, scope),
    snapshot: new Map(),
    journalStored: false,
    version: undefined,
    stamps: new Map(),
    scope,
    conversations: new Map(local ?? []),
    local: local ?? new Map(),
    unwritten: [],
    read: store === null,
    loaded: Promise.resolve(),
    useTextStore: store !== null,
    localCopy: store !== null && local !== null,
    dirty: false,
    timer: null,
    writing: Promise.resolve(),
  };
  if (store !== null) {
    opened.loaded = loadStored(opened, store).finally(() => tellLoaded(opened));
    listenToOtherPages();
  }
  return opened;
}

async function loadStored(scope: ScopeState, store: TextStore): Promise<void> {
  let text: string | undefined;
  let journal: string | undefined;
  let version: string | undefined;
  try {
    [text, journal, version] = await store.read([scope.key, scope.journalKey, scope.versionKey]);
  } catch (failure) {
    // Writing to a value that could not be read would replace it unseen: web storage serves this session.
    console.error(`${LOG} IndexedDB read ${scope.key} failed:`, failure);
    scope.useTextStore = false;
    scope.localCopy = false;
    scope.read = true;
    return;
  }
  const snapshot = (text === undefined ? null : parseConversations(text, "IndexedDB", scope.key)) ?? new Map<string, Conversation>();
  scope.snapshot = snapshot;
  scope.journalStored = journal !== undefined;
  scope.version = version;
  const stored = new Map(snapshot);
  for (const [id, entry] of journal === undefined ? [] : parseJournal(journal, scope.journalKey)) {
    stored.set(id, entryConversation(snapshot, id, entry));
    if (entry.stamp !== undefined) scope.stamps.set(id, entry.stamp);
  }
  scope.read = true;
  const merged = new Map(stored);
  for (const [id, conversation] of scope.local) {
    const have = merged.get(id);
    if (have === undefined || newer(conversation, have)) merged.set(id, conversation);
  }
  for (const [id, change] of scope.unwritten) {
    const next = change(merged.get(id));
    if (next !== undefined) merged.set(id, next);
  }
  const shown = scope.conversations;
  scope.conversations = merged;
  if (scope.localCopy || scope.unwritten.length > 0) scope.dirty = true;
  if (scope.dirty) void writeNow(scope);
  for (const [id, conversation] of merged) if (shown.get(id) !== conversation) notify(id);
}

/** A conversation with this page's unwritten changes made again on `base`. */
function withUnwritten(scope: ScopeState, id: string, base: Conversation | undefined): Conversation | undefined {
  let conversation = base;
  for (const [changed, change] of scope.unwritten) if (changed === id) conversation = change(conversation) ?? conversation;
  return conversation;
}

/**
 * Takes in the journal entries another page wrote since this page last
 * looked, each with this page's unwritten changes made again on it; answers
 * the conversations that changed.
 */
function takeInEntries(scope: ScopeState, entries: ReadonlyMap<string, JournalEntry>): string[] {
  const changed: string[] = [];
  for (const [id, entry] of entries) {
    if (entry.stamp === undefined || entry.stamp === scope.stamps.get(id)) continue;
    scope.stamps.set(id, entry.stamp);
    const next = withUnwritten(scope, id, entryConversation(scope.snapshot, id, entry));
    if (next === undefined) continue;
    scope.conversations.set(id, next);
    changed.push(id);
  }
  return changed;
}

/** Another page wrote the whole object: everything is read again, with this page's unwritten changes made on it. */
async function readWholeAgain(scope: ScopeState, store: TextStore): Promise<void> {
  const [text, journal, version] = await store.read([scope.key, scope.journalKey, scope.versionKey]);
  const snapshot = (text === undefined ? null : parseConversations(text, "IndexedDB", scope.key)) ?? new Map<string, Conversation>();
  const entries = journal === undefined ? new Map<string, JournalEntry>() : parseJournal(journal, scope.journalKey);
  scope.snapshot = snapshot;
  scope.journalStored = journal !== undefined;
  scope.version = version;
  scope.stamps = new Map();
  const changed: string[] = [];
  for (const id of new Set([...snapshot.keys(), ...entries.keys()])) {
    const entry = entries.get(id);
    if (entry?.stamp !== undefined) scope.stamps.set(id, entry.stamp);
    const next = withUnwritten(scope, id, entry === undefined ? snapshot.get(id) : entryConversation(snapshot, id, entry));
    if (next === undefined) continue;
    scope.conversations.set(id, next);
    changed.push(id);
  }
  for (const id of changed) notify(id);
}

const generationOf = (version: string | undefined): string | undefined => version?.slice(0, version.indexOf("."));

/** Takes in what other pages wrote since this page last read or wrote. */
async function readOthers(scope: ScopeState, store: TextStore): Promise<void> {
  if (!scope.useTextStore || state !== scope) return;
  try {
    const [version, journal] = await store.read([scope.versionKey, scope.journalKey]);
    if (version === scope.version) return;
    if (generationOf(version) !== generationOf(scope.version)) return await readWholeAgain(scope, store);
    const changed = journal === undefined ? [] : takeInEntries(scope, parseJournal(journal, scope.journalKey));
    scope.version = version;
    for (const id of changed) notify(id);
  } catch (failure) {
    console.error(`${LOG} IndexedDB read ${scope.key} failed:`, failure);
  }
}

// ---- other pages of the same profile ------------------------------------------

const CHANNEL = "kestrelwin.conversations";
let channel: BroadcastChannel | null | undefined;

function listenToOtherPages(): void {
  if (channel !== undefined) return;
  channel = typeof BroadcastChannel === "undefined" ? null : new BroadcastChannel(CHANNEL);
  channel?.addEventListener("message", (event: MessageEvent<unknown>) => {
    if (state !== null && event.data === state.key) void refreshConversations();
  });
}

function tellOtherPages(scope: ScopeState): void {
  channel?.postMessage(scope.key);
}

/**
 * Takes in what other pages of this profile wrote since this page last read
 * or wrote; resolves once that is in memory. Queued with this page's own
 * writes, so that a change is never made twice.
 */
export function refreshConversations(): Promise<void> {
  const scope = currentScope();
  const store = textStoreOf();
  if (store === null) return scope.loaded;
  scope.writing = scope.writing.then(() => scope.loaded).then(() => readOthers(scope, store));
  return scope.writing;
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
      tellOtherPages(scope);
      if (scope.localCopy) {
        scope.localCopy = false;
        // Left behind, it is merged in again next time and loses nothing.
        removeItem(scope.key);
      }
      setStoreFailure(null);
      return;
    } catch (failure) {
      console.error(`${LOG} IndexedDB write ${scope.key} failed:`, failure);
    }
  }
  try {
    storeItem(scope.key, serialiseConversations(scope.conversations));
    // Where the settings live in the program's store they share the disk that just refused the write: kept only once written.
    await settingsWritten();
    scope.unwritten = [];
    if (scope.useTextStore) scope.localCopy = true;
    setStoreFailure(null);
  } catch (failure) {
    console.error(`${LOG} localStorage write ${scope.key} failed:`, failure);
    setStoreFailure({ key: CONVERSATIONS_KEY, message: errorMessage(failure) });
  }
}

/** How many times a write reads the whole object again because another page rewrote it meanwhile. */
const WHOLE_READS = 3;

async function writeToTextStore(scope: ScopeState, store: TextStore): Promise<void> {
  for (let attempt = 0; ; attempt++) {
    const outcome: { written: (() => void) | null; changed: string[] } = { written: null, changed: [] };
    // `decide` runs again when another page wrote in between: only its last plan counts.
    await store.update([scope.versionKey, scope.journalKey], ([version, journal]) => {
      outcome.written = null;
      if (generationOf(version) !== generationOf(scope.version)) return null;
      if (version !== scope.version) {
        if (journal !== undefined) outcome.changed.push(...takeInEntries(scope, parseJournal(journal, scope.journalKey)));
        scope.version = version;
      }
      const plan = writePlan(scope, generationOf(version));
      outcome.written = plan.then;
      return plan.write;
    });
    for (const id of outcome.changed) notify(id);
    if (outcome.written !== null) {
      outcome.written();
      return;
    }
    if (attempt === WHOLE_READS) throw new Error("the stored conversations kept being rewritten by another page");
    await readWholeAgain(scope, store);
  }
}

/**
 * What a write puts, made while the stored version is held: the journal of
 * every conversation that differs from the whole object, or past
 * JOURNAL_LIMIT the whole object again. `then` records it once written.
 */
function writePlan(scope: ScopeState, generation: string | undefined): { write: TextStoreWrite; then: () => void } {
  const stamp = randomBase36(12);
  const written = scope.unwritten.length;
  const stamps = new Map(scope.stamps);
  for (const [id] of scope.unwritten) stamps.set(id, stamp);
  const conversations = new Map(scope.conversations);
  const journal = scope.localCopy ? null : journalOf(scope.snapshot, conversations, stamps, stamp);
  const done = () => scope.unwritten.splice(0, written);
  if (journal !== null && journal.length <= JOURNAL_LIMIT) {
    const version = `${generation ?? stamp}.${stamp}`;
    const empty = journal === "{}";
    return {
      write: empty ? { put: [[scope.versionKey, version]], remove: [scope.journalKey] } : { put: [[scope.journalKey, journal], [scope.versionKey, version]] },
      then: () => {
        done();
        scope.stamps = stamps;
        scope.journalStored = !empty;
        scope.version = version;
      },
    };
  }
  const version = `${stamp}.${stamp}`;
  return {
    write: { put: [[scope.key, serialiseConversations(conversations)], [scope.versionKey, version]], remove: [scope.journalKey] },
    then: () => {
      done();
      scope.snapshot = conversations;
      scope.stamps = new Map();
      scope.journalStored = false;
      scope.version = version;
    },
  };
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
 * with its messages from the first one that is not the snapshot's, and the
 * stamp of the write that made it (an entry that has none takes `stamp`,
 * which `stamps` then records).
 */
function journalOf(
  snapshot: ReadonlyMap<string, Conversation>,
  conversations: ReadonlyMap<string, Conversation>,
  stamps: Map<string, string>,
  stamp: string,
): string {
  const parts: string[] = [];
  for (const [id, conversation] of conversations) {
    const base = snapshot.get(id);
    if (base === conversation) continue;
    let from = 0;
    if (base !== undefined) {
      const shared = Math.min(base.messages.length, conversation.messages.length);
      while (from < shared && base.messages[from] === conversation.messages[from]) from++;
    }
    const entryStamp = stamps.get(id) ?? stamp;
    stamps.set(id, entryStamp);
    parts.push(
      `${JSON.stringify(id)}:{"from":${from},"stamp":${JSON.stringify(entryStamp)},"conversation":${conversationTextOf(conversation, conversation.messages.slice(from))}}`,
    );
  }
  return `{${parts.join(",")}}`;
}

interface JournalEntry {
  from: number;
  stamp: string | undefined;
  conversation: Conversation;
}

function parseJournal(text: string, key: string): Map<string, JournalEntry> {
  const out = new Map<string, JournalEntry>();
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
    const stamp = typeof entry.stamp === "string" ? entry.stamp : undefined;
    out.set(id, { from, stamp, conversation: entry.conversation as unknown as Conversation });
  }
  return out;
}

function entryConversation(snapshot: ReadonlyMap<string, Conversation>, id: string, { from, conversation }: JournalEntry): Conversation {
  const before = snapshot.get(id)?.messages ?? [];
  return { ...conversation, messages: before.slice(0, from).concat(conversation.messages) };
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
  scope.unwritten.push([workspaceId, next]);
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
  return currentScope().read;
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

/** Whether the conversation holds calls that no answer has ended yet, as this page last read it. */
export function hasOpenToolCalls(workspaceId: string): boolean {
  return hasOpenCalls(getConversation(workspaceId).messages);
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
    storeItem(key, JSON.stringify(kept));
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
