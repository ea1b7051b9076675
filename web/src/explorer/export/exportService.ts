/** The native export with its progress event, the folder picker and showing a folder. */
import { invokeCommand, isDesktopShell, listenNative } from "../../native/shell";
import type { ConflictPolicy } from "./texts";
import { texts } from "./texts";

export interface ExportReport {
  totalFiles: number;
  copied: number;
  skipped: number;
  renamed: number;
  failed: Array<{ relPath: string; reason: string }>;
  elapsedMs: number;
  targetDir: string;
  /** Files in place whose folder the drive did not confirm it saved. */
  warnings?: Array<{ relPath: string; reason: string }>;
  /** Temporary files left on the target that could not be removed. */
  leftovers?: string[];
}

export interface ExportProgress {
  phase: string;
  completed: number;
  total: number;
  currentPath: string;
}

export interface ExportScope {
  kind: "workspace" | "folder" | "file";
  label?: string;
  resourceIds: string[];
}

function requireDesktop(): void {
  if (!isDesktopShell()) throw new Error(texts.needsDesktop);
}

export async function startExport(request: {
  workspaceId: string;
  resourceIds: string[];
  targetDir: string;
  conflictPolicy: ConflictPolicy;
  onProgress?: (progress: ExportProgress) => void;
}): Promise<ExportReport> {
  requireDesktop();
  const { onProgress } = request;
  const unlisten =
    onProgress === undefined
      ? null
      : await listenNative<ExportProgress>("export:progress", (message) => {
          try {
            onProgress(message.payload);
          } catch (error) {
            console.warn("[exportService] onProgress callback threw:", error);
          }
        });
  try {
    return await invokeCommand<ExportReport>("export_resources", {
      workspaceId: request.workspaceId,
      resourceIds: request.resourceIds,
      targetDir: request.targetDir,
      conflictPolicy: request.conflictPolicy,
      emitProgress: onProgress !== undefined,
    });
  } finally {
    try {
      unlisten?.();
    } catch (error) {
      console.warn("[exportService] unlisten failed:", error);
    }
  }
}

export async function pickExportTargetDir(title: string = texts.pickTitle): Promise<string | null> {
  requireDesktop();
  const answer = await invokeCommand<unknown>("plugin:dialog|open", {
    options: { directory: true, multiple: false, title },
  });
  return typeof answer === "string" ? answer : null;
}

export async function revealInExplorer(path: string): Promise<void> {
  requireDesktop();
  await invokeCommand("open_path_in_explorer", { path });
}

export function summarizeExportReport(report: ExportReport): string {
  const failures = report.failed.length;
  if (failures > 0) return `已导出 ${report.copied + report.renamed}/${report.totalFiles},失败 ${failures} 个`;
  if (report.skipped > 0 && report.renamed > 0)
    return `已导出 ${report.copied} 个,重命名 ${report.renamed},跳过 ${report.skipped}`;
  if (report.skipped > 0) return `已导出 ${report.copied} 个,跳过 ${report.skipped} 个同名`;
  if (report.renamed > 0) return `已导出 ${report.copied} 个,重命名 ${report.renamed} 个同名`;
  return `已导出 ${report.totalFiles} 个文件`;
}

/** The failures grouped by reason, in the order each reason first came: a drive that is full, gone or read-only is said once, with every file it kept out. */
export function failuresByReason(failed: ExportReport["failed"]): Array<{ reason: string; paths: string[] }> {
  const groups = new Map<string, string[]>();
  for (const { relPath, reason } of failed) {
    const paths = groups.get(reason);
    if (paths === undefined) groups.set(reason, [relPath]);
    else paths.push(relPath);
  }
  return [...groups].map(([reason, paths]) => ({ reason, paths }));
}

export function scopeText(scope: ExportScope): string {
  if (scope.kind === "workspace") return texts.wholeWorkspace;
  const label = scope.label ?? scope.resourceIds[0] ?? "";
  return scope.kind === "folder" ? texts.folderScope(label) : texts.fileScope(label);
}
