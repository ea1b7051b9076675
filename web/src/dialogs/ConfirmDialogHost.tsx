import { useRef, useState } from "react";
import { BUS, isRecord, useBusListener } from "../lib/bus";
import { DialogFrame, type Tone } from "./DialogFrame";
import type { CheckboxRequest, ConfirmRequest } from "./dialogs";
import { confirmKinds, type ConfirmKind } from "./texts";
import { useFadingRequest } from "./useFadingRequest";
import styles from "./DialogFrame.module.css";

const tones: Record<ConfirmKind, Tone> = { info: "blue", warning: "amber", danger: "red" };

function kindOf(value: unknown): ConfirmKind {
  return value === "warning" || value === "danger" ? value : "info";
}

function asPlain(detail: unknown): ConfirmRequest | null {
  if (!isRecord(detail) || typeof detail.message !== "string" || detail.message === "") return null;
  if (typeof detail.resolve !== "function") return null;
  return detail as unknown as ConfirmRequest;
}

function asCheckbox(detail: unknown): CheckboxRequest | null {
  const plain = asPlain(detail);
  if (plain === null || !isRecord((plain as unknown as Record<string, unknown>).checkbox)) return null;
  return plain as unknown as CheckboxRequest;
}

/** Hosts the yes/no questions; a checkbox question takes the screen first. */
export function ConfirmDialogHost() {
  const plain = useFadingRequest<ConfirmRequest>();
  const boxed = useFadingRequest<CheckboxRequest>();
  const [checked, setChecked] = useState(false);
  const pendingPlain = useRef<ConfirmRequest | null>(null);
  const pendingBoxed = useRef<CheckboxRequest | null>(null);

  useBusListener(BUS.confirm, (detail) => {
    const request = asPlain(detail);
    if (request === null) return;
    // A replaced question must not leave its caller waiting for ever.
    pendingPlain.current?.resolve(false);
    pendingPlain.current = request;
    plain.show(request);
  });

  useBusListener(BUS.confirmWithCheckbox, (detail) => {
    const request = asCheckbox(detail);
    if (request === null) return;
    pendingBoxed.current?.resolve({ confirmed: false, checkboxChecked: false });
    pendingBoxed.current = request;
    setChecked(request.checkbox.defaultChecked === true);
    boxed.show(request);
  });

  const answerPlain = (answer: boolean) => {
    const request = pendingPlain.current;
    if (request === null) return;
    pendingPlain.current = null;
    plain.hide();
    request.resolve(answer);
  };

  const answerBoxed = (confirmed: boolean) => {
    const request = pendingBoxed.current;
    if (request === null) return;
    pendingBoxed.current = null;
    boxed.hide();
    request.resolve({ confirmed, checkboxChecked: confirmed && checked });
  };

  const shown = boxed.request ?? plain.request;
  if (shown === null) return null;
  const isBoxed = boxed.request !== null;
  const kind = kindOf(shown.kind);
  return (
    <DialogFrame
      visible={isBoxed ? boxed.visible : plain.visible}
      tone={tones[kind]}
      confirmTone={tones[kind]}
      mark={confirmKinds[kind].mark}
      title={shown.title ?? confirmKinds[kind].title}
      message={shown.message}
      withCancel
      onConfirm={() => (isBoxed ? answerBoxed(true) : answerPlain(true))}
      onCancel={() => (isBoxed ? answerBoxed(false) : answerPlain(false))}
      testId="confirm-dialog"
      extra={
        boxed.request === null ? undefined : (
          <label className={styles.checkbox}>
            <input type="checkbox" checked={checked} onChange={(event) => setChecked(event.target.checked)} />
            {boxed.request.checkbox.label}
          </label>
        )
      }
    />
  );
}
