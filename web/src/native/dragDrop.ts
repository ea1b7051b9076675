/**
 * Files dragged from the desktop over the window. The shell reports them as
 * native events named "kw-drag-drop" with the payload
 * {type, paths, position: {x, y}}; this module turns them into one typed
 * stream. Positions stay in physical pixels, as the shell sends them.
 */
import type { Unlisten } from "./bridge";
import { listenNative } from "./shell";
import { isRecord } from "../lib/isRecord";

export const DRAG_DROP_EVENT = "kw-drag-drop";

export interface PhysicalPosition {
  x: number;
  y: number;
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: PhysicalPosition }
  | { type: "over"; position: PhysicalPosition }
  | { type: "drop"; paths: string[]; position: PhysicalPosition }
  | { type: "leave" };

export type DragDropHandler = (event: DragDropEvent) => void;

function readPosition(value: unknown): PhysicalPosition | null {
  if (!isRecord(value) || typeof value.x !== "number" || typeof value.y !== "number") {
    return null;
  }
  return { x: value.x, y: value.y };
}

function readPaths(value: unknown): string[] | null {
  if (!Array.isArray(value) || !value.every((path) => typeof path === "string")) {
    return null;
  }
  return [...value];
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
    const paths = readPaths(payload.paths);
    return paths === null ? null : { type: payload.type, paths, position };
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
