import * as Dialog from "@radix-ui/react-dialog";
import type { ReactNode } from "react";
import { CloseButton } from "./CloseButton";
import styles from "./Modal.module.css";

interface ModalProps {
  open: boolean;
  /** Called for Escape, the close button and a click on the backdrop. */
  onDismiss: () => void;
  title: ReactNode;
  subtitle?: ReactNode;
  /** Accessible name for the close button; no close button when absent. */
  closeLabel?: string;
  width?: number;
  /** A busy dialog ignores Escape and backdrop clicks. */
  dismissable?: boolean;
  footer?: ReactNode;
  children: ReactNode;
  testId?: string;
}

/** The one dialog frame: dimmed backdrop, focus trap, Escape, labelled title. */
export function Modal({
  open,
  onDismiss,
  title,
  subtitle,
  closeLabel,
  width = 480,
  dismissable = true,
  footer,
  children,
  testId,
}: ModalProps) {
  return (
    <Dialog.Root
      open={open}
      onOpenChange={(next) => {
        if (!next && dismissable) onDismiss();
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className={styles.overlay} />
        <Dialog.Content
          className={styles.content}
          style={{ width }}
          data-testid={testId}
          aria-describedby={undefined}
          onPointerDownOutside={(event) => {
            if (!dismissable) event.preventDefault();
          }}
        >
          <header className={styles.header}>
            <div className={styles.headings}>
              <Dialog.Title className={styles.title}>{title}</Dialog.Title>
              {subtitle !== undefined && <p className={styles.subtitle}>{subtitle}</p>}
            </div>
            {closeLabel !== undefined && (
              <Dialog.Close asChild>
                <CloseButton label={closeLabel} disabled={!dismissable} />
              </Dialog.Close>
            )}
          </header>
          <div className={styles.body}>{children}</div>
          {footer !== undefined && <footer className={styles.footer}>{footer}</footer>}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
