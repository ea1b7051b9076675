/** The root's rules for the workspace list it shows and the workspace it makes active. */
import { DEFAULT_WORKSPACE, OLD_ICONS, type WorkspaceNode } from "../workspaces";

const REPLACEMENT_CHARACTER = "\uFFFD";

function hasOldIcon(workspace: WorkspaceNode): boolean {
  const icon = workspace.icon;
  return icon === undefined || icon === "" || icon === REPLACEMENT_CHARACTER || OLD_ICONS.includes(icon);
}

function newId(): string {
  const random = typeof crypto !== "undefined" && "randomUUID" in crypto ? crypto.randomUUID() : String(Date.now());
  return `workspace-${random}`;
}

/** Drops `isDefault`, gives old icons "folder", and never answers an empty list. */
export function normaliseWorkspaces(list: readonly WorkspaceNode[]): { list: WorkspaceNode[]; changed: boolean } {
  if (list.length === 0) {
    return { list: [{ ...DEFAULT_WORKSPACE, id: newId(), locked: false, children: [] }], changed: true };
  }
  let changed = false;
  const normalised = list.map((workspace) => {
    if (!("isDefault" in workspace) && !hasOldIcon(workspace)) return workspace;
    changed = true;
    const { isDefault: _dropped, ...rest } = workspace;
    return hasOldIcon(rest) ? { ...rest, icon: "folder" } : rest;
  });
  return { list: normalised, changed };
}

/**
 * The preferred workspace when given, else the current one, stays active when
 * the list holds it; otherwise the first unlocked one; else the first.
 */
export function chooseActiveWorkspace(list: readonly WorkspaceNode[], preferred: string | undefined, current: string): string {
  const candidate = preferred ?? current;
  if (candidate !== "" && list.some((w) => w.id === candidate)) return candidate;
  return (list.find((w) => w.locked !== true) ?? list[0])?.id ?? "";
}
