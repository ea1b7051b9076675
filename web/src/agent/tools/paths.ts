/** Workspace-relative paths of resource nodes (interface only until the file tools land). */
import type { ResourceNode } from "../../resources/types";

export interface ResolvedPath {
  /** The node the whole path names; null for the root or a missing path. */
  node: ResourceNode | null;
  /** The deepest existing folder on the path; null for the root. */
  folderId: string | null;
  /** How many leading segments were found. */
  depth: number;
  segments: string[];
}

export async function resolvePath(workspaceId: string, path: string): Promise<ResolvedPath> {
  void workspaceId;
  void path;
  throw new Error("resolvePath: not built yet");
}

export async function getPathByNodeId(workspaceId: string, nodeId: string): Promise<string | null> {
  void workspaceId;
  void nodeId;
  throw new Error("getPathByNodeId: not built yet");
}
