/**
 * Files dragged from the desktop over the window. The shell reports them as
 * native events named "kw-drag-drop" with the payload
 * {type, paths, leftOut, overLimit, position: {x, y}} (what the shell left
 * out of the dropped list, and why: see fileList.ts); this module turns them
 * into one typed stream. Positions stay in physical pixels, as the shell
 * sends them.
 */
import type { Unlisten } from "./bridge";
import { listenNative } from "./shell";
import { isRecord } from "../lib/isRecord";
import { readFileList, type FileList } from "./fileList";

export const DRAG_DROP_EVENT = "kw-drag-drop";

export interface PhysicalPosition {
  x: number;
  y: number;
}

export type DragDropEvent =
  | ({ type: "enter"; position: PhysicalPosition } & FileList)
  | { type: "over"; position: PhysicalPosition }
  | ({ type: "drop"; position: PhysicalPosition } & FileList)
  | { type: "leave" };

export type DragDropHandler = (event: DragDropEvent) => void;

function readPosition(value: unknown): PhysicalPosition | null {
  if (!isRecord(value) || typeof value.x !== "number" || typeof value.y !== "number") {
    return null;
  }
  return { x: value.x, y: value.y };
}

/** Null for a payload that does not have the shape of its kind. */
export function parseDragDropPayload(payload: unknown): DragDropEvent | null {
  if (!isRecord(payload)) {
    return null;
  }
  if (payload.type === "leave") {
    return { type: "leave" };
  }
  const position = readPosition(payload.position);
  if (position === null) {
    return null;
  }
  if (payload.type === "over") {
    return { type: "over", position };
  }
  if (payload.type === "enter" || payload.type === "drop") {
    const list = readFileList(payload);
    return list === null ? null : { type: payload.type, ...list, position };
  }
  return null;
}

export function toPagePoint(position: PhysicalPosition, devicePixelRatio: number): PhysicalPosition {
  const ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
  return { x: position.x / ratio, y: position.y / ratio };
}

export function onDragDropEvent(handler: DragDropHandler): Promise<Unlisten> {
  return listenNative(DRAG_DROP_EVENT, (message) => {
    const event = parseDragDropPayload(message.payload);
    if (event !== null) {
      handler(event);
    }
  });
}
