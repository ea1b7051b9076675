/** One shown message: the person's bubble, or the assistant's reasoning, tool cards, text and sources. */
import { ChevronRight, FileText } from "lucide-react";
import { createContext, memo, useContext, useState } from "react";
import type { ApprovalAnswer } from "../loop/types";
import type { AssistantMessage, UserMessage } from "../store/types";
import { AttachmentChip } from "./AttachmentChip";
import { approvalKey, cardStates, reasoningSize, textPreview, type CardState } from "./format";
import { CopyButton, Markdown, type PathOpener } from "./Markdown";
import { texts } from "./texts";
import { ToolCard } from "./ToolCard";
import controls from "./controls.module.css";
import styles from "./MessageItem.module.css";

/**
 * The calls this page's run waits on the person for, by `approvalKey`: only
 * their cards can be answered here. A card another page's run asks about
 * shows what it asks without buttons that would do nothing.
 */
export const AnswerableCalls = createContext<ReadonlySet<string>>(new Set());

export const UserBubble = memo(function UserBubble({ message }: { message: UserMessage }) {
  return (
    <div className={styles.userRow} data-testid="user-message">
      {(message.attachments?.length ?? 0) > 0 && (
        <div className={styles.userChips}>
          {message.attachments?.map((a) => <AttachmentChip key={a.id} attachment={a} className={styles.userChip} />)}
        </div>
      )}
      <div className={styles.userBubble}>{textPreview(message.content)}</div>
    </div>
  );
});

function Reasoning({ text, streaming }: { text: string; streaming: boolean }) {
  const [open, setOpen] = useState(false);
  const size = reasoningSize(text);
  return (
    <div className={styles.reasoning}>
      <button type="button" className={styles.reasoningHead} aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span>💭 {streaming ? texts.reasoningStreaming : texts.reasoningDone}</span>
        <span className={controls.muted}>{texts.reasoningSize(size.chars, size.lines)}</span>
        <ChevronRight size={13} className={`${controls.chevron} ${open ? controls.chevronOpen : ""}`} aria-hidden />
      </button>
      {open && <div className={styles.reasoningBody}>{text}</div>}
    </div>
  );
}

function Sources({ paths, openPath }: { paths: string[]; openPath: PathOpener }) {
  const [failures, setFailures] = useState<Record<string, string>>({});
  return (
    <div className={styles.sources} data-testid="sources">
      <div className={styles.sourcesTitle}>{texts.sources(paths.length)}</div>
      {paths.map((path) => (
        <button
          key={path}
          type="button"
          className={styles.sourceRow}
          title={failures[path] === undefined ? texts.openTitle(path) : texts.openFailed(failures[path])}
          onClick={() => {
            void openPath(path).then((failure) =>
              setFailures((all) => {
                const next = { ...all };
                if (failure === null) delete next[path];
                else next[path] = failure;
                return next;
              }),
            );
          }}
        >
          <FileText size={12} aria-hidden />
          <span className={styles.sourcePath}>{path}</span>
          {failures[path] !== undefined && <span className={styles.sourceError}>{texts.openFailed(failures[path])}</span>}
        </button>
      ))}
    </div>
  );
}

export const AssistantBlock = memo(function AssistantBlock({
  message,
  streaming,
  workspaceId,
  openPath,
  openSourcePath,
  onAnswer,
}: {
  message: AssistantMessage;
  streaming: boolean;
  workspaceId: string;
  openPath: PathOpener;
  openSourcePath: PathOpener;
  onAnswer: (messageId: string, index: number, answer: ApprovalAnswer) => void;
}) {
  const calls = message.toolCalls ?? [];
  const states = cardStates(calls);
  const answerable = useContext(AnswerableCalls);
  const hasText = message.content !== "";
  const usage = message.usage;
  return (
    <div className={styles.assistant} data-testid="assistant-message" data-streaming={streaming ? "true" : "false"}>
      {(message.reasoningContent ?? "") !== "" && <Reasoning text={message.reasoningContent ?? ""} streaming={streaming && !hasText} />}
      {calls.map((call, index) => (
        // Keyed by place: a model may give two calls one id.
        <ToolCard
          key={index}
          call={call}
          state={states[index] as CardState}
          workspaceId={workspaceId}
          onAnswer={answerable.has(approvalKey(message.id, index)) ? (value) => onAnswer(message.id, index, value) : null}
        />
      ))}
      {streaming && !hasText && calls.length === 0 && (
        <div className={styles.thinking} data-testid="thinking">
          {texts.thinking}
          <span className={styles.dots} aria-hidden>
            <i />
            <i />
            <i />
          </span>
        </div>
      )}
      {hasText && (
        <div
          className={`${styles.answer} ${message.excludeFromLlm === true ? styles.notice : ""} ${streaming ? styles.streamingText : ""}`}
        >
          <Markdown text={message.content} openPath={openPath} streaming={streaming} />
        </div>
      )}
      {!streaming && hasText && (
        <div className={styles.answerTools}>
          {usage !== undefined && (
            <span className={controls.muted} title={texts.tokensTitle(usage.promptTokens, usage.completionTokens)}>
              {texts.tokens(usage.promptTokens + usage.completionTokens)}
            </span>
          )}
          <CopyButton text={message.content} label={texts.copy} />
        </div>
      )}
      {(message.sources?.length ?? 0) > 0 && <Sources paths={message.sources ?? []} openPath={openSourcePath} />}
    </div>
  );
});
