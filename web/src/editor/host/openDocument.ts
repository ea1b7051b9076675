/**
 * The document open in the centre pane and how the root leaves it: the host
 * registers how to save its pending text, and every path that replaces or
 * closes the document (another document, a canvas request, another
 * workspace) goes through `leaveOpenDocument` first.
 */
import type { ResourceNode } from "../../resources";
import type { WorkspaceNode } from "../../workspaces";
import { pathTo } from "../../explorer";
import { hostTexts } from "../texts";

export interface OpenDocument {
  workspaceId: string;
  resourceId: string;
  parentFolderId: string | null;
  fileName: string;
  breadcrumb: string[];
}

export const isCanvasName = (fileName: string | null | undefined): boolean => (fileName ?? "").startsWith("_canvas-");

type Leave = () => Promise<boolean>;
let leave: Leave | null = null;

/** The mounted host's save-before-leaving; it clears it when it goes. */
export function registerLeave(next: Leave | null): void {
  leave = next;
}

/** True when the open document (if any) may go: its text is saved, or the person agreed to lose it. */
export function leaveOpenDocument(): Promise<boolean> {
  return leave === null ? Promise.resolve(true) : leave();
}

export function documentFromNode(workspace: WorkspaceNode | undefined, workspaceId: string, node: ResourceNode): OpenDocument {
  const trail = pathTo(workspace?.children, node.id);
  const folders = trail.slice(0, -1);
  return {
    workspaceId,
    resourceId: node.id,
    parentFolderId: folders.at(-1)?.id ?? null,
    fileName: node.name,
    breadcrumb: [workspace?.name ?? "", ...folders.map((f) => f.name)].filter((name) => name !== ""),
  };
}

export interface CanvasOpenRequest {
  workspaceId: string;
  resourceId: string;
  fileName: string;
  parentFolderId: string | null;
}

export function readCanvasRequest(detail: unknown): CanvasOpenRequest | null {
  if (typeof detail !== "object" || detail === null) return null;
  const d = detail as Record<string, unknown>;
  if (typeof d.workspaceId !== "string" || typeof d.resourceId !== "string" || typeof d.fileName !== "string") return null;
  return {
    workspaceId: d.workspaceId,
    resourceId: d.resourceId,
    fileName: d.fileName,
    parentFolderId: typeof d.parentFolderId === "string" ? d.parentFolderId : null,
  };
}

export function documentFromCanvas(workspaces: readonly WorkspaceNode[], request: CanvasOpenRequest): OpenDocument {
  const name = workspaces.find((w) => w.id === request.workspaceId)?.name ?? "";
  return { ...request, breadcrumb: [name, hostTexts.inbox].filter((n) => n !== "") };
}
