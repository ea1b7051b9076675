/**
 * The drag controller: pointer-event drags of explorer nodes (not the
 * browser's own drag and drop), so that it can auto-scroll and show a label
 * that follows the pointer. Drags of files from outside only highlight zones.
 */
import { useSyncExternalStore, type PointerEvent as ReactPointerEvent } from "react";
import { BUS, dispatchBus } from "../../lib/bus";
import type { ResourceNode } from "../../resources";
import { outermostNodes, type DragSource } from "../operations/rules";

export type DropKind = "workspace-root" | "folder" | "center-blank" | "chat-attach";

export interface DropTarget {
  workspaceId: string;
  folderId: string | null;
  kind: DropKind;
}

export interface DragState {
  isDragging: boolean;
  source: DragSource | null;
  target: DropTarget | null;
  isOsDrag: boolean;
}

export const idleDrag: DragState = { isDragging: false, source: null, target: null, isOsDrag: false };

let state: DragState = idleDrag;
let pointer: { x: number; y: number } | null = null;
const listeners = new Set<() => void>();

function publish(next: DragState): void {
  state = next;
  listeners.forEach((listener) => listener());
}

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => listeners.delete(listener);
};

export const getDragState = (): DragState => state;
export const getPointer = () => pointer;
export const useDragState = (): DragState => useSyncExternalStore(subscribe, getDragState);
export const usePointer = () => useSyncExternalStore(subscribe, getPointer);

/** Attributes that mark an element as a drop zone. */
export function dropZoneProps(target: DropTarget) {
  return {
    "data-drop-kind": target.kind,
    "data-drop-workspace": target.workspaceId,
    "data-drop-folder": target.folderId ?? "",
  };
}

export function targetAt(x: number, y: number): DropTarget | null {
  const element = typeof document.elementFromPoint === "function" ? document.elementFromPoint(x, y) : null;
  const zone = element?.closest<HTMLElement>("[data-drop-kind]");
  if (zone === null || zone === undefined) return null;
  const { dropKind, dropWorkspace, dropFolder } = zone.dataset;
  if (dropKind === undefined || dropWorkspace === undefined) return null;
  return { workspaceId: dropWorkspace, folderId: dropFolder === undefined || dropFolder === "" ? null : dropFolder, kind: dropKind as DropKind };
}

export function startDrag(nodes: ResourceNode[], workspaceId: string): void {
  publish({ isDragging: true, source: { nodes, sourceWorkspaceId: workspaceId }, target: null, isOsDrag: false });
}

export function endDrag(): void {
  pointer = null;
  publish(idleDrag);
}

export function setOsDragTarget(target: DropTarget | null): void {
  if (target === null) {
    if (state.isOsDrag) publish(idleDrag);
    return;
  }
  publish({ isDragging: true, source: null, target, isOsDrag: true });
}

const SCROLL_BAND = 50;

/** Pixels per frame for a pointer d px from the edge: 2 at the band's edge, 18 at the container's. */
export function autoScrollStep(distance: number): number {
  const f = Math.min(1, Math.max(0, 1 - distance / SCROLL_BAND));
  return Math.round(2 + f * 16);
}

let scrollFrame = 0;
function autoScroll(x: number, y: number): void {
  cancelAnimationFrame(scrollFrame);
  const element = document.elementFromPoint?.(x, y)?.closest<HTMLElement>("[data-drag-scroll]");
  if (element === null || element === undefined) return;
  const box = element.getBoundingClientRect();
  const top = y - box.top;
  const bottom = box.bottom - y;
  let delta = 0;
  if (top >= 0 && top < SCROLL_BAND && element.scrollTop > 0) delta = -autoScrollStep(top);
  else if (bottom >= 0 && bottom < SCROLL_BAND && element.scrollTop + element.clientHeight < element.scrollHeight)
    delta = autoScrollStep(bottom);
  if (delta === 0) return;
  const tick = () => {
    element.scrollTop += delta;
    scrollFrame = requestAnimationFrame(tick);
  };
  scrollFrame = requestAnimationFrame(tick);
}

const NOT_HANDLE = "input, textarea, button, [contenteditable=''], [contenteditable='true'], [data-no-drag]";

/** The pointer-down behaviour of a row; getNodes is asked once the pointer has moved 5 px. */
export function getDragHandleProps(getNodes: () => ResourceNode[], workspaceId: string) {
  return {
    onPointerDown(event: ReactPointerEvent<HTMLElement>) {
      if (event.button !== 0) return;
      if ((event.target as HTMLElement).closest(NOT_HANDLE) !== null) return;
      const handle = event.currentTarget;
      const pointerId = event.pointerId;
      try {
        handle.setPointerCapture?.(pointerId);
      } catch {
        // A synthetic pointer cannot be captured; the window listeners still follow it.
      }
      const start = { x: event.clientX, y: event.clientY };
      let dragging = false;

      const release = () => {
        try {
          handle.releasePointerCapture?.(pointerId);
        } catch {
          // Already released.
        }
      };
      const finish = () => {
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", up);
        window.removeEventListener("keydown", key);
        window.removeEventListener("blur", cancel);
        document.removeEventListener("visibilitychange", hidden);
        cancelAnimationFrame(scrollFrame);
        release();
      };
      const cancel = () => {
        finish();
        if (dragging) endDrag();
      };
      const key = (e: KeyboardEvent) => {
        if (e.key === "Escape") cancel();
      };
      const hidden = () => {
        if (document.visibilityState === "hidden") cancel();
      };
      const move = (e: PointerEvent) => {
        if (!dragging) {
          if (Math.hypot(e.clientX - start.x, e.clientY - start.y) < 5) return;
          const nodes = outermostNodes(getNodes());
          if (nodes.length === 0) return;
          dragging = true;
          startDrag(nodes, workspaceId);
        }
        pointer = { x: e.clientX, y: e.clientY };
        publish({ ...state, target: targetAt(e.clientX, e.clientY) });
        autoScroll(e.clientX, e.clientY);
      };
      const up = (e: PointerEvent) => {
        finish();
        if (!dragging) return;
        e.preventDefault();
        const { target, source } = state;
        endDrag();
        const blockClick = (click: MouseEvent) => {
          click.stopPropagation();
          click.preventDefault();
        };
        window.addEventListener("click", blockClick, true);
        setTimeout(() => window.removeEventListener("click", blockClick, true), 50);
        if (target !== null && source !== null) {
          setTimeout(() => dispatchBus(BUS.mouseDragDrop, { ...target, source }), 0);
        }
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
      window.addEventListener("keydown", key);
      window.addEventListener("blur", cancel);
      document.addEventListener("visibilitychange", hidden);
    },
  };
}
