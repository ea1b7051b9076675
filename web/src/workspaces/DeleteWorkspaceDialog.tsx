import { useEffect, useState } from "react";
import { Button } from "../ui/Button";
import { Field } from "../ui/Field";
import { Modal } from "../ui/Modal";
import { texts } from "./texts";
import styles from "./DeleteWorkspaceDialog.module.css";

interface DeleteWorkspaceDialogProps {
  open: boolean;
  name: string;
  onConfirm: () => void;
  onCancel: () => void;
}

export function DeleteWorkspaceDialog({ open, name, onConfirm, onCancel }: DeleteWorkspaceDialogProps) {
  const [typed, setTyped] = useState("");
  useEffect(() => {
    if (open) setTyped("");
  }, [open]);
  const matches = typed.trim() === name;
  return (
    <Modal
      open={open}
      onDismiss={onCancel}
      title={texts.deleteTitle}
      subtitle={texts.deleteSubtitle}
      closeLabel={texts.close}
      testId="delete-workspace-dialog"
      footer={
        <>
          <Button onClick={onCancel}>{texts.cancel}</Button>
          <Button variant="danger" disabled={!matches} onClick={onConfirm} data-testid="delete-workspace-confirm">
            {texts.deleteConfirm}
          </Button>
        </>
      }
    >
      <p className={styles.question}>{texts.deleteQuestion(name)}</p>
      <Field
        label={texts.deleteField}
        required
        placeholder={name}
        value={typed}
        autoFocus
        onChange={(event) => setTyped(event.target.value)}
        data-testid="delete-workspace-name"
      />
      {typed !== "" && !matches && <p className={styles.mismatch}>{texts.deleteMismatch}</p>}
      <p className={styles.warning}>{texts.deleteWarning}</p>
    </Modal>
  );
}
