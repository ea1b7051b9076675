import { useMemo, useState } from "react";
import { AiChatPanel } from "../agent";
import { LazyMarkdownEditorHost, type OpenDocumentState } from "../editor";
import {
  type DragState,
  type Explorer,
  findNode,
  FolderView,
  RightColumn,
  type WorkspaceRequests,
  WorkspaceTree,
} from "../explorer";
import type { WorkspaceNode } from "../workspaces";
import { commitDrag, storePaneWidths, type PaneWidths, type Side } from "./paneWidths";
import { PaneResizer } from "./PaneResizer";
import styles from "./FilesModule.module.css";

interface FilesModuleProps {
  panes: PaneWidths;
  onPanesChange: (panes: PaneWidths) => void;
  /** Handed to the workspace tree, which asks the root for these. */
  workspaceRequests: WorkspaceRequests;
  workspaces: WorkspaceNode[];
  activeWorkspaceId: string;
  explorer: Explorer;
  dragState: DragState;
  onUpdateWorkspaceDescription: (workspaceId: string, text: string) => Promise<void>;
  /** The Markdown document shown in place of the folder view. */
  documents: OpenDocumentState;
  onGenerateSummaryForNode: (workspaceId: string, id: string, kind: "file" | "folder") => Promise<string>;
}

/** The explorer's three panes: the workspace tree, the folder view and the details. */
export function FilesModule({
  panes,
  onPanesChange,
  workspaceRequests,
  workspaces,
  activeWorkspaceId,
  explorer,
  dragState,
  onUpdateWorkspaceDescription,
  documents,
  onGenerateSummaryForNode,
}: FilesModuleProps) {
  const workspace = workspaces.find((w) => w.id === activeWorkspaceId);
  const firstId = explorer.selectedItemIds[0];
  const selectedItem = useMemo(
    () => (firstId === undefined ? null : findNode(workspace?.children, firstId)),
    [workspace, firstId],
  );
  const [preview, setPreview] = useState<{ side: Side; width: number } | null>(null);
  const { openDocument, onOpenMarkdownInline, closeDocument, closeDocumentThen, onResourceUpload } = documents;
  // Selecting another workspace in the tree first saves and closes the open document.
  const treeExplorer = useMemo(
    () =>
      openDocument === null
        ? explorer
        : { ...explorer, onWorkspaceSelect: (id: string) => closeDocumentThen(() => explorer.onWorkspaceSelect(id)) },
    [explorer, openDocument, closeDocumentThen],
  );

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
        <aside className={styles.side} style={{ width: widthOf("left") }} data-testid="pane-left">
          <WorkspaceTree
            workspaces={workspaces}
            activeWorkspaceId={activeWorkspaceId}
            explorer={treeExplorer}
            dragState={dragState}
            requests={workspaceRequests}
            onOpenMarkdownInline={onOpenMarkdownInline}
          />
        </aside>
      )}
      {resizer("left")}
      <main className={styles.center} data-testid="pane-center">
        {openDocument !== null ? (
          <LazyMarkdownEditorHost document={openDocument} onClose={closeDocument} onResourceUpload={onResourceUpload} />
        ) : (
          <FolderView
            workspace={workspace}
            explorer={explorer}
            dragState={dragState}
            workspaces={workspaces}
            onOpenMarkdownInline={onOpenMarkdownInline}
          />
        )}
      </main>
      {resizer("right")}
      {!panes.rightHidden && (
        <aside className={styles.side} style={{ width: widthOf("right") }} data-testid="pane-right">
          <RightColumn
            workspace={workspace}
            selectedItem={selectedItem}
            selectedCount={explorer.selectedItemIds.length}
            onUpdateNodeDescription={explorer.onUpdateNodeDescription}
            onUpdateWorkspaceDescription={onUpdateWorkspaceDescription}
            onGenerateSummaryForNode={onGenerateSummaryForNode}
            currentFolderId={explorer.currentFolderId}
            chat={(place) => (
              <AiChatPanel
                {...place}
                {...(onOpenMarkdownInline === undefined ? {} : { onOpenMarkdown: onOpenMarkdownInline })}
              />
            )}
          />
        </aside>
      )}
    </div>
  );
}
