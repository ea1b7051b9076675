import { BUS, isRecord, useBusListener } from "../lib/bus";
import { DialogFrame, type Tone } from "./DialogFrame";
import type { AlertRequest } from "./dialogs";
import { alertKinds, type AlertKind } from "./texts";
import { useFadingRequest } from "./useFadingRequest";

const tones: Record<AlertKind, Tone> = { info: "blue", warning: "amber", error: "red" };

/** Hosts the one message shown at a time; a new message replaces it. */
export function AlertDialogHost() {
  const shown = useFadingRequest<AlertRequest>();

  useBusListener(BUS.alert, (detail) => {
    if (!isRecord(detail) || typeof detail.message !== "string" || detail.message === "") return;
    shown.show(detail as unknown as AlertRequest);
  });

  if (shown.request === null) return null;
  const request = shown.request;
  const kind: AlertKind = request.kind === "warning" || request.kind === "error" ? request.kind : "info";
  return (
    <DialogFrame
      visible={shown.visible}
      tone={tones[kind]}
      confirmTone="blue"
      mark={alertKinds[kind].mark}
      title={request.title ?? alertKinds[kind].title}
      message={request.message}
      withCancel={false}
      onConfirm={shown.hide}
      onCancel={shown.hide}
      testId="alert-dialog"
    />
  );
}
