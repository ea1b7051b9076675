/**
 * What the rest of the page uses of the workspaces feature: the workspace service, the operations,
 * the records and the dialogs.
 * Outside this folder, import only from here.
 */
export { DeleteWorkspaceDialog } from "./DeleteWorkspaceDialog";
export { WorkspaceDialog } from "./WorkspaceDialog";
export {
  createWorkspace,
  deleteRequestOutcome,
  deleteWorkspace,
  editWorkspace,
  ensureDefaultWorkspace,
  updateWorkspaceDescription,
} from "./operations";
export { DEFAULT_WORKSPACE, OLD_ICONS, type WorkspaceNode } from "./types";
export { loadWorkspaces, resetWorkspaceService, updateWorkspaces } from "./workspaceService";
