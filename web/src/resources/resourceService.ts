/**
 * The UI's one client for resource nodes. Each call picks its transport at
 * the moment it runs: the native command inside the desktop shell, the
 * companion backend's REST route in a plain browser. The client keeps no
 * state; ordering between calls is the callers' business.
 */
import { BUS, dispatchBus } from "../lib/bus";
import { backendRequest } from "../native/backend";
import { readFileList, type FileList } from "../native/fileList";
import { invokeCommand, isDesktopShell, toAssetUrl } from "../native/shell";
import { overLongName } from "./names";
import type {
  ArchivalJsonResult,
  ExpandedPath,
  NodePage,
  Preview,
  ResourceFileStat,
  ResourceNode,
  SearchHit,
} from "./types";

const orNull = <T>(value: T | undefined): T | null => (value === undefined ? null : value);

function desktopOnly(operation: string): Promise<never> {
  return Promise.reject(new Error(`${operation} is only available in the desktop build`));
}

function query(params: Record<string, string | number | undefined | null>): string {
  const parts = Object.entries(params)
    .filter(([, value]) => value !== undefined && value !== null)
    .map(([key, value]) => `${encodeURIComponent(key)}=${encodeURIComponent(String(value))}`);
  return parts.length === 0 ? "" : `?${parts.join("&")}`;
}

const json = (method: string, body?: unknown): RequestInit =>
  body === undefined ? { method } : { method, body: JSON.stringify(body) };

export interface ChildrenRequest {
  workspaceId: string;
  parentId?: string | null;
  cursor?: string | null;
  limit?: number;
  searchQuery?: string;
}

export interface SearchRequest {
  workspaceId: string;
  query: string;
  cursor?: string | null;
  limit?: number;
  foldersOnly?: boolean;
}

export interface ImportRequest {
  workspaceId: string;
  parentId?: string | null;
  files: File[];
  relativePaths?: Array<string | undefined>;
}

/** The caller's path, else the folder picker's path, else (browser only) the name. */
export function uploadRelativePath(file: File, given: string | undefined): string | null {
  if (given !== undefined && given !== "") return given;
  const own = (file as File & { webkitRelativePath?: string }).webkitRelativePath;
  if (own !== undefined && own !== "") return own;
  return null;
}

async function uploadEntry(file: File, relativePath: string | undefined) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  return {
    fileName: file.name,
    mimeType: file.type === "" ? null : file.type,
    size: file.size,
    relativePath: uploadRelativePath(file, relativePath),
    bytes: Array.from(bytes),
  };
}

/** A picked file that was not imported: its path as picked and why (the browser's or the program's error). */
export interface ImportFailure {
  path: string;
  error: unknown;
}

export interface ImportOutcome {
  created: ResourceNode[];
  failed: ImportFailure[];
}

/**
 * Picked files are read and sent this many (or this many bytes) at a time:
 * a browser asked to read tens of thousands of files at once fails every
 * read, and one request of them all would hold every byte at once.
 */
export const IMPORT_BATCH = { files: 256, bytes: 8 * 1024 * 1024 } as const;

interface Picked {
  file: File;
  relativePath: string | undefined;
}

/** The picked files in batches within `IMPORT_BATCH`; a file larger than the byte bound goes alone. */
function batchesOf(picked: readonly Picked[]): Picked[][] {
  const batches: Picked[][] = [];
  let batch: Picked[] = [];
  let bytes = 0;
  for (const entry of picked) {
    if (batch.length > 0 && (batch.length >= IMPORT_BATCH.files || bytes + entry.file.size > IMPORT_BATCH.bytes)) {
      batches.push(batch);
      batch = [];
      bytes = 0;
    }
    batch.push(entry);
    bytes += entry.file.size;
  }
  if (batch.length > 0) batches.push(batch);
  return batches;
}

const pathOf = ({ file, relativePath }: Picked): string => uploadRelativePath(file, relativePath) ?? file.name;

/** One batch through the program: the files that cannot be read are left out and named. */
async function importBatchNative(workspaceId: string, parentId: string | null, batch: readonly Picked[]): Promise<ImportOutcome> {
  const read = await Promise.allSettled(batch.map(({ file, relativePath }) => uploadEntry(file, relativePath)));
  const failed: ImportFailure[] = [];
  const entries: Awaited<ReturnType<typeof uploadEntry>>[] = [];
  const sent: Picked[] = [];
  read.forEach((result, i) => {
    const entry = batch[i];
    if (entry === undefined) return;
    if (result.status === "fulfilled") {
      entries.push(result.value);
      sent.push(entry);
    } else failed.push({ path: pathOf(entry), error: result.reason });
  });
  if (entries.length === 0) return { created: [], failed };
  try {
    const created = await invokeCommand<ResourceNode[]>("import_resources", { params: { workspaceId, parentId, files: entries } });
    return { created, failed };
  } catch (error) {
    return { created: [], failed: [...failed, ...sent.map((entry) => ({ path: pathOf(entry), error }))] };
  }
}

/** One batch through the companion backend. */
async function importBatchBackend(workspaceId: string, parentId: string | null, batch: readonly Picked[]): Promise<ImportOutcome> {
  const form = new FormData();
  if (parentId !== null) form.append("parentId", parentId);
  for (const entry of batch) {
    form.append("files", entry.file, entry.file.name);
    form.append("relativePaths", pathOf(entry));
  }
  try {
    const created = await backendRequest<ResourceNode[]>(`/workspaces/${workspaceId}/resources/import`, { method: "POST", body: form });
    return { created, failed: [] };
  } catch (error) {
    return { created: [], failed: batch.map((entry) => ({ path: pathOf(entry), error })) };
  }
}

function metadataUpdatedAfter(workspaceId: string, resourceId: string, delayMs: number): void {
  setTimeout(() => {
    resourceService.rereadResourceMetadata(workspaceId, resourceId).then(
      (stat) => {
        if (stat.changed) dispatchBus(BUS.resourceMetadataUpdated, { ...stat, workspaceId });
      },
      (error: unknown) => console.warn("[reread metadata]", error),
    );
  }, delayMs);
}

export const OPEN_LOCAL_BROWSER_TEXT = "Web 端浏览器无法启动本地应用打开文件,请改在桌面客户端使用此功能";

export const resourceService = {
  listResourceChildren(request: ChildrenRequest): Promise<NodePage<ResourceNode>> {
    const { workspaceId, parentId, cursor, limit, searchQuery } = request;
    if (isDesktopShell()) {
      return invokeCommand("list_resource_children", {
        workspaceId,
        parentId: orNull(parentId ?? undefined),
        cursor: orNull(cursor ?? undefined),
        limit: typeof limit === "number" ? limit : null,
        searchQuery: orNull(searchQuery),
      });
    }
    const q = query({ parentId, cursor, limit, searchQuery });
    return backendRequest(`/workspaces/${workspaceId}/resources/children${q}`, json("GET"));
  },

  async getResources(workspaceId: string): Promise<ResourceNode[]> {
    const page = await resourceService.listResourceChildren({ workspaceId, parentId: null, limit: 5000 });
    return page.items;
  },

  searchResourceNodes(request: SearchRequest): Promise<NodePage<SearchHit>> {
    const { workspaceId, query: text, cursor, limit, foldersOnly } = request;
    if (isDesktopShell()) {
      return invokeCommand("search_resource_nodes", {
        workspaceId,
        query: text,
        cursor: orNull(cursor ?? undefined),
        limit: orNull(limit),
        foldersOnly: foldersOnly === true,
      });
    }
    const q = query({ query: text, cursor, limit, foldersOnly: foldersOnly === true ? "true" : undefined });
    return backendRequest(`/workspaces/${workspaceId}/resources/search${q}`, json("GET"));
  },

  aggregateResourceStats(workspaceId: string, groupBy: string, filter?: unknown): Promise<unknown> {
    if (!isDesktopShell()) return desktopOnly("aggregateResourceStats");
    return invokeCommand("aggregate_resource_stats", { workspaceId, groupBy, filter: orNull(filter) });
  },

  queryFolderOverview(workspaceId: string, folderPath: string, limit?: number): Promise<unknown> {
    if (isDesktopShell()) {
      return invokeCommand("query_folder_overview", { workspaceId, folderPath, limit: orNull(limit) });
    }
    const q = query({
      path: folderPath === "" ? undefined : folderPath,
      limit: typeof limit === "number" && Number.isFinite(limit) ? limit : undefined,
    });
    return backendRequest(`/workspaces/${encodeURIComponent(workspaceId)}/folders/overview${q}`, json("GET"));
  },

  /** Imports every file it can, in batches (`IMPORT_BATCH`), and names those it could not; `onProgress` hears how many are done. */
  async importPickedFiles(request: ImportRequest, onProgress?: (done: number) => void): Promise<ImportOutcome> {
    const { workspaceId, files, relativePaths } = request;
    const parentId = request.parentId ?? null;
    const importBatch = isDesktopShell() ? importBatchNative : importBatchBackend;
    const outcome: ImportOutcome = { created: [], failed: [] };
    // A name the store cannot hold would fail its whole batch: it is left out and named, the rest goes in.
    const picked: Picked[] = [];
    files.forEach((file, i) => {
      const entry = { file, relativePath: relativePaths?.[i] };
      const tooLong = overLongName(pathOf(entry));
      if (tooLong === null) picked.push(entry);
      else outcome.failed.push({ path: pathOf(entry), error: new Error(tooLong) });
    });
    let done = outcome.failed.length;
    for (const batch of batchesOf(picked)) {
      const { created, failed } = await importBatch(workspaceId, parentId, batch);
      outcome.created.push(...created);
      outcome.failed.push(...failed);
      done += batch.length;
      onProgress?.(done);
    }
    return outcome;
  },

  /** Imports the files; the first that could not be imported fails the call (after the others are in). */
  async importResources(request: ImportRequest): Promise<ResourceNode[]> {
    const { created, failed } = await resourceService.importPickedFiles(request);
    const [first] = failed;
    if (first !== undefined) throw first.error instanceof Error ? first.error : new Error(String(first.error));
    return created;
  },

  async getResourcePreview(workspaceId: string, resourceId: string): Promise<Preview | null> {
    if (!isDesktopShell()) {
      return backendRequest(`/workspaces/${workspaceId}/resources/${resourceId}/preview`, json("GET"));
    }
    const native = await invokeCommand<{
      resourceId: string;
      mimeType: string;
      previewKind: string;
      previewPath?: string;
    } | null>("get_resource_preview", { workspaceId, resourceId });
    if (native === null || native === undefined) return null;
    const preview: Preview = { resourceId: native.resourceId, mimeType: native.mimeType, previewKind: native.previewKind };
    if (typeof native.previewPath === "string" && native.previewPath !== "") {
      preview.previewUrl = toAssetUrl(native.previewPath);
      preview.thumbnailUrl = preview.previewUrl;
    }
    return preview;
  },

  suggestSemanticFolders(workspaceId: string, resourceIds: string[]): Promise<unknown> {
    return backendRequest(`/workspaces/${workspaceId}/resources/suggestions`, json("POST", { resourceIds }));
  },

  createResource(params: {
    workspaceId: string;
    parentId?: string | null;
    name: string;
    type: string;
    icon?: string;
    mimeType?: string;
  }): Promise<ResourceNode> {
    if (isDesktopShell()) {
      return invokeCommand("create_resource", {
        params: {
          workspaceId: params.workspaceId,
          parentId: orNull(params.parentId ?? undefined),
          name: params.name,
          type: params.type,
          icon: orNull(params.icon),
          mimeType: orNull(params.mimeType),
        },
      });
    }
    return backendRequest(`/workspaces/${params.workspaceId}/resources`, json("POST", params));
  },

  updateResource(
    workspaceId: string,
    resourceId: string,
    patch: { name?: string; icon?: string; tags?: string[]; description?: string },
  ): Promise<ResourceNode> {
    if (isDesktopShell()) {
      return invokeCommand("update_resource", {
        params: {
          workspaceId,
          resourceId,
          name: orNull(patch.name),
          icon: orNull(patch.icon),
          tags: orNull(patch.tags),
          description: orNull(patch.description),
        },
      });
    }
    return backendRequest(`/workspaces/${workspaceId}/resources/${resourceId}`, json("PATCH", patch));
  },

  async deleteResource(workspaceId: string, resourceId: string): Promise<void> {
    if (isDesktopShell()) {
      await invokeCommand("delete_resources", { workspaceId, resourceIds: [resourceId] });
      return;
    }
    await backendRequest(`/workspaces/${workspaceId}/resources/${resourceId}`, json("DELETE"));
  },

  async moveResource(params: { resourceId: string; targetWorkspaceId: string; targetParentId?: string | null }): Promise<void> {
    const body = {
      resourceId: params.resourceId,
      targetWorkspaceId: params.targetWorkspaceId,
      targetParentId: orNull(params.targetParentId ?? undefined),
    };
    if (isDesktopShell()) {
      await invokeCommand("move_resource", { params: body });
      return;
    }
    await backendRequest(`/resources/${params.resourceId}/move`, json("POST", body));
  },

  deepCopyResource(params: {
    resourceId: string;
    targetWorkspaceId: string;
    targetParentId?: string | null;
    targetName?: string | undefined;
  }): Promise<ResourceNode> {
    const body: Record<string, unknown> = {
      targetWorkspaceId: params.targetWorkspaceId,
      targetParentId: orNull(params.targetParentId ?? undefined),
    };
    if (params.targetName !== undefined && params.targetName !== "") body.targetName = params.targetName;
    if (isDesktopShell()) {
      return invokeCommand("deep_copy_resource", { params: { resourceId: params.resourceId, ...body } });
    }
    return backendRequest(`/resources/${params.resourceId}/deep-copy`, json("POST", body));
  },

  async openResourceInLocalApp(workspaceId: string, resourceId: string): Promise<void> {
    if (!isDesktopShell()) throw new Error(OPEN_LOCAL_BROWSER_TEXT);
    await invokeCommand("open_resource_in_local_app", { workspaceId, resourceId });
    metadataUpdatedAfter(workspaceId, resourceId, 5_000);
    metadataUpdatedAfter(workspaceId, resourceId, 30_000);
  },

  rereadResourceMetadata(workspaceId: string, resourceId: string): Promise<ResourceFileStat> {
    if (!isDesktopShell()) return desktopOnly("rereadResourceMetadata");
    return invokeCommand("reread_resource_metadata", { workspaceId, resourceId });
  },

  async revealResourceInFileManager(workspaceId: string, resourceId: string): Promise<void> {
    if (!isDesktopShell()) return desktopOnly("revealResourceInFileManager");
    await invokeCommand("reveal_resource_in_file_manager", { workspaceId, resourceId });
  },

  readClipboardFilePaths(): Promise<string[]> {
    if (!isDesktopShell()) return desktopOnly("readClipboardFilePaths");
    return invokeCommand("read_clipboard_file_paths");
  },

  /** The clipboard's files with what the shell left out of the list, and why. */
  async readClipboardFiles(): Promise<FileList> {
    if (!isDesktopShell()) return desktopOnly("readClipboardFiles");
    const list = readFileList(await invokeCommand("read_clipboard_files"));
    if (list === null) throw new Error("read_clipboard_files: the answer is not a file list");
    return list;
  },

  importFilesFromPaths(
    workspaceId: string,
    parentId: string | null,
    paths: string[],
    relativePaths?: Array<string | undefined>,
  ): Promise<ResourceNode[]> {
    if (!isDesktopShell()) return desktopOnly("importFilesFromPaths");
    return invokeCommand("import_files_from_paths", {
      workspaceId,
      parentId,
      paths,
      relativePaths: relativePaths === undefined ? null : Array.from(relativePaths, (path) => path ?? ""),
    });
  },

  expandPathsRecursive(paths: string[]): Promise<ExpandedPath[]> {
    if (!isDesktopShell()) return desktopOnly("expandPathsRecursive");
    return invokeCommand("expand_paths_recursive", { paths });
  },

  readResourceText(workspaceId: string, resourceId: string): Promise<string> {
    if (isDesktopShell()) return invokeCommand("read_resource_text", { workspaceId, resourceId });
    return backendRequest<unknown>(`/workspaces/${workspaceId}/resources/${resourceId}/content`, json("GET")).then(
      (reply) => {
        const content = typeof reply === "object" && reply !== null ? (reply as { content?: unknown }).content : reply;
        return typeof content === "string" ? content : "";
      },
    );
  },

  writeResourceText(workspaceId: string, resourceId: string, content: string): Promise<unknown> {
    if (isDesktopShell()) return invokeCommand("write_resource_text", { workspaceId, resourceId, content });
    return backendRequest(`/workspaces/${workspaceId}/resources/${resourceId}/content`, json("PUT", { content }));
  },

  setResourceArchivalJson(workspaceId: string, resourceId: string, value: unknown): Promise<ArchivalJsonResult> {
    if (!isDesktopShell()) return Promise.resolve({ resourceId, archivalJson: null });
    return invokeCommand("set_resource_archival_json", {
      workspaceId,
      resourceId,
      archivalJson: value === null || value === undefined ? "" : JSON.stringify(value),
    });
  },
};

/** Whether `openExternal` would open the address: http(s) and mail addresses only. */
export function isExternalWebAddress(url: string): boolean {
  return /^(https?:\/\/|mailto:)/i.test(url.trim());
}

/** Opens an http(s) or mail link outside the page; any other scheme is refused. */
export async function openExternal(url: string): Promise<void> {
  const trimmed = url.trim();
  if (trimmed === "") return;
  if (!isExternalWebAddress(trimmed)) {
    console.warn("[openExternal] 拒绝非 http(s) / mailto 协议:", url);
    return;
  }
  if (isDesktopShell()) {
    try {
      await invokeCommand("open_external_url", { url: trimmed });
      return;
    } catch (error) {
      console.warn("[openExternal] open_external_url failed:", error);
    }
  }
  try {
    window.open(trimmed, "_blank", "noopener,noreferrer");
  } catch (error) {
    console.warn("[openExternal] window.open 失败:", error);
  }
}
