/**
 * The person's conversation with the agent in the right pane. Each
 * workspace has its own conversation; a run keeps writing into the
 * conversation it started in even when another workspace is shown.
 */
import { AlertTriangle, Bot, Eraser, Loader2, MessageSquare, Pin, RefreshCw, Sparkles, Square, X } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { BUS, dispatchBus, isRecord, useBusListener } from "../../lib/bus";
import { confirmDialog } from "../../dialogs/dialogs";
import { acceptAllRevisions, beginWrite, hasActiveEditor, rejectAllRevisions } from "../../editor";
import { isFolder, type ResourceNode } from "../../resources";
import type { ApprovalAnswer } from "../loop/types";
import {
  clearConversation,
  clearPinnedFiles,
  conversationsLoaded,
  getConversation,
  getStoreFailure,
  setModelOverride,
  subscribeConversations,
  subscribeConversationsLoaded,
  subscribeStoreFailures,
} from "../store/conversations";
import type { Attachment, Conversation } from "../store/types";
import { getPathByNodeId } from "../tools/paths";
import { appendUserTurn, ChatRun, dropLastAnswer, endInterruptedCalls, type RetryNotice } from "./chatRun";
import { Composer, type WriteMode } from "./Composer";
import { AnswerableCalls } from "./MessageItem";
import { MessageList } from "./MessageList";
import { chooseModel, keyMissing, vendorLabel, type ChosenModel } from "./modelChoice";
import { ModelPicker } from "./ModelPicker";
import { openWorkspacePath, type MarkdownOpener } from "./openPath";
import { texts } from "./texts";
import controls from "./controls.module.css";
import styles from "./AiChatPanel.module.css";

export interface AiChatPanelProps {
  workspaceId: string;
  workspaceName?: string;
  currentFolderId: string | null;
  onOpenMarkdown?: MarkdownOpener;
}

/** The workspace's conversation, re-read on every store change for it. */
export function useConversation(workspaceId: string): Conversation {
  const [conversation, setConversation] = useState(() => getConversation(workspaceId));
  useEffect(() => {
    setConversation(getConversation(workspaceId));
    return subscribeConversations((changed) => {
      if (changed === workspaceId) setConversation(getConversation(workspaceId));
    });
  }, [workspaceId]);
  return conversation;
}

/** The conversation store's last failed write, until a later write succeeds. */
function useStoreFailure() {
  const [failure, setFailure] = useState(getStoreFailure);
  useEffect(() => {
    setFailure(getStoreFailure());
    return subscribeStoreFailures(setFailure);
  }, []);
  return failure;
}

function droppedNodes(detail: unknown, workspaceId: string): ResourceNode[] {
  if (!isRecord(detail) || detail.kind !== "chat-attach" || detail.workspaceId !== workspaceId) return [];
  const source = detail.source;
  return isRecord(source) && Array.isArray(source.nodes) ? (source.nodes as ResourceNode[]) : [];
}

export function AiChatPanel({ workspaceId, workspaceName, currentFolderId, onOpenMarkdown }: AiChatPanelProps) {
  const name = workspaceName ?? texts.noWorkspaceName;
  const conversation = useConversation(workspaceId);
  // The profile is shown before its stored conversations are read: until then an empty one is not yet known to be empty.
  const loaded = useSyncExternalStore(subscribeConversationsLoaded, conversationsLoaded);
  const [configTick, setConfigTick] = useState(0);
  const chosen = useMemo(() => chooseModel(conversation.modelOverride), [conversation.modelOverride, configTick]); // eslint-disable-line react-hooks/exhaustive-deps
  const [input, setInput] = useState("");
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [run, setRun] = useState<ChatRun | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [retry, setRetry] = useState<RetryNotice | null>(null);
  const [pending, setPending] = useState<string[]>([]);
  const [pendingHidden, setPendingHidden] = useState(false);
  const [editorActive, setEditorActive] = useState(hasActiveEditor);
  const [writeMode, setWriteMode] = useState<WriteMode>({ on: false, mode: "append" });
  const [review, setReview] = useState(false);
  const storeFailure = useStoreFailure();
  const attachmentsRef = useRef(attachments);
  attachmentsRef.current = attachments;

  useBusListener(BUS.aiConfigChanged, () => setConfigTick((n) => n + 1));
  useBusListener(BUS.editorActiveChanged, () => setEditorActive(hasActiveEditor()));
  useBusListener(BUS.mouseDragDrop, (detail) => {
    const known = new Set(attachmentsRef.current.map((a) => a.id));
    const fresh = droppedNodes(detail, workspaceId).filter((node) => !known.has(node.id));
    if (fresh.length === 0) return;
    const added: Attachment[] = fresh.map((node) => ({ id: node.id, kind: isFolder(node) ? "folder" : "file", name: node.name }));
    setAttachments((all) => [...all, ...added.filter((a) => !all.some((b) => b.id === a.id))]);
    for (const attachment of added) {
      getPathByNodeId(workspaceId, attachment.id).then(
        (path) => {
          if (path !== null) setAttachments((all) => all.map((a) => (a.id === attachment.id ? { ...a, pathHint: path } : a)));
        },
        (failure: unknown) => console.warn(texts.pathLookupFailed, attachment.id, failure),
      );
    }
  });

  // Attachments and input belong to the workspace they were made in.
  useEffect(() => {
    setAttachments([]);
    setInput("");
  }, [workspaceId]);

  const running = run !== null;
  const runHere = run !== null && run.workspaceId === workspaceId;
  // Cards a page left waiting (a reload, a closed tab) end as interrupted, and the model is told;
  // while another page runs the conversation, once that run is over or the page gone.
  useEffect(() => {
    if (!loaded || runHere) return;
    const seen = new AbortController();
    void endInterruptedCalls(workspaceId, seen.signal);
    return () => seen.abort();
  }, [loaded, runHere, workspaceId, conversation]);
  const start = useCallback(
    async (writeToDocument: boolean, begin: () => boolean, onBusy?: () => void) => {
      if (chosen === null) return;
      const next = new ChatRun({
        workspaceId,
        workspaceName: name,
        currentFolderId,
        chosen,
        writeToDocument,
        begin,
        ...(onBusy === undefined ? {} : { onBusy }),
        callbacks: { onError: setError, onRetry: setRetry, onPendingChange: setPending, onReview: () => setReview(true) },
      });
      setRun(next);
      try {
        await next.run();
      } finally {
        setRun(null);
        setPending([]);
      }
    },
    [chosen, workspaceId, name, currentFolderId],
  );

  /** A key lost at restart is said before sending, and the wizard opens on its vendor; the typed text stays. */
  const keyReady = (model: ChosenModel): boolean => {
    if (!keyMissing(model.vendor)) return true;
    setError(texts.keyMissing(vendorLabel(model.vendor)));
    dispatchBus(BUS.openAiWizard, { vendorId: model.vendor.id, modelId: model.model.id, scenario: "chat" });
    return false;
  };

  const send = (text: string) => {
    if (chosen === null) {
      setError(texts.noModel);
      return;
    }
    if (running || (text.trim() === "" && attachments.length === 0)) return;
    if (!keyReady(chosen)) return;
    setError(null);
    setReview(false);
    const writing = writeMode.on && editorActive && beginWrite(writeMode.mode);
    const sent = attachments;
    setInput("");
    setAttachments([]);
    // The text comes back to the input when another page runs this conversation.
    void start(writing, () => appendUserTurn(workspaceId, text, sent), () => {
      setInput(text);
      setAttachments(sent);
    });
  };

  const regenerate = () => {
    if (running || chosen === null || !keyReady(chosen)) return;
    setError(null);
    void start(false, () => dropLastAnswer(workspaceId));
  };

  const answer = useCallback((messageId: string, index: number, value: ApprovalAnswer) => run?.answer(messageId, index, value), [run]);

  const openPath = useCallback(
    (path: string) => openWorkspacePath(workspaceId, path, onOpenMarkdown, "link"),
    [workspaceId, onOpenMarkdown],
  );
  const openSourcePath = useCallback(
    (path: string) => openWorkspacePath(workspaceId, path, onOpenMarkdown, "source"),
    [workspaceId, onOpenMarkdown],
  );

  const messages = conversation.messages;
  const last = messages[messages.length - 1];
  const streamingId = runHere && last?.role === "assistant" ? last.id : null;
  const answerable = useMemo(() => new Set(runHere ? pending : []), [runHere, pending]);
  const canRegenerate = !running && last?.role === "assistant" && last.content.trim() !== "";
  const pinned = conversation.pinnedFileIds?.length ?? 0;
  const visible = messages.some((m) => m.role === "user" || m.role === "assistant");

  return (
    <section className={styles.panel} data-testid="ai-chat-panel">
      <header className={styles.header}>
        <div className={styles.titleRow}>
          <Bot size={16} className={styles.titleIcon} aria-hidden />
          <h2 className={styles.title} title={texts.title(name)}>
            {texts.title(name)}
          </h2>
          <div className={styles.headerActions}>
            {canRegenerate && (
              <button type="button" className={controls.ghostSmall} aria-label={texts.regenerateAria} onClick={regenerate}>
                <RefreshCw size={12} aria-hidden />
                {texts.regenerate}
              </button>
            )}
            {messages.length > 0 && (
              <button
                type="button"
                className={controls.ghostSmall}
                title={texts.clearTitle}
                disabled={running}
                onClick={() => {
                  void confirmDialog(texts.clearConfirm, { kind: "danger", title: texts.clearTitle }).then((yes) => {
                    if (!yes) return;
                    clearConversation(workspaceId);
                    setError(null);
                  });
                }}
              >
                <Eraser size={12} aria-hidden />
                {texts.clear}
              </button>
            )}
          </div>
        </div>
        <ModelPicker
          chosen={chosen}
          hasOverride={conversation.modelOverride !== null && conversation.modelOverride !== undefined}
          disabled={running}
          configTick={configTick}
          onChoose={(override) => setModelOverride(workspaceId, override)}
        />
      </header>

      {pinned > 0 && (
        <div className={styles.focusBanner} data-testid="focus-banner">
          <Pin size={13} aria-hidden />
          <span className={styles.bannerText}>{texts.focusBanner(pinned)}</span>
          <button type="button" className={controls.linkButton} title={texts.focusClearTitle} onClick={() => clearPinnedFiles(workspaceId)}>
            {texts.focusClear}
          </button>
        </div>
      )}

      {visible ? (
        <AnswerableCalls.Provider value={answerable}>
          <MessageList
            messages={messages}
            streamingId={streamingId}
            live={runHere ? run.live : null}
            workspaceId={workspaceId}
            openPath={openPath}
            openSourcePath={openSourcePath}
            onAnswer={answer}
            onPendingHidden={setPendingHidden}
            floating={
              runHere &&
              pending.length > 0 &&
              pendingHidden && (
                <div className={styles.pendingBar} data-testid="pending-bar">
                  <span className={styles.pendingText}>{texts.pendingBar(pending.length)}</span>
                  <span className={controls.muted}>{texts.pendingBarHint}</span>
                  <button type="button" className={`${controls.abortButton} ${styles.pendingAbort}`} title={texts.abortTitle} onClick={() => run?.abort()}>
                    <Square size={11} aria-hidden fill="currentColor" />
                    {texts.abort}
                  </button>
                </div>
              )
            }
          />
        </AnswerableCalls.Provider>
      ) : !loaded ? (
        <div className={styles.empty} data-testid="chat-loading">
          <Loader2 size={20} className={styles.spin} aria-hidden />
          <div className={styles.emptyBody}>{texts.loadingConversation}</div>
        </div>
      ) : chosen === null ? (
        <div className={styles.empty} data-testid="chat-empty">
          <div className={styles.emptyMark}>
            <Bot size={28} aria-hidden />
          </div>
          <div className={styles.emptyTitle}>{texts.noModelTitle}</div>
          <div className={styles.emptyBody}>{texts.noModelBody}</div>
          <div className={styles.emptyBody}>{texts.noModelBody2}</div>
          <button type="button" className={`${controls.primary} ${styles.emptyAction}`} onClick={() => dispatchBus(BUS.openAiWizard)}>
            {texts.noModelButton}
          </button>
        </div>
      ) : (
        <div className={styles.empty} data-testid="chat-empty">
          <div className={styles.emptyMark}>
            <MessageSquare size={28} aria-hidden />
          </div>
          <div className={styles.emptyTitle}>{texts.emptyTitle}</div>
          <div className={styles.emptyBody}>
            <Sparkles size={12} aria-hidden /> {texts.emptyHint}
          </div>
        </div>
      )}

      {retry !== null && (
        <div className={styles.retryBanner} role="status">
          <RefreshCw size={13} className={styles.spin} aria-hidden />
          <div>
            <div>{texts.gatewayRetry(retry.attempt, retry.total)}</div>
            <div className={controls.muted}>{texts.gatewayRetryHint}</div>
          </div>
        </div>
      )}


      {error !== null && (
        <div className={styles.errorBanner} role="alert" data-testid="chat-error">
          <AlertTriangle size={14} aria-hidden />
          <span className={styles.bannerText}>{error}</span>
          <button type="button" className={controls.iconButton} aria-label={texts.closeError} onClick={() => setError(null)}>
            <X size={13} aria-hidden />
          </button>
        </div>
      )}

      {storeFailure !== null && (
        <div className={styles.errorBanner} role="alert" data-testid="store-failure">
          <AlertTriangle size={14} aria-hidden />
          <span className={styles.bannerText} title={storeFailure.message}>
            {texts.storeWriteFailed}
          </span>
        </div>
      )}

      {review && (
        <div className={styles.reviewBar} data-testid="review-bar">
          <span className={styles.bannerText}>{texts.reviewBar}</span>
          <button
            type="button"
            className={controls.approve}
            onClick={() => {
              acceptAllRevisions();
              setReview(false);
            }}
          >
            {texts.acceptAll}
          </button>
          <button
            type="button"
            className={controls.deny}
            onClick={() => {
              rejectAllRevisions();
              setReview(false);
            }}
          >
            {texts.rejectAll}
          </button>
        </div>
      )}

      <Composer
        workspaceId={workspaceId}
        input={input}
        onInput={setInput}
        attachments={attachments}
        onRemoveAttachment={(id) => setAttachments((all) => all.filter((a) => a.id !== id))}
        onClearAttachments={() => setAttachments([])}
        running={running}
        hasModel={chosen !== null}
        editorActive={editorActive}
        writeMode={writeMode}
        onWriteMode={setWriteMode}
        onSend={() => send(input)}
        onQuickAction={(prompt) => {
          setInput(prompt);
          send(prompt);
        }}
        onAbort={() => run?.abort()}
      />
    </section>
  );
}
