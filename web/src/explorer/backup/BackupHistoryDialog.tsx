/** The backups that office edits leave beside a document, and copying one back. */
import { useState } from "react";
import { BUS, dispatchBus, isRecord, useBusListener } from "../../lib/bus";
import { alertDialog, confirmDialog } from "../../dialogs/dialogs";
import { invokeCommand, isDesktopShell } from "../../native/shell";
import { Button } from "../../ui/Button";
import { Modal } from "../../ui/Modal";
import { Spinner } from "../../ui/Spinner";
import { formatBytes, formatTime } from "../model/tree";
import { texts } from "./texts";
import styles from "./BackupHistoryDialog.module.css";

interface Backup {
  fileName: string;
  sizeBytes: number;
  modifiedAt: string;
}

interface Request {
  workspaceId: string;
  resourceId: string;
  resourceName: string;
}

type Load = { kind: "loading" } | { kind: "error"; text: string } | { kind: "loaded"; backups: Backup[]; originalFileName: string };

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function BackupHistoryDialog() {
  const [request, setRequest] = useState<Request | null>(null);
  const [load, setLoad] = useState<Load>({ kind: "loading" });
  const [restoring, setRestoring] = useState<string | null>(null);

  const reload = async (target: Request) => {
    setLoad({ kind: "loading" });
    if (!isDesktopShell()) {
      setLoad({ kind: "error", text: texts.desktopOnly });
      return;
    }
    try {
      const answer = await invokeCommand<{ originalFileName: string; backups: Backup[] }>("recovery_list_backups", {
        workspaceId: target.workspaceId,
        resourceId: target.resourceId,
      });
      setLoad({ kind: "loaded", backups: answer.backups, originalFileName: answer.originalFileName });
    } catch (error) {
      setLoad({ kind: "error", text: texts.loadFailed(errorText(error)) });
    }
  };

  useBusListener(BUS.backupHistory, (detail) => {
    if (!isRecord(detail) || typeof detail.workspaceId !== "string" || typeof detail.resourceId !== "string") return;
    const next = { workspaceId: detail.workspaceId, resourceId: detail.resourceId, resourceName: String(detail.resourceName ?? "") };
    setRequest(next);
    void reload(next);
  });

  const restore = async (backup: Backup) => {
    if (request === null) return;
    const yes = await confirmDialog(texts.confirm(request.resourceName, backup.fileName, formatTime(backup.modifiedAt, true)), {
      kind: "warning",
      title: texts.confirmTitle,
    });
    if (!yes) return;
    setRestoring(backup.fileName);
    try {
      const result = await invokeCommand<{ restored: string; preRestoreSnapshot?: string; bytesRestored: number }>("recovery_restore_backup", {
        params: { workspaceId: request.workspaceId, resourceId: request.resourceId, backupFileName: backup.fileName },
      });
      alertDialog(texts.done(backup.fileName, result.bytesRestored, result.preRestoreSnapshot), { kind: "info", title: texts.doneTitle });
      await reload(request);
      dispatchBus(BUS.resourceMetadataUpdated, { workspaceId: request.workspaceId, resourceId: request.resourceId });
    } catch (error) {
      alertDialog(texts.failed(errorText(error)), { kind: "error" });
    } finally {
      setRestoring(null);
    }
  };

  const close = () => {
    if (restoring !== null) return;
    setRequest(null);
    setLoad({ kind: "loading" });
  };

  return (
    <Modal
      open={request !== null}
      onDismiss={close}
      dismissable={restoring === null}
      title={`📜 ${texts.title(request?.resourceName ?? "")}`}
      subtitle={texts.note}
      closeLabel={texts.close}
      width={720}
      testId="backup-dialog"
      footer={
        <>
          {load.kind === "loaded" && <span className={styles.total}>{texts.total(load.backups.length)}</span>}
          <Button onClick={close} disabled={restoring !== null}>
            {texts.close}
          </Button>
        </>
      }
    >
      {load.kind === "loading" && (
        <div className={styles.center}>
          <Spinner size={16} /> {texts.loading}
        </div>
      )}
      {load.kind === "error" && <div className={styles.error}>⚠️ {load.text}</div>}
      {load.kind === "loaded" && load.backups.length === 0 && (
        <div className={styles.center}>
          <div>📭 {texts.emptyTitle}</div>
          <div className={styles.muted}>{texts.emptyBody}</div>
        </div>
      )}
      {load.kind === "loaded" && load.backups.length > 0 && (
        <table className={styles.table}>
          <thead>
            <tr>
              {texts.columns.map((c) => (
                <th key={c}>{c}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {load.backups.map((backup) => (
              <tr key={backup.fileName}>
                <td className={styles.name} title={backup.fileName}>
                  {backup.fileName.includes(".pre-restore-") && <span className={styles.badge}>{texts.snapshot}</span>}
                  {backup.fileName}
                </td>
                <td>{formatBytes(backup.sizeBytes, 2)}</td>
                <td>{formatTime(backup.modifiedAt, true)}</td>
                <td>
                  <Button title={texts.restoreTip} disabled={restoring !== null} onClick={() => void restore(backup)}>
                    {restoring === backup.fileName ? texts.restoring : texts.restore}
                  </Button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Modal>
  );
}
