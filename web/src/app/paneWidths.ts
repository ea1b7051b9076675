/**
 * Widths of the explorer's side panes: clamped to 160-600 pixels, hidden when
 * dragged narrower than 80, stored per profile after every change.
 */
import { readProfileJson, writeProfileJson } from "../profile/storage";

export const PANE_WIDTHS_KEY = "torva.paneWidths.v1";
export const LEFT_DEFAULT = 260;
export const RIGHT_DEFAULT = 280;
export const MIN_WIDTH = 160;
export const MAX_WIDTH = 600;
export const HIDE_BELOW = 80;

export interface PaneWidths {
  leftWidth: number;
  rightWidth: number;
  leftHidden: boolean;
  rightHidden: boolean;
}

export const DEFAULT_PANES: PaneWidths = {
  leftWidth: LEFT_DEFAULT,
  rightWidth: RIGHT_DEFAULT,
  leftHidden: false,
  rightHidden: false,
};

export function clampWidth(width: number): number {
  return Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, width));
}

export function readPaneWidths(): PaneWidths {
  const stored = readProfileJson<unknown>(PANE_WIDTHS_KEY, null);
  if (typeof stored !== "object" || stored === null) return DEFAULT_PANES;
  const record = stored as Record<string, unknown>;
  const width = (value: unknown, fallback: number) =>
    typeof value === "number" && Number.isFinite(value) ? clampWidth(value) : fallback;
  return {
    leftWidth: width(record.leftWidth, LEFT_DEFAULT),
    rightWidth: width(record.rightWidth, RIGHT_DEFAULT),
    leftHidden: record.leftHidden === true,
    rightHidden: record.rightHidden === true,
  };
}

export function storePaneWidths(widths: PaneWidths): void {
  writeProfileJson(PANE_WIDTHS_KEY, widths);
}

export type Side = "left" | "right";

/** The width a drag would give: the left pane grows to the right, the right pane to the left. */
export function draggedWidth(side: Side, startWidth: number, travel: number): number {
  return side === "left" ? startWidth + travel : startWidth - travel;
}

/** What releasing the divider at a width does to the stored panes. */
export function commitDrag(widths: PaneWidths, side: Side, width: number): PaneWidths {
  const hiddenKey = side === "left" ? "leftHidden" : "rightHidden";
  const widthKey = side === "left" ? "leftWidth" : "rightWidth";
  if (width < HIDE_BELOW) return { ...widths, [hiddenKey]: true };
  return { ...widths, [widthKey]: clampWidth(width), [hiddenKey]: false };
}
