/** The explorer's rule tables: selection, new names, paste conflicts, drop targets, rename commits. */
import type { ResourceNode } from "../../resources";
import type { WorkspaceNode } from "../../workspaces";
import { descendantIds, findNode, isFolderNode, splitName } from "../model/tree";

export interface Selection {
  ids: string[];
  anchor: string | null;
}

export const emptySelection: Selection = { ids: [], anchor: null };

export const selectOne = (id: string): Selection => ({ ids: [id], anchor: id });

export function toggleSelect(current: Selection, id: string): Selection {
  if (current.ids.includes(id)) {
    const ids = current.ids.filter((x) => x !== id);
    return { ids, anchor: ids.length > 0 ? (ids[ids.length - 1] as string) : null };
  }
  return { ids: [...current.ids, id], anchor: id };
}

export function rangeSelect(current: Selection, id: string, ordered: readonly string[]): Selection {
  const from = current.anchor === null ? -1 : ordered.indexOf(current.anchor);
  const to = ordered.indexOf(id);
  if (from < 0 || to < 0) return selectOne(id);
  const [lo, hi] = from <= to ? [from, to] : [to, from];
  return { ids: ordered.slice(lo, hi + 1), anchor: current.anchor };
}

export const setSelection = (ids: string[]): Selection => ({
  ids,
  anchor: ids.length > 0 ? (ids[ids.length - 1] as string) : null,
});

export const NEW_FOLDER_NAME = "新建文件夹";
export const NEW_FILE_NAME = "新建文件";

export function newFileName(extension?: string): string {
  if (extension === undefined) return NEW_FILE_NAME;
  const clean = extension.toLowerCase().replace(/^\.+/, "");
  return clean === "" ? NEW_FILE_NAME : `新建文档.${clean}`;
}

export interface ClipboardItem {
  nodes: ResourceNode[];
  sourceWorkspaceId: string;
  action: "cut" | "copy";
}

export function canPaste(clipboard: ClipboardItem | null, folderId: string | null): boolean {
  if (clipboard === null || clipboard.nodes.length === 0) return false;
  return !(clipboard.action === "cut" && folderId !== null && clipboard.nodes.some((n) => n.id === folderId));
}

export type PastePolicy = "proceed" | "replace" | "rename";

export interface Conflict {
  sourceNode: ResourceNode;
  existingNode: ResourceNode;
}

export function targetChildren(workspace: WorkspaceNode | undefined, folderId: string | null): ResourceNode[] {
  if (workspace === undefined) return [];
  if (folderId === null) return workspace.children ?? [];
  return findNode(workspace.children, folderId)?.children ?? [];
}

export function findConflicts(nodes: readonly ResourceNode[], children: readonly ResourceNode[]): Conflict[] {
  const byName = new Map(children.map((child) => [child.name.toLowerCase(), child]));
  const conflicts: Conflict[] = [];
  for (const node of nodes) {
    const existing = byName.get(node.name.toLowerCase());
    if (existing !== undefined && existing.id !== node.id) conflicts.push({ sourceNode: node, existingNode: existing });
  }
  return conflicts;
}

/** "{base} ({i}){ext}" for the first free i; each chosen name is taken for the next node. */
export function autoRenameNames(
  sources: readonly ResourceNode[],
  children: readonly ResourceNode[],
  now: () => number = Date.now,
): Map<string, string> {
  const taken = new Set(children.map((child) => child.name.toLowerCase()));
  const names = new Map<string, string>();
  for (const source of sources) {
    const { base, ext } = splitName(source.name);
    let chosen = `${base} (${now()})${ext}`;
    for (let i = 1; i <= 9999; i++) {
      const candidate = `${base} (${i})${ext}`;
      if (!taken.has(candidate.toLowerCase())) {
        chosen = candidate;
        break;
      }
    }
    taken.add(chosen.toLowerCase());
    names.set(source.id, chosen);
  }
  return names;
}

/**
 * The names copies take: a node copied into the folder it stands in gets the
 * next free "(i)" name, as a file manager's copy does; with the policy
 * "rename" every node in conflict does too. Nodes absent from the map keep
 * their names.
 */
export function copyNames(
  nodes: readonly ResourceNode[],
  children: readonly ResourceNode[],
  conflicts: readonly Conflict[],
  policy: PastePolicy,
): Map<string, string> {
  const standing = new Set(children.map((child) => child.id));
  const conflicting = new Set(policy === "rename" ? conflicts.map((c) => c.sourceNode.id) : []);
  return autoRenameNames(
    nodes.filter((node) => standing.has(node.id) || conflicting.has(node.id)),
    children,
  );
}

/** Drops every node that lies inside another dragged folder: it moves with its folder. */
export function outermostNodes(nodes: readonly ResourceNode[]): ResourceNode[] {
  const inside = new Set(nodes.flatMap((node) => (isFolderNode(node) ? descendantIds(node) : [])));
  return nodes.filter((node) => !inside.has(node.id));
}

export interface DragSource {
  nodes: ResourceNode[];
  sourceWorkspaceId: string;
}

export function canDrop(
  workspaceId: string,
  folderId: string | null,
  workspaces: readonly WorkspaceNode[],
  source: DragSource | null,
  isOsDrag = false,
): boolean {
  const workspace = workspaces.find((w) => w.id === workspaceId);
  if (workspace === undefined) return false;
  const target = folderId === null ? null : findNode(workspace.children, folderId);
  if (folderId !== null && (target === null || !isFolderNode(target))) return false;
  if (isOsDrag) return true;
  if (source === null || source.nodes.length === 0) return false;
  const sameWorkspace = source.sourceWorkspaceId === workspaceId;
  if (sameWorkspace && folderId === null) {
    const rootIds = new Set((workspace.children ?? []).map((n) => n.id));
    if (source.nodes.every((n) => rootIds.has(n.id))) return false;
  }
  if (folderId !== null) {
    if (source.nodes.some((n) => n.id === folderId)) return false;
    if (sameWorkspace) {
      for (const node of source.nodes) {
        const current = findNode(workspace.children, node.id) ?? node;
        if (descendantIds(current).includes(folderId)) return false;
      }
    }
  }
  return true;
}

/**
 * What an inline rename commits: null to cancel. A file keeps its extension
 * when the typed name does not end with it (compared without case).
 */
export function renameCommit(oldName: string, typed: string, isFile: boolean): string | null {
  const trimmed = typed.trim();
  if (trimmed === "" || trimmed === oldName) return null;
  if (!isFile) return trimmed;
  const { ext } = splitName(oldName);
  if (ext !== "" && !trimmed.toLowerCase().endsWith(ext.toLowerCase())) return trimmed + ext;
  return trimmed;
}

/** The selection range of a file's name in the rename input: the part before its extension. */
export function renameSelectionEnd(name: string, isFile: boolean): number {
  if (!isFile) return name.length;
  return splitName(name).base.length;
}

export const percentOf = (current: number, total: number): number =>
  total <= 0 ? 0 : Math.min(100, Math.round((current / total) * 100));
