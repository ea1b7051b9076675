/** Menu entries shared by the tree and the folder view. */
import { BUS, dispatchBus } from "../../lib/bus";
import { alertDialog } from "../../dialogs/dialogs";
import { invokeCommand, isDesktopShell } from "../../native/shell";
import { readItem } from "../../profile/storage";
import { type ResourceNode, resourceService } from "../../resources";
import { isOfficeName } from "../model/tree";
import type { Explorer, Surface } from "../operations/useExplorer";
import { SEPARATOR, type MenuEntry } from "./ContextMenu";
import { texts } from "./texts";

export const ORGANIZE_SETTING = "torva.ai.organize.menuEnabled";

export function organizeMenuEnabled(): boolean {
  const value = readItem(ORGANIZE_SETTING);
  return value !== null && (value === "1" || value.toLowerCase() === "true");
}

/** Entries that need the native side say so in a plain browser and do nothing else. */
export function desktopOnly(action: () => void): () => void {
  return () => {
    if (!isDesktopShell()) {
      alertDialog(texts.desktopOnly, { kind: "info", title: texts.desktopOnlyTitle });
      return;
    }
    action();
  };
}

function openFailureText(error: unknown, fromMenu: boolean): string {
  const text = error instanceof Error ? error.message : String(error);
  if (text.includes("blob file missing")) return fromMenu ? texts.openMissingMenu : texts.openMissingTree;
  if (text.includes("failed to open")) return fromMenu ? texts.openNoAppMenu : texts.openNoAppTree;
  return texts.openFailed(text);
}

/** Double click on a file: the native alert box. */
export function openInDefaultApp(workspaceId: string, node: ResourceNode): void {
  if (!isDesktopShell()) return;
  resourceService.openResourceInLocalApp(workspaceId, node.id).catch((error: unknown) => {
    void invokeCommand("plugin:dialog|message", { message: openFailureText(error, false), kind: "error" }).catch(() => {
      alertDialog(openFailureText(error, false), { kind: "error" });
    });
  });
}

/** The menu's "用默认应用打开": an error dialog of the page. */
function openFromMenu(workspaceId: string, node: ResourceNode): void {
  resourceService
    .openResourceInLocalApp(workspaceId, node.id)
    .catch((error: unknown) => alertDialog(openFailureText(error, true), { kind: "error" }));
}

export interface MenuContext {
  explorer: Explorer;
  workspaceId: string;
  surface: Surface;
  startRename: (id: string) => void;
}

export function multiEntries(ctx: MenuContext, nodes: ResourceNode[], n: number): MenuEntry[] {
  const { explorer, workspaceId } = ctx;
  return [
    { label: texts.cutN(n), shortcut: "Ctrl+X", onSelect: () => explorer.onCut(nodes, workspaceId) },
    { label: texts.copyN(n), shortcut: "Ctrl+C", onSelect: () => explorer.onCopy(nodes, workspaceId) },
    SEPARATOR,
    { label: texts.deleteN(n), shortcut: "Del", danger: true, onSelect: () => explorer.onRequestDelete(nodes) },
  ];
}

export function createEntries(ctx: MenuContext, parentId: string | null): MenuEntry[] {
  const { explorer, workspaceId, surface } = ctx;
  return [
    { icon: "📁", label: texts.newFolder, shortcut: "Ctrl+Shift+N", onSelect: () => explorer.onCreateFolder(workspaceId, parentId, surface) },
    {
      icon: "📄",
      label: texts.newFile,
      submenu: [
        { icon: "📝", label: texts.newMarkdown, onSelect: () => explorer.onCreateFile(workspaceId, parentId, "md", surface) },
        { icon: "📄", label: texts.newBlank, onSelect: () => explorer.onCreateFile(workspaceId, parentId, undefined, surface) },
      ],
    },
  ];
}

export function importEntries(workspaceId: string, parentId: string | null): MenuEntry[] {
  return [
    { icon: "📥", label: texts.importFiles, onSelect: () => dispatchBus(BUS.importFiles, { workspaceId, parentId, kind: "file" }) },
    { icon: "📂", label: texts.importFolder, onSelect: () => dispatchBus(BUS.importFiles, { workspaceId, parentId, kind: "folder" }) },
  ];
}

export function exportEntry(workspaceId: string, node: ResourceNode, kind: "folder" | "file"): MenuEntry {
  return {
    icon: "📤",
    label: texts.exportLocal,
    onSelect: desktopOnly(() =>
      dispatchBus(BUS.exportRequest, { workspaceId, scope: { kind, label: node.name, resourceIds: [node.id] } }),
    ),
  };
}

export function aiEntries(workspaceId: string, node: ResourceNode, isFolder: boolean): MenuEntry[] {
  const action = (kind: "organize" | "search") =>
    desktopOnly(() => {
      try {
        dispatchBus(BUS.aiAction, { kind, workspaceId, nodes: [{ id: node.id, name: node.name, type: node.type }], sourceLabel: node.name });
      } catch (error) {
        console.error("[useFileMenu] 派发 torva-ai-action 失败:", error);
      }
    });
  return [
    ...(organizeMenuEnabled()
      ? [{ icon: "🧹", label: isFolder ? texts.aiOrganizeFolder : texts.aiOrganizeFile, onSelect: action("organize") }]
      : []),
    { icon: "🔍", label: texts.aiSearch, onSelect: action("search") },
  ];
}

export function clipboardEntries(ctx: MenuContext, node: ResourceNode, pasteInto: boolean): MenuEntry[] {
  const { explorer, workspaceId } = ctx;
  return [
    { icon: "✂️", label: texts.cut, shortcut: "Ctrl+X", onSelect: () => explorer.onCut([node], workspaceId) },
    { icon: "📋", label: texts.copy, shortcut: "Ctrl+C", onSelect: () => explorer.onCopy([node], workspaceId) },
    ...(pasteInto && explorer.canPaste(workspaceId, node.id)
      ? [{ label: texts.paste, shortcut: "Ctrl+V", onSelect: () => explorer.onPaste(workspaceId, node.id) }]
      : []),
  ];
}

export function renameDeleteEntries(ctx: MenuContext, node: ResourceNode): MenuEntry[] {
  return [
    { label: texts.rename, shortcut: "F2", onSelect: () => ctx.startRename(node.id) },
    { icon: "🗑️", label: texts.delete, shortcut: "Del", danger: true, onSelect: () => ctx.explorer.onRequestDelete([node]) },
  ];
}

function fileEntries(ctx: MenuContext, node: ResourceNode, aiPart: MenuEntry[]): MenuEntry[] {
  const { workspaceId } = ctx;
  return [
    { icon: "🚀", label: texts.openDefault, onSelect: desktopOnly(() => openFromMenu(workspaceId, node)) },
    SEPARATOR,
    exportEntry(workspaceId, node, "file"),
    SEPARATOR,
    ...aiPart,
    SEPARATOR,
    ...clipboardEntries(ctx, node, false),
    SEPARATOR,
    ...renameDeleteEntries(ctx, node),
  ];
}

/** The tree's file menu: summary and backup history in the AI part. */
export function fileEntriesTree(ctx: MenuContext, node: ResourceNode): MenuEntry[] {
  const { workspaceId } = ctx;
  const detail = { workspaceId, resourceId: node.id, resourceName: node.name };
  return fileEntries(ctx, node, [
    { icon: "✨", label: texts.aiSummarize, onSelect: desktopOnly(() => dispatchBus(BUS.aiSummarize, detail)) },
    ...(isOfficeName(node.name)
      ? [{ icon: "📜", label: texts.backupHistory, onSelect: desktopOnly(() => dispatchBus(BUS.backupHistory, detail)) }]
      : []),
  ]);
}

/** The folder view's file menu: organise and search in the AI part. */
export const fileEntriesCenter = (ctx: MenuContext, node: ResourceNode): MenuEntry[] =>
  fileEntries(ctx, node, aiEntries(ctx.workspaceId, node, false));

export function folderEntriesCenter(ctx: MenuContext, node: ResourceNode): MenuEntry[] {
  const { workspaceId } = ctx;
  return [
    ...createEntries(ctx, node.id),
    SEPARATOR,
    ...importEntries(workspaceId, node.id),
    SEPARATOR,
    exportEntry(workspaceId, node, "folder"),
    SEPARATOR,
    ...aiEntries(workspaceId, node, true),
    SEPARATOR,
    ...clipboardEntries(ctx, node, true),
    SEPARATOR,
    ...renameDeleteEntries(ctx, node),
  ];
}
