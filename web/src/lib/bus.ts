/**
 * The page's event bus: named events on the window object, so that screens
 * that hold no reference to each other can talk.
 *
 * Dispatch is synchronous and there is no queue: a listener that is not
 * registered at the moment of dispatch never sees the event.
 */
import { useEffect, useRef } from "react";

export const BUS = {
  confirm: "torva-confirm",
  confirmWithCheckbox: "torva-confirm-with-checkbox",
  alert: "torva-alert",
  importFiles: "torva-import-files",
  exportRequest: "torva-export-request",
  aiAction: "torva-ai-action",
  backupHistory: "torva-backup-history",
  resourceMetadataUpdated: "torva-resource-metadata-updated",
  focus: "torva-focus",
  rename: "torva-rename",
  importProgress: "torva-import-progress",
  importCancel: "torva-import-cancel",
  mouseDragDrop: "torva-mouse-drag-drop",
  openAiWizard: "torva-open-ai-wizard",
  aiConfigChanged: "torva-ai-config-changed",
  aiSourceChanged: "torva-ai-source-changed",
  editorActiveChanged: "torva-editor-active-changed",
  canvasOpenRequest: "torva-canvas-open-request",
  balanceExhausted: "torva-balance-exhausted",
  updateAvailable: "torva-update-available",
  updateProgress: "torva-update-progress",
  aiSummarize: "torva-ai-summarize",
  // The serve host refused the page's token, or the page took a new one: the
  // addresses the program gave before may be another run's.
  serveTokenRefused: "torva-serve-token-refused",
  serveTokenChanged: "torva-serve-token-changed",
} as const;

export type BusEventName = (typeof BUS)[keyof typeof BUS];

export function dispatchBus(name: string, detail?: unknown): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

export function listenBus(name: string, handler: (detail: unknown) => void): () => void {
  const listener = (event: Event) => handler((event as CustomEvent<unknown>).detail);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}

/** Listens while the calling component is shown; the latest handler always runs. */
export function useBusListener(name: string, handler: (detail: unknown) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => listenBus(name, (detail) => latest.current(detail)), [name]);
}

export { isRecord } from "./isRecord";
