/**
 * One user turn of the chat panel: runs the agent loop, mirrors its updates
 * into the store, holds the approvals that wait for the person, and leaves
 * the conversation in a readable state however the run ends.
 */
import { getAgentLoopConfig } from "../../ai";
import { appendWrite, finishWrite } from "../../editor";
import { runAgentLoop } from "../loop/runAgentLoop";
import type { AgentLoopUpdate, ApprovalAnswer, CallPosition, ToolCall } from "../loop/types";
import { buildWorkspaceContext } from "../prompt/workspaceContext";
import {
  appendMessage,
  endOpenToolCalls,
  flushConversationStore,
  getConversation,
  hasOpenToolCalls,
  newMessageId,
  newUserMessage,
  refreshConversations,
  subscribeConversations,
  toModelMessages,
  truncateFrom,
  updateMessage,
  updateToolCallAt,
  whenConversationsLoaded,
} from "../store/conversations";
import type { Attachment, Conversation } from "../store/types";
import { approvalKey, outcomeText } from "./format";
import { LiveAnswerSource, type LiveAnswer } from "./liveAnswer";
import { mirrorUpdate, runAnswered, runMessageId, runStart, type RunPosition } from "./mirror";
import type { ChosenModel } from "./modelChoice";
import { holdingConversation, RUN_LOCK_WAIT_MS } from "./runLock";
import { texts } from "./texts";

export const THINKING_THROTTLE_MS = 50;
/** The mode of a conversation that names none: the safe set runs, every other tool asks. */
export const DEFAULT_APPROVAL_MODE = "auto_safe";

export interface RetryNotice {
  attempt: number;
  total: number;
}

export interface RunCallbacks {
  onError: (text: string | null) => void;
  onRetry: (notice: RetryNotice | null) => void;
  /** The calls waiting for the person, by `approvalKey`. */
  onPendingChange: (keys: string[]) => void;
  /** The editor marked the streamed text as a revision to review. */
  onReview?: () => void;
}

export interface RunOptions {
  workspaceId: string;
  workspaceName: string;
  currentFolderId: string | null;
  chosen: ChosenModel;
  callbacks: RunCallbacks;
  /** The open document receives the answer as it streams. */
  writeToDocument?: boolean;
  /**
   * What the turn changes in the conversation before it asks the model (the
   * question, or dropping the answer to regenerate), made once this page
   * holds the conversation; false when there is nothing to run.
   */
  begin?: () => boolean;
  /** Another page runs the conversation: nothing was changed or asked. */
  onBusy?: () => void;
}

/**
 * The runs going in each workspace. A run goes on when the panel that
 * started it is put away (the details tab, a hidden pane), and the panel
 * shown again no longer holds it: only this tells it its calls are still
 * being answered.
 */
const runsGoing = new Map<string, number>();

function countRun(workspaceId: string, step: 1 | -1): void {
  const count = (runsGoing.get(workspaceId) ?? 0) + step;
  if (count > 0) runsGoing.set(workspaceId, count);
  else runsGoing.delete(workspaceId);
}

/**
 * Ends the calls a run left unanswered when the page went away: a card that
 * waited for the person, or a call queued behind it, never ran; the call that
 * was running may or may not have finished. Each is answered so, and the
 * model reads that answer with the next request instead of losing the turn.
 * Only while no run is going, in this page or another: a live run answers
 * its own calls, and what another page wrote is read first. With `until`,
 * a run of another page is waited for (until the signal aborts): when that
 * page goes away mid-run, its open calls end here.
 */
export async function endInterruptedCalls(workspaceId: string, until?: AbortSignal): Promise<boolean> {
  // Looked for first without the hold: every change of the conversation
  // asks again, and a hold taken for nothing would keep a run of another
  // page of this browser waiting.
  if (runsGoing.has(workspaceId) || !hasOpenToolCalls(workspaceId)) return false;
  const look = startLook(workspaceId, until);
  try {
    const ended = await holdingConversation(workspaceId, until === undefined ? 0 : look.stop.signal, async () => {
      // Given up while it waited: a send of this page takes the hold instead and ends the calls itself.
      if (look.stop.signal.aborted) return false;
      await refreshConversations();
      if (runsGoing.has(workspaceId) || !endOpenCalls(workspaceId)) return false;
      await flushConversationStore();
      return true;
    });
    return ended === true;
  } finally {
    look.end();
  }
}

/**
 * This page's looks for calls left open, per workspace. A look waits for the
 * hold while another page runs the conversation, and would take it the
 * moment that run ends: a send made here then would wait behind this page's
 * own look (on a long conversation, seconds) and be told the conversation
 * runs elsewhere. A send gives up the looks still waiting before it asks
 * for the hold; its run ends the open calls itself.
 */
interface Look {
  stop: AbortController;
  end: () => void;
}

const looks = new Map<string, Set<Look>>();

function startLook(workspaceId: string, until: AbortSignal | undefined): Look {
  const stop = new AbortController();
  if (until?.aborted === true) stop.abort();
  const follow = () => stop.abort();
  until?.addEventListener("abort", follow, { once: true });
  const look: Look = {
    stop,
    end: () => {
      until?.removeEventListener("abort", follow);
      const mine = looks.get(workspaceId);
      mine?.delete(look);
      if (mine?.size === 0) looks.delete(workspaceId);
    },
  };
  const mine = looks.get(workspaceId) ?? new Set<Look>();
  mine.add(look);
  looks.set(workspaceId, mine);
  return look;
}

/** Gives up this page's looks at the conversation: those still waiting leave the queue for the hold. */
function stopLooks(workspaceId: string): void {
  for (const look of looks.get(workspaceId) ?? []) look.stop.abort();
}

/** Ends the open calls as interrupted; the caller holds the conversation. */
function endOpenCalls(workspaceId: string): boolean {
  return endOpenToolCalls(workspaceId, (call, first) => {
    const maybeRan = first && call.approvalStatus !== "pending" && call.approvalStatus !== "denied";
    const error = maybeRan ? texts.interruptedRunning : texts.interruptedNotRun;
    return { patch: { interrupted: true, ok: false, error }, content: JSON.stringify({ ok: false, error }) };
  });
}

/** Appends the user's message; false when there is nothing to send. */
export function appendUserTurn(workspaceId: string, text: string, attachments: Attachment[]): boolean {
  const trimmed = text.trim();
  if (trimmed === "" && attachments.length === 0) return false;
  appendMessage(workspaceId, newUserMessage(trimmed === "" ? texts.attachmentsOnly : trimmed, attachments));
  return true;
}

/** Drops everything after the last user message; false when there is none. */
export function dropLastAnswer(workspaceId: string): boolean {
  const messages = getConversation(workspaceId).messages;
  let lastUser = -1;
  messages.forEach((m, i) => {
    if (m.role === "user") lastUser = i;
  });
  if (lastUser < 0) return false;
  const next = messages[lastUser + 1];
  if (next !== undefined) truncateFrom(workspaceId, next.id);
  return true;
}

/**
 * The names of pinned files, taken from the attachments that carry their
 * ids: one per pinned id, in the same order ("" for an id no attachment
 * names), since the focus section pairs them by place.
 */
export function pinnedLabels(conversation: Conversation): string[] {
  const pinned = conversation.pinnedFileIds ?? [];
  const names = new Map<string, string>();
  for (const message of conversation.messages) {
    if (message.role !== "user") continue;
    for (const attachment of message.attachments ?? []) names.set(attachment.id, attachment.name);
  }
  return pinned.map((id) => names.get(id) ?? "");
}

/** The answer a "thinking" update is streaming: its last message, when that is the run's assistant message. */
function streamedAnswer(position: RunPosition, update: AgentLoopUpdate): LiveAnswer | null {
  if (update.status !== "thinking") return null;
  const index = update.messages.length - 1;
  const last = update.messages[index];
  if (last?.role !== "assistant" || index < position.start) return null;
  return {
    id: runMessageId(position.placeholderId, index - position.start),
    content: typeof last.content === "string" ? last.content : "",
    reasoning: last.reasoning_content ?? "",
  };
}

interface Waiting {
  resolve: (answer: ApprovalAnswer) => void;
  messageId: string;
  index: number;
}

export class ChatRun {
  readonly controller = new AbortController();
  /** The streamed answer as it arrives, ahead of the throttled store. */
  readonly live = new LiveAnswerSource();
  private readonly waiting = new Map<string, Waiting>();
  private latest: AgentLoopUpdate | null = null;
  private applied: AgentLoopUpdate | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private position: RunPosition | null = null;
  private initialCount = 0;
  private written = 0;
  private writing: boolean;
  /** The conversation was cleared under the run: it stops and writes nothing into the new one. */
  private cleared = false;

  constructor(private readonly options: RunOptions) {
    this.writing = options.writeToDocument === true;
  }

  get workspaceId(): string {
    return this.options.workspaceId;
  }

  pendingIds(): string[] {
    return [...this.waiting.keys()];
  }

  /** The person's answer on the approval card of the call at `index` of message `messageId`. */
  answer(messageId: string, index: number, answer: ApprovalAnswer): void {
    const key = approvalKey(messageId, index);
    const waiting = this.waiting.get(key);
    if (waiting === undefined) return;
    this.waiting.delete(key);
    updateToolCallAt(this.workspaceId, messageId, index, { approvalStatus: answer === "approve" ? "approved" : "denied" });
    waiting.resolve(answer);
    this.options.callbacks.onPendingChange(this.pendingIds());
  }

  /** Stops the run; a call that waits for approval ends as denied. */
  abort(): void {
    this.controller.abort();
    this.denyAll();
  }

  private denyAll(): void {
    for (const { messageId, index } of [...this.waiting.values()]) this.answer(messageId, index, "deny");
  }

  private approval = async (_call: ToolCall, at: CallPosition): Promise<ApprovalAnswer> => {
    if (this.controller.signal.aborted) return "deny";
    this.flush();
    const position = this.position;
    // Only a call of this run's own messages can have a card to answer on.
    if (position === null || position.start < 0 || at.message < position.start) return "deny";
    const messageId = runMessageId(position.placeholderId, at.message - position.start);
    updateToolCallAt(this.workspaceId, messageId, at.index, { approvalStatus: "pending" });
    const answer = new Promise<ApprovalAnswer>((resolve) =>
      this.waiting.set(approvalKey(messageId, at.index), { resolve, messageId, index: at.index }),
    );
    this.options.callbacks.onPendingChange(this.pendingIds());
    return answer;
  };

  private onUpdate = (update: AgentLoopUpdate): void => {
    if (this.position === null) return;
    if (this.position.start < 0) this.position.start = runStart(update.messages, this.initialCount);
    this.latest = update;
    this.live.set(streamedAnswer(this.position, update));
    if (update.status === "thinking") {
      if (this.timer === null) this.timer = setTimeout(() => this.flush(), THINKING_THROTTLE_MS);
      return;
    }
    this.flush();
  };

  /**
   * Ends the run once its messages are gone from the conversation: 清空 in
   * this page or another (whose change reaches this page's store). A card
   * the run waits on is gone with them, and no one could answer it.
   */
  private watchClear(placeholderId: string): () => void {
    return subscribeConversations((changed) => {
      if (changed !== this.workspaceId || this.cleared) return;
      if (getConversation(this.workspaceId).messages.some((m) => m.id === placeholderId)) return;
      this.cleared = true;
      this.abort();
    });
  }

  /** Applies the newest update now. */
  private flush(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (this.cleared) return;
    const update = this.latest;
    if (update === null || update === this.applied || this.position === null) return;
    this.applied = update;
    mirrorUpdate(this.position, update);
    this.feedDocument(update);
  }

  private feedDocument(update: AgentLoopUpdate): void {
    if (!this.writing || this.position === null) return;
    // Only this run's own answer: the conversation before it holds the previous one.
    const last = update.messages
      .slice(this.position.start)
      .reverse()
      .find((m) => m.role === "assistant");
    const text = typeof last?.content === "string" ? last.content : "";
    if (text.length > this.written) {
      appendWrite(text.slice(this.written));
      this.written = text.length;
    }
    if (update.status === "thinking") return;
    this.writing = false;
    if (finishWrite()) this.options.callbacks.onReview?.();
  }

  async run(): Promise<void> {
    const { workspaceId, callbacks } = this.options;
    callbacks.onRetry(null);
    // A message sent while the stored conversation is still being read joins
    // it once read; the request must carry that whole conversation, not the
    // few messages made meanwhile.
    await whenConversationsLoaded();
    stopLooks(workspaceId);
    const held = await holdingConversation(workspaceId, RUN_LOCK_WAIT_MS, async () => {
      // What another page wrote is taken in first: its calls may have run since this page looked.
      await refreshConversations();
      endOpenCalls(workspaceId);
      if (this.options.begin?.() === false) return;
      try {
        await this.runHeld();
      } finally {
        // The next page to hold the conversation reads this run's end.
        await flushConversationStore();
      }
    });
    if (held !== null) return;
    callbacks.onError(texts.runElsewhere);
    this.endWrite();
    this.options.onBusy?.();
  }

  private endWrite(): void {
    if (!this.writing) return;
    this.writing = false;
    if (finishWrite()) this.options.callbacks.onReview?.();
  }

  private async runHeld(): Promise<void> {
    const { workspaceId, callbacks, chosen } = this.options;
    countRun(workspaceId, 1);
    const placeholderId = newMessageId("asst_pending");
    const before = getConversation(workspaceId);
    appendMessage(workspaceId, { id: placeholderId, role: "assistant", createdAt: new Date().toISOString(), content: "" });
    const initialMessages = toModelMessages(before.messages);
    this.initialCount = initialMessages.length;
    this.position = { workspaceId, placeholderId, start: -1 };
    const labels = pinnedLabels(before);
    const unwatch = this.watchClear(placeholderId);
    try {
      const workspaceContext = await buildWorkspaceContext(workspaceId, this.options.workspaceName, this.options.currentFolderId);
      const limits = getAgentLoopConfig();
      const final = await runAgentLoop({
        vendor: chosen.vendor,
        modelId: chosen.model.id,
        initialMessages,
        ctx: { workspaceId, currentFolderId: this.options.currentFolderId },
        conversationId: workspaceId,
        signal: this.controller.signal,
        workspaceContext,
        pinnedFileIds: before.pinnedFileIds ?? [],
        ...(labels.some((label) => label !== "") ? { pinnedFileLabels: labels } : {}),
        // Unless the person chose otherwise, a model's word changes or deletes nothing unasked.
        approvalMode: before.approvalMode ?? DEFAULT_APPROVAL_MODE,
        onToolApproval: this.approval,
        maxIterations: limits.maxIterations,
        maxConcurrency: limits.maxConcurrency,
        onGatewayRetry: (attempt, total) => callbacks.onRetry({ attempt, total }),
        onUpdate: this.onUpdate,
      });
      this.onUpdate(final);
      const outcome = this.cleared ? texts.runCleared : outcomeText(final);
      if (outcome !== null) callbacks.onError(outcome);
    } catch (error) {
      console.error(texts.threw, error);
      callbacks.onError(error instanceof Error ? error.message : String(error));
    } finally {
      this.flush();
      this.live.set(null);
      this.endWrite();
      callbacks.onRetry(null);
      this.denyAll();
      unwatch();
      if (!this.cleared && !runAnswered(workspaceId, placeholderId)) {
        console.warn(texts.emptyReplyLog);
        updateMessage(workspaceId, placeholderId, { content: texts.emptyReply(chosen.model.id || null), excludeFromLlm: true });
      }
      countRun(workspaceId, -1);
    }
  }
}
