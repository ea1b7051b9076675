import type { ReactNode } from "react";
import styles from "../explorer.module.css";

/** The designed empty or error state of a pane. */
export function EmptyState({
  icon,
  title,
  body,
  action,
  testId,
}: {
  icon: string;
  title?: ReactNode;
  body?: ReactNode;
  action?: { label: string; onClick: () => void };
  testId?: string;
}) {
  return (
    <div className={styles.emptyState} data-testid={testId}>
      <div className={styles.emptyIcon} aria-hidden>
        {icon}
      </div>
      {title !== undefined && <div className={styles.emptyTitle}>{title}</div>}
      {body !== undefined && <div className={styles.emptyBody}>{body}</div>}
      {action !== undefined && (
        <button type="button" className={styles.emptyButton} onClick={action.onClick}>
          {action.label}
        </button>
      )}
    </div>
  );
}
