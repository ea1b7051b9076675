/**
 * Copies a workspace, a folder or a file out to a folder of the user's
 * choice. Opened by `torva-export-request`; the requester learns the outcome
 * at most once.
 */
import { useRef, useState } from "react";
import { BUS, isRecord, useBusListener } from "../../lib/bus";
import { hasNativeDialogs } from "../../native/shell";
import { Button } from "../../ui/Button";
import { Modal } from "../../ui/Modal";
import { percentOf } from "../operations/rules";
import {
  pickExportTargetDir,
  revealInExplorer,
  scopeText,
  startExport,
  failuresByReason,
  summarizeExportReport,
  type ExportProgress,
  type ExportReport,
  type ExportScope,
} from "./exportService";
import { POLICIES, texts, type ConflictPolicy } from "./texts";
import styles from "./ExportDialog.module.css";

export type ExportOutcome = { kind: "done"; report: ExportReport } | { kind: "cancelled" } | { kind: "error"; error: string };

export interface ExportRequest {
  workspaceId: string;
  scope: ExportScope;
  settleCallback?: (outcome: ExportOutcome) => void;
}

type Phase = "config" | "running" | "done" | "error";

function ExportDialog({ request, onClose }: { request: ExportRequest; onClose: () => void }) {
  const [phase, setPhase] = useState<Phase>("config");
  const [targetDir, setTargetDir] = useState<string | null>(null);
  const [policy, setPolicy] = useState<ConflictPolicy>("skip");
  const [progress, setProgress] = useState<ExportProgress | null>(null);
  const [report, setReport] = useState<ExportReport | null>(null);
  const [errorText, setErrorText] = useState("");
  const scope = scopeText(request.scope);
  // Without a folder picker (a page served to a browser on the same machine) the path is typed.
  const [typed] = useState(() => !hasNativeDialogs());

  // The host hands every request over with a callback that answers at most once.
  const settle = (outcome: ExportOutcome) => request.settleCallback?.(outcome);

  const fail = (text: string) => {
    const shown = text === "" ? texts.unknownError : text;
    setErrorText(shown);
    setPhase("error");
    settle({ kind: "error", error: shown });
  };

  const browse = async () => {
    try {
      const picked = await pickExportTargetDir(texts.pickTitleFor(scope));
      if (picked !== null) setTargetDir(picked);
    } catch (error) {
      fail(texts.pickFailed(error instanceof Error ? error.message : String(error)));
    }
  };

  const start = async () => {
    if (targetDir === null) {
      setErrorText(texts.chooseFirst);
      return;
    }
    setPhase("running");
    try {
      const result = await startExport({
        workspaceId: request.workspaceId,
        resourceIds: request.scope.resourceIds,
        targetDir,
        conflictPolicy: policy,
        onProgress: setProgress,
      });
      setReport(result);
      setPhase("done");
      settle({ kind: "done", report: result });
    } catch (error) {
      fail(error instanceof Error ? error.message : String(error));
    }
  };

  const close = () => {
    if (phase === "config") settle({ kind: "cancelled" });
    onClose();
  };

  const footer =
    phase === "config" ? (
      <>
        <Button onClick={close}>{texts.cancel}</Button>
        <Button variant="primary" disabled={targetDir === null} onClick={() => void start()} data-testid="export-start">
          {texts.start}
        </Button>
      </>
    ) : phase === "running" ? (
      <Button disabled>{texts.exporting}</Button>
    ) : phase === "done" ? (
      <>
        <Button
          onClick={() =>
            report !== null && revealInExplorer(report.targetDir).catch((error: unknown) => console.warn("[ExportDialog] revealInExplorer failed:", error))
          }
        >
          {texts.reveal}
        </Button>
        <Button variant="primary" onClick={close}>
          {texts.close}
        </Button>
      </>
    ) : (
      <Button onClick={close}>{texts.close}</Button>
    );

  return (
    <Modal
      open
      onDismiss={close}
      dismissable={phase !== "running"}
      title={texts.headers[phase]}
      subtitle={texts.scope(scope)}
      width={520}
      footer={footer}
      testId="export-dialog"
    >
      {phase === "config" && (
        <div className={styles.form}>
          <label className={styles.label} htmlFor="export-target">
            {texts.targetDir}
          </label>
          <div className={styles.row}>
            {typed ? (
              <input
                id="export-target"
                className={`${styles.input} ${styles.typed}`}
                value={targetDir ?? ""}
                onChange={(event) => setTargetDir(event.target.value.trim() === "" ? null : event.target.value)}
                placeholder={texts.typePlaceholder}
                spellCheck={false}
                autoFocus
                data-testid="export-target"
              />
            ) : (
              <>
                <input id="export-target" className={styles.input} readOnly value={targetDir ?? ""} placeholder={texts.targetPlaceholder} data-testid="export-target" />
                <Button onClick={() => void browse()} data-testid="export-browse">
                  {texts.browse}
                </Button>
              </>
            )}
          </div>
          {errorText !== "" && <div className={styles.error}>{errorText}</div>}
          <fieldset className={styles.policies}>
            <legend className={styles.label}>{texts.onConflict}</legend>
            {POLICIES.map((p) => (
              <label key={p.value} className={styles.policy}>
                <input type="radio" name="export-policy" value={p.value} checked={policy === p.value} onChange={() => setPolicy(p.value)} />
                <span>
                  <span className={styles.policyLabel}>{p.label}</span>
                  <span className={styles.hint}>{p.hint}</span>
                </span>
              </label>
            ))}
          </fieldset>
        </div>
      )}
      {phase === "running" && (
        <div className={styles.form}>
          <div>{progress === null ? texts.preparing : texts.counting(progress.completed, progress.total)}</div>
          <div className={styles.bar}>
            <div className={styles.barFill} style={{ width: `${progress === null ? 0 : percentOf(progress.completed, progress.total)}%` }} />
          </div>
          {progress !== null && <div className={styles.hint}>{texts.current(progress.currentPath)}</div>}
        </div>
      )}
      {phase === "done" && report !== null && (
        <div className={styles.form} data-testid="export-done">
          <div className={styles.summary}>✅ {summarizeExportReport(report)}</div>
          <div className={styles.hint}>{texts.location(report.targetDir)}</div>
          <div className={styles.hint}>
            {texts.stats(report.copied, report.skipped, report.renamed, report.failed.length, (report.elapsedMs / 1000).toFixed(1))}
          </div>
          {report.failed.length > 0 && (
            <details>
              <summary>{texts.failedDetails(report.failed.length)}</summary>
              <ul className={styles.failures}>
                {failuresByReason(report.failed).map((group) => (
                  <li key={group.reason}>
                    {texts.failureReason(group.reason, group.paths.length)}
                    <ul className={styles.failurePaths}>
                      {group.paths.map((path, i) => (
                        <li key={i}>{path}</li>
                      ))}
                    </ul>
                  </li>
                ))}
              </ul>
            </details>
          )}
          {(report.warnings ?? []).length > 0 && (
            <details>
              <summary>{texts.warningDetails((report.warnings ?? []).length)}</summary>
              <ul className={styles.failures}>
                {(report.warnings ?? []).map((w) => (
                  <li key={w.relPath}>
                    {w.relPath}: {w.reason}
                  </li>
                ))}
              </ul>
            </details>
          )}
          {(report.leftovers ?? []).length > 0 && (
            <details>
              <summary>{texts.leftoverDetails((report.leftovers ?? []).length)}</summary>
              <ul className={styles.failures}>
                {(report.leftovers ?? []).map((path) => (
                  <li key={path}>{path}</li>
                ))}
              </ul>
            </details>
          )}
        </div>
      )}
      {phase === "error" && <div className={styles.error}>{errorText}</div>}
    </Modal>
  );
}

/** The request with a settle callback that answers at most once, whoever calls it. */
function settlingOnce(request: ExportRequest): ExportRequest {
  const callback = request.settleCallback;
  if (callback === undefined) return request;
  let settled = false;
  return {
    ...request,
    settleCallback: (outcome) => {
      if (settled) return;
      settled = true;
      callback(outcome);
    },
  };
}

export function ExportDialogHost() {
  const [request, setRequest] = useState<ExportRequest | null>(null);
  const serial = useRef(0);
  const current = useRef<ExportRequest | null>(null);
  useBusListener(BUS.exportRequest, (detail) => {
    const valid =
      isRecord(detail) && typeof detail.workspaceId === "string" && isRecord(detail.scope) && Array.isArray(detail.scope.resourceIds);
    if (!valid) {
      console.warn("[ExportDialogHost] invalid event payload:", detail);
      const settleCallback = isRecord(detail) ? detail.settleCallback : undefined;
      if (typeof settleCallback === "function") settleCallback({ kind: "error", error: texts.invalidPayload });
      return;
    }
    // The request it replaces learns that its export was cancelled: its
    // requester must not wait for ever. (Done here rather than in the dialog's
    // unmount, which development builds run once on mount.)
    current.current?.settleCallback?.({ kind: "cancelled" });
    current.current = settlingOnce(detail as unknown as ExportRequest);
    serial.current++;
    setRequest(current.current);
  });
  if (request === null) return null;
  const close = () => {
    current.current = null;
    setRequest(null);
  };
  return <ExportDialog key={serial.current} request={request} onClose={close} />;
}
