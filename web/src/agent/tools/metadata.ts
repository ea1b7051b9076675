/**
 * The agent's tools on the index's AI metadata layer (a resource's metadata,
 * structured filters, similarity, the operation log, deletion and export of
 * metadata) and the export of resources through the export dialog.
 *
 * Each metadata tool is a checked wrapper around one native command and
 * needs the desktop shell; only `fs_metadata` answers in a plain browser,
 * with what the resource listing knows.
 */
import { BUS, dispatchBus } from "../../lib/bus";
import { getLatestSummary } from "../../ai";
import type { ExportOutcome, ExportRequest } from "../../explorer";
import { invokeCommand, isDesktopShell } from "../../native/shell";
import { getDesktopDownloadUrl } from "../../platform/download";
import { isFolder, type ResourceNode } from "../../resources";
import { flooredArg, numberArg, stringListArg, textArg, trimmedArg } from "./args";
import {
  EXPORT_DOMAINS,
  FILTER_TEMPLATES,
  METADATA_KINDS,
  OPERATION_KINDS,
  metadataDescriptions as d,
  metadataTexts as t,
} from "./metadataTexts";
import { loadWorkspaces } from "../../workspaces";
import { failure, joinPath, resolvePath, safeHandler, success, visibleText } from "./paths";
import { listSchema as list, numberSchema as num, objectSchema as object, stringSchema as str } from "./schema";
import { defineTool, type AgentTool, type ToolArgs, type ToolContext } from "./types";

interface MetadataRecord {
  metadataKind: string;
  importance: number;
  domain: string;
  contentJson: string;
  modelId?: string | null;
  updatedAt: string;
}

interface MetadataView {
  resourceId: string;
  name: string;
  relPath: string;
  kind: string;
  docType?: string | null;
  classification?: string | null;
  docDate?: string | null;
  docLanguage?: string | null;
  metadataJson?: string | null;
  description?: string | null;
  aiState?: string | null;
  updatedAt: string;
  metadata: MetadataRecord[];
}

const has = (value: unknown): value is string => typeof value === "string" && value !== "";
const textOrNull = (args: ToolArgs, key: string): string | null => textArg(args, key) ?? null;
const numberOrNull = (args: ToolArgs, key: string): number | null => numberArg(args, key) ?? null;
const json = (value: unknown): string => String(JSON.stringify(value));

const getMetadata = (workspaceId: string, resourceId: string, kinds: string[] | null) =>
  invokeCommand<MetadataView | null>("get_resource_metadata", { workspaceId, resourceId, includeMetadataKinds: kinds });

/** What a plain browser can say about a resource without the index's metadata. */
async function reducedMetadata(path: string, node: ResourceNode) {
  const data: Record<string, unknown> = { path, kind: node.type };
  if (typeof node.rawSizeBytes === "number") data.size = node.rawSizeBytes;
  if (node.updatedAt !== undefined) data.mtime = node.updatedAt;
  if (has(node.description)) data.description = node.description;
  try {
    const summary = await getLatestSummary(node.id, "file");
    if (summary !== null && has(summary.summaryText)) data.summary = summary.summaryText;
  } catch {
    // No summary can be read here; the rest still answers.
  }
  return { ...data, webDegraded: true, webDegradedReason: t.webDegradedReason };
}

async function fsMetadata(args: ToolArgs, ctx: ToolContext) {
  const path = trimmedArg(args, "path");
  if (path === "") return failure(t.pathRequired);
  const kinds = stringListArg(args, "include_metadata_kinds") ?? [];
  const { node } = await resolvePath(ctx.workspaceId, path);
  if (node === null) return failure(t.notFound(path));
  if (!isDesktopShell()) return success(await reducedMetadata(path, node));
  const view = await getMetadata(ctx.workspaceId, node.id, kinds.length === 0 ? null : kinds);
  if (view === null || view === undefined) return failure(t.noRecord(path));
  const data: Record<string, unknown> = { path, kind: view.kind, name: view.name, relPath: view.relPath };
  for (const key of ["docType", "classification", "docDate", "docLanguage", "metadataJson", "description", "aiState"] as const) {
    if (has(view[key])) data[key] = view[key];
  }
  const metadata = (view.metadata ?? []).map((m) => ({
    kind: m.metadataKind,
    importance: m.importance,
    domain: m.domain,
    contentJson: m.contentJson,
    modelId: m.modelId ?? null,
    updatedAt: m.updatedAt,
  }));
  return success({ ...data, updatedAt: view.updatedAt, metadata, metadataCount: metadata.length });
}

interface FilterHit {
  resourceId: string;
  name: string;
  relPath: string;
  docType?: string | null;
  classification?: string | null;
  docDate?: string | null;
  docLanguage?: string | null;
  importance?: number | null;
  updatedAt: string;
  subjects?: string[];
  summary?: string;
}

function filterItem(hit: FilterHit): Record<string, unknown> {
  const item: Record<string, unknown> = { path: hit.relPath, name: hit.name, resourceId: hit.resourceId };
  for (const key of ["docType", "classification", "docDate", "docLanguage"] as const) if (has(hit[key])) item[key] = hit[key];
  if (typeof hit.importance === "number") item.importance = hit.importance;
  item.updatedAt = hit.updatedAt;
  if (Array.isArray(hit.subjects) && hit.subjects.length > 0) item.subjects = hit.subjects;
  if (has(hit.summary)) item.summary = hit.summary;
  return item;
}

async function fsFilter(args: ToolArgs, ctx: ToolContext) {
  const template = trimmedArg(args, "template");
  if (!(FILTER_TEMPLATES as readonly string[]).includes(template)) return failure(t.template);
  const limit = flooredArg(args, "limit", 1, 500);
  const recentDays = numberArg(args, "recent_days");
  const request = {
    workspaceId: ctx.workspaceId,
    template,
    ...(limit === undefined ? {} : { limit }),
    query: textOrNull(args, "query"),
    docType: textOrNull(args, "doc_type"),
    dateFrom: textOrNull(args, "date_from"),
    dateTo: textOrNull(args, "date_to"),
    parties: stringListArg(args, "parties") ?? null,
    amountMin: numberOrNull(args, "amount_min"),
    amountMax: numberOrNull(args, "amount_max"),
    // The index counts whole days.
    recentDays: recentDays === undefined ? null : Math.floor(recentDays),
    cursor: textOrNull(args, "cursor"),
  };
  if (!isDesktopShell()) return failure(t.filterBrowser);
  const result = await invokeCommand<{ items: FilterHit[]; total: number; nextCursor: string | null; degraded: boolean; degradationReason?: string }>(
    "filter_resources_command",
    { request },
  );
  const items = (result.items ?? []).map(filterItem);
  return success({
    template,
    total: result.total,
    count: items.length,
    nextCursor: result.nextCursor ?? null,
    degraded: result.degraded,
    ...(has(result.degradationReason) ? { degradationReason: result.degradationReason } : {}),
    items,
  });
}

/** The parties listed in a resource's party metadata; content that is not JSON gives none. */
function partiesOf(view: MetadataView | null): string[] {
  const record = view?.metadata?.find((m) => m.metadataKind === "entities.party");
  if (record === undefined) return [];
  try {
    const content: unknown = JSON.parse(record.contentJson);
    const parties = typeof content === "object" && content !== null ? (content as { parties?: unknown }).parties : undefined;
    return Array.isArray(parties) ? parties.filter((p): p is string => typeof p === "string") : [];
  } catch {
    return [];
  }
}

interface SimilarHit {
  resourceId: string;
  name: string;
  relPath: string;
  metadataKind: string;
  importance: number;
  domain: string;
  contentJson: string;
}

async function fsFindSimilar(args: ToolArgs, ctx: ToolContext) {
  if (!isDesktopShell()) return failure(t.similarBrowser);
  const resourceId = trimmedArg(args, "resource_id");
  let docType: string | null = null;
  let parties: string[] = [];
  if (resourceId !== "") {
    const anchor = await getMetadata(ctx.workspaceId, resourceId, null);
    docType = has(anchor?.docType) ? anchor.docType : null;
    parties = partiesOf(anchor ?? null);
  }
  const givenType = textArg(args, "doc_type");
  if (givenType !== undefined) docType = givenType;
  const givenParties = stringListArg(args, "parties") ?? [];
  if (givenParties.length > 0) parties = givenParties;
  const request = {
    workspaceId: ctx.workspaceId,
    docType,
    parties,
    amountMin: numberOrNull(args, "amount_min"),
    amountMax: numberOrNull(args, "amount_max"),
    limit: flooredArg(args, "limit", 1, 500, 50),
  };
  const result = await invokeCommand<{ hits: SimilarHit[]; total: number }>("find_similar_resources", { request });
  const hits = (result.hits ?? []).map((hit) => ({
    path: hit.relPath,
    name: hit.name,
    resourceId: hit.resourceId,
    importance: hit.importance,
    metadataKind: hit.metadataKind,
    domain: hit.domain,
    contentJson: hit.contentJson,
  }));
  return success({ total: result.total, count: hits.length, hits });
}

interface MetaOperation {
  id: string;
  operationKind: string;
  resourceId?: string | null;
  payloadSummary?: string | null;
  createdAt: string;
}

async function memoryRecall(args: ToolArgs) {
  if (!isDesktopShell()) return failure(t.recallBrowser);
  const workspaceId = trimmedArg(args, "workspace_id");
  if (workspaceId === "") return failure(t.recallWorkspace);
  const given = textArg(args, "operation_kind");
  const operationKind = given !== undefined && (OPERATION_KINDS as readonly string[]).includes(given) ? given : "all";
  const request = { workspaceId, limit: flooredArg(args, "limit", 1, 100, 20), operationKind, since: textOrNull(args, "since") };
  const operations = await invokeCommand<MetaOperation[]>("memory_recall", { request });
  const list = (Array.isArray(operations) ? operations : []).map((op) => ({
    id: op.id,
    operationKind: op.operationKind,
    resourceId: op.resourceId ?? null,
    payloadSummary: op.payloadSummary ?? null,
    createdAt: op.createdAt,
  }));
  return success({ workspaceId, operationKind, count: list.length, operations: list });
}

async function memoryForget(args: ToolArgs) {
  if (!isDesktopShell()) return failure(t.forgetBrowser);
  const workspaceId = trimmedArg(args, "workspace_id");
  if (workspaceId === "") return failure(t.workspaceRequired);
  const resourceId = trimmedArg(args, "resource_id");
  const kind = textArg(args, "metadata_kind")?.trim();
  // Only the literal true widens the deletion to the whole workspace.
  const confirmFullWorkspace = args.confirm_full_workspace === true;
  if (!confirmFullWorkspace && resourceId === "") return failure(t.forgetScope);
  if (kind !== undefined && !(METADATA_KINDS as readonly string[]).includes(kind)) return failure(t.forgetKind(kind));
  const request = {
    workspaceId,
    resourceId: resourceId === "" ? null : resourceId,
    metadataKind: kind ?? null,
    confirmFullWorkspace,
  };
  const result = await invokeCommand<{ deleted: number }>("memory_forget", { request });
  const scope = confirmFullWorkspace ? "full_workspace" : kind !== undefined ? "single_entry" : "single_resource";
  return success({ workspaceId, deleted: result.deleted, scope });
}

async function memoryExport(args: ToolArgs) {
  if (!isDesktopShell()) return failure(t.exportBrowser);
  const workspaceId = trimmedArg(args, "workspace_id");
  if (workspaceId === "") return failure(t.workspaceRequired);
  const domains = stringListArg(args, "include_domains");
  const request = {
    workspaceId,
    includeDomains: domains === undefined ? null : domains.filter((x) => (EXPORT_DOMAINS as readonly string[]).includes(x)),
    includeKinds: stringListArg(args, "include_kinds") ?? null,
    outputFilename: textOrNull(args, "output_filename"),
  };
  // The native answer also carries the file's full path in the data folder, which is no business of the model's or its vendor's.
  const result = await invokeCommand<{ outputPath: string; itemCount: number; bytes: number }>("memory_export", { request });
  return success({
    workspaceId,
    outputPath: result.outputPath,
    itemCount: result.itemCount,
    bytes: result.bytes,
    note: t.exportNote(result.outputPath),
  });
}

type ScopeKind = "workspace" | "folder" | "file";

/** The export scope the arguments name, or the text saying why they name none. */
async function exportScope(args: ToolArgs, workspaceId: string): Promise<ExportRequest["scope"] | string> {
  const kind = args.scope_kind;
  if (kind !== "workspace" && kind !== "folder" && kind !== "file") return t.scopeKind(json(kind));
  const paths = args.paths;
  if (!Array.isArray(paths) || !paths.every((p) => typeof p === "string")) return t.pathsList(json(paths));
  // The dialog names what is exported as it is, never by a name the model chose.
  const where = (await loadWorkspaces().catch(() => [])).find((w) => w.id === workspaceId)?.name ?? workspaceId;
  if (kind === "workspace") {
    if (paths.length > 0) return t.workspacePaths(json(paths));
    return { kind, label: t.wholeWorkspace(where), resourceIds: [] };
  }
  if (paths.length !== 1) return t.singlePath(kind, paths.length);
  const path = (paths[0] as string).trim();
  if (path === "") return t.firstPathEmpty;
  const { node, segments } = await resolvePath(workspaceId, path);
  if (node === null) return t.exportNotFound(path);
  if (kind === "folder" && !isFolder(node)) return t.folderIsFile(path);
  if (kind === "file" && isFolder(node)) return t.fileIsFolder(path);
  const shown = visibleText(joinPath(segments));
  return { kind: kind as ScopeKind, label: kind === "folder" ? t.folderLabel(where, shown) : t.fileLabel(where, shown), resourceIds: [node.id] };
}

async function exportResources(args: ToolArgs, ctx: ToolContext) {
  if (!isDesktopShell()) return failure(t.resourcesBrowser(getDesktopDownloadUrl()));
  const scope = await exportScope(args, ctx.workspaceId);
  if (typeof scope === "string") return failure(scope);
  // No time-out: the run waits until the person closes the dialog.
  const outcome = await new Promise<ExportOutcome>((settleCallback) => {
    const request: ExportRequest = { workspaceId: ctx.workspaceId, scope, settleCallback };
    dispatchBus(BUS.exportRequest, request);
  });
  if (outcome.kind === "cancelled") return failure(t.cancelled);
  if (outcome.kind === "error") return failure(t.exportFailed(outcome.error));
  return success({ scope: { kind: scope.kind, label: scope.label }, report: outcome.report });
}

export const metadataTools: AgentTool[] = [
  defineTool(
    "fs_metadata",
    d.fs_metadata,
    object({ path: str("文件或文件夹路径"), include_metadata_kinds: list("只取这些元数据种类;空 = 全部", { type: "string", enum: [...METADATA_KINDS] }) }, ["path"]),
    safeHandler(fsMetadata),
  ),
  defineTool(
    "fs_filter",
    d.fs_filter,
    object(
      {
        template: { type: "string", enum: [...FILTER_TEMPLATES], description: "任务模板 T1 到 T8" },
        query: str("关键词(by_party / by_subject / full_text / composite)"),
        doc_type: str("文档类型"),
        date_from: str("起始日期 YYYY-MM-DD"),
        date_to: str("结束日期 YYYY-MM-DD"),
        parties: list("当事方"),
        amount_min: num("金额下限"),
        amount_max: num("金额上限"),
        recent_days: num("最近多少天(by_recent)"),
        cursor: str("翻页游标,来自上次结果的 next_cursor"),
        limit: num("每页条数", { default: 50, minimum: 1, maximum: 500 }),
      },
      ["template"],
    ),
    safeHandler(fsFilter),
  ),
  defineTool(
    "fs_find_similar",
    d.fs_find_similar,
    object({
      resource_id: str("锚点资源 id"),
      doc_type: str("文档类型(覆盖锚点)"),
      parties: list("当事方(覆盖锚点)"),
      amount_min: num("金额下限"),
      amount_max: num("金额上限"),
      limit: num("最多返回条数", { default: 50, minimum: 1, maximum: 500 }),
    }),
    safeHandler(fsFindSimilar),
  ),
  defineTool(
    "memory_recall",
    d.memory_recall,
    object(
      {
        workspace_id: str("空间 id(必须显式传)"),
        limit: num("条数", { default: 20, minimum: 1, maximum: 100 }),
        operation_kind: { type: "string", enum: [...OPERATION_KINDS], default: "all", description: "只看一种操作" },
        since: str("起始时间(ISO 8601)"),
      },
      ["workspace_id"],
    ),
    safeHandler(memoryRecall),
  ),
  defineTool(
    "memory_forget",
    d.memory_forget,
    object(
      {
        workspace_id: str("空间 id"),
        resource_id: str("资源 id"),
        metadata_kind: { type: "string", enum: [...METADATA_KINDS], description: "元数据种类(配合 resource_id 删单条)" },
        confirm_full_workspace: { type: "boolean", description: "true = 删除整个空间的全部元数据" },
      },
      ["workspace_id"],
    ),
    safeHandler(memoryForget),
  ),
  defineTool(
    "memory_export",
    d.memory_export,
    object(
      {
        workspace_id: str("空间 id"),
        include_domains: list("只导出这些域", { type: "string", enum: [...EXPORT_DOMAINS] }),
        include_kinds: list("只导出这些元数据种类"),
        output_filename: str("输出文件名"),
      },
      ["workspace_id"],
    ),
    safeHandler(memoryExport),
  ),
  defineTool(
    "export_resources",
    d.export_resources,
    object(
      {
        scope_kind: { type: "string", enum: ["workspace", "folder", "file"], description: "导出范围" },
        paths: list("workspace 时为空数组;folder / file 时为一个路径"),
        label: str("不再使用:对话框总是显示真实的空间和路径"),
      },
      ["scope_kind", "paths"],
    ),
    safeHandler(exportResources),
  ),
];
