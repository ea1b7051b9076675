import { useId, type InputHTMLAttributes, type ReactNode } from "react";
import styles from "./Field.module.css";

interface FieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label: ReactNode;
  hint?: ReactNode;
  /** Something beside the input, such as a button or an image. */
  addon?: ReactNode;
}

/** A labelled text input; required fields carry a "*" after their label. */
export function Field({ label, hint, addon, required, ...input }: FieldProps) {
  const id = useId();
  return (
    <div className={styles.field}>
      <label htmlFor={id} className={styles.label}>
        {label}
        {required && <span className={styles.required}>*</span>}
        {hint !== undefined && <span className={styles.hint}>{hint}</span>}
      </label>
      <div className={styles.row}>
        <input id={id} className={styles.input} required={required} {...input} />
        {addon}
      </div>
    </div>
  );
}

export function ErrorLine({ text, testId }: { text: string; testId?: string }) {
  if (text === "") return null;
  return (
    <p className={styles.error} role="alert" data-testid={testId}>
      {text}
    </p>
  );
}
