import { Coins } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "../ui/Button";
import { Modal } from "../ui/Modal";
import { setManualSummaryAsker, type ManualSummaryQuestion } from "./summaryActions";
import { aiTexts } from "./texts";
import styles from "./ManualSummaryConfirmDialog.module.css";

const t = aiTexts.confirm;

/** Below 1 KiB in bytes, below 1 MiB in KiB with one decimal, else MiB with two. */
export function summarySizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(2)} MB`;
}

interface Pending {
  question: ManualSummaryQuestion;
  resolve: (answer: { confirmed: boolean; neverAgain: boolean }) => void;
}

/** Asks before a cloud model writes a summary; Escape and the backdrop cancel. */
export function ManualSummaryConfirmHost() {
  const [pending, setPending] = useState<Pending | null>(null);
  const [neverAgain, setNeverAgain] = useState(false);
  const current = useRef<Pending | null>(null);

  useEffect(() => {
    setManualSummaryAsker(
      (question) =>
        new Promise((resolve) => {
          // A question asked again supersedes the open one, which counts as cancelled.
          current.current?.resolve({ confirmed: false, neverAgain: false });
          const next = { question, resolve };
          current.current = next;
          setNeverAgain(false);
          setPending(next);
        }),
    );
    return () => setManualSummaryAsker(null);
  }, []);

  const answer = (confirmed: boolean) => {
    const open = current.current;
    if (open === null) return;
    current.current = null;
    setPending(null);
    open.resolve({ confirmed, neverAgain: confirmed && neverAgain });
  };

  const question = pending?.question;
  return (
    <Modal
      open={pending !== null}
      onDismiss={() => answer(false)}
      title={
        <span className={styles.title}>
          <Coins size={16} /> {t.title}
        </span>
      }
      subtitle={t.subtitle}
      width={460}
      testId="manual-summary-confirm"
      footer={
        <>
          <Button onClick={() => answer(false)}>{t.cancel}</Button>
          <Button variant="primary" autoFocus onClick={() => answer(true)} data-testid="manual-summary-proceed">
            {t.proceed}
          </Button>
        </>
      }
    >
      {question !== undefined && (
        <div className={styles.body}>
          <p className={styles.intro}>{t.intro(question.fileName)}</p>
          <dl className={styles.rows}>
            {question.sizeBytes > 0 && (
              <>
                <dt>{t.size}</dt>
                <dd>{summarySizeText(question.sizeBytes)}</dd>
              </>
            )}
            <dt>{t.model}</dt>
            <dd className={styles.mono}>{question.hint.modelId}</dd>
            <dt>{t.vendor}</dt>
            <dd>{question.hint.vendorLabel}</dd>
          </dl>
          <p className={styles.note}>{t.note}</p>
          <p className={styles.muted}>{t.local}</p>
          <label className={styles.checkbox}>
            <input type="checkbox" checked={neverAgain} onChange={(e) => setNeverAgain(e.target.checked)} />
            {t.neverAgain}
            <span className={styles.muted}>{t.neverAgainRemark}</span>
          </label>
        </div>
      )}
    </Modal>
  );
}

