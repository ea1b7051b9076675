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

// An address with a scheme ("file:///home/x.md") is a place outside the workspace too, not a folder named "file:".
const ABSOLUTE = /^(?:[/\\]+[^/\\]|[A-Za-z]:(?:[/\\]|$)|~[/\\]|[A-Za-z][\w+.-]*:[/\\]{2})/;

/** Splits a workspace-relative path; "", "/" and "." are the root. */
export function splitPath(path: string): string[] {
  if (path === "" || path === "/" || path === ".") return [];
  if (ABSOLUTE.test(path)) throw new Error(pathTexts.absolute(path));
  const segments = path.split("/").filter((segment) => segment !== "");
  if (segments.some((segment) => segment === ".." || segment === ".")) throw new Error(pathTexts.dotSegment(path));
  return segments;
}

/**
 * Characters that draw nothing, draw as a blank or turn the direction of the
 * text after them, found by Unicode property rather than by list: a name
 * holding one looks like another name ("预算\u202Excod.exe" reads as
 * "预算exe.docx", "预算\u00AD.md" as "预算.md"). Only the plain space may
 * stand between words.
 */
const INVISIBLE = /[\p{Default_Ignorable_Code_Point}\p{Cf}\p{Bidi_Control}\p{Zl}\p{Zp}]|[^\P{Zs} ]/gu;

const codeOf = (char: string): string => (char.codePointAt(0) ?? 0).toString(16).toUpperCase().padStart(4, "0");

/** The byte limit of one name, as the file system and the store keep it. */
export const NAME_BYTES_LIMIT = 255;

export const nameBytes = (name: string): number => new TextEncoder().encode(name).length;

/** Why one name the call would create is refused, or null. */
function segmentProblem(key: string, segment: string): string | null {
  if (segment === "." || segment === "..") return pathTexts.dotName(key, segment);
  if (segment !== segment.trim()) return pathTexts.edgeSpace(key, segment);
  if (segment.endsWith(".")) return pathTexts.trailingDot(key, segment);
  const bytes = nameBytes(segment);
  return bytes > NAME_BYTES_LIMIT ? pathTexts.nameTooLong(key, bytes) : null;
}

/**
 * Why a name or path a call would create is refused, or null: it holds an
 * invisible or direction-changing character, a name begins or ends with a
 * blank or ends in "." (names other systems strip, so that the name kept is
 * not the name shown), or a name is longer than a name may be.
 */
export function newPathProblem(key: string, text: string): string | null {
  const hidden = text.match(INVISIBLE)?.[0];
  if (hidden !== undefined) return pathTexts.invisibleCharacter(key, codeOf(hidden));
  if (ABSOLUTE.test(text)) return pathTexts.absolute(text);
  for (const segment of text.split(/[/\\]/)) {
    if (segment === "") continue;
    const problem = segmentProblem(key, segment);
    if (problem !== null) return problem;
  }
  return null;
}

/** Blanks at the edges of a name, shown as a mark so that "预算.md " cannot pass for "预算.md". */
const EDGE_BLANKS = /^\s+|\s+$/g;
const showBlanks = (run: string): string => "⟦空格⟧".repeat([...run].length);

/**
 * The text with each invisible or direction-changing character written out
 * and the blanks at the edges of each name marked, so that it shows as what
 * it is.
 */
export const visibleText = (text: string): string =>
  text
    .replace(INVISIBLE, (char) => `⟦U+${codeOf(char)}⟧`)
    .split("/")
    .map((segment) => segment.replace(EDGE_BLANKS, showBlanks))
    .join("/");

/** Scripts whose letters look alike; names mixing two of them may pass for another name ("rеport" with a Cyrillic е). */
const LOOKALIKE_SCRIPTS: ReadonlyArray<readonly [string, RegExp]> = [
  ["Latin", /\p{Script=Latin}/u],
  ["Cyrillic", /\p{Script=Cyrillic}/u],
  ["Greek", /\p{Script=Greek}/u],
  ["Armenian", /\p{Script=Armenian}/u],
  ["Cherokee", /\p{Script=Cherokee}/u],
  ["Georgian", /\p{Script=Georgian}/u],
];

/** Letters of the look-alike scripts but Latin: a name without one cannot mix them. */
const NOT_LATIN_LOOKALIKE = /[\p{Script=Cyrillic}\p{Script=Greek}\p{Script=Armenian}\p{Script=Cherokee}\p{Script=Georgian}]/u;

/** Whether one name of the path mixes letters of two look-alike scripts. */
export function mixesScripts(path: string): boolean {
  if (!NOT_LATIN_LOOKALIKE.test(path)) return false;
  return path.split("/").some((segment) => {
    const scripts = new Set<string>();
    for (const char of segment) {
      const script = LOOKALIKE_SCRIPTS.find(([, pattern]) => pattern.test(char));
      if (script !== undefined) scripts.add(script[0]);
    }
    return scripts.size > 1;
  });
}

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
  /** The folder holding the node found; null for the root. */
  parentId?: string | null;
}

export async function listChildren(workspaceId: string, parentId: string | null): Promise<ResourceNode[]> {
  const page = await resourceService.listResourceChildren({ workspaceId, parentId, limit: CHILDREN_LIMIT });
  return Array.isArray(page?.items) ? page.items : [];
}

/** How a walk lists one folder; a card that looks up many paths shares one listing per folder. */
export type Lister = (workspaceId: string, parentId: string | null) => Promise<ResourceNode[]>;

/** A lister that lists each folder once. */
export function cachedLister(): Lister {
  const seen = new Map<string, Promise<ResourceNode[]>>();
  return (workspaceId, parentId) => {
    const key = JSON.stringify([workspaceId, parentId]);
    let listing = seen.get(key);
    if (listing === undefined) {
      listing = listChildren(workspaceId, parentId);
      seen.set(key, listing);
    }
    return listing;
  };
}

export async function resolvePath(workspaceId: string, path: string, list: Lister = listChildren): Promise<ResolvedPath> {
  const segments = splitPath(path);
  let folderId: string | null = null;
  for (let i = 0; i < segments.length; i++) {
    const children = await list(workspaceId, folderId);
    const found = children.find((child) => child.name === segments[i]);
    if (found === undefined) return { node: null, folderId, depth: i, segments };
    if (i === segments.length - 1) {
      return { node: found, folderId: isFolder(found) ? found.id : folderId, depth: i + 1, segments, parentId: folderId };
    }
    // A file has no children: the rest of the path cannot exist below it.
    if (!isFolder(found)) return { node: null, folderId, depth: i + 1, segments, blockedBy: found };
    folderId = found.id;
  }
  return { node: null, folderId: null, depth: 0, segments };
}

/** A folder path made where missing: the last folder's id, and the first folder made (null when all existed). */
export interface MadeFolders {
  id: string;
  firstMade: string | null;
}

/** Makes every missing folder of the path; see `MadeFolders`. */
export async function makeFolderPath(workspaceId: string, folderPath: string): Promise<MadeFolders> {
  const resolved = await resolvePath(workspaceId, folderPath);
  if (resolved.segments.length === 0) throw new Error(pathTexts.ensureEmpty);
  if (resolved.node !== null) {
    if (!isFolder(resolved.node)) throw new Error(pathTexts.notAFolder(folderPath, resolved.node.type));
    return { id: resolved.node.id, firstMade: null };
  }
  if (resolved.blockedBy !== undefined) {
    throw new Error(pathTexts.notAFolder(joinPath(resolved.segments.slice(0, resolved.depth)), resolved.blockedBy.type));
  }
  let parentId = resolved.folderId;
  let firstMade: string | null = null;
  for (const name of resolved.segments.slice(resolved.depth)) {
    const created = await resourceService.createResource({ workspaceId, parentId, name, type: "folder" });
    parentId = created.id;
    firstMade ??= created.id;
  }
  return { id: parentId as string, firstMade };
}

/** Like `makeFolderPath`, with "" the root, which is never made. */
export const makeFoldersOrRoot = async (workspaceId: string, folderPath: string): Promise<{ id: string | null; firstMade: string | null }> =>
  folderPath === "" ? { id: null, firstMade: null } : await makeFolderPath(workspaceId, folderPath);

/**
 * Runs work in folders made for it; when the work fails, the folders made
 * are removed again, so that the failure is all the call leaves.
 */
export async function undoFoldersOnFailure<T>(
  workspaceId: string,
  made: { id: string | null; firstMade: string | null },
  work: (folderId: string | null) => Promise<T>,
): Promise<T> {
  try {
    return await work(made.id);
  } catch (error) {
    if (made.firstMade !== null) {
      await resourceService.deleteResource(workspaceId, made.firstMade).catch((undo: unknown) => {
        console.warn("[agent tools] removing the folders made for the call failed:", undo);
      });
    }
    throw error;
  }
}

/** Makes every missing folder of the path and answers the last one's id. */
export const ensureFolderPath = async (workspaceId: string, folderPath: string): Promise<string> =>
  (await makeFolderPath(workspaceId, folderPath)).id;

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
