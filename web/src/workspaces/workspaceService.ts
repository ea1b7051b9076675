/**
 * Loads and changes the workspaces of the active profile: through the native
 * commands inside the desktop shell, through the companion backend in a plain
 * browser. Inside the shell the first load of each profile also makes sure
 * that one default workspace exists and moves older icons to "folder".
 */
import { backendRequest } from "../native/backend";
import { invokeCommand, isDesktopShell } from "../native/shell";
import { readJson } from "../profile/storage";
import { DEFAULT_WORKSPACE, OLD_ICONS, type WorkspaceNode } from "./types";

const BROWSER_LIST_KEY = "torva-explorer-workspaces";

let ensured = false;
let running: Promise<WorkspaceNode[]> | null = null;

/** The next load checks the default workspace again (a new profile, a deletion). */
export function resetWorkspaceService(): void {
  ensured = false;
  running = null;
}

const listWorkspaces = () => invokeCommand<WorkspaceNode[]>("list_workspaces");

function topLevelCount(workspace: WorkspaceNode): number {
  return workspace.children?.length ?? 0;
}

async function removeDuplicateDefaults(list: WorkspaceNode[]): Promise<WorkspaceNode[]> {
  const candidates = list.filter((w) => w.type === "personal" && w.name === DEFAULT_WORKSPACE.name);
  if (candidates.length < 2) return list;
  candidates.sort((a, b) => topLevelCount(b) - topLevelCount(a) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const [kept, ...others] = candidates as [WorkspaceNode, ...WorkspaceNode[]];
  console.warn(
    `[workspaceService] 检测到 ${candidates.length} 个重复"${DEFAULT_WORKSPACE.name}",保留 ${kept.id},删除`,
    others.map((w) => w.id),
  );
  for (const workspace of others) {
    // An extra default workspace that holds files is the user's data: keep it.
    if (topLevelCount(workspace) > 0) continue;
    try {
      await invokeCommand("delete_workspace", { workspaceId: workspace.id });
    } catch (error) {
      console.warn("[workspaceService] 删除重复空间失败,跳过:", workspace.id, error);
    }
  }
  return listWorkspaces();
}

async function migrateOldIcons(list: WorkspaceNode[]): Promise<WorkspaceNode[]> {
  const old = list.filter((w) => w.icon !== undefined && OLD_ICONS.includes(w.icon));
  if (old.length === 0) return list;
  console.info(
    `[workspaceService] 迁移 ${old.length} 个空间的 legacy 图标 → 'folder':`,
    old.map((w) => `${w.id}(${w.icon})`),
  );
  for (const workspace of old) {
    try {
      await invokeCommand("update_workspace", { params: { workspaceId: workspace.id, icon: "folder" } });
    } catch (error) {
      console.warn("[workspaceService] 迁移图标失败,跳过:", workspace.id, error);
    }
  }
  return listWorkspaces();
}

async function createFirstDefault(): Promise<WorkspaceNode[]> {
  try {
    await invokeCommand("create_workspace", {
      params: { name: DEFAULT_WORKSPACE.name, type: "personal", icon: "folder", locked: false },
    });
    return await removeDuplicateDefaults(await listWorkspaces());
  } catch (error) {
    console.warn("[workspaceService] 桌面端首次默认空间创建失败:", error);
    try {
      return await listWorkspaces();
    } catch {
      return [];
    }
  }
}

async function checkDefaults(): Promise<WorkspaceNode[]> {
  const list = await listWorkspaces();
  if (list.length === 0) return createFirstDefault();
  return migrateOldIcons(await removeDuplicateDefaults(list));
}

async function ensureDefaults(): Promise<WorkspaceNode[]> {
  if (running === null) {
    running = checkDefaults().then(
      (list) => {
        ensured = true;
        running = null;
        return list;
      },
      (error: unknown) => {
        running = null;
        throw error;
      },
    );
  }
  return running;
}

async function browserLoad(): Promise<WorkspaceNode[]> {
  const list = await backendRequest<WorkspaceNode[]>("/workspaces", { method: "GET" });
  if (Array.isArray(list) && list.length > 0) return list;
  const stored = readJson<unknown>(BROWSER_LIST_KEY, null);
  const seed = Array.isArray(stored)
    ? (stored as WorkspaceNode[])
    : [{ id: "personal", name: DEFAULT_WORKSPACE.name, type: "personal", icon: "📂", children: [] }];
  return updateWorkspaces(seed);
}

export async function loadWorkspaces(): Promise<WorkspaceNode[]> {
  if (!isDesktopShell()) return browserLoad();
  if (!ensured) return ensureDefaults();
  return listWorkspaces();
}

export async function updateWorkspaces(list: WorkspaceNode[]): Promise<WorkspaceNode[]> {
  if (isDesktopShell()) {
    console.warn("[workspaceService] whole-list pushes are refused in the desktop shell");
    return listWorkspaces();
  }
  return backendRequest<WorkspaceNode[]>("/workspaces", { method: "PUT", body: JSON.stringify(structuredClone(list)) });
}

export interface NewWorkspace {
  name: string;
  type: string;
  icon: string;
  description: string;
  locked?: boolean;
}

export async function addWorkspace(fields: NewWorkspace): Promise<WorkspaceNode> {
  if (isDesktopShell()) {
    return invokeCommand<WorkspaceNode>("create_workspace", {
      params: { ...fields, locked: fields.locked ?? false },
    });
  }
  const entry: WorkspaceNode = { ...fields, id: `workspace-${Date.now()}`, children: [] };
  const pushed = await updateWorkspaces([...(await browserLoad()), entry]);
  return pushed.find((w) => w.id === entry.id) ?? entry;
}

export async function removeWorkspace(id: string): Promise<boolean> {
  if (isDesktopShell()) {
    await invokeCommand("delete_workspace", { workspaceId: id });
    return true;
  }
  const list = await browserLoad();
  const kept = list.filter((w) => w.id !== id);
  await updateWorkspaces(kept);
  return kept.length < list.length;
}

export type WorkspacePatch = Partial<Pick<WorkspaceNode, "name" | "type" | "icon" | "description">>;

export async function patchWorkspace(id: string, fields: WorkspacePatch): Promise<WorkspaceNode | undefined> {
  if (isDesktopShell()) {
    return invokeCommand<WorkspaceNode>("update_workspace", { params: { workspaceId: id, ...fields } });
  }
  const list = await browserLoad();
  const index = list.findIndex((w) => w.id === id);
  if (index < 0) return undefined;
  const merged = { ...list[index], ...fields } as WorkspaceNode;
  const pushed = await updateWorkspaces(list.map((w, i) => (i === index ? merged : w)));
  return pushed.find((w) => w.id === id) ?? merged;
}
