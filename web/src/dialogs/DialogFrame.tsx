import * as Dialog from "@radix-ui/react-dialog";
import { useEffect, useRef, type ReactNode } from "react";
import { CloseButton } from "../ui/CloseButton";
import { texts } from "./texts";
import styles from "./DialogFrame.module.css";

export type Tone = "blue" | "amber" | "red";

/** Frames shown right now, newest last: only the newest answers the keys. */
const shownFrames: symbol[] = [];

interface DialogFrameProps {
  visible: boolean;
  tone: Tone;
  mark: string;
  title: string;
  message: string;
  onConfirm: () => void;
  onCancel: () => void;
  confirmTone: Tone;
  /** A message has one button; a question has two. */
  withCancel: boolean;
  extra?: ReactNode;
  testId: string;
}

/**
 * The frame shared by the question and the message: Enter anywhere in the
 * page confirms, Escape cancels, the backdrop cancels, the box itself does not.
 */
export function DialogFrame(props: DialogFrameProps) {
  const { visible, onConfirm, onCancel } = props;
  const confirmRef = useRef<HTMLButtonElement>(null);
  const latest = useRef({ onConfirm, onCancel });
  latest.current = { onConfirm, onCancel };

  useEffect(() => {
    if (!visible) return undefined;
    const self = Symbol("frame");
    shownFrames.push(self);
    const onKey = (event: KeyboardEvent) => {
      if (shownFrames[shownFrames.length - 1] !== self) return;
      if (event.key === "Enter") {
        event.preventDefault();
        event.stopPropagation();
        latest.current.onConfirm();
      } else if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        latest.current.onCancel();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      shownFrames.splice(shownFrames.indexOf(self), 1);
    };
  }, [visible]);

  return (
    <Dialog.Root open modal={visible}>
      <Dialog.Portal>
        <div className={`${styles.backdrop} ${visible ? "" : styles.leaving}`} onMouseDown={onCancel} />
        <Dialog.Content
          className={`${styles.box} ${visible ? "" : styles.leaving}`}
          data-testid={props.testId}
          data-state-visible={visible}
          aria-describedby={undefined}
          onOpenAutoFocus={(event) => {
            event.preventDefault();
            confirmRef.current?.focus();
          }}
          onEscapeKeyDown={(event) => event.preventDefault()}
          onPointerDownOutside={(event) => event.preventDefault()}
        >
          <header className={`${styles.header} ${styles[props.tone]}`}>
            <span className={styles.mark} aria-hidden="true">
              {props.mark}
            </span>
            <Dialog.Title className={styles.title}>{props.title}</Dialog.Title>
            <CloseButton label={texts.close} onClick={onCancel} />
          </header>
          <div className={styles.message}>{props.message}</div>
          {props.extra}
          <footer className={styles.footer}>
            {props.withCancel && (
              <button type="button" className={styles.cancel} onClick={onCancel}>
                {texts.cancel}
              </button>
            )}
            <button
              type="button"
              ref={confirmRef}
              className={`${styles.confirm} ${styles[`confirm_${props.confirmTone}`]}`}
              onClick={onConfirm}
            >
              {texts.ok}
            </button>
          </footer>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
