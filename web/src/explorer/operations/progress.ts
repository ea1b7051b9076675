import { BUS, dispatchBus } from "../../lib/bus";

export interface ProgressEvent {
  phase: "start" | "progress" | "done" | "error";
  op?: "import" | "delete";
  total: number;
  current: number;
  fileName?: string | undefined;
  totalBytes?: number | undefined;
  errorMessage?: string | undefined;
}

export const emitProgress = (event: ProgressEvent): void => dispatchBus(BUS.importProgress, event);
