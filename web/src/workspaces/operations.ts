/**
 * The workspace operations the root runs for the tree, its dialogs and the
 * details pane. Failures of the native commands are logged, never shown:
 * the list on screen is always read again after a change.
 */
import { alertDialog } from "../dialogs/dialogs";
import { texts } from "./texts";
import type { WorkspaceNode } from "./types";
import { DEFAULT_WORKSPACE } from "./types";
import { addWorkspace, loadWorkspaces, patchWorkspace, removeWorkspace, resetWorkspaceService } from "./workspaceService";

type Refresh = (preferredWorkspaceId?: string) => Promise<unknown>;

export async function editWorkspace(workspace: WorkspaceNode, name: string, description: string, refresh: Refresh) {
  if (workspace.locked === true && name !== workspace.name) {
    alertDialog(texts.lockedRename(workspace.name), { title: texts.lockedTitle, kind: "info" });
    return;
  }
  try {
    await patchWorkspace(workspace.id, { name, description });
    await refresh(workspace.id);
  } catch (error) {
    console.error("编辑工作空间失败:", error);
  }
}

export async function updateWorkspaceDescription(workspaceId: string, description: string, refresh: Refresh) {
  await patchWorkspace(workspaceId, { description });
  await refresh(workspaceId);
}

export async function createWorkspace(name: string, description: string, refresh: Refresh) {
  try {
    const created = await addWorkspace({ name, type: "personal", icon: "folder", description });
    await refresh(created.id);
  } catch (error) {
    console.error("创建工作空间失败:", error);
  }
}

export async function deleteWorkspace(
  workspace: WorkspaceNode,
  wasActive: boolean,
  onActiveDeleted: () => void,
  refresh: Refresh,
) {
  if (workspace.locked === true) {
    alertDialog(texts.lockedDelete(workspace.name), { title: texts.lockedTitle, kind: "warning" });
    return;
  }
  try {
    await removeWorkspace(workspace.id);
    resetWorkspaceService();
    if (wasActive) onActiveDeleted();
    await refresh();
  } catch (error) {
    console.error("删除工作空间失败:", error);
  }
}

/** What a delete request from the tree leads to, before any dialog opens. */
export function deleteRequestOutcome(workspace: WorkspaceNode, workspaceCount: number): "locked" | "last" | "confirm" {
  if (workspace.locked === true) return "locked";
  if (workspaceCount <= 1) return "last";
  return "confirm";
}

/** The root's last resort when a profile still has no workspace: create the default one. */
export async function ensureDefaultWorkspace(): Promise<WorkspaceNode[]> {
  try {
    await addWorkspace({ ...DEFAULT_WORKSPACE, locked: false });
  } catch (error) {
    console.warn(`[ensureDefaultWorkspaces] 创建"${DEFAULT_WORKSPACE.name}"失败:`, error);
  }
  return loadWorkspaces();
}
