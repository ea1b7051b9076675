/** The input area: attachments, quick actions, the text and the send button, writing into the document. */
import { ArrowUp, FileEdit, Paperclip, Square, X } from "lucide-react";
import { useLayoutEffect, useRef, useState, type DragEvent } from "react";
import { dropZoneProps, useDragState } from "../../explorer";
import type { Attachment } from "../store/types";
import { AttachmentChip } from "./AttachmentChip";
import { quickActionPrompt } from "./format";
import { QUICK_ACTIONS, texts, type QuickActionId } from "./texts";
import controls from "./controls.module.css";
import styles from "./Composer.module.css";

const LINE_PX = 22;
const MAX_LINES = 8;

export interface WriteMode {
  on: boolean;
  mode: "append" | "replace";
}

export function Composer({
  workspaceId,
  input,
  onInput,
  attachments,
  onRemoveAttachment,
  onClearAttachments,
  running,
  hasModel,
  editorActive,
  writeMode,
  onWriteMode,
  onSend,
  onQuickAction,
  onAbort,
}: {
  workspaceId: string;
  input: string;
  onInput: (text: string) => void;
  attachments: Attachment[];
  onRemoveAttachment: (id: string) => void;
  onClearAttachments: () => void;
  running: boolean;
  hasModel: boolean;
  editorActive: boolean;
  writeMode: WriteMode;
  onWriteMode: (mode: WriteMode) => void;
  onSend: () => void;
  onQuickAction: (prompt: string) => void;
  onAbort: () => void;
}) {
  const area = useRef<HTMLTextAreaElement>(null);
  const [browserHover, setHover] = useState(false);
  const drag = useDragState();
  // The explorer's own drag is pointer-driven: its target says when it is over this area.
  const hover = browserHover || (drag.isDragging && drag.target?.kind === "chat-attach" && drag.target.workspaceId === workspaceId);
  const canSend = hasModel && !running && (input.trim() !== "" || attachments.length > 0);

  useLayoutEffect(() => {
    const el = area.current;
    if (el === null) return;
    el.style.height = "auto";
    // The placeholder is long: an empty input stays one line and shows what fits.
    const wanted = input === "" ? LINE_PX : el.scrollHeight;
    el.style.height = `${Math.min(Math.max(wanted, LINE_PX), LINE_PX * MAX_LINES)}px`;
  }, [input]);

  // Files dragged in from the system are not attachments: only the explorer's own drag is.
  const browserDrag = {
    onDragEnter: (e: DragEvent) => {
      e.preventDefault();
      setHover(true);
    },
    onDragOver: (e: DragEvent) => e.preventDefault(),
    onDragLeave: (e: DragEvent) => {
      if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setHover(false);
    },
    onDrop: (e: DragEvent) => {
      e.preventDefault();
      setHover(false);
    },
  };

  const showQuick = attachments.length > 0 && input === "" && !running;
  return (
    <div
      className={`${styles.composer} ${hover ? styles.composerHover : ""}`}
      {...dropZoneProps({ workspaceId, folderId: null, kind: "chat-attach" })}
      {...browserDrag}
      data-testid="chat-composer"
    >
      {hover && <div className={styles.dropHint}>{texts.dropHint}</div>}
      {showQuick && (
        <div className={styles.quick} data-testid="quick-actions">
          <div className={styles.quickHead}>
            <Paperclip size={13} aria-hidden />
            <span>{texts.quickTitle(attachments.length)}</span>
            <button
              type="button"
              className={controls.iconButton}
              aria-label={texts.quickClose}
              title={texts.quickCloseTitle}
              onClick={onClearAttachments}
            >
              <X size={13} aria-hidden />
            </button>
          </div>
          <div className={styles.quickGrid}>
            {QUICK_ACTIONS.map((action) => {
              const prompt = quickActionPrompt(action.id as QuickActionId, attachments);
              return (
                <button
                  key={action.id}
                  type="button"
                  className={`${styles.quickAction} ${action.emphasised ? styles.quickEmphasised : ""}`}
                  title={prompt}
                  disabled={!hasModel}
                  onClick={() => onQuickAction(prompt)}
                >
                  <span className={styles.quickTitle}>{action.title}</span>
                  <span className={styles.quickHint}>{action.hint}</span>
                </button>
              );
            })}
          </div>
          <div className={styles.quickFooter}>{texts.quickFooter}</div>
        </div>
      )}
      {attachments.length > 0 && (
        <div className={styles.chips}>
          {attachments.map((a) => (
            <AttachmentChip key={a.id} attachment={a} onRemove={() => onRemoveAttachment(a.id)} />
          ))}
        </div>
      )}
      <div className={styles.inputRow}>
        <textarea
          ref={area}
          className={styles.textarea}
          rows={1}
          value={input}
          placeholder={texts.placeholder}
          disabled={!hasModel}
          onChange={(e) => onInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              if (canSend) onSend();
            }
          }}
          data-testid="chat-input"
        />
        {running ? (
          <button type="button" className={controls.abortButton} aria-label={texts.abortAria} onClick={onAbort}>
            <Square size={12} aria-hidden fill="currentColor" />
            {texts.abort}
          </button>
        ) : (
          <button type="button" className={controls.sendButton} aria-label={texts.sendAria} disabled={!canSend} onClick={onSend}>
            <ArrowUp size={14} aria-hidden />
            {texts.send}
          </button>
        )}
      </div>
      {editorActive && (
        <div className={styles.writeBar}>
          <button
            type="button"
            className={`${styles.toggle} ${writeMode.on ? styles.toggleOn : ""}`}
            aria-pressed={writeMode.on}
            onClick={() => onWriteMode({ ...writeMode, on: !writeMode.on })}
          >
            <FileEdit size={12} aria-hidden />
            {texts.writeToDoc}
          </button>
          {writeMode.on && (
            <div className={styles.segmented} role="radiogroup">
              {(["append", "replace"] as const).map((mode) => (
                <button
                  key={mode}
                  type="button"
                  role="radio"
                  aria-checked={writeMode.mode === mode}
                  className={writeMode.mode === mode ? styles.segmentOn : styles.segment}
                  onClick={() => onWriteMode({ on: true, mode })}
                >
                  {mode === "append" ? texts.writeAppend : texts.writeReplace}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
