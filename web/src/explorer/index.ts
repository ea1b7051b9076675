/**
 * What the rest of the page uses of the explorer feature: its panes, dialogs and drag state, and
 * the tree helpers.
 * Outside this folder, import only from here.
 */
export { BackupHistoryDialog } from "./backup/BackupHistoryDialog";
export { BudgetNotice } from "./budget/BudgetNotice";
export { budgetEventBus } from "./budget/budgetEvents";
export { RightColumn } from "./details/RightColumn";
export { DragGhost } from "./dnd/DragGhost";
export { type DragState, type DropTarget, dropZoneProps, useDragState } from "./dnd/dragStore";
export { ExportDialogHost, type ExportOutcome, type ExportRequest } from "./export/ExportDialog";
export { revealInExplorer } from "./export/exportService";
export { FolderView } from "./folder/FolderView";
export { ImportInputs } from "./import/ImportInputs";
export { useImport } from "./import/useImport";
export { findNode, formatBytes, isFolderNode, pathTo } from "./model/tree";
export { NameConflictDialog } from "./operations/NameConflictDialog";
export { ImportProgressToast } from "./operations/ProgressToast";
export type { DragSource } from "./operations/rules";
export { type Explorer, useExplorer } from "./operations/useExplorer";
export { useExplorerKeys } from "./operations/useExplorerKeys";
export { WorkspaceTree } from "./tree/WorkspaceTree";
export type { WorkspaceRequests } from "./tree/types";
