/**
 * What the agent's resource tools share: workspace-relative paths, their
 * resolution to resource nodes, creating missing folders, workspaces by name
 * and the one event that tells the explorer to reload.
 *
 * Invariants:
 *   1. A path is a list of node names walked from the workspace root; it never
 *      reaches the file system. A "." or ".." segment, and a path written as
 *      absolute ("/srv/x", "C:\\x", "\\\\server\\x"), are refused before any
 *      call: read as a folder chain inside the workspace, an absolute path
 *      would quietly create folders the model never meant.
 *   2. Each level is one listing of at most `CHILDREN_LIMIT` children; the
 *      first child in listing order whose name equals the segment exactly is
 *      taken (names are case-sensitive; later same-name siblings are unreachable).
 *   3. A handler never throws: `runTool` turns every thrown failure into a
 *      result with its message.
 */
import { BUS, dispatchBus } from "../../lib/bus";
import { errorText } from "../../ai";
import { isFolder, type ResourceNode, resourceService } from "../../resources";
import { loadWorkspaces, type WorkspaceNode } from "../../workspaces";
import { pathTexts } from "./fsTexts";
import type { ToolHandler, ToolResult } from "./types";

/** Children listed per folder when walking a path; later children are not found. */
export const CHILDREN_LIMIT = 5000;

const ABSOLUTE = /^(?:[/\\]+[^/\\]|[A-Za-z]:(?:[/\\]|$)|~[/\\])/;

/** Splits a workspace-relative path; "", "/" and "." are the root. */
export function splitPath(path: string): string[] {
  if (path === "" || path === "/" || path === ".") return [];
  if (ABSOLUTE.test(path)) throw new Error(pathTexts.absolute(path));
  const segments = path.split("/").filter((segment) => segment !== "");
  if (segments.some((segment) => segment === ".." || segment === ".")) throw new Error(pathTexts.dotSegment(path));
  return segments;
}

/**
 * Characters that draw nothing or turn the direction of the text after them:
 * a name holding one looks like another name ("预算\u202Excod.exe" reads
 * as "预算exe.docx").
 */
const INVISIBLE = /[\u200B-\u200F\u202A-\u202E\u2060-\u2069\uFEFF]/g;

const codeOf = (char: string): string => (char.codePointAt(0) ?? 0).toString(16).toUpperCase().padStart(4, "0");

/**
 * Why a name or path a call would create is refused, or null: it holds an
 * invisible or direction-changing character, or a segment ends in "." (a name
 * other systems strip, and one that hides the extension it is given).
 */
export function newPathProblem(key: string, text: string): string | null {
  const hidden = text.match(INVISIBLE)?.[0];
  if (hidden !== undefined) return pathTexts.invisibleCharacter(key, codeOf(hidden));
  const dotted = text.split(/[/\\]/).find((segment) => segment.endsWith(".") && segment !== "." && segment !== "..");
  return dotted === undefined ? null : pathTexts.trailingDot(key, dotted);
}

/** The text with each invisible or direction-changing character written out, so that it shows as what it is. */
export const visibleText = (text: string): string => text.replace(INVISIBLE, (char) => `⟦U+${codeOf(char)}⟧`);

export const joinPath = (segments: readonly string[]): string => segments.join("/");

export interface ResolvedPath {
  /** The node the whole path names; null for the root or a missing path. */
  node: ResourceNode | null;
  /** The deepest existing folder on the path; null for the root. */
  folderId: string | null;
  /** How many leading segments were found. */
  depth: number;
  segments: string[];
  /** A file found where the path needs a folder (a segment follows it). */
  blockedBy?: ResourceNode;
}

export async function listChildren(workspaceId: string, parentId: string | null): Promise<ResourceNode[]> {
  const page = await resourceService.listResourceChildren({ workspaceId, parentId, limit: CHILDREN_LIMIT });
  return Array.isArray(page?.items) ? page.items : [];
}

export async function resolvePath(workspaceId: string, path: string): Promise<ResolvedPath> {
  const segments = splitPath(path);
  let folderId: string | null = null;
  for (let i = 0; i < segments.length; i++) {
    const children = await listChildren(workspaceId, folderId);
    const found = children.find((child) => child.name === segments[i]);
    if (found === undefined) return { node: null, folderId, depth: i, segments };
    if (i === segments.length - 1) return { node: found, folderId: isFolder(found) ? found.id : folderId, depth: i + 1, segments };
    // A file has no children: the rest of the path cannot exist below it.
    if (!isFolder(found)) return { node: null, folderId, depth: i + 1, segments, blockedBy: found };
    folderId = found.id;
  }
  return { node: null, folderId: null, depth: 0, segments };
}

/** Makes every missing folder of the path and answers the last one's id. */
export async function ensureFolderPath(workspaceId: string, folderPath: string): Promise<string> {
  const resolved = await resolvePath(workspaceId, folderPath);
  if (resolved.segments.length === 0) throw new Error(pathTexts.ensureEmpty);
  if (resolved.node !== null) {
    if (!isFolder(resolved.node)) throw new Error(pathTexts.notAFolder(folderPath, resolved.node.type));
    return resolved.node.id;
  }
  if (resolved.blockedBy !== undefined) {
    throw new Error(pathTexts.notAFolder(joinPath(resolved.segments.slice(0, resolved.depth)), resolved.blockedBy.type));
  }
  let parentId = resolved.folderId;
  for (const name of resolved.segments.slice(resolved.depth)) {
    const created = await resourceService.createResource({ workspaceId, parentId, name, type: "folder" });
    parentId = created.id;
  }
  return parentId as string;
}

/** The folder a file path goes into, made when missing; null is the root. */
export async function ensureParentFolder(workspaceId: string, filePath: string): Promise<string | null> {
  const segments = splitPath(filePath);
  if (segments.length === 0) throw new Error(pathTexts.fileEmpty);
  if (segments.length === 1) return null;
  return ensureFolderPath(workspaceId, joinPath(segments.slice(0, -1)));
}

/** The path of a node, found breadth-first from the root; null when it is not in the tree. */
export async function getPathByNodeId(workspaceId: string, nodeId: string): Promise<string | null> {
  const queue: Array<{ id: string | null; path: string[] }> = [{ id: null, path: [] }];
  for (let next = queue.shift(); next !== undefined; next = queue.shift()) {
    for (const child of await listChildren(workspaceId, next.id)) {
      const path = [...next.path, child.name];
      if (child.id === nodeId) return joinPath(path);
      if (isFolder(child)) queue.push({ id: child.id, path });
    }
  }
  return null;
}

/** The first workspace whose name or id equals the text; `prefix` names its role in the error. */
export async function findWorkspaceByName(name: string, prefix: "" | "源" | "目标" = ""): Promise<WorkspaceNode> {
  const workspaces = await loadWorkspaces();
  const found = workspaces.find((workspace) => workspace.name === name || workspace.id === name);
  if (found === undefined) throw new Error(pathTexts.noWorkspace(prefix, name, workspaces.map((w) => w.name)));
  return found;
}

/** Tells the explorer that the tree or a resource's description or tags changed. */
export function notifyTreeChanged(workspaceId: string): void {
  dispatchBus(BUS.resourceMetadataUpdated, { workspaceId, changed: true, resourceId: "" });
}

export const failure = (error: string, data?: unknown): ToolResult =>
  data === undefined ? { ok: false, error } : { ok: false, data, error };

export const success = (data: unknown): ToolResult => ({ ok: true, data });

/** Runs a handler body; whatever it throws becomes a failed result with the failure's text. */
export async function runTool(body: () => Promise<ToolResult>): Promise<ToolResult> {
  try {
    return await body();
  } catch (error) {
    return failure(errorText(error));
  }
}

/** A handler that never throws: see `runTool`. */
export const safeHandler =
  (handler: ToolHandler): ToolHandler =>
  (args, ctx) =>
    runTool(() => handler(args, ctx));
