import { useEffect, useRef, useState, type FormEvent } from "react";
import { Button } from "../../ui/Button";
import { Modal } from "../../ui/Modal";
import styles from "./MarkdownEditor.module.css";

export interface DialogField {
  label: string;
  preset?: string | undefined;
}

export interface DialogRequest {
  title: string;
  fields: DialogField[];
  onConfirm: (values: string[]) => void;
}

interface InputDialogProps {
  request: DialogRequest | null;
  confirmText: string;
  cancelText: string;
  onClose: () => void;
}

/** A small form: one field per entry, the first focused; Enter confirms. */
export function InputDialog({ request, confirmText, cancelText, onClose }: InputDialogProps) {
  const [values, setValues] = useState<string[]>([]);
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (request !== null) setValues(request.fields.map((f) => f.preset ?? ""));
  }, [request]);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (request === null) return;
    onClose();
    request.onConfirm(request.fields.map((_, i) => values[i] ?? ""));
  };

  return (
    <Modal
      open={request !== null}
      onDismiss={onClose}
      title={request?.title ?? ""}
      width={400}
      testId="editor-dialog"
      footer={
        <>
          <Button variant="secondary" onClick={onClose}>
            {cancelText}
          </Button>
          <Button variant="primary" type="submit" form="editor-dialog-form">
            {confirmText}
          </Button>
        </>
      }
    >
      <form id="editor-dialog-form" className={styles.dialogForm} onSubmit={submit}>
        {request?.fields.map((field, i) => (
          <label key={field.label} className={styles.dialogField}>
            <span>{field.label}</span>
            <input
              ref={i === 0 ? first : undefined}
              autoFocus={i === 0}
              className={styles.dialogInput}
              value={values[i] ?? ""}
              onChange={(event) => setValues((old) => old.map((v, j) => (j === i ? event.target.value : v)))}
            />
          </label>
        ))}
      </form>
    </Modal>
  );
}
