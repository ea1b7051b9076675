import type { WorkspaceNode } from "../../workspaces";

/** What the tree's workspace menu asks of the root, which owns the workspace dialogs. */
export interface WorkspaceRequests {
  onDeleteWorkspace: (workspace: WorkspaceNode) => void;
  onEditWorkspace: (workspace: WorkspaceNode) => void;
  onCreateWorkspace: () => void;
  onShareWorkspace: (workspace: WorkspaceNode) => void;
}
