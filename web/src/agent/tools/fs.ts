/**
 * The agent's file-system tools: browse and change a workspace's resource
 * tree by workspace-relative path (rules in paths.ts). Every change to the
 * tree, a description or tags ends with the explorer's reload event; nothing
 * is rolled back, each partial outcome is reported instead.
 */
import { errorText, triggerReadAfterSummarize } from "../../ai";
import { applyFromDisk } from "../../editor";
import { isDesktopShell } from "../../native/shell";
import { isFolder, type ResourceNode, resourceService } from "../../resources";
import { cutText, flooredArg, numberArg, pathArg, stringListArg, textArg, trimmedArg, workspaceArg } from "./args";
import { parseTools } from "./fsParse";
import { fsDescriptions as d, fsTexts as t } from "./fsTexts";
import {
  CHILDREN_LIMIT,
  ensureParentFolder,
  failure,
  findWorkspaceByName,
  joinPath,
  listChildren,
  makeFolderPath,
  makeFoldersOrRoot,
  undoFoldersOnFailure,
  notifyTreeChanged,
  resolvePath,
  safeHandler,
  splitPath,
  success,
} from "./paths";
import { listSchema, objectSchema as object, stringSchema as str } from "./schema";
import { defineTool, type AgentTool, type ToolArgs, type ToolContext } from "./types";

/** Characters of numbered text `fs_read` returns at most. */
export const READ_TEXT_LIMIT = 100_000;

const kindOf = (node: ResourceNode): string => (isFolder(node) ? "folder" : "file");

function entry(path: string, node: ResourceNode): Record<string, unknown> {
  const out: Record<string, unknown> = { path, kind: kindOf(node) };
  if (typeof node.rawSizeBytes === "number") out.size = node.rawSizeBytes;
  if (node.updatedAt !== undefined) out.mtime = node.updatedAt;
  return out;
}

/** Breadth-first below a folder until `CHILDREN_LIMIT` entries. */
async function listSubtree(workspaceId: string, folderId: string | null, prefix: string[]) {
  const children: Array<Record<string, unknown>> = [];
  const queue = [{ id: folderId, path: prefix }];
  for (let next = queue.shift(); next !== undefined; next = queue.shift()) {
    for (const child of await listChildren(workspaceId, next.id)) {
      if (children.length >= CHILDREN_LIMIT) return { children, truncated: true };
      const path = [...next.path, child.name];
      children.push(entry(joinPath(path), child));
      if (isFolder(child)) queue.push({ id: child.id, path });
    }
  }
  return { children, truncated: false };
}

async function fsList(args: ToolArgs, ctx: ToolContext) {
  const path = trimmedArg(args, "path");
  const resolved = await resolvePath(ctx.workspaceId, path);
  const { node, segments } = resolved;
  if (segments.length > 0 && node === null) return failure(t.listNotFound(path, joinPath(segments.slice(0, resolved.depth))));
  if (node !== null && !isFolder(node)) {
    return success({ path, kind: "file", size: node.rawSizeBytes, mtime: node.updatedAt });
  }
  const folderId = node?.id ?? null;
  if (args.recursive === true) {
    const { children, truncated } = await listSubtree(ctx.workspaceId, folderId, segments);
    return success({ path, count: children.length, recursive: true, ...(truncated ? { truncated: true } : {}), children });
  }
  const children = (await listChildren(ctx.workspaceId, folderId)).map((child) => entry(joinPath([...segments, child.name]), child));
  return success({ path, count: children.length, children });
}

/** The file a tool works on: resolved, present, not a folder. */
async function fileAt(workspaceId: string, path: string, folderText: (path: string) => string) {
  const { node } = await resolvePath(workspaceId, path);
  if (node === null) return { error: t.notFound(path) };
  if (isFolder(node)) return { error: folderText(path) };
  return { node };
}

async function fsRead(args: ToolArgs, ctx: ToolContext) {
  const path = trimmedArg(args, "path");
  if (path === "") return failure(t.pathRequiredNonEmpty);
  const offset = Math.max(1, Math.floor(numberArg(args, "offset") ?? 1));
  const limit = flooredArg(args, "limit", 1, 2000, 500);
  const found = await fileAt(ctx.workspaceId, path, t.readFolder);
  if (found.node === undefined) return failure(found.error);
  const text = await resourceService.readResourceText(ctx.workspaceId, found.node.id);
  void triggerReadAfterSummarize(ctx.workspaceId, found.node.id);
  const lines = text.split(/\r?\n/);
  const totalLines = lines.length;
  if (offset > totalLines) {
    return success({ path, totalLines, startLine: offset, endLine: offset - 1, truncated: false, content: "", note: t.readPastEnd(offset, totalLines) });
  }
  const endLine = Math.min(offset - 1 + limit, totalLines);
  const width = String(endLine).length;
  const numbered = lines
    .slice(offset - 1, endLine)
    .map((line, i) => `${String(offset + i).padStart(width, " ")}|${line}`)
    .join("\n");
  const cut = numbered.length > READ_TEXT_LIMIT;
  const more = endLine < totalLines;
  return success({
    path,
    totalLines,
    startLine: offset,
    endLine,
    ...(more ? { nextOffset: endLine + 1 } : {}),
    truncated: more || cut,
    ...(cut ? { hint: t.readCut } : {}),
    content: cut ? cutText(numbered, READ_TEXT_LIMIT) : numbered,
  });
}

/** A last segment without a usable extension gets ".md". */
export function withDefaultExtension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot <= 0 || dot === name.length - 1 ? `${name}.md` : name;
}

async function describe(workspaceId: string, resourceId: string, description: string | undefined): Promise<boolean> {
  if (description === undefined) return false;
  try {
    await resourceService.updateResource(workspaceId, resourceId, { description });
    return true;
  } catch (error) {
    console.warn("[fs_write] description update failed:", error);
    return false;
  }
}

function handToEditor(workspaceId: string, resourceId: string, path: string, content: string | undefined): void {
  if (content !== undefined && path.toLowerCase().endsWith(".md")) applyFromDisk(workspaceId, resourceId, content);
}

async function fsWrite(args: ToolArgs, ctx: ToolContext) {
  const ws = ctx.workspaceId;
  const path = pathArg(args, "path");
  if (path === "") return failure(t.pathRequiredNonEmpty);
  const content = textArg(args, "content");
  const description = trimmedArg(args, "description") === "" ? undefined : trimmedArg(args, "description");
  if (path.endsWith("/")) {
    const folderPath = path.replace(/\/+$/, "");
    const { node: there } = await resolvePath(ws, path);
    // The card of an existing folder says nothing changes: its description is fs_annotate's, under a card that names it.
    if (there !== null && isFolder(there)) {
      if (description !== undefined) return failure(t.writeFolderExists(folderPath));
      return success({ kind: "folder", path: folderPath, id: there.id, created: false });
    }
    const made = await makeFolderPath(ws, path);
    const written = await describe(ws, made.id, description);
    notifyTreeChanged(ws);
    return success({ kind: "folder", path: folderPath, id: made.id, created: made.firstMade !== null, ...(written ? { descriptionWritten: true } : {}) });
  }
  const segments = splitPath(path);
  const last = segments.pop();
  if (last === undefined) return failure(t.writeNoSegments);
  const name = withDefaultExtension(last);
  const finalPath = joinPath([...segments, name]);
  const { node } = await resolvePath(ws, finalPath);
  if (node !== null && isFolder(node)) return failure(t.writeOverFolder(finalPath));
  if (node !== null) {
    if (content !== undefined) await resourceService.writeResourceText(ws, node.id, content);
    const written = await describe(ws, node.id, description);
    notifyTreeChanged(ws);
    handToEditor(ws, node.id, finalPath, content);
    return success({ kind: "file", path: finalPath, id: node.id, created: false, overwritten: content !== undefined, ...(written ? { descriptionWritten: true } : {}) });
  }
  const parentId = await ensureParentFolder(ws, finalPath);
  const created = await resourceService.createResource({ workspaceId: ws, parentId, name, type: "file" });
  const contentWritten = content !== undefined && content !== "";
  if (contentWritten) {
    try {
      await resourceService.writeResourceText(ws, created.id, content);
    } catch (error) {
      notifyTreeChanged(ws);
      const message = error instanceof Error ? error.message : String(error);
      return failure(t.writeContentFailed(message), { kind: "file", path: finalPath, id: created.id, created: true, contentWritten: false });
    }
  }
  const written = await describe(ws, created.id, description);
  notifyTreeChanged(ws);
  handToEditor(ws, created.id, finalPath, content);
  return success({
    kind: "file",
    path: finalPath,
    id: created.id,
    created: true,
    contentWritten,
    ...(written ? { descriptionWritten: true } : {}),
    ...(name !== last ? { autoExtAdded: ".md" } : {}),
  });
}

/** Non-overlapping occurrences, left to right. */
function countOccurrences(text: string, part: string): number {
  let count = 0;
  for (let at = text.indexOf(part); at !== -1; at = text.indexOf(part, at + part.length)) count++;
  return count;
}

async function fsPatch(args: ToolArgs, ctx: ToolContext) {
  const path = pathArg(args, "path");
  if (path === "") return failure(t.pathRequired);
  const old = textArg(args, "old");
  if (old === undefined) return failure(t.patchOld);
  const replacement = textArg(args, "new");
  if (replacement === undefined) return failure(t.patchNew);
  if (old === "") return failure(t.patchOldEmpty);
  const found = await fileAt(ctx.workspaceId, path, t.patchFolder);
  if (found.node === undefined) return failure(found.error);
  const text = await resourceService.readResourceText(ctx.workspaceId, found.node.id);
  const matchCount = countOccurrences(text, old);
  if (matchCount === 0) return failure(t.patchNone(path), { path, matchCount });
  if (matchCount > 1 && args.replace_all !== true) return failure(t.patchMany(path, matchCount), { path, matchCount });
  await resourceService.writeResourceText(ctx.workspaceId, found.node.id, text.split(old).join(replacement));
  notifyTreeChanged(ctx.workspaceId);
  return success({ path, replacedCount: matchCount });
}

async function fsSearch(args: ToolArgs, ctx: ToolContext) {
  const query = trimmedArg(args, "query");
  if (query === "") return failure(t.searchQuery);
  const target = args.target === "content" ? "content" : "name";
  // The native search takes a whole number.
  const limit = flooredArg(args, "limit", 1, 200, 30);
  const page = await resourceService.searchResourceNodes({ workspaceId: ctx.workspaceId, query, limit });
  const hits = (page.items ?? []).map((hit) => {
    const node = hit.node;
    const out: Record<string, unknown> = {
      path: node.relPath ?? joinPath([...(hit.ancestors ?? []), node.name]),
      kind: kindOf(node),
    };
    if (typeof node.rawSizeBytes === "number") out.size = node.rawSizeBytes;
    if (node.updatedAt !== undefined) out.mtime = node.updatedAt;
    if (node.description !== undefined && node.description !== "") out.description = node.description;
    if (hit.summary !== undefined && hit.summary !== "") out.summary = hit.summary;
    return out;
  });
  return success({ query, target, count: hits.length, total: page.total, hits });
}

async function fsDelete(args: ToolArgs, ctx: ToolContext) {
  const paths = stringListArg(args, "paths") ?? [];
  if (paths.length === 0) return failure(t.deletePaths);
  const deleted: Array<{ path: string; kind: string }> = [];
  const failed: Array<{ path: string; error: string }> = [];
  for (const [index, path] of paths.entries()) {
    if (ctx.signal?.aborted === true) {
      if (deleted.length > 0) notifyTreeChanged(ctx.workspaceId);
      return failure(t.deleteStopped, { deleted, failed, notRun: paths.slice(index), total: paths.length });
    }
    try {
      const { node } = await resolvePath(ctx.workspaceId, path);
      if (node === null) {
        failed.push({ path, error: t.deleteMissing });
        continue;
      }
      await resourceService.deleteResource(ctx.workspaceId, node.id);
      deleted.push({ path, kind: kindOf(node) });
    } catch (error) {
      failed.push({ path, error: error instanceof Error ? error.message : String(error) });
    }
  }
  if (deleted.length > 0) notifyTreeChanged(ctx.workspaceId);
  return { ok: failed.length === 0, data: { deleted, failed, total: paths.length } };
}

async function fsRename(args: ToolArgs, ctx: ToolContext) {
  const path = pathArg(args, "path");
  if (path === "") return failure(t.pathRequired);
  const newName = pathArg(args, "new_name");
  if (newName.trim() === "") return failure(t.renameNewName);
  if (/[/\\]/.test(newName)) return failure(t.renameSeparator);
  const { node, segments } = await resolvePath(ctx.workspaceId, path);
  if (node === null) return failure(t.notFound(path));
  // A second item of one name would leave the next call by that name reaching either of them.
  const newPath = joinPath([...segments.slice(0, -1), newName]);
  const there = (await resolvePath(ctx.workspaceId, newPath)).node;
  if (there !== null && there.id !== node.id) return failure(t.renameTaken(newPath));
  const updated = await resourceService.updateResource(ctx.workspaceId, node.id, { name: newName });
  notifyTreeChanged(ctx.workspaceId);
  return success({ oldPath: path, newPath: joinPath([...segments.slice(0, -1), updated.name]), newName: updated.name, id: updated.id });
}

async function fsOpen(args: ToolArgs, ctx: ToolContext) {
  const path = pathArg(args, "path");
  if (path === "") return failure(t.pathRequired);
  if (!isDesktopShell()) return failure(t.openBrowser);
  const found = await fileAt(ctx.workspaceId, path, t.openFolder);
  if (found.node === undefined) return failure(found.error);
  try {
    await resourceService.openResourceInLocalApp(ctx.workspaceId, found.node.id);
  } catch (error) {
    // The native text names the file's place in the data folder, which the model has no business with.
    console.warn("[fs_open] open failed:", error);
    return failure(t.openFailed(path));
  }
  return success({ path, opened: true });
}

interface Transfer {
  node: ResourceNode;
  path: string;
  targetPath: string;
  finalName: string;
  sourceWs: string;
  targetWs: string;
  sourceLabel: string;
  targetLabel: string;
  /** The folder the node is in now, to put it back when a later step fails. */
  sourceParentId: string | null;
  /** The target's folder path, made when missing. */
  targetFolder: string;
}

/** The workspaces a transfer names, read as the card reads them (`transferChange` in changes.ts). */
async function transferWorkspaces(args: ToolArgs) {
  const sourceName = workspaceArg(args, "source_workspace_name");
  const targetName = workspaceArg(args, "target_workspace_name");
  const source = sourceName === "" ? null : await findWorkspaceByName(sourceName, "源");
  const target = targetName === "" ? null : await findWorkspaceByName(targetName, "目标");
  return { source, target };
}

const isBelow = (inner: readonly string[], outer: readonly string[]): boolean =>
  inner.length >= outer.length && outer.every((segment, i) => inner[i] === segment);

/**
 * The checks and look-ups `fs_copy` and `fs_move` share. Everything the call
 * can be refused for is looked at here, before anything changes: a call that
 * fails leaves the tree as it was.
 */
async function prepareTransfer(args: ToolArgs, ctx: ToolContext): Promise<Transfer | string> {
  const path = pathArg(args, "path");
  if (path === "") return t.pathRequired;
  const targetPath = pathArg(args, "target_path");
  if (targetPath === "") return t.targetPathRequired;
  const { source, target } = await transferWorkspaces(args);
  const sourceWs = source?.id ?? ctx.workspaceId;
  const targetWs = target?.id ?? ctx.workspaceId;
  const found = await resolvePath(sourceWs, path);
  const node = found.node;
  if (node === null) return t.sourceMissing(path, source?.name ?? t.currentWorkspace);
  const segments = splitPath(targetPath);
  const finalName = segments.pop();
  if (finalName === undefined) return t.targetNoSegments;
  if (isFolder(node) && sourceWs === targetWs && isBelow([...segments, finalName], found.segments)) return t.targetInsideSource(targetPath);
  const there = await resolvePath(targetWs, targetPath);
  if (there.node !== null) return t.targetTaken(targetPath);
  if (there.blockedBy !== undefined) return t.targetBlocked(joinPath(there.segments.slice(0, there.depth)));
  return {
    node,
    path,
    targetPath,
    finalName,
    sourceWs,
    targetWs,
    sourceLabel: source?.name ?? t.currentWorkspaceLabel,
    targetLabel: target?.name ?? t.currentWorkspaceLabel,
    sourceParentId: found.parentId ?? null,
    targetFolder: joinPath(segments),
  };
}

function notifyEach(workspaceIds: string[]): void {
  for (const id of new Set(workspaceIds)) notifyTreeChanged(id);
}

/**
 * Runs the transfer's steps after making the target's folders; when a step
 * fails, `undo` puts back what the earlier steps did and the folders made for
 * it are removed, so that the failure is all the call leaves.
 */
const inTargetFolder = async <T>(plan: Transfer, work: (parentId: string | null) => Promise<T>): Promise<T> =>
  undoFoldersOnFailure(plan.targetWs, await makeFoldersOrRoot(plan.targetWs, plan.targetFolder), work);

async function fsCopy(args: ToolArgs, ctx: ToolContext) {
  const plan = await prepareTransfer(args, ctx);
  if (typeof plan === "string") return failure(plan);
  // The copy takes its new name in the same step, so no copy is ever left under the old one.
  const copy = await inTargetFolder(plan, async (targetParentId) => {
    const made = await resourceService.deepCopyResource({ resourceId: plan.node.id, targetWorkspaceId: plan.targetWs, targetParentId, targetName: plan.finalName });
    // One request cannot be stopped halfway; a run ended meanwhile takes the finished copy back, as if it had stopped it.
    if (ctx.signal?.aborted === true) {
      await resourceService.deleteResource(plan.targetWs, made.id);
      throw new Error(t.copyStopped(plan.targetPath));
    }
    return made;
  });
  notifyEach([plan.targetWs, ctx.workspaceId]);
  return success({ kind: kindOf(plan.node), sourcePath: plan.path, targetPath: plan.targetPath, targetWorkspace: plan.targetLabel, newId: copy.id });
}

/** Moves the node, then gives it its new name; a name refused moves it back. */
async function moveAndName(plan: Transfer, targetParentId: string | null): Promise<void> {
  const id = plan.node.id;
  await resourceService.moveResource({ resourceId: id, targetWorkspaceId: plan.targetWs, targetParentId });
  if (plan.node.name === plan.finalName) return;
  try {
    await resourceService.updateResource(plan.targetWs, id, { name: plan.finalName });
  } catch (error) {
    try {
      await resourceService.moveResource({ resourceId: id, targetWorkspaceId: plan.sourceWs, targetParentId: plan.sourceParentId });
    } catch (undo) {
      throw new Error(t.moveNotUndone(errorText(error), errorText(undo), plan.targetPath));
    }
    throw error;
  }
}

async function fsMove(args: ToolArgs, ctx: ToolContext) {
  const plan = await prepareTransfer(args, ctx);
  if (typeof plan === "string") return failure(plan);
  try {
    await inTargetFolder(plan, (targetParentId) => moveAndName(plan, targetParentId));
  } finally {
    notifyEach([plan.targetWs, plan.sourceWs, ctx.workspaceId]);
  }
  return success({
    kind: kindOf(plan.node),
    sourcePath: plan.path,
    sourceWorkspace: plan.sourceLabel,
    targetPath: plan.targetPath,
    targetWorkspace: plan.targetLabel,
    finalName: plan.finalName,
    id: plan.node.id,
  });
}

/** The tags when the argument is a list of texts only. */
function tagsArg(args: ToolArgs): string[] | undefined {
  const tags = args.tags;
  return Array.isArray(tags) && tags.every((tag) => typeof tag === "string") ? tags : undefined;
}

async function fsAnnotate(args: ToolArgs, ctx: ToolContext) {
  const path = pathArg(args, "path");
  if (path === "") return failure(t.pathRequired);
  const description = textArg(args, "description");
  const tags = tagsArg(args);
  // A value of another kind is never read as "clear it": that would wipe what the person wrote.
  if (("description" in args && description === undefined) || ("tags" in args && tags === undefined)) return failure(t.annotateTypes);
  const hasDescription = description !== undefined;
  const hasTags = tags !== undefined;
  if (!hasDescription && !hasTags) return failure(t.annotateNothing);
  const { node } = await resolvePath(ctx.workspaceId, path);
  if (node === null) return failure(t.notFound(path));
  const patch: { description?: string; tags?: string[] } = {};
  if (hasDescription) patch.description = description;
  if (hasTags) patch.tags = tags;
  const updated = await resourceService.updateResource(ctx.workspaceId, node.id, patch);
  notifyTreeChanged(ctx.workspaceId);
  return success({
    path,
    descriptionUpdated: hasDescription,
    tagsUpdated: hasTags,
    currentDescription: updated.description ?? "",
    currentTags: updated.tags ?? [],
  });
}

async function fsOverview(args: ToolArgs, ctx: ToolContext) {
  const path = trimmedArg(args, "path");
  splitPath(path);
  const raw = numberArg(args, "limit");
  const limit = raw !== undefined && Math.floor(raw) >= 1 && Math.floor(raw) <= 500 ? Math.floor(raw) : undefined;
  const overview = (await resourceService.queryFolderOverview(ctx.workspaceId, path, limit)) as {
    selfNode?: unknown;
    children?: unknown[];
    childrenTotal?: number;
    truncated?: boolean;
  } | null;
  const selfNode = overview?.selfNode ?? null;
  const children = Array.isArray(overview?.children) ? overview.children : [];
  if (selfNode === null && children.length === 0 && path !== "" && path !== "/") return failure(t.overviewMissing(path));
  return success({ selfNode, children, childrenTotal: overview?.childrenTotal ?? children.length, truncated: overview?.truncated ?? false });
}

const GROUPS = ["kind", "lifecycle", "month", "extension"];
const STAT_KINDS = ["file", "folder"];
const LIFECYCLES = ["draft", "record", "archive", "ephemeral"];

function statsFilter(value: unknown): Record<string, string> | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const given = value as Record<string, unknown>;
  const field = (key: string) => (typeof given[key] === "string" ? (given[key] as string).trim() : "");
  const filter: Record<string, string> = {};
  if (STAT_KINDS.includes(field("kind"))) filter.kind = field("kind");
  if (LIFECYCLES.includes(field("lifecycle"))) filter.lifecycle = field("lifecycle");
  if (field("extension") !== "") filter.extension = field("extension");
  const prefix = field("path_prefix") !== "" ? field("path_prefix") : field("pathPrefix");
  if (prefix !== "") filter.pathPrefix = prefix;
  if (field("since") !== "") filter.since = field("since");
  if (field("until") !== "") filter.until = field("until");
  return Object.keys(filter).length === 0 ? undefined : filter;
}

async function fsStats(args: ToolArgs, ctx: ToolContext) {
  if (!isDesktopShell()) return failure(t.statsBrowser);
  const groupBy = trimmedArg(args, "group_by");
  if (groupBy === "") return failure(t.statsGroupRequired);
  if (!GROUPS.includes(groupBy)) return failure(t.statsGroupInvalid(groupBy));
  const stats = (await resourceService.aggregateResourceStats(ctx.workspaceId, groupBy, statsFilter(args.filter))) as {
    total?: number;
    totalSize?: number;
    groups?: unknown[];
  };
  return success({ groupBy, total: stats.total, totalSize: stats.totalSize, groups: stats.groups });
}

const transferSchema = object(
  {
    path: str("源路径(相对源空间根目录)"),
    source_workspace_name: str("源空间名;不填 = 当前空间"),
    target_path: str("目标路径,最后一段是新名字"),
    target_workspace_name: str("目标空间名;不填 = 当前空间"),
  },
  ["path", "target_path"],
);

export const fsTools: AgentTool[] = [
  defineTool(
    "fs_list",
    d.fs_list,
    object({ path: str("文件夹路径;空 = 根目录"), recursive: { type: "boolean", default: false, description: "是否返回整棵子树" } }),
    safeHandler(fsList),
  ),
  defineTool(
    "fs_read",
    d.fs_read,
    object(
      {
        path: str("文件路径"),
        offset: { type: "integer", minimum: 1, default: 1, description: "起始行号(从 1 开始)" },
        limit: { type: "integer", minimum: 1, maximum: 2000, default: 500, description: "读取行数,最多 2000" },
      },
      ["path"],
    ),
    safeHandler(fsRead),
  ),
  defineTool(
    "fs_write",
    d.fs_write,
    object(
      {
        path: str("文件路径;以 / 结尾表示文件夹"),
        content: str("文件内容(UTF-8 文本)"),
        description: str("2 到 15 个字的用途说明(新建文件夹时请填写)"),
      },
      ["path"],
    ),
    safeHandler(fsWrite),
  ),
  defineTool(
    "fs_patch",
    d.fs_patch,
    object(
      {
        path: str("文件路径"),
        old: str("要替换的原文(字面匹配,区分大小写)"),
        new: str("替换成的文本;空字符串 = 删除"),
        replace_all: { type: "boolean", default: false, description: "替换全部出现处" },
      },
      ["path", "old", "new"],
    ),
    safeHandler(fsPatch),
  ),
  defineTool(
    "fs_search",
    d.fs_search,
    object(
      {
        query: str("关键词"),
        target: { type: "string", enum: ["name", "content"], default: "name", description: "搜索对象" },
        limit: { type: "integer", minimum: 1, maximum: 200, default: 30, description: "最多返回条数" },
      },
      ["query"],
    ),
    safeHandler(fsSearch),
  ),
  defineTool(
    "fs_delete",
    d.fs_delete,
    object({ paths: listSchema("要删除的路径列表") }, ["paths"]),
    safeHandler(fsDelete),
  ),
  defineTool(
    "fs_rename",
    d.fs_rename,
    object({ path: str("要改名的路径"), new_name: str("新名字(只是最后一段,不含 /)") }, ["path", "new_name"]),
    safeHandler(fsRename),
  ),
  defineTool("fs_open", d.fs_open, object({ path: str("文件路径") }, ["path"]), safeHandler(fsOpen)),
  defineTool("fs_copy", d.fs_copy, transferSchema, safeHandler(fsCopy)),
  defineTool("fs_move", d.fs_move, transferSchema, safeHandler(fsMove)),
  defineTool(
    "fs_annotate",
    d.fs_annotate,
    object(
      {
        path: str("文件或文件夹路径"),
        description: str("新描述;空字符串 = 清空"),
        tags: listSchema("新标签;空数组 = 清空"),
      },
      ["path"],
    ),
    safeHandler(fsAnnotate),
  ),
  defineTool(
    "fs_overview",
    d.fs_overview,
    {
      type: "object",
      properties: {
        path: str("文件夹路径;空 = 根目录"),
        limit: { type: "number", minimum: 1, maximum: 500, default: 200, description: "最多返回的子项数" },
      },
    },
    safeHandler(fsOverview),
  ),
  defineTool(
    "fs_stats",
    d.fs_stats,
    object(
      {
        group_by: { type: "string", enum: GROUPS, description: "分组方式" },
        filter: {
          type: "object",
          description: "可选过滤条件",
          properties: {
            kind: { type: "string", enum: STAT_KINDS },
            lifecycle: { type: "string", enum: LIFECYCLES },
            extension: str("扩展名,如 pdf"),
            path_prefix: str("路径前缀"),
            since: str("起始时间(ISO 8601)"),
            until: str("结束时间(ISO 8601)"),
          },
        },
      },
      ["group_by"],
    ),
    safeHandler(fsStats),
  ),
  ...parseTools,
];
