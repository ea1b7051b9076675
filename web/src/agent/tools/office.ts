/**
 * The agent's Office, canvas and SOP tools. The Office work itself (backup,
 * DocWright run, restore on failure) is done by the native side; these
 * handlers check arguments, find the resource by path and turn the native
 * records into answers the model can act on.
 *
 * Invariants:
 *   1. Arguments are checked before any native call, in the order the
 *      error texts are documented, so the model always gets the first fault.
 *   2. The canvas and SOP tools stop at the first failing step; what was
 *      made before it stays (the error names the step).
 *   3. Outside the desktop shell only the canvas tools and find-and-replace
 *      (through the companion backend) run; the rest answer desktop-only.
 */
import { BUS, dispatchBus, isRecord } from "../../lib/bus";
import { editDocument } from "../../ai";
import { invokeCommand, isDesktopShell } from "../../native/shell";
import { isFolder, type ResourceNode, resourceService } from "../../resources";
import { numberArg, pathArg, textArg, trimmedArg, workspaceArg } from "./args";
import {
  officeDescriptions as d,
  officeErrors as e,
  officeMessages as m,
  officeParams as p,
  sopTexts,
} from "./officeTexts";
import {
  ensureFolderPath,
  makeFoldersOrRoot,
  undoFoldersOnFailure,
  failure,
  findWorkspaceByName,
  joinPath,
  listChildren,
  notifyTreeChanged,
  resolvePath,
  safeHandler,
  splitPath,
  success,
} from "./paths";
import { objectSchema, stringSchema } from "./schema";
import { localStamp, step } from "./stamp";
import { defineTool, type AgentTool, type ToolArgs, type ToolResult } from "./types";

const OFFICE_EXTENSIONS = [".docx", ".xlsx", ".pptx"];
const OFFICE_FORMATS = ["docx", "xlsx", "pptx"];
const TEXT_ALIGNS = ["left", "center", "right", "justify"];
const SOP_SLUG = /^[a-zA-Z0-9_\-\u4e00-\u9fa5]+$/;
const H2_LINE = /^##\s+(.+?)\s*$/;

const boolArg = (args: ToolArgs, key: string, fallback: boolean): boolean => {
  const value = args[key];
  return typeof value === "boolean" ? value : fallback;
};

const templateKey = (args: ToolArgs): string | undefined =>
  Object.keys(args).find((key) => key === "template" || key.startsWith("template_"));

const bool = (description: string) => ({ type: "boolean", description, default: false });

// ---- finding the resource ----------------------------------------------------------

interface FileTexts {
  notFound: (path: string) => string;
  folder: (path: string) => string;
  thrown: (message: string) => string;
}

/** The file node a path names; every way of not finding one is thrown with the tool's own text. */
async function fileAt(workspaceId: string, path: string, texts: FileTexts): Promise<ResourceNode> {
  const { node } = await step(() => resolvePath(workspaceId, path), texts.thrown);
  if (node === null) throw new Error(texts.notFound(path));
  if (isFolder(node)) throw new Error(texts.folder(path));
  return node;
}

// ---- reading the native office records ------------------------------------------------

interface OfficeChange {
  ok: boolean;
  changedCount: number;
  attemptedCount: number;
  /** The backup's file name, as `recovery_restore` takes it; never its place in the data folder. */
  backupName: string | null;
  restored: boolean;
  results: Array<{ success: boolean; output: unknown; error: unknown }>;
  reason: string | null;
  detail: string | null;
}

const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);
const countOf = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

/** The last part of a native path: the model is told which backup, not where the data folder is. */
const fileNameOf = (path: string | null): string | null => (path === null ? null : (path.split(/[/\\]/).pop() ?? null));

function readChange(value: unknown): OfficeChange {
  const r = isRecord(value) ? value : {};
  const results = Array.isArray(r.results) ? r.results.filter(isRecord) : [];
  return {
    ok: r.ok === true,
    changedCount: countOf(r.changedCount),
    attemptedCount: countOf(r.attemptedCount),
    backupName: fileNameOf(textOrNull(r.backupPath)),
    restored: r.restored === true,
    results: results.map((item) => ({ success: item.success === true, output: item.output ?? null, error: item.error ?? null })),
    reason: textOrNull(r.reason),
    detail: textOrNull(r.detail),
  };
}

// ---- canvas ----------------------------------------------------------------------------

/** The text of a new canvas when the model gives none. */
export function defaultCanvasText(intent: string): string {
  return [`# ${intent}`, "", m.canvasIntro, "", "## 待办", "- [ ] (待 AI 填充)", "", "## 字段约定", "", "## 输出", ""].join("\n");
}

async function createTextFile(workspaceId: string, parentId: string | null, name: string, mimeType: string, content: string) {
  const node = await resourceService.createResource({ workspaceId, parentId, name, type: "file", mimeType });
  await resourceService.writeResourceText(workspaceId, node.id, content);
  return node;
}

/**
 * Writes a file of the folder, replacing the text of one already there: a
 * second draft of one slug replaces the first, as its card says, instead of
 * leaving two files of one name.
 */
async function writeTextFile(workspaceId: string, folderId: string, name: string, mimeType: string, content: string) {
  const existing = (await listChildren(workspaceId, folderId)).find((child) => child.name === name);
  if (existing === undefined) return createTextFile(workspaceId, folderId, name, mimeType, content);
  if (isFolder(existing)) throw new Error(e.sopTargetFolder(name));
  await resourceService.writeResourceText(workspaceId, existing.id, content);
  return existing;
}

async function canvasCreate(args: ToolArgs, workspaceId: string): Promise<ToolResult> {
  const intent = trimmedArg(args, "intent");
  if (intent === "") return failure(e.intentRequired);
  const initial = textArg(args, "initial_markdown") ?? "";
  if (workspaceId === "") return failure(e.noWorkspaceForCanvas);
  const inboxId = await step(() => ensureFolderPath(workspaceId, "Inbox"), e.inboxFailed);
  const now = new Date();
  const fileName = `_canvas-${localStamp(now)}.md`;
  const content = initial.trim() === "" ? defaultCanvasText(intent) : initial;
  const node = await step(() => createTextFile(workspaceId, inboxId, fileName, "text/markdown", content), e.canvasFailed);
  let archivalApplied = false;
  try {
    const record = { resource_subtype: "canvas", source_intent: intent, created_by_ai: true, created_at: now.toISOString() };
    const stored = await resourceService.setResourceArchivalJson(workspaceId, node.id, record);
    archivalApplied = typeof stored?.archivalJson === "string" && stored.archivalJson !== "";
  } catch (error) {
    console.warn("[canvas_create] setResourceArchivalJson failed (非致命):", error);
  }
  const path = `Inbox/${fileName}`;
  notifyTreeChanged(workspaceId);
  dispatchBus(BUS.canvasOpenRequest, { workspaceId, resourceId: node.id, fileName, parentFolderId: inboxId, path });
  return success({ resource_id: node.id, path, archival_applied: archivalApplied, message: m.canvasCreated });
}

// ---- SOP draft ---------------------------------------------------------------------------

/** The titles of the level-2 headings, in document order. */
export function extractSteps(markdown: string): string[] {
  return markdown.split(/\r?\n/).flatMap((line) => {
    const title = H2_LINE.exec(line)?.[1]?.trim();
    return title === undefined || title === "" ? [] : [title];
  });
}

/**
 * A TOML basic string. Besides backslash, quote and line feed, every other
 * control character is escaped too: TOML allows none of them raw, and a
 * stray carriage return in a name would make the whole file unreadable.
 */
export function tomlString(value: string): string {
  const escaped = value.replace(/[\\"\u0000-\u0008\u000a-\u001f\u007f]/g, (c) => {
    if (c === "\\") return "\\\\";
    if (c === '"') return '\\"';
    if (c === "\n") return "\\n";
    if (c === "\r") return "\\r";
    return `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`;
  });
  return `"${escaped}"`;
}

export interface SopDraft {
  name: string;
  slug: string;
  description: string;
  sourcePath: string;
  sourceId: string;
  createdAt: string;
  steps: string[];
}

export function sopToml(draft: SopDraft): string {
  const lines = [
    ...sopTexts.tomlHeader,
    "",
    `schema_version = ${tomlString("0.1")}`,
    `status = ${tomlString("draft")}`,
    `name = ${tomlString(draft.name)}`,
    `slug = ${tomlString(draft.slug)}`,
    `description = ${tomlString(draft.description === "" ? sopTexts.noDescription : draft.description)}`,
    `source_canvas = ${tomlString(draft.sourcePath)}`,
    `source_canvas_id = ${tomlString(draft.sourceId)}`,
    `created_at = ${tomlString(draft.createdAt)}`,
    "created_by_ai = true",
    "",
  ];
  if (draft.steps.length === 0) lines.push(sopTexts.noSteps);
  else {
    lines.push(sopTexts.stepsHeader);
    for (const title of draft.steps) lines.push("[[steps]]", `title = ${tomlString(title)}`, "");
  }
  return lines.join("\n");
}

export function sopMarkdown(draft: SopDraft, sourceText: string): string {
  return [sopTexts.mdOrigin(draft.sourcePath), sopTexts.mdMeta(draft.name, draft.slug, draft.createdAt), "", sourceText].join("\n");
}

async function canvasToSopDraft(args: ToolArgs, workspaceId: string): Promise<ToolResult> {
  if (workspaceId === "") return failure(e.noWorkspace);
  const sourcePath = trimmedArg(args, "source_canvas_path");
  const slug = trimmedArg(args, "sop_slug");
  const name = trimmedArg(args, "sop_name");
  const description = trimmedArg(args, "description");
  if (sourcePath === "" || slug === "" || name === "") return failure(e.sopRequired);
  if (!SOP_SLUG.test(slug)) return failure(e.sopSlugInvalid(slug));

  const { node: source } = await step(() => resolvePath(workspaceId, sourcePath), e.sourceReadFailed);
  if (source === null) return failure(e.sourceNotFound(sourcePath));
  const sourceText = await step(() => resourceService.readResourceText(workspaceId, source.id), e.sourceReadFailed);
  const folderId = await step(() => ensureFolderPath(workspaceId, `.sop/${slug}`), e.sopFolderFailed);

  const draft: SopDraft = {
    name,
    slug,
    description,
    sourcePath,
    sourceId: source.id,
    createdAt: new Date().toISOString(),
    steps: extractSteps(sourceText),
  };
  const toml = await step(
    () => writeTextFile(workspaceId, folderId, "SOP.toml", "application/toml", sopToml(draft)),
    (message) => e.sopWriteFailed("SOP.toml", message),
  );
  const md = await step(
    () => writeTextFile(workspaceId, folderId, "SOP.md", "text/markdown", sopMarkdown(draft, sourceText)),
    (message) => e.sopWriteFailed("SOP.md", message),
  );
  const archival = (node: ResourceNode, subtype: string) =>
    resourceService.setResourceArchivalJson(workspaceId, node.id, {
      resource_subtype: subtype,
      sop_slug: slug,
      sop_status: "draft",
      source_canvas: sourcePath,
      created_at: draft.createdAt,
    });
  await Promise.allSettled([archival(toml, "sop_toml"), archival(md, "sop_md")]);
  notifyTreeChanged(workspaceId);
  return success({
    sop_slug: slug,
    sop_name: name,
    sop_md_path: `.sop/${slug}/SOP.md`,
    sop_toml_path: `.sop/${slug}/SOP.toml`,
    sop_md_id: md.id,
    sop_toml_id: toml.id,
    steps_extracted: draft.steps.length,
    message: m.sopDone(draft.steps.length),
  });
}

// ---- creating an Office file -----------------------------------------------------------------

async function createOffice(args: ToolArgs, workspaceId: string): Promise<ToolResult> {
  if (workspaceId === "") return failure(e.noWorkspace);
  if (!isDesktopShell()) return failure(e.desktopOnlyCreate);
  const template = templateKey(args);
  if (template !== undefined) return failure(e.createTemplateKey(template));
  const sourcePath = trimmedArg(args, "source_canvas_path");
  const targetPath = trimmedArg(args, "target_path");
  const format = trimmedArg(args, "format").toLowerCase();
  if (sourcePath === "" || targetPath === "" || format === "") return failure(e.createRequired);
  if (!OFFICE_FORMATS.includes(format)) return failure(e.createFormat(format));

  const source = await fileAt(workspaceId, sourcePath, {
    notFound: e.sourceNotFound,
    folder: e.sourceIsFolder,
    thrown: e.sourceResolveFailed,
  });
  const markdown = await step(() => resourceService.readResourceText(workspaceId, source.id), e.sourceReadFailed);

  const segments = splitPath(targetPath);
  const fileName = segments.at(-1);
  if (fileName === undefined) return failure(e.targetEmpty);
  if (!fileName.toLowerCase().endsWith(`.${format}`)) return failure(e.targetExtension(format));
  const folders = await step(() => makeFoldersOrRoot(workspaceId, joinPath(segments.slice(0, -1))), e.parentFailed);
  // Folders made for the document go again when it is not made.
  const created = await undoFoldersOnFailure(workspaceId, folders, (parentFolderId) =>
    step(
      () =>
        invokeCommand<unknown>("create_office_from_markdown", {
          params: { workspaceId, parentFolderId, fileName, markdown, format, sourceCanvasId: source.id },
        }),
      e.createFailed,
    ),
  );
  const record = isRecord(created) ? created : {};
  const resource = isRecord(record.resource) ? record.resource : {};
  const bytes = countOf(record.bytesWritten);
  // What the document left out (cells cut to what a cell holds) reaches the model as the native side said it.
  const notice = textOrNull(record.notice);
  const path = joinPath(segments);
  notifyTreeChanged(workspaceId);
  return success({
    resource_id: textOrNull(resource.id) ?? "",
    target_path: path,
    format,
    bytes_written: bytes,
    message: m.officeCreated(format, path, bytes),
    ...(notice === null ? {} : { notice }),
  });
}

// ---- find and replace ---------------------------------------------------------------------------

async function editOffice(args: ToolArgs, contextWorkspaceId: string): Promise<ToolResult> {
  const path = pathArg(args, "path");
  if (path === "") return failure(e.editPathRequired);
  const find = textArg(args, "find") ?? "";
  if (find === "") return failure(e.editFindRequired);
  const replace = textArg(args, "replace");
  // Without a text to put in, the edit would delete every match.
  if (replace === undefined) return failure(e.editReplaceRequired);
  const caseSensitive = boolArg(args, "case_sensitive", false);
  const workspaceName = workspaceArg(args, "workspace_name");
  const workspaceId =
    workspaceName === ""
      ? contextWorkspaceId
      : (await step(() => findWorkspaceByName(workspaceName), e.workspaceFailed)).id;
  if (workspaceId === "") return failure(e.noWorkspace);

  const node = await fileAt(workspaceId, path, { notFound: e.editNotFound, folder: e.editIsFolder, thrown: e.editResolveFailed });
  const lower = node.name.toLowerCase();
  if (!OFFICE_EXTENSIONS.some((extension) => lower.endsWith(extension))) return failure(e.editExtension(node.name));

  const request = { workspaceId, resourceId: node.id, operation: "find_replace", findText: find, replaceText: replace, caseSensitive };
  const reply = await step(
    () => (isDesktopShell() ? invokeCommand<unknown>("edit_office_document", request) : editDocument(request)),
    e.editFailed,
  );
  const change = readChange(reply);
  if (change.ok) {
    return success({
      path,
      resource_name: node.name,
      operation: "find_replace",
      find,
      replace,
      case_sensitive: caseSensitive,
      changed_count: change.changedCount,
      attempted_count: change.attemptedCount,
      backup_file_name: change.backupName,
      results: change.results,
    });
  }
  if (change.reason === "unavailable") return failure(e.editUnavailable);
  const error = e.editWriteFailed(change.reason ?? "unknown", change.detail ?? m.noDetail, change.restored);
  return failure(error, { restored: change.restored, backup_file_name: change.backupName });
}

// ---- formatting ------------------------------------------------------------------------------------

function formatFailure(change: OfficeChange, findText: string): string {
  const detail = change.detail ?? "";
  switch (change.reason) {
    case "unavailable":
      return e.formatUnavailable(detail);
    case "no_match":
      return e.formatNoMatch(findText);
    case "invalid_format":
      return e.noFormatProperty;
    case "all_failed":
      return e.formatAllFailed(change.attemptedCount, change.restored, detail);
    case "unsupported_extension":
      return detail;
    default:
      return `${change.reason ?? "unknown"}: ${detail}`;
  }
}

async function formatOffice(args: ToolArgs, workspaceId: string): Promise<ToolResult> {
  if (workspaceId === "") return failure(e.noWorkspace);
  const template = templateKey(args);
  if (template !== undefined) return failure(e.formatTemplateKey(template));
  const path = pathArg(args, "path");
  const findText = textArg(args, "find_text") ?? "";
  const caseSensitive = boolArg(args, "case_sensitive", false);
  const fontSize = numberArg(args, "font_size");
  const lineHeight = numberArg(args, "line_height");
  const fontColor = trimmedArg(args, "font_color");
  const textAlign = trimmedArg(args, "text_align").toLowerCase();
  const alignValid = TEXT_ALIGNS.includes(textAlign);
  if (path === "") return failure(e.pathRequired);
  if (findText === "") return failure(e.findTextRequired);
  if (fontSize === undefined && lineHeight === undefined && fontColor === "" && !alignValid) return failure(e.noFormatProperty);
  if (textAlign !== "" && !alignValid) return failure(e.textAlignInvalid(textAlign));
  if (!isDesktopShell()) return failure(e.desktopOnlyFormat);

  const node = await fileAt(workspaceId, path, { notFound: e.resourceNotFound, folder: e.formatIsFolder, thrown: e.resolveFailed });
  const params: Record<string, unknown> = { workspaceId, resourceId: node.id, findText, caseSensitive };
  if (fontSize !== undefined) params.fontSize = fontSize;
  if (fontColor !== "") params.fontColor = fontColor;
  if (alignValid) params.textAlign = textAlign;
  if (lineHeight !== undefined) params.lineHeight = lineHeight;
  const change = readChange(await step(() => invokeCommand<unknown>("format_office_document", { params }), e.formatFailed));

  const backup = change.backupName ?? m.none;
  if (!change.ok) {
    return failure(formatFailure(change, findText), {
      reason: change.reason,
      attempted_count: change.attemptedCount,
      changed_count: change.changedCount,
      backup_file_name: change.backupName,
      restored: change.restored,
    });
  }
  if (change.changedCount === 0) {
    return success({
      reason: "no_match",
      changed_count: 0,
      attempted_count: change.attemptedCount,
      backup_file_name: change.backupName,
      message: m.formatNoChange(findText, backup),
    });
  }
  return success({
    changed_count: change.changedCount,
    attempted_count: change.attemptedCount,
    backup_file_name: change.backupName,
    message: m.formatDone(change.changedCount, findText, backup),
  });
}

// ---- backups ------------------------------------------------------------------------------------------

const backupFileTexts: FileTexts = { notFound: e.resourceNotFound, folder: e.notAFile, thrown: e.resolveFailed };

function recoveryRefusal(workspaceId: string): ToolResult | null {
  if (workspaceId === "") return failure(e.noWorkspace);
  if (!isDesktopShell()) return failure(e.desktopOnlyRecovery);
  return null;
}

async function recoveryList(args: ToolArgs, workspaceId: string): Promise<ToolResult> {
  const refused = recoveryRefusal(workspaceId);
  if (refused !== null) return refused;
  const path = trimmedArg(args, "path");
  if (path === "") return failure(e.pathRequired);
  const node = await fileAt(workspaceId, path, backupFileTexts);
  const reply = await step(
    () => invokeCommand<unknown>("recovery_list_backups", { workspaceId, resourceId: node.id }),
    e.listFailed,
  );
  const list = isRecord(reply) ? reply : {};
  const backups = Array.isArray(list.backups) ? list.backups : [];
  return success({
    path,
    original_file_name: textOrNull(list.originalFileName) ?? node.name,
    backup_count: backups.length,
    backups,
    message: backups.length === 0 ? m.noBackups : m.backupsFound(backups.length),
  });
}

async function recoveryRestore(args: ToolArgs, workspaceId: string): Promise<ToolResult> {
  const refused = recoveryRefusal(workspaceId);
  if (refused !== null) return refused;
  const path = pathArg(args, "path");
  const backupFileName = trimmedArg(args, "backup_file_name");
  if (path === "" || backupFileName === "") return failure(e.recoveryRestoreRequired);
  const node = await fileAt(workspaceId, path, backupFileTexts);
  const reply = await step(
    () => invokeCommand<unknown>("recovery_restore_backup", { params: { workspaceId, resourceId: node.id, backupFileName } }),
    e.restoreFailed,
  );
  const restored = isRecord(reply) ? reply : {};
  const snapshot = textOrNull(restored.preRestoreSnapshot);
  return success({
    path,
    restored: restored.restored !== false,
    pre_restore_snapshot: snapshot,
    bytes_restored: countOf(restored.bytesRestored),
    message: m.restored(backupFileName, snapshot ?? m.noSnapshot),
  });
}

// ---- the table entries -----------------------------------------------------------------------------

type Body = (args: ToolArgs, workspaceId: string) => Promise<ToolResult>;
const handler = (body: Body) => safeHandler((args, ctx) => body(args, ctx.workspaceId));

export const officeTools: AgentTool[] = [
  defineTool(
    "canvas_create",
    d.canvas_create,
    objectSchema({ intent: stringSchema(p.intent), initial_markdown: stringSchema(p.initialMarkdown) }, ["intent"]),
    handler(canvasCreate),
  ),
  defineTool(
    "canvas_to_sop_draft",
    d.canvas_to_sop_draft,
    objectSchema(
      {
        source_canvas_path: stringSchema(p.sourceCanvasPath),
        sop_slug: stringSchema(p.sopSlug),
        sop_name: stringSchema(p.sopName),
        description: stringSchema(p.sopDescription),
      },
      ["source_canvas_path", "sop_slug", "sop_name"],
    ),
    handler(canvasToSopDraft),
  ),
  defineTool(
    "fs_create_office",
    d.fs_create_office,
    objectSchema(
      {
        source_canvas_path: stringSchema(p.sourceCanvasPath),
        target_path: stringSchema(p.targetPath),
        format: { type: "string", enum: OFFICE_FORMATS, description: p.format },
      },
      ["source_canvas_path", "target_path", "format"],
    ),
    handler(createOffice),
  ),
  defineTool(
    "fs_edit_office",
    d.fs_edit_office,
    objectSchema(
      {
        path: stringSchema(p.officePath),
        find: stringSchema(p.find),
        replace: stringSchema(p.replace),
        case_sensitive: bool(p.caseSensitive),
        workspace_name: stringSchema(p.workspaceName),
      },
      ["path", "find", "replace"],
    ),
    handler(editOffice),
  ),
  defineTool(
    "fs_format_office",
    d.fs_format_office,
    objectSchema(
      {
        path: stringSchema(p.officePath),
        find_text: stringSchema(p.findText),
        case_sensitive: bool(p.caseSensitive),
        font_size: { type: "number", minimum: 8, maximum: 72, description: p.fontSize },
        font_color: stringSchema(p.fontColor),
        text_align: { type: "string", enum: TEXT_ALIGNS, description: p.textAlign },
        line_height: { type: "number", description: p.lineHeight },
      },
      ["path", "find_text"],
    ),
    handler(formatOffice),
  ),
  defineTool("recovery_list", d.recovery_list, objectSchema({ path: stringSchema(p.resourcePath) }, ["path"]), handler(recoveryList)),
  defineTool(
    "recovery_restore",
    d.recovery_restore,
    objectSchema({ path: stringSchema(p.resourcePath), backup_file_name: stringSchema(p.backupFileName) }, ["path", "backup_file_name"]),
    handler(recoveryRestore),
  ),
];
