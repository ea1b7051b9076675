/**
 * The environment snapshot the chat panel takes before each run: the
 * workspace's name, where the person is browsing, and the first root items,
 * so that the model starts from what is there instead of listing it first.
 */
import { isFolder, type NodePage, type ResourceNode, resourceService } from "../../resources";
import { getPathByNodeId } from "../tools/paths";
import { promptTexts as t } from "./texts";

export const ROOT_ITEMS_SHOWN = 30;

export interface WorkspaceContextSources {
  listChildren: (request: { workspaceId: string; parentId: string | null; limit: number }) => Promise<NodePage<ResourceNode>>;
  pathOf: (workspaceId: string, nodeId: string) => Promise<string | null>;
}

const defaultSources: WorkspaceContextSources = {
  listChildren: (request) => resourceService.listResourceChildren(request),
  pathOf: getPathByNodeId,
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
  return [...header, t.rootItems(total, items.length), ...items.map((item) => t.rootItem(item.name, isFolder(item)))].join("\n");
}
