import { Button } from "../../ui/Button";
import { Modal } from "../../ui/Modal";
import { hostTexts } from "../texts";
import type { ConflictChoice } from "./saveController";
import styles from "./MarkdownEditorHost.module.css";

/** The file changed since it was read: keep the person's text over it, take the file's, or decide later. */
export function SaveConflictDialog({ open, onChoose }: { open: boolean; onChoose: (choice: ConflictChoice) => void }) {
  return (
    <Modal
      open={open}
      onDismiss={() => onChoose("cancel")}
      title={hostTexts.conflictTitle}
      closeLabel={hostTexts.close}
      testId="editor-conflict-dialog"
      footer={
        <>
          <Button onClick={() => onChoose("cancel")}>{hostTexts.conflictCancel}</Button>
          <Button variant="danger" onClick={() => onChoose("reload")}>
            {hostTexts.conflictReload}
          </Button>
          <Button variant="primary" autoFocus onClick={() => onChoose("overwrite")}>
            {hostTexts.conflictOverwrite}
          </Button>
        </>
      }
    >
      <p className={styles.conflictText}>{hostTexts.conflictMessage}</p>
    </Modal>
  );
}
