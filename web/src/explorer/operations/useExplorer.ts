/**
 * The explorer's shared state and mutating operations, owned by the root and
 * handed to the tree, the folder view and the details pane. Every worker
 * awaits each native call before the next and reloads the trees afterwards.
 */
import { useCallback, useMemo, useRef, useState } from "react";
import { BUS, dispatchBus, useBusListener } from "../../lib/bus";
import { alertDialog, confirmDialog } from "../../dialogs/dialogs";
import { isDesktopShell } from "../../native/shell";
import { PROFILE_CHANGED_EVENT } from "../../profile/profile";
import { type ResourceNode, resourceService } from "../../resources";
import type { WorkspaceNode } from "../../workspaces";
import { type DropTarget } from "../dnd/dragStore";
import { findNode, isFolderNode, pathTo } from "../model/tree";
import { emitProgress } from "./progress";
import {
  autoRenameNames,
  canDrop,
  canPaste as clipboardAllows,
  copyNames,
  emptySelection,
  findConflicts,
  newFileName,
  NEW_FOLDER_NAME,
  rangeSelect,
  selectOne,
  setSelection as selectionOf,
  targetChildren,
  toggleSelect,
  type ClipboardItem,
  type Conflict,
  type PastePolicy,
  type DragSource,
  type Selection,
} from "./rules";
import { texts } from "./texts";

export type Surface = "left" | "center";
export type ViewMode = "list" | "grid";
export type ConflictChoice = "cancel" | "replace" | "rename";

export interface PendingConflict {
  target: { workspaceId: string; folderId: string | null; kind: "folder" };
  source: DragSource;
  conflicts: Conflict[];
  operation: "move" | "copy";
}

export interface ExplorerDeps {
  workspaces: WorkspaceNode[];
  activeWorkspaceId: string;
  setActiveWorkspaceId: (id: string) => void;
  refreshWorkspaces: (workspaceId?: string) => Promise<WorkspaceNode[]>;
  persistWorkspaces: (trees: WorkspaceNode[]) => Promise<unknown>;
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function useExplorer(deps: ExplorerDeps) {
  const [currentFolderId, setCurrentFolderId] = useState<string | null>(null);
  const [selection, setSelectionState] = useState<Selection>(emptySelection);
  const [viewMode, setViewMode] = useState<ViewMode>("list");
  const [clipboard, setClipboard] = useState<ClipboardItem | null>(null);
  const [pendingConflict, setPendingConflict] = useState<PendingConflict | null>(null);
  const latest = useRef(deps);
  latest.current = deps;
  const selectionRef = useRef(selection);
  selectionRef.current = selection;
  const clipboardRef = useRef(clipboard);
  clipboardRef.current = clipboard;
  const folderRef = useRef(currentFolderId);
  folderRef.current = currentFolderId;
  const deleteOpen = useRef(false);

  const applySelection = useCallback((next: Selection) => {
    selectionRef.current = next;
    setSelectionState(next);
  }, []);

  // Folder and selection ids belong to one profile: after a switch they would name nothing.
  useBusListener(PROFILE_CHANGED_EVENT, () => {
    setCurrentFolderId(null);
    applySelection(emptySelection);
  });

  const workspaceById = (id: string) => latest.current.workspaces.find((w) => w.id === id);

  const switchWorkspace = useCallback((workspaceId: string) => {
    if (latest.current.activeWorkspaceId !== workspaceId) {
      latest.current.setActiveWorkspaceId(workspaceId);
      setCurrentFolderId(null);
    }
  }, []);

  const onWorkspaceSelect = useCallback(
    (workspaceId: string) => {
      latest.current.setActiveWorkspaceId(workspaceId);
      setCurrentFolderId(null);
      applySelection(emptySelection);
    },
    [applySelection],
  );

  const onNavigate = useCallback(
    (id: string) => {
      const { workspaces } = latest.current;
      const asWorkspace = workspaces.find((w) => w.id === id);
      if (asWorkspace !== undefined) {
        switchWorkspace(id);
        setCurrentFolderId(null);
        applySelection(selectOne(id));
        return;
      }
      for (const workspace of workspaces) {
        const node = findNode(workspace.children, id);
        if (node === null) continue;
        if (!isFolderNode(node)) return;
        latest.current.setActiveWorkspaceId(workspace.id);
        setCurrentFolderId(id);
        applySelection(selectOne(id));
        return;
      }
    },
    [applySelection, switchWorkspace],
  );

  const focusNodes = (workspaceId: string, folderId: string | null, ids: string[]) => {
    if (latest.current.activeWorkspaceId !== workspaceId) {
      latest.current.setActiveWorkspaceId(workspaceId);
      setCurrentFolderId(null);
    }
    applySelection(selectionOf(ids));
    dispatchBus(BUS.focus, { targetWorkspaceId: workspaceId, targetFolderId: folderId, pastedNodeIds: ids });
  };

  const focusAndRenameNewNode = (workspaceId: string, parentId: string | null, id: string, surface: Surface) => {
    applySelection(selectOne(id));
    const workspace = workspaceById(workspaceId);
    const parent = parentId === null ? null : findNode(workspace?.children, parentId);
    if (surface === "left" && parent !== null && isFolderNode(parent)) {
      dispatchBus(BUS.focus, { targetWorkspaceId: workspaceId, targetFolderId: parentId, pastedNodeIds: [id] });
    }
    setTimeout(() => dispatchBus(BUS.rename, { nodeId: id, surface }), 60);
  };

  const create = async (workspaceId: string, parentId: string | null, name: string, type: string, surface: Surface) => {
    try {
      const created = await resourceService.createResource({ workspaceId, parentId, name, type });
      await latest.current.refreshWorkspaces(workspaceId);
      setTimeout(() => focusAndRenameNewNode(workspaceId, parentId, created.id, surface), 100);
    } catch (error) {
      console.error(`创建${type === "folder" ? "文件夹" : "文件"}失败:`, error);
    }
  };

  const createFolder = (workspaceId: string, parentId: string | null, surface: Surface) =>
    create(workspaceId, parentId, NEW_FOLDER_NAME, "folder", surface);
  const createFile = (workspaceId: string, parentId: string | null, extension: string | undefined, surface: Surface) =>
    create(workspaceId, parentId, newFileName(extension), "file", surface);

  const renameNode = async (workspaceId: string, id: string, name: string) => {
    try {
      await resourceService.updateResource(workspaceId, id, { name });
      await latest.current.refreshWorkspaces(workspaceId);
    } catch (error) {
      console.error("重命名失败:", error);
    }
  };

  const updateNodeDescription = async (workspaceId: string, id: string, description: string) => {
    await resourceService.updateResource(workspaceId, id, { description });
    await latest.current.refreshWorkspaces(workspaceId);
  };

  const leaveDeleted = (ids: string[]) => {
    const current = selectionRef.current;
    applySelection(selectionOf(current.ids.filter((x) => !ids.includes(x))));
    if (folderRef.current !== null && ids.includes(folderRef.current)) setCurrentFolderId(null);
  };

  const deleteNode = async (workspaceId: string, id: string) => {
    leaveDeleted([id]);
    emitProgress({ phase: "start", op: "delete", total: 1, current: 0 });
    try {
      await resourceService.deleteResource(workspaceId, id);
      emitProgress({ phase: "done", op: "delete", total: 1, current: 1 });
      await latest.current.refreshWorkspaces(workspaceId);
    } catch (error) {
      console.error("删除失败:", error);
      emitProgress({ phase: "error", op: "delete", total: 1, current: 0, errorMessage: String(error) });
    }
  };

  const deleteNodes = async (workspaceId: string, ids: string[]) => {
    leaveDeleted(ids);
    const workspace = workspaceById(workspaceId);
    const nameOf = (id: string) => findNode(workspace?.children, id)?.name;
    const total = ids.length;
    let attempted = 0;
    let failed = 0;
    emitProgress({ phase: "start", op: "delete", total, current: 0, fileName: nameOf(ids[0] ?? "") });
    try {
      for (const [i, id] of ids.entries()) {
        emitProgress({ phase: "progress", op: "delete", total, current: i, fileName: nameOf(id) });
        attempted = i + 1;
        try {
          await resourceService.deleteResource(workspaceId, id);
        } catch (error) {
          console.error(`[deleteNodes] 删除 ${nameOf(id) ?? id} 失败:`, error);
          failed++;
        }
      }
      emitProgress({ phase: "progress", op: "delete", total, current: total, fileName: nameOf(ids[total - 1] ?? "") });
      emitProgress({
        phase: failed > 0 ? "error" : "done",
        op: "delete",
        total,
        current: total - failed,
        ...(failed > 0 ? { errorMessage: texts.deleteFailedCount(failed) } : {}),
      });
    } catch (error) {
      emitProgress({ phase: "error", op: "delete", total, current: attempted, errorMessage: String(error) });
    }
    await latest.current.refreshWorkspaces(workspaceId);
  };

  const requestDelete = async (nodes: ResourceNode[]) => {
    if (nodes.length === 0 || deleteOpen.current) return;
    deleteOpen.current = true;
    const one = nodes.length === 1 ? (nodes[0] as ResourceNode) : null;
    const confirmed = await confirmDialog(one !== null ? texts.deleteOne(one.name) : texts.deleteMany(nodes.length), {
      kind: "danger",
      title: one !== null ? texts.deleteOneTitle : texts.deleteManyTitle,
    });
    deleteOpen.current = false;
    if (!confirmed) return;
    const workspaceId = latest.current.activeWorkspaceId;
    if (one !== null) await deleteNode(workspaceId, one.id);
    else await deleteNodes(workspaceId, nodes.map((n) => n.id));
  };

  const moveWorker = async (target: PendingConflict["target"], source: DragSource, conflicts: Conflict[], policy: PastePolicy) => {
    const { workspaceId, folderId } = target;
    try {
      if (policy === "rename") {
        const children = targetChildren(workspaceById(workspaceId), folderId);
        const names = autoRenameNames(conflicts.map((c) => c.sourceNode), children);
        for (const [id, name] of names) await resourceService.updateResource(source.sourceWorkspaceId, id, { name });
      }
      if (policy === "replace") {
        for (const conflict of conflicts) await resourceService.deleteResource(workspaceId, conflict.existingNode.id);
      }
      for (const node of source.nodes) {
        await resourceService.moveResource({ resourceId: node.id, targetWorkspaceId: workspaceId, targetParentId: folderId });
      }
      await latest.current.refreshWorkspaces(workspaceId);
      focusNodes(workspaceId, folderId, source.nodes.map((n) => n.id));
    } catch (error) {
      console.error("拖拽落地失败:", error);
      await latest.current.refreshWorkspaces(workspaceId);
    }
  };

  const copyWorker = async (target: PendingConflict["target"], source: DragSource, conflicts: Conflict[], policy: PastePolicy) => {
    const { workspaceId, folderId } = target;
    try {
      const names = copyNames(source.nodes, targetChildren(workspaceById(workspaceId), folderId), conflicts, policy);
      if (policy === "replace") {
        for (const conflict of conflicts) await resourceService.deleteResource(workspaceId, conflict.existingNode.id);
      }
      const created: string[] = [];
      for (const node of source.nodes) {
        const copy = await resourceService.deepCopyResource({
          resourceId: node.id,
          targetWorkspaceId: workspaceId,
          targetParentId: folderId,
          targetName: names.get(node.id),
        });
        created.push(copy.id);
      }
      await latest.current.refreshWorkspaces(workspaceId);
      focusNodes(workspaceId, folderId, created);
    } catch (error) {
      console.error("粘贴(复制)失败:", error);
      const text = error instanceof Error ? error.message : String(error);
      if (text.includes("itself") || text.includes("descendant")) {
        alertDialog(texts.pasteIntoSelf, { kind: "warning", title: texts.pasteFailedTitle });
      } else if (text.includes("already has a resource named")) {
        alertDialog(texts.pasteNameTaken, { kind: "warning", title: texts.pasteFailedTitle });
      } else {
        alertDialog(texts.pasteFailed(text), { kind: "error" });
      }
      await latest.current.refreshWorkspaces(workspaceId);
    }
  };

  const localPaste = async (workspaceId: string, folderId: string | null, nodes: ResourceNode[]) => {
    const trees = structuredClone(latest.current.workspaces);
    const workspace = trees.find((w) => w.id === workspaceId);
    const folder = folderId === null ? null : findNode(workspace?.children, folderId);
    if (workspace === undefined || (folderId !== null && (folder === null || !isFolderNode(folder)))) {
      console.warn("无法粘贴到该位置");
      return;
    }
    const freshId = () =>
      typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
        ? crypto.randomUUID()
        : `${Date.now()}-${Math.random().toString(36).slice(2, 11)}`;
    const clone = (node: ResourceNode): ResourceNode => ({
      ...node,
      id: freshId(),
      ...(node.children !== undefined ? { children: node.children.map(clone) } : {}),
    });
    const clones = nodes.map(clone);
    const list = folder === null ? (workspace.children ??= []) : (folder.children ??= []);
    list.push(...clones);
    await latest.current.persistWorkspaces(trees);
    await latest.current.refreshWorkspaces(workspaceId);
    focusNodes(workspaceId, folderId, clones.map((n) => n.id));
  };

  const executePaste = async (
    workspaceId: string,
    folderId: string | null,
    nodes: ResourceNode[],
    sourceWorkspaceId: string,
    action: "cut" | "copy",
  ) => {
    const target = { workspaceId, folderId, kind: "folder" as const };
    const source = { nodes, sourceWorkspaceId };
    if (action === "cut") {
      await moveWorker(target, source, [], "proceed");
      setClipboard(null);
    } else {
      await copyWorker(target, source, [], "proceed");
    }
  };

  const handlePaste = async (workspaceId: string, folderId: string | null) => {
    const item = clipboardRef.current;
    if (item === null || item.nodes.length === 0) return;
    const conflicts = findConflicts(item.nodes, targetChildren(workspaceById(workspaceId), folderId));
    if (conflicts.length > 0) {
      setPendingConflict({
        target: { workspaceId, folderId, kind: "folder" },
        source: { nodes: item.nodes, sourceWorkspaceId: item.sourceWorkspaceId },
        conflicts,
        operation: item.action === "cut" ? "move" : "copy",
      });
      return;
    }
    if (item.action === "copy" && !isDesktopShell()) {
      await localPaste(workspaceId, folderId, item.nodes);
      return;
    }
    await executePaste(workspaceId, folderId, item.nodes, item.sourceWorkspaceId, item.action);
  };

  const handleResolveConflict = async (choice: ConflictChoice) => {
    const pending = pendingConflict;
    setPendingConflict(null);
    if (pending === null || choice === "cancel") return;
    if (pending.operation === "copy") {
      await copyWorker(pending.target, pending.source, pending.conflicts, choice);
    } else {
      await moveWorker(pending.target, pending.source, pending.conflicts, choice);
      setClipboard(null);
    }
  };

  const handleMouseDrop = async (target: DropTarget, source: DragSource | null) => {
    if (source === null || source.nodes.length === 0 || target.kind === "chat-attach") return;
    if (!canDrop(target.workspaceId, target.folderId, latest.current.workspaces, source)) return;
    const conflicts = findConflicts(source.nodes, targetChildren(workspaceById(target.workspaceId), target.folderId));
    const drop = { workspaceId: target.workspaceId, folderId: target.folderId, kind: "folder" as const };
    if (conflicts.length > 0) {
      setPendingConflict({ target: drop, source, conflicts, operation: "move" });
      return;
    }
    await moveWorker(drop, source, [], "proceed");
  };

  const selectedNodes = (): ResourceNode[] => {
    const workspace = workspaceById(latest.current.activeWorkspaceId);
    return selectionRef.current.ids
      .map((id) => findNode(workspace?.children, id))
      .filter((node): node is ResourceNode => node !== null);
  };

  const activeWorkspace = deps.workspaces.find((w) => w.id === deps.activeWorkspaceId);
  const currentFolder = currentFolderId === null ? null : findNode(activeWorkspace?.children, currentFolderId);
  const currentItems = useMemo(
    () => (currentFolderId === null ? (activeWorkspace?.children ?? []) : (currentFolder?.children ?? [])),
    [activeWorkspace, currentFolder, currentFolderId],
  );
  const breadcrumbPath = useMemo(
    () => (activeWorkspace === undefined ? [] : [activeWorkspace, ...(currentFolderId === null ? [] : pathTo(activeWorkspace.children, currentFolderId))]),
    [activeWorkspace, currentFolderId],
  );

  return {
    activeWorkspace,
    currentFolderId,
    currentFolder,
    currentItems,
    breadcrumbPath,
    selectedItemIds: selection.ids,
    selection,
    viewMode,
    clipboardItem: clipboard,
    pendingConflict,
    onViewModeChange: setViewMode,
    setCurrentFolderId,
    onWorkspaceSelect,
    onNavigate,
    onItemSelect: (id: string) => applySelection(selectOne(id)),
    onItemMultiSelect: (id: string) => applySelection(toggleSelect(selectionRef.current, id)),
    onItemRangeSelect: (id: string, ordered: string[]) => applySelection(rangeSelect(selectionRef.current, id, ordered)),
    onSetSelection: (ids: string[]) => applySelection(selectionOf(ids)),
    onClearSelection: () => applySelection(emptySelection),
    onCut: (nodes: ResourceNode[], workspaceId: string) => setClipboard({ nodes, sourceWorkspaceId: workspaceId, action: "cut" }),
    onCopy: (nodes: ResourceNode[], workspaceId: string) => setClipboard({ nodes, sourceWorkspaceId: workspaceId, action: "copy" }),
    clearClipboard: () => setClipboard(null),
    canPaste: (_workspaceId: string, folderId: string | null) => clipboardAllows(clipboard, folderId),
    onPaste: (workspaceId: string, folderId: string | null) => void handlePaste(workspaceId, folderId),
    onCreateFolder: (workspaceId: string, parentId: string | null, surface: Surface) =>
      void createFolder(workspaceId, parentId, surface),
    onCreateFile: (workspaceId: string, parentId: string | null, extension: string | undefined, surface: Surface) =>
      void createFile(workspaceId, parentId, extension, surface),
    onRenameNode: (workspaceId: string, id: string, name: string) => void renameNode(workspaceId, id, name),
    onUpdateNodeDescription: updateNodeDescription,
    onRequestDelete: (nodes: ResourceNode[]) => void requestDelete(nodes),
    handlePaste,
    handleResolveConflict,
    handleMouseDrop,
    selectedNodes,
    focusNodes,
    sleep,
  };
}

export type Explorer = ReturnType<typeof useExplorer>;
