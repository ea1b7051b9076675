import { Button } from "../../ui/Button";
import { Modal } from "../../ui/Modal";
import { isFolderNode } from "../model/tree";
import { texts } from "./texts";
import type { ConflictChoice, PendingConflict } from "./useExplorer";
import styles from "./dialogs.module.css";

export function conflictHeadline(pending: PendingConflict): string {
  const op = pending.operation === "move" ? texts.move : texts.copy;
  const k = pending.conflicts.length;
  const total = pending.source.nodes.length;
  return k < total ? texts.conflictSome(op, total, k) : texts.conflictAll(op, k);
}

export function NameConflictDialog({ pending, onChoose }: { pending: PendingConflict | null; onChoose: (choice: ConflictChoice) => void }) {
  const op = pending?.operation === "move" ? texts.move : texts.copy;
  const conflicts = pending?.conflicts ?? [];
  return (
    <Modal
      open={pending !== null}
      onDismiss={() => onChoose("cancel")}
      title={texts.conflictTitle}
      testId="name-conflict-dialog"
      footer={
        <>
          <Button onClick={() => onChoose("cancel")}>{texts.cancel}</Button>
          <Button variant="danger" onClick={() => onChoose("replace")}>
            {texts.replace}
          </Button>
          <Button variant="primary" autoFocus onClick={() => onChoose("rename")}>
            {texts.autoRename}
          </Button>
        </>
      }
    >
      {pending !== null && (
        <>
          <p className={styles.text}>{conflictHeadline(pending)}</p>
          <ul className={styles.list}>
            {conflicts.slice(0, 20).map(({ sourceNode }) => (
              <li key={sourceNode.id} className={styles.listItem} title={sourceNode.name}>
                {isFolderNode(sourceNode) ? "📁" : "📄"} {sourceNode.name}
              </li>
            ))}
            {conflicts.length > 20 && <li className={styles.listItem}>{texts.conflictMore(conflicts.length)}</li>}
          </ul>
          <p className={styles.note}>{texts.conflictExplain(op)}</p>
        </>
      )}
    </Modal>
  );
}
