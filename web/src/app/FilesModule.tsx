import { useState } from "react";
import type { WorkspaceNode } from "../workspaces/types";
import { commitDrag, storePaneWidths, type PaneWidths, type Side } from "./paneWidths";
import { PaneResizer } from "./PaneResizer";
import styles from "./FilesModule.module.css";

export interface WorkspaceRequests {
  onDeleteWorkspace: (workspace: WorkspaceNode) => void;
  onEditWorkspace: (workspace: WorkspaceNode) => void;
  onCreateWorkspace: () => void;
  onShareWorkspace: (workspace: WorkspaceNode) => void;
}

interface FilesModuleProps {
  panes: PaneWidths;
  onPanesChange: (panes: PaneWidths) => void;
  /** Handed to the workspace tree, which asks the root for these. */
  workspaceRequests: WorkspaceRequests;
}

/**
 * The explorer's three panes. The tree, the folder view and the details pane
 * mount into these slots; until then the panes keep their place and widths.
 */
export function FilesModule({ panes, onPanesChange }: FilesModuleProps) {
  const [preview, setPreview] = useState<{ side: Side; width: number } | null>(null);

  const widthOf = (side: Side) =>
    preview?.side === side ? preview.width : side === "left" ? panes.leftWidth : panes.rightWidth;

  const commit = (side: Side, width: number) => {
    setPreview(null);
    const next = commitDrag(panes, side, width);
    storePaneWidths(next);
    onPanesChange(next);
  };

  const show = (side: Side) => {
    const next = { ...panes, [side === "left" ? "leftHidden" : "rightHidden"]: false };
    storePaneWidths(next);
    onPanesChange(next);
  };

  const resizer = (side: Side) => (
    <PaneResizer
      side={side}
      hidden={side === "left" ? panes.leftHidden : panes.rightHidden}
      width={widthOf(side)}
      onPreview={(width) => setPreview({ side, width })}
      onCommit={(width) => commit(side, width)}
      onShow={() => show(side)}
    />
  );

  return (
    <div className={styles.panes} data-testid="files-module">
      {!panes.leftHidden && (
        <aside className={styles.side} style={{ width: widthOf("left") }} data-testid="pane-left" />
      )}
      {resizer("left")}
      <main className={styles.center} data-testid="pane-center" />
      {resizer("right")}
      {!panes.rightHidden && (
        <aside className={styles.side} style={{ width: widthOf("right") }} data-testid="pane-right" />
      )}
    </div>
  );
}
