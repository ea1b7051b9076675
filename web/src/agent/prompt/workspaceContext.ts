/**
 * The environment snapshot the chat panel takes before each run: the
 * workspace's name, where the person is browsing, and the first root items,
 * so that the model starts from what is there instead of listing it first.
 */
import { isFolderNode } from "../../explorer/model/tree";
import { resourceService } from "../../resources/resourceService";
import type { NodePage, ResourceNode } from "../../resources/types";
import { promptTexts as t } from "./texts";

export const ROOT_ITEMS_SHOWN = 30;
const TREE_PAGE = 5000;

export interface WorkspaceContextSources {
  listChildren: (request: { workspaceId: string; parentId: string | null; limit: number }) => Promise<NodePage<ResourceNode>>;
  pathOf: (workspaceId: string, nodeId: string) => Promise<string | null>;
}

/** A node's workspace-relative path, found breadth-first from the root. */
async function pathByNodeId(workspaceId: string, nodeId: string): Promise<string | null> {
  const queue: Array<{ id: string | null; path: string }> = [{ id: null, path: "" }];
  while (queue.length > 0) {
    const folder = queue.shift() as { id: string | null; path: string };
    const page = await resourceService.listResourceChildren({ workspaceId, parentId: folder.id, limit: TREE_PAGE });
    for (const child of page.items) {
      const path = folder.path === "" ? child.name : `${folder.path}/${child.name}`;
      if (child.id === nodeId) return path;
      if (isFolderNode(child)) queue.push({ id: child.id, path });
    }
  }
  return null;
}

const defaultSources: WorkspaceContextSources = {
  listChildren: (request) => resourceService.listResourceChildren(request),
  pathOf: pathByNodeId,
};

async function folderLine(workspaceId: string, currentFolderId: string | null, sources: WorkspaceContextSources): Promise<string | null> {
  if (currentFolderId === null || currentFolderId === "") return t.rootFolder;
  try {
    const path = await sources.pathOf(workspaceId, currentFolderId);
    return path === null ? null : t.currentFolder(path);
  } catch (failure) {
    console.warn("[AiChatPanel] buildWorkspaceContext getPathByNodeId failed:", failure);
    return null;
  }
}

/** The environment snapshot the chat panel takes before each run. */
export async function buildWorkspaceContext(
  workspaceId: string,
  workspaceName: string,
  currentFolderId: string | null,
  sources: WorkspaceContextSources = defaultSources,
): Promise<string> {
  let items: ResourceNode[] = [];
  let total = 0;
  try {
    const page = await sources.listChildren({ workspaceId, parentId: null, limit: ROOT_ITEMS_SHOWN });
    items = page.items.slice(0, ROOT_ITEMS_SHOWN);
    total = typeof page.total === "number" && Number.isFinite(page.total) ? page.total : page.items.length;
  } catch (failure) {
    console.warn("[AiChatPanel] buildWorkspaceContext fs_list failed:", failure);
  }
  const folder = await folderLine(workspaceId, currentFolderId, sources);
  const header = [t.contextHeading, "", t.spaceName(workspaceName), ...(folder === null ? [] : [folder])];
  if (items.length === 0) return [...header, t.emptyRoot].join("\n");
  return [...header, t.rootItems(total, items.length), ...items.map((item) => t.rootItem(item.name, isFolderNode(item)))].join("\n");
}
