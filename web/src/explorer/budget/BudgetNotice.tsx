/** A small toast at the top right when a chat request had to be shrunk or was refused for size. */
import { useEffect, useRef, useState } from "react";
import { budgetEventBus, type BudgetEvent } from "./budgetEvents";
import { budgetNoticeText, closeLabel } from "./texts";
import styles from "./BudgetNotice.module.css";

export function BudgetNotice() {
  const [event, setEvent] = useState<BudgetEvent | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    const stop = budgetEventBus.subscribe((next) => {
      setEvent(next);
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = setTimeout(() => setEvent(null), budgetNoticeText(next).durationMs);
    });
    return () => {
      stop();
      if (timer.current !== null) clearTimeout(timer.current);
    };
  }, []);
  if (event === null) return null;
  const text = budgetNoticeText(event);
  return (
    <div className={`${styles.notice} ${styles[text.tone]}`} role="status" aria-live="polite" data-testid="budget-notice">
      <span className={styles.icon} aria-hidden>
        {text.icon}
      </span>
      <div className={styles.texts}>
        <div className={styles.title}>{text.title}</div>
        <div className={styles.body}>{text.body}</div>
      </div>
      <button type="button" className={styles.close} title={closeLabel} aria-label={closeLabel} onClick={() => setEvent(null)}>
        ×
      </button>
    </div>
  );
}
