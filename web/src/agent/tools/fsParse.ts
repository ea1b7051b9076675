/**
 * The two file-system tools that read documents through the native parser:
 * `fs_parse` (one document, with an OCR fallback for scanned PDFs) and
 * `fs_organize` (material for a filing proposal; it never moves anything).
 * Both need the desktop shell.
 */
import {
  arrayBufferToBase64,
  errorText,
  type FileSummary,
  ocrFileForScenario,
  PLACEHOLDER_MODEL_ID,
  sha256Hex,
  triggerReadAfterSummarize,
} from "../../ai";
import { invokeCommand, isDesktopShell } from "../../native/shell";
import { isFolder, type ResourceNode, resourceService } from "../../resources";
import { cutText, flooredArg, trimmedArg } from "./args";
import { fsDescriptions as d, fsTexts as t } from "./fsTexts";
import { failure, findWorkspaceByName, listChildren, resolvePath, safeHandler, splitPath, success } from "./paths";
import { listSchema, numberSchema, objectSchema, stringSchema } from "./schema";
import { defineTool, type AgentTool, type ToolArgs, type ToolContext } from "./types";

export interface ParsedDocument {
  mime: string;
  kind: string;
  title: string | null;
  plain_text: string;
  sections: Array<{ level: number; title: string | null; text: string }>;
  metadata: Record<string, string>;
}

export const SECTION_LIMIT = 50;
export const SECTION_TEXT_LIMIT = 1500;
/** Paths `fs_organize` takes in one call. */
export const ORGANIZE_LIMIT = 50;

const parseResource = (workspaceId: string, resourceId: string) =>
  invokeCommand<ParsedDocument>("doc_parse_resource", { workspaceId, resourceId });

async function latestSummary(resourceId: string, summaryKind: string): Promise<FileSummary | null> {
  return (await invokeCommand<FileSummary | null>("get_file_summary", { resourceId, summaryKind })) ?? null;
}

/** A scanned or empty PDF reads as (almost) no text; the parser says so or the text is short. */
function needsOcr(doc: ParsedDocument): boolean {
  if (doc.metadata.requires_ocr === "true") return true;
  if (doc.kind !== "pdf") return false;
  return doc.metadata.is_likely_scanned_or_empty === "true" || doc.plain_text.length < 50;
}

const withText = (doc: ParsedDocument, text: string, pipeline: string): ParsedDocument => ({
  ...doc,
  plain_text: text,
  metadata: { ...doc.metadata, ocr_pipeline: pipeline },
});

/** The OCR text of the document, cached or freshly made and stored; any failure keeps the parse as it was. */
async function withOcr(workspaceId: string, node: ResourceNode, doc: ParsedDocument): Promise<ParsedDocument> {
  try {
    const cached = await latestSummary(node.id, "ocr-raw");
    if (cached !== null && cached.summaryText !== "" && cached.modelId !== PLACEHOLDER_MODEL_ID) {
      return withText(doc, cached.summaryText, "cached");
    }
    const preview = await resourceService.getResourcePreview(workspaceId, node.id);
    if (preview?.previewUrl === undefined) return doc;
    const response = await fetch(preview.previewUrl);
    if (!response.ok) return doc;
    const bytes = new Uint8Array(await response.arrayBuffer());
    const reply = await ocrFileForScenario(arrayBufferToBase64(bytes), node.name, { outputFormat: "markdown" });
    if (reply.text.trim() === "") return doc;
    try {
      await invokeCommand("finalize_summary_with_llm_output", {
        workspaceId,
        resourceId: node.id,
        contentHash: await sha256Hex(bytes),
        jobId: null,
        model: reply.resolved.model.id,
        llmContent: reply.text,
        summaryKind: "ocr-raw",
      });
    } catch (error) {
      console.warn("[fs_parse] storing the OCR text failed:", error);
    }
    return withText(doc, reply.text, "paddleocr");
  } catch (error) {
    console.warn("[fs_parse] OCR fallback failed:", error);
    return doc;
  }
}

async function fsParse(args: ToolArgs, ctx: ToolContext) {
  const path = trimmedArg(args, "path");
  if (path === "") return failure(t.pathRequiredNonEmpty);
  const maxChars = flooredArg(args, "max_chars", 500, 50_000, 8000);
  if (!isDesktopShell()) return failure(t.parseBrowser);
  splitPath(path);
  const workspaceName = trimmedArg(args, "workspace_name");
  const workspace = workspaceName === "" ? null : await findWorkspaceByName(workspaceName);
  const workspaceId = workspace?.id ?? ctx.workspaceId;
  const { node } = await resolvePath(workspaceId, path);
  if (node === null) return failure(t.notFound(path));
  if (isFolder(node)) return failure(t.parseFolder(path));
  let doc = await parseResource(workspaceId, node.id);
  if (needsOcr(doc)) doc = await withOcr(workspaceId, node, doc);
  const sections = doc.sections.slice(0, SECTION_LIMIT).map((section) => ({
    level: section.level,
    title: section.title,
    text: section.text.length > SECTION_TEXT_LIMIT ? `${cutText(section.text, SECTION_TEXT_LIMIT)}${t.sectionCut}` : section.text,
  }));
  void triggerReadAfterSummarize(workspaceId, node.id);
  return success({
    path,
    ...(workspace === null ? {} : { workspace: workspace.name }),
    kind: doc.kind,
    mime: doc.mime,
    title: doc.title,
    plain_text: cutText(doc.plain_text, maxChars),
    plain_text_total_chars: doc.plain_text.length,
    plain_text_truncated: doc.plain_text.length > maxChars,
    sections,
    sections_total: doc.sections.length,
    sections_truncated: doc.sections.length > SECTION_LIMIT,
    metadata: doc.metadata,
  });
}

type Sample = Record<string, unknown> & { path: string; kind: "file" | "skipped" | "error" };

async function fileSample(workspaceId: string, path: string, node: ResourceNode, previewChars: number): Promise<Sample> {
  const sample: Sample = { path, kind: "file", name: node.name };
  if (typeof node.rawSizeBytes === "number") sample.size = node.rawSizeBytes;
  if (node.description !== undefined && node.description !== "") sample.description = node.description;
  const [summary, parsed] = await Promise.all([
    latestSummary(node.id, "file").catch(() => null),
    parseResource(workspaceId, node.id).then(
      (doc) => ({ doc }),
      (error: unknown) => ({ error: errorText(error) }),
    ),
  ]);
  if (summary !== null && summary.summaryText !== "") sample.summary = summary.summaryText;
  if ("doc" in parsed) {
    sample.contentPreview = cutText(parsed.doc.plain_text, previewChars);
    if (Object.keys(parsed.doc.metadata).length > 0) sample.metadata = parsed.doc.metadata;
  } else {
    sample.metadata = { parse_error: parsed.error };
  }
  return sample;
}

async function sampleOf(workspaceId: string, path: string, previewChars: number): Promise<Sample> {
  const name = path.split("/").filter((s) => s !== "").pop() ?? path;
  let node: ResourceNode | null;
  try {
    node = (await resolvePath(workspaceId, path)).node;
  } catch (error) {
    return { path, kind: "error", name, error: t.organizeResolveFailed(errorText(error)) };
  }
  if (node === null) return { path, kind: "error", name, error: t.notFound(path) };
  if (isFolder(node)) return { path, kind: "skipped", name, error: t.organizeFolder };
  return fileSample(workspaceId, path, node, previewChars);
}

async function targetFolder(workspaceId: string, path: string) {
  try {
    const { node } = await resolvePath(workspaceId, path);
    if (node === null) return { subfolders: [], error: t.organizeTargetMissing(path) };
    if (!isFolder(node)) return { subfolders: [], error: t.organizeTargetFile(path) };
    const subfolders = (await listChildren(workspaceId, node.id)).filter(isFolder).map((child) => ({
      name: child.name,
      childCount: typeof child.childCount === "number" ? child.childCount : 0,
      ...(child.description !== undefined && child.description !== "" ? { description: child.description } : {}),
    }));
    return { subfolders };
  } catch (error) {
    return { subfolders: [], error: errorText(error) };
  }
}

async function placementCorrections(workspaceId: string): Promise<unknown[]> {
  try {
    const reply = await invokeCommand<unknown>("list_placement_corrections", { workspaceId, limit: 10 });
    return Array.isArray(reply) ? reply : [];
  } catch {
    return [];
  }
}

async function fsOrganize(args: ToolArgs, ctx: ToolContext) {
  const given = args.paths;
  if (!Array.isArray(given) || given.length === 0) return failure(t.organizePaths);
  const paths = given.map((item) => (typeof item === "string" ? item.trim() : ""));
  if (paths.some((path) => path === "")) return failure(t.organizeElement);
  if (paths.length > ORGANIZE_LIMIT) return failure(t.organizeTooMany(paths.length));
  const target = trimmedArg(args, "target_folder");
  const previewChars = flooredArg(args, "max_preview_chars", 100, 5000, 800);
  if (!isDesktopShell()) return failure(t.organizeBrowser);
  let samples: Sample[];
  try {
    samples = await Promise.all(paths.map((path) => sampleOf(ctx.workspaceId, path, previewChars)));
  } catch (error) {
    return failure(t.organizeCollectFailed(errorText(error)));
  }
  const folder = target === "" ? null : await targetFolder(ctx.workspaceId, target);
  const count = (kind: Sample["kind"]) => samples.filter((sample) => sample.kind === kind).length;
  return success({
    totalCount: samples.length,
    fileCount: count("file"),
    skippedCount: count("skipped"),
    errorCount: count("error"),
    samples,
    ...(folder === null
      ? {}
      : { targetFolder: target, targetSubfolders: folder.subfolders, ...(folder.error === undefined ? {} : { targetError: folder.error }) }),
    placementCorrections: await placementCorrections(ctx.workspaceId),
    hint: t.organizeHint,
  });
}

export const parseTools: AgentTool[] = [
  defineTool(
    "fs_parse",
    d.fs_parse,
    objectSchema(
      {
        path: stringSchema("文档路径"),
        workspace_name: stringSchema("空间名;不填 = 当前空间"),
        max_chars: { type: "integer", minimum: 500, maximum: 50_000, default: 8000, description: "纯文本最多返回的字符数" },
      },
      ["path"],
    ),
    safeHandler(fsParse),
  ),
  defineTool(
    "fs_organize",
    d.fs_organize,
    objectSchema(
      {
        paths: listSchema("要整理的文件路径,最多 50 个"),
        target_folder: stringSchema("候选目标文件夹;给出时返回其子文件夹"),
        max_preview_chars: numberSchema("每个文件的内容预览字符数", { minimum: 100, maximum: 5000, default: 800 }),
      },
      ["paths"],
    ),
    safeHandler(fsOrganize),
  ),
];
