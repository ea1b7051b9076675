/** The progress of long imports and deletions, bottom right. */
import { useEffect, useRef, useState } from "react";
import { BUS, dispatchBus, isRecord, useBusListener } from "../../lib/bus";
import { formatBytes } from "../model/tree";
import type { ProgressEvent } from "./progress";
import { percentOf } from "./rules";
import { texts } from "./texts";
import styles from "./dialogs.module.css";

export function mergeProgress(shown: ProgressEvent | null, event: ProgressEvent): ProgressEvent {
  return event.phase === "start" || shown === null ? event : { ...shown, ...event };
}

export function ImportProgressToast() {
  const [state, setState] = useState<ProgressEvent | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useBusListener(BUS.importProgress, (detail) => {
    if (!isRecord(detail) || typeof detail.phase !== "string") return;
    const event = detail as unknown as ProgressEvent;
    setState((shown) => mergeProgress(shown, event));
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    if (event.phase === "done" || event.phase === "error") {
      timer.current = setTimeout(() => setState(null), event.phase === "done" ? 1800 : 4500);
    }
  });
  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);
  if (state === null) return null;
  const op = state.op ?? "import";
  const t = texts.progress[op];
  const running = state.phase === "start" || state.phase === "progress";
  const percent = percentOf(state.current, state.total);
  const headline = state.phase === "error" ? `⚠️ ${t.error}` : state.phase === "done" ? `✅ ${t.done}` : `${t.icon} ${t.running}`;
  return (
    <div className={styles.toast} role="status" aria-live="polite" data-testid="progress-toast">
      <div className={styles.toastHead}>
        <span data-testid="progress-state">{headline}</span>
        {running && op === "import" ? (
          <button type="button" className={styles.smallButton} title={texts.importCancelTip} onClick={() => dispatchBus(BUS.importCancel)}>
            {texts.importCancel}
          </button>
        ) : (
          <button type="button" className={styles.smallButton} title={texts.closeTip} aria-label={texts.closeTip} onClick={() => setState(null)}>
            {texts.close}
          </button>
        )}
      </div>
      {state.phase === "error" ? (
        state.errorMessage !== undefined && <div className={styles.toastError} data-testid="progress-error">{state.errorMessage}</div>
      ) : (
        <div className={styles.toastLine} data-testid="progress-count">
          {state.current} / {state.total} {t.unit}
          {(state.totalBytes ?? 0) > 0 ? texts.progressTotalSize(formatBytes(state.totalBytes ?? 0, 1)) : ""}
        </div>
      )}
      {running && state.fileName !== undefined && state.fileName !== "" && (
        <div className={styles.toastLine} title={state.fileName}>
          {texts.progressCurrent(state.fileName)}
        </div>
      )}
      <div className={styles.bar}>
        {running && state.current === 0 ? <div className={styles.sweep} /> : <div className={styles.barFill} style={{ width: `${percent}%` }} />}
      </div>
    </div>
  );
}
