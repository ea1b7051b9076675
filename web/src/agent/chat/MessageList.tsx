/**
 * The conversation, virtualised: only the bubbles near the view are in the
 * page, so a conversation of thousands of messages opens and scrolls as
 * fast as a short one.
 */
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowDown } from "lucide-react";
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type ComponentProps,
  type ReactNode,
} from "react";
import type { ApprovalAnswer } from "../loop/types";
import type { AssistantMessage, ConversationMessage, UserMessage } from "../store/types";
import type { LiveAnswer, LiveAnswerSource } from "./liveAnswer";
import { approvalKey } from "./format";
import type { PathOpener } from "./Markdown";
import { AssistantBlock, UserBubble } from "./MessageItem";
import { texts } from "./texts";
import styles from "./MessageList.module.css";

const NEAR_BOTTOM_PX = 80;
const ESTIMATED_ROW_PX = 120;

type Shown = UserMessage | AssistantMessage;

const noLive = () => () => undefined;
const noAnswer = () => null;

/** The shown messages, with a row for the streamed answer after them while it is not stored yet. */
function withLive(stored: Shown[], liveId: string | null): Shown[] {
  if (liveId === null || stored.some((m) => m.id === liveId)) return stored;
  return [...stored, { id: liveId, role: "assistant", createdAt: "", content: "" }];
}

/** `message` with the streamed text in place of its stored one. */
function withText(message: AssistantMessage, live: LiveAnswer | null): AssistantMessage {
  if (live === null || live.id !== message.id) return message;
  return { ...message, content: live.content, ...(live.reasoning !== "" ? { reasoningContent: live.reasoning } : {}) };
}

/**
 * An assistant's row. The row of the answer being streamed gets `live` and
 * alone renders again as the text grows, not the list around it (which
 * follows the end when the row's size changes); it stays the same component
 * once the answer is stored.
 */
const AssistantRow = memo(function AssistantRow({
  live,
  message,
  ...rest
}: ComponentProps<typeof AssistantBlock> & { live: LiveAnswerSource | null }) {
  const answer = useSyncExternalStore(live?.subscribe ?? noLive, live?.get ?? noAnswer);
  const shown = useMemo(() => withText(message, answer), [message, answer]);
  return <AssistantBlock message={shown} {...rest} />;
});

/** The key of row `index` of `withLive(stored, live)`: the streamed answer replaces a stored message of its id or follows them all. */
function rowKey(stored: Shown[], liveId: string | null, index: number): string | number {
  if (index < stored.length) return stored[index]?.id ?? index;
  return index === stored.length && liveId !== null ? liveId : index;
}

export function MessageList({
  messages,
  streamingId,
  live,
  workspaceId,
  openPath,
  openSourcePath,
  onAnswer,
  onPendingHidden,
  floating,
}: {
  messages: ConversationMessage[];
  /** The assistant message the running turn is writing, if any. */
  streamingId: string | null;
  /** The running turn's streamed answer, shown as it arrives. */
  live: LiveAnswerSource | null;
  workspaceId: string;
  openPath: PathOpener;
  openSourcePath: PathOpener;
  onAnswer: (messageId: string, index: number, answer: ApprovalAnswer) => void;
  onPendingHidden: (hidden: boolean) => void;
  /**
   * Shown over the bottom of the list, above its scroll-to-latest button. A
   * notice that comes and goes there leaves the list's height alone: in the
   * flow it would move every bubble of a list held at its end, the card the
   * person is about to click among them.
   */
  floating?: ReactNode;
}) {
  const stored = useMemo(() => messages.filter((m): m is Shown => m.role === "user" || m.role === "assistant"), [messages]);
  const liveIdOf = useCallback(() => live?.get()?.id ?? null, [live]);
  const liveId = useSyncExternalStore(live?.subscribe ?? noLive, live === null ? noAnswer : liveIdOf);
  const shown = useMemo(() => withLive(stored, liveId), [stored, liveId]);
  const streaming = liveId ?? streamingId;
  // The streamed text changes no row's key: a key function that stays the
  // same while it grows spares the list a re-measure of every row per frame.
  const getItemKey = useCallback((index: number) => rowKey(stored, liveId, index), [stored, liveId]);
  const scroller = useRef<HTMLDivElement>(null);
  const [atBottom, setAtBottom] = useState(true);
  const stick = useRef(true);
  const lastTop = useRef(0);
  const pinToEnd = useCallback(() => {
    const el = scroller.current;
    if (el === null || !stick.current) return;
    el.scrollTop = el.scrollHeight;
    lastTop.current = el.scrollTop;
  }, []);
  const pinnedTotal = useRef(0);
  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ESTIMATED_ROW_PX,
    overscan: 4,
    // A conversation opens at its end: start there rather than render its first bubbles for nothing.
    initialOffset: () => shown.length * ESTIMATED_ROW_PX,
    getItemKey,
    // A bubble that grows (the streamed answer, a measure after its first
    // render) resizes the list and moves the rows below it without a render
    // of the list: the virtualizer writes their places itself. Rows placed
    // by `top` stay in the list's layer, as they did when placed by a 2D
    // transform, instead of a compositing layer each.
    directDomUpdates: true,
    directDomUpdatesMode: "position",
    onChange: (instance) => {
      const total = instance.getTotalSize();
      if (total === pinnedTotal.current) return;
      pinnedTotal.current = total;
      pinToEnd();
    },
  });

  // Following stops only when the view moves up away from the end: bubbles
  // measured larger than estimated grow the list below a pinned view without
  // moving it, and must not count as the person scrolling away.
  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (el === null) return;
    const near = el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_BOTTOM_PX;
    if (near) stick.current = true;
    else if (el.scrollTop < lastTop.current) stick.current = false;
    lastTop.current = el.scrollTop;
    setAtBottom(near);
  }, []);

  // Another workspace's conversation opens at its end.
  useLayoutEffect(() => {
    stick.current = true;
  }, [workspaceId]);

  // Follow the newest message only while the person is reading at the
  // bottom: a question sent while reading further up leaves the view where it
  // is, and a call of its answer that waits out of view shows the notice.
  useLayoutEffect(() => {
    if (shown.length > 0) pinToEnd();
  }, [shown, pinToEnd]);

  // The pending-approval bar shows while a waiting card is mostly out of view
  // (the streamed text holds no calls: the stored messages name them all).
  const pendingKey = useMemo(
    () =>
      stored
        .flatMap((m) =>
          m.role === "assistant" ? (m.toolCalls ?? []).flatMap((c, i) => (c.approvalStatus === "pending" ? [approvalKey(m.id, i)] : [])) : [],
        )
        .join(","),
    [stored],
  );
  const virtualItems = virtualizer.getVirtualItems();
  const renderedKey = virtualItems.map((v) => v.key).join(",");
  useEffect(() => {
    const root = scroller.current;
    if (root === null || pendingKey === "") {
      onPendingHidden(false);
      return;
    }
    const cards = [...root.querySelectorAll<HTMLElement>('[data-state="pending"]')];
    if (cards.length === 0 || typeof IntersectionObserver === "undefined") {
      onPendingHidden(true);
      return;
    }
    const ratios = new Map<Element, number>();
    const observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) ratios.set(entry.target, entry.intersectionRatio);
        onPendingHidden(cards.some((card) => (ratios.get(card) ?? 0) < 0.4));
      },
      { root, threshold: [0, 0.4, 1] },
    );
    cards.forEach((card) => observer.observe(card));
    return () => observer.disconnect();
  }, [pendingKey, renderedKey, onPendingHidden]);

  return (
    <div className={styles.listWrap}>
      <div ref={scroller} className={styles.list} onScroll={onScroll} data-testid="message-list">
        <div ref={virtualizer.containerRef} style={{ position: "relative", width: "100%" }}>
          {virtualItems.map((item) => {
            const message = shown[item.index];
            if (message === undefined) return null;
            return (
              <div
                key={item.key}
                data-index={item.index}
                ref={virtualizer.measureElement}
                className={styles.row}
              >
                {message.role === "user" ? (
                  <UserBubble message={message} />
                ) : (
                  <AssistantRow
                    live={message.id === liveId ? live : null}
                    message={message}
                    streaming={message.id === streaming}
                    workspaceId={workspaceId}
                    openPath={openPath}
                    openSourcePath={openSourcePath}
                    onAnswer={onAnswer}
                  />
                )}
              </div>
            );
          })}
        </div>
      </div>
      <div className={styles.floating}>
        {!atBottom && (
          <button
            type="button"
            className={styles.toBottom}
            aria-label={texts.scrollToLatest}
            title={texts.scrollToLatestTitle}
            onClick={() => {
              const el = scroller.current;
              stick.current = true;
              el?.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
            }}
          >
            <ArrowDown size={16} aria-hidden />
          </button>
        )}
        {floating}
      </div>
    </div>
  );
}
