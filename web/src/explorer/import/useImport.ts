/**
 * Bringing outside files in: picked and dropped file objects are read and
 * uploaded in batches, and those that could not be are named; paths from the operating system are expanded and imported one
 * file per request, with progress, cancel and roll-back.
 */
import { useEffect, useRef } from "react";
import { BUS, isRecord, useBusListener } from "../../lib/bus";
import { alertDialog, confirmDialog } from "../../dialogs/dialogs";
import { onDragDropEvent, toPagePoint } from "../../native/dragDrop";
import { leftSomethingOut, type FileList } from "../../native/fileList";
import { isDesktopShell } from "../../native/shell";
import { overLongName, type ResourceNode, resourceService } from "../../resources";
import type { WorkspaceNode } from "../../workspaces";
import { setOsDragTarget, targetAt, type DropTarget } from "../dnd/dragStore";
import { findNode } from "../model/tree";
import { emitProgress } from "../operations/progress";
import type { Explorer } from "../operations/useExplorer";
import {
  allowListWarning,
  batchFinalEvent,
  expandWhatCan,
  importFailureReport,
  isImportAllowed,
  joinSections,
  lastSegment,
  notExpandedSection,
  notReadSection,
  pasteQuestion,
  pathsWithoutEntries,
  type LeftOutItem,
} from "./rules";
import { texts } from "./texts";

export interface ImportDeps {
  workspaces: WorkspaceNode[];
  activeWorkspaceId: string;
  explorer: Explorer;
  refreshWorkspaces: (workspaceId?: string) => Promise<WorkspaceNode[]>;
}

export interface BatchResult {
  created: ResourceNode[];
  /** How many files were imported: a folder's files come back as the nodes made for the folders that hold them. */
  imported: number;
  failedCount: number;
  cancelled: boolean;
}

export const isTextTarget = (element: Element | null): boolean =>
  element instanceof HTMLElement &&
  (element.tagName === "INPUT" || element.tagName === "TEXTAREA" || element.isContentEditable);

function warnRejected(names: string[]): void {
  if (names.length > 0) alertDialog(allowListWarning(names), { kind: "warning", title: texts.rejectedTitle });
}

const NOTHING_LEFT_OUT: FileList = { paths: [], leftOut: [], overLimit: 0 };

/**
 * One warning for everything a list of paths did not bring in: what the shell
 * could not read, what could not be expanded, names the allow-list refused.
 */
function warnLeftOut(notRead: FileList, notExpanded: readonly LeftOutItem[], rejected: string[]): void {
  if (!leftSomethingOut(notRead) && notExpanded.length === 0) return warnRejected(rejected);
  const sections = [notReadSection(notRead), notExpandedSection(notExpanded)];
  if (rejected.length > 0) sections.push(allowListWarning(rejected).split("\n"));
  alertDialog(joinSections(sections), { kind: "warning", title: texts.leftOutTitle });
}

export function useImport(deps: ImportDeps) {
  const latest = useRef(deps);
  latest.current = deps;
  const cancelRef = useRef(false);
  const pickerTarget = useRef<{ workspaceId: string; parentId: string | null } | null>(null);
  const inputRef = useRef<HTMLInputElement | null>(null);
  const folderInputRef = useRef<HTMLInputElement | null>(null);
  const externalOpen = useRef(false);
  const osTarget = useRef<DropTarget | null>(null);
  const browserTarget = useRef<DropTarget | null>(null);

  useBusListener(BUS.importCancel, () => {
    console.info("[App] 收到 torva-import-cancel,设置 cancelRef=true");
    cancelRef.current = true;
  });

  const afterCreated = async (workspaceId: string, parentId: string | null, created: ResourceNode[]) => {
    const { explorer } = latest.current;
    await latest.current.refreshWorkspaces(workspaceId);
    if (latest.current.activeWorkspaceId !== workspaceId) latest.current.explorer.onWorkspaceSelect(workspaceId);
    explorer.setCurrentFolderId(parentId);
    explorer.focusNodes(workspaceId, parentId, created.map((n) => n.id));
  };

  const handleImportFiles = async (
    workspaceId: string,
    parentId: string | null,
    files: File[],
    relativePaths?: string[],
  ) => {
    if (files.length === 0) return;
    const kept: File[] = [];
    const keptPaths: string[] = [];
    const rejected: string[] = [];
    files.forEach((file, i) => {
      if (isImportAllowed(file.name)) {
        kept.push(file);
        keptPaths.push(relativePaths?.[i] ?? "");
      } else rejected.push(file.name);
    });
    warnRejected(rejected);
    if (kept.length === 0) return;
    const total = kept.length;
    const totalBytes = kept.reduce((sum, file) => sum + file.size, 0);
    emitProgress({ phase: "start", op: "import", total, current: 0, fileName: kept[0]?.name, totalBytes });
    try {
      const { created, failed } = await resourceService.importPickedFiles(
        { workspaceId, parentId, files: kept, ...(relativePaths !== undefined ? { relativePaths: keptPaths } : {}) },
        (done) => emitProgress({ phase: "progress", op: "import", total, current: done, fileName: kept[done - 1]?.name }),
      );
      // Files, not nodes: a folder's files come back as the one folder made for them, once per batch.
      emitProgress(batchFinalEvent({ createdCount: total - failed.length, failedCount: failed.length, cancelled: false }));
      if (failed.length > 0) alertDialog(importFailureReport(failed), { kind: "warning", title: texts.notImportedTitle });
      if (created.length > 0) await afterCreated(workspaceId, parentId, created);
    } catch (error) {
      console.error("导入资源失败:", error);
      emitProgress({
        phase: "error",
        op: "import",
        total,
        current: 0,
        errorMessage: error instanceof Error ? error.message : String(error),
      });
    }
  };

  /** `notRead`: what the shell left out of the list, told with what this leaves out. */
  const importPathsBatched = async (
    workspaceId: string,
    parentId: string | null,
    paths: string[],
    notRead: FileList = NOTHING_LEFT_OUT,
  ): Promise<BatchResult> => {
    cancelRef.current = false;
    // A path that cannot be expanded is left out and named; the rest is imported.
    const { entries, refused } = await expandWhatCan(paths, (part) => resourceService.expandPathsRecursive(part));
    if (refused.length > 0) console.warn("[importPathsBatched] expandPathsRecursive 拒绝了部分路径:", refused);
    const refusedNames = new Set(refused.map((item) => item.name));
    const empty = pathsWithoutEntries(paths, entries)
      .filter((path) => !refusedNames.has(path))
      .map((name) => ({ name, reason: texts.nothingToImport }));
    // A name the store cannot hold is left out and named with its path; the rest is imported.
    const tooLong = entries.flatMap((e) => {
      const reason = overLongName(e.relativePath);
      return reason === null ? [] : [{ name: e.absPath, reason }];
    });
    const notExpanded = [...refused, ...empty, ...tooLong];
    const allowed = entries.filter((e) => isImportAllowed(lastSegment(e.relativePath)) && overLongName(e.relativePath) === null);
    const rejected = entries.filter((e) => !isImportAllowed(lastSegment(e.relativePath))).map((e) => lastSegment(e.relativePath));
    warnLeftOut(notRead, notExpanded, rejected);
    if (entries.length === 0) return { created: [], imported: 0, failedCount: paths.length, cancelled: false };
    if (allowed.length === 0) return { created: [], imported: 0, failedCount: entries.length - allowed.length, cancelled: false };
    const total = allowed.length;
    emitProgress({ phase: "start", op: "import", total, current: 0, fileName: allowed[0]?.relativePath, totalBytes: 0 });
    let created: ResourceNode[] = [];
    let imported = 0;
    let failedCount = 0;
    const failed: { path: string; error: unknown }[] = [];
    let cancelled = false;
    for (const [i, entry] of allowed.entries()) {
      if (cancelRef.current) {
        cancelled = true;
        console.info(`[importPathsBatched] 用户取消,在 ${i}/${total} 处中断;准备回滚 ${created.length} 个已创建节点`);
        break;
      }
      emitProgress({ phase: "progress", op: "import", total, current: i, fileName: entry.relativePath });
      try {
        created.push(...(await resourceService.importFilesFromPaths(workspaceId, parentId, [entry.absPath], [entry.relativePath])));
        imported++;
      } catch (error) {
        console.error(`[importPathsBatched] 文件 ${i + 1}/${total} (${entry.relativePath}) 失败:`, error);
        failedCount++;
        failed.push({ path: entry.absPath, error });
      }
    }
    if (cancelled && created.length > 0) {
      const k = created.length;
      emitProgress({ phase: "progress", op: "import", total: k, current: 0, fileName: texts.rollingBack });
      let ok = 0;
      for (const node of created) {
        try {
          await resourceService.deleteResource(workspaceId, node.id);
          ok++;
        } catch (error) {
          console.warn(`[importPathsBatched.cancel] 回滚 ${node.name} 失败:`, error);
        }
      }
      console.info(`[importPathsBatched] 回滚完成 ${ok}/${k}`);
      created = [];
      imported = 0;
    }
    if (!cancelled && failed.length > 0) alertDialog(importFailureReport(failed), { kind: "warning", title: texts.notImportedTitle });
    if (!cancelled) {
      emitProgress({ phase: "progress", op: "import", total, current: total, fileName: allowed[total - 1]?.relativePath });
    }
    cancelRef.current = false;
    return { created, imported, failedCount, cancelled };
  };

  const importWithReport = async (workspaceId: string, parentId: string | null, paths: string[], notRead?: FileList) => {
    emitProgress({ phase: "start", op: "import", total: paths.length, current: 0, fileName: lastSegment(paths[0] ?? ""), totalBytes: 0 });
    try {
      const result = await importPathsBatched(workspaceId, parentId, paths, notRead);
      emitProgress(batchFinalEvent({ createdCount: result.imported, failedCount: result.failedCount, cancelled: result.cancelled }));
      await latest.current.refreshWorkspaces(workspaceId);
      if (!result.cancelled && result.created.length > 0) {
        latest.current.explorer.focusNodes(workspaceId, parentId, result.created.map((n) => n.id));
      }
      return result;
    } catch (error) {
      emitProgress({ phase: "error", op: "import", total: paths.length, current: 0, errorMessage: String(error) });
      throw error;
    }
  };

  const executeExternalPasteImport = (paths: string[], workspaceId: string, folderId: string | null) =>
    importWithReport(workspaceId, folderId, paths).catch((error: unknown) =>
      console.error("[external-paste] importFilesFromPaths 失败:", error),
    );

  /** Asks before the clipboard's files are imported; a list with nothing to import only says what it left out. */
  const requestExternalPasteConfirm = async (list: FileList, workspaceId: string, folderId: string | null) => {
    if (list.paths.length === 0) {
      if (leftSomethingOut(list)) alertDialog(joinSections([notReadSection(list)]), { kind: "warning", title: texts.leftOutTitle });
      return;
    }
    if (externalOpen.current) return;
    const workspace = latest.current.workspaces.find((w) => w.id === workspaceId);
    const folder = folderId === null ? null : findNode(workspace?.children, folderId);
    const label = (workspace?.name ?? texts.currentWorkspace) + (folder !== null ? ` / ${folder.name}` : "");
    externalOpen.current = true;
    const yes = await confirmDialog(pasteQuestion(list, label), { kind: "info", title: texts.externalTitle });
    externalOpen.current = false;
    if (yes) await executeExternalPasteImport(list.paths, workspaceId, folderId);
  };

  /** The files on the system clipboard, offered for import into the folder; `source` names the caller in the log. */
  const pasteFromSystemClipboard = (workspaceId: string, folderId: string | null, source: string) =>
    resourceService.readClipboardFiles().then(
      (list) => {
        if (list.paths.length > 0 || leftSomethingOut(list)) void requestExternalPasteConfirm(list, workspaceId, folderId);
      },
      (error: unknown) => console.warn(`[${source}] 读 OS 剪贴板失败:`, error),
    );

  useBusListener(BUS.importFiles, (detail) => {
    if (!isRecord(detail) || typeof detail.workspaceId !== "string") return;
    pickerTarget.current = {
      workspaceId: detail.workspaceId,
      parentId: typeof detail.parentId === "string" ? detail.parentId : null,
    };
    const input = detail.kind === "folder" ? folderInputRef.current : inputRef.current;
    if (input === null) return;
    input.value = "";
    input.click();
  });

  const onPicked = (input: HTMLInputElement) => {
    const target = pickerTarget.current;
    pickerTarget.current = null;
    const files = Array.from(input.files ?? []);
    input.value = "";
    if (target !== null && files.length > 0) void handleImportFiles(target.workspaceId, target.parentId, files);
  };

  // Files pasted into the page, or file paths from the system clipboard.
  useEffect(() => {
    const onPaste = (event: ClipboardEvent) => {
      const { activeWorkspaceId, explorer } = latest.current;
      if (isTextTarget(document.activeElement) || activeWorkspaceId === "") return;
      const files = Array.from(event.clipboardData?.files ?? []);
      if (files.length > 0) {
        event.preventDefault();
        void handleImportFiles(activeWorkspaceId, explorer.currentFolderId, files);
        return;
      }
      if (!isDesktopShell() || explorer.clipboardItem !== null) return;
      void pasteFromSystemClipboard(activeWorkspaceId, explorer.currentFolderId, "paste");
    };
    window.addEventListener("paste", onPaste);
    return () => window.removeEventListener("paste", onPaste);
  }, []);

  // Files or folders dropped on the window from the desktop.
  useEffect(() => {
    if (!isDesktopShell()) return;
    let unlisten: (() => void) | null = null;
    let live = true;
    onDragDropEvent((event) => {
      console.info("[OS drag-drop] event:", event.type, event.type === "drop" ? event.paths.length : "");
      if (event.type === "enter" || event.type === "over") {
        const point = toPagePoint(event.position, window.devicePixelRatio);
        osTarget.current = targetAt(point.x, point.y);
        setOsDragTarget(osTarget.current);
      } else if (event.type === "leave") {
        osTarget.current = null;
        setOsDragTarget(null);
      } else {
        const point = toPagePoint(event.position, window.devicePixelRatio);
        const hit = targetAt(point.x, point.y) ?? osTarget.current;
        osTarget.current = null;
        setOsDragTarget(null);
        const { activeWorkspaceId, explorer } = latest.current;
        const target = hit ?? (activeWorkspaceId === "" ? null : { workspaceId: activeWorkspaceId, folderId: explorer.currentFolderId });
        if (target === null || event.paths.length === 0) {
          if (leftSomethingOut(event)) alertDialog(joinSections([notReadSection(event)]), { kind: "warning", title: texts.leftOutTitle });
          return;
        }
        void importWithReport(target.workspaceId, target.folderId, event.paths, event)
          .then(async (result) => {
            if (result.created.length > 0 && latest.current.activeWorkspaceId !== target.workspaceId) {
              latest.current.explorer.onWorkspaceSelect(target.workspaceId);
              latest.current.explorer.focusNodes(target.workspaceId, target.folderId, result.created.map((n) => n.id));
            }
          })
          .catch((error: unknown) => console.error("[OS drag-drop] import failed:", error));
      }
    }).then(
      (stop) => {
        if (live) unlisten = stop;
        else stop();
      },
      (error: unknown) => console.warn("[OS drag-drop] subscribe failed:", error),
    );
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);

  // Files dropped from the desktop on a page served to a plain browser.
  useEffect(() => {
    if (isDesktopShell()) return;
    const hasFiles = (event: DragEvent) => Array.from(event.dataTransfer?.types ?? []).includes("Files");
    const over = (event: DragEvent) => {
      if (!hasFiles(event)) return;
      event.preventDefault();
      if (event.dataTransfer !== null) event.dataTransfer.dropEffect = "copy";
      browserTarget.current = targetAt(event.clientX, event.clientY);
      setOsDragTarget(browserTarget.current);
    };
    const leave = (event: DragEvent) => {
      if (event.relatedTarget === null) {
        browserTarget.current = null;
        setOsDragTarget(null);
      }
    };
    const drop = (event: DragEvent) => {
      if (!hasFiles(event)) return;
      event.preventDefault();
      const hit = browserTarget.current;
      browserTarget.current = null;
      setOsDragTarget(null);
      const { activeWorkspaceId, explorer } = latest.current;
      const target = hit ?? (activeWorkspaceId === "" ? null : { workspaceId: activeWorkspaceId, folderId: explorer.currentFolderId });
      if (target === null || event.dataTransfer === null) return;
      const files: File[] = [];
      let folders = 0;
      const items = Array.from(event.dataTransfer.items ?? []);
      if (items.length > 0) {
        for (const item of items) {
          if (item.kind !== "file") continue;
          const entry = item.webkitGetAsEntry?.();
          if (entry?.isDirectory === true) {
            folders++;
            continue;
          }
          const file = item.getAsFile();
          if (file !== null) files.push(file);
        }
      } else {
        files.push(...Array.from(event.dataTransfer.files));
      }
      if (folders > 0 && files.length === 0) {
        alertDialog(texts.dropHint, { kind: "info", title: texts.dropHintTitle });
        return;
      }
      if (folders > 0) alertDialog(texts.mixed(files.length), { kind: "warning", title: texts.mixedTitle });
      void handleImportFiles(target.workspaceId, target.folderId, files, files.map((f) => f.name));
    };
    window.addEventListener("dragenter", over);
    window.addEventListener("dragover", over);
    window.addEventListener("dragleave", leave);
    window.addEventListener("drop", drop);
    return () => {
      window.removeEventListener("dragenter", over);
      window.removeEventListener("dragover", over);
      window.removeEventListener("dragleave", leave);
      window.removeEventListener("drop", drop);
    };
  }, []);

  return {
    inputRef,
    folderInputRef,
    onPicked,
    handleImportFiles,
    importPathsBatched,
    requestExternalPasteConfirm,
    pasteFromSystemClipboard,
    executeExternalPasteImport,
  };
}

export type ImportApi = ReturnType<typeof useImport>;
