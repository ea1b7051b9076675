import type { WorkspaceNode } from "../../workspaces";
import { nodeIcon } from "../model/tree";
import { canDrop } from "../operations/rules";
import { useDragState, usePointer } from "./dragStore";
import styles from "./DragGhost.module.css";

export type GhostStatus = "valid" | "invalid" | "idle";

/** The label that follows the pointer during an internal drag; its colour tells whether a drop would be taken. */
export function DragGhost({ workspaces }: { workspaces: WorkspaceNode[] }) {
  const drag = useDragState();
  const pointer = usePointer();
  if (!drag.isDragging || drag.isOsDrag || drag.source === null || pointer === null) return null;
  const { nodes } = drag.source;
  const first = nodes[0];
  if (first === undefined) return null;
  const status: GhostStatus =
    drag.target === null ? "idle" : canDrop(drag.target.workspaceId, drag.target.folderId, workspaces, drag.source) ? "valid" : "invalid";
  return (
    <div className={`${styles.ghost} ${styles[status]}`} style={{ left: pointer.x + 14, top: pointer.y + 12 }} data-testid="drag-ghost" data-status={status}>
      <span aria-hidden>{nodeIcon(first)}</span>
      {nodes.length === 1 ? (
        <span className={styles.name} style={{ maxWidth: 200 }}>
          {first.name}
        </span>
      ) : (
        <>
          <span>{nodes.length} 项</span>
          <span className={styles.name} style={{ maxWidth: 140 }}>
            {first.name}
          </span>
          <span>…</span>
        </>
      )}
    </div>
  );
}
