/**
 * What a call would change, read from its arguments before it runs: every
 * file it deletes, writes, replaces, moves or opens, in the workspace it is
 * in, with the name the tool will really use (an added extension), so that
 * the approval card names all of it. The handlers read their paths and
 * workspaces with the same argument readers, so the card and the call
 * resolve the same files. And the names a call would create, checked before
 * anyone is asked.
 */
import { openEditorFile } from "../../editor";
import { invokeCommand } from "../../native/shell";
import { isFolder, resourceService } from "../../resources";
import { pathArg, stringListArg, textArg, trimmedArg, workspaceArg } from "./args";
import { withDefaultExtension } from "./fs";
import { imageCount, intendedPath, numberedPath, SAVE_MIME } from "./media";
import { loadWorkspaces } from "../../workspaces";
import { pathTexts } from "./fsTexts";
import { CHILDREN_LIMIT, joinPath, type Lister, listChildren, newPathProblem, resolvePath, splitPath } from "./paths";
import type { ToolArgs } from "./types";

export type ChangeKind =
  | "delete"
  | "write"
  | "folder"
  | "edit"
  | "rename"
  | "move"
  | "copy"
  | "annotate"
  | "open"
  | "save"
  | "create"
  | "export"
  | "send"
  | "forget";

/** What a `memory_forget` call asks to forget. */
export interface Forgets {
  /** One kind of the file's memory; null for all of it. */
  metadataKind: string | null;
  /** Every file of the workspace: then no file is named. */
  wholeWorkspace: boolean;
}

export interface PlannedChange {
  kind: ChangeKind;
  /** The path the call works on, as given. */
  path: string;
  /** The workspace the path is in, as the call names it; absent for the workspace in view. */
  workspace?: string;
  /** Where the result goes when that is another path: the real name, extension included. */
  target?: string;
  /** The workspace the target is in, as the call names it; absent for the workspace in view. */
  targetWorkspace?: string;
  /** The file the path names, when the call works on a file it knows by id (the open editor's). */
  resourceId?: string;
  /**
   * A name the call picks when it runs (a time stamp and the format the
   * reply comes in): always a new file in the folder the person is browsing.
   */
  stamped?: boolean;
  /** The place of a picked name among the call's files, from 2 on ("-2" after its time stamp). */
  ordinal?: number;
  /** The file is written to the program's data folder, outside every workspace. */
  dataFolder?: boolean;
  /** A file sent out only in some cases (a scanned document, to have its text read). */
  maybe?: boolean;
  /** The workspace a memory export reads, by id. */
  from?: string;
  /** What a `memory_forget` call forgets; its path is the file's id, its workspace the id given. */
  forgets?: Forgets;
}

/**
 * The argument keys of each tool that name a workspace file whose bytes go
 * to an AI vendor, read as the handler reads them (trimmed).
 */
const SENT_PATH_KEYS: Readonly<Record<string, readonly string[]>> = {
  vision_describe: ["image_path"],
  asr_transcribe: ["audio_path"],
  ocr_image: ["image_path"],
  video_generate: ["image_path", "ref_video_path", "video_path"],
  video_understand: ["video_path"],
  fs_parse: ["path"],
};

/** The files a call sends out, in the order it reads them. */
function sendChanges(name: string, args: ToolArgs): PlannedChange[] {
  return (SENT_PATH_KEYS[name] ?? []).flatMap((key) => {
    const path = trimmedArg(args, key);
    if (path === "") return [];
    const workspace = name === "fs_parse" ? workspaceArg(args, "workspace_name") : "";
    return [{ kind: "send" as const, path, ...inWorkspace(workspace), ...(name === "fs_parse" ? { maybe: true } : {}) }];
  });
}

/** The memory a forget call reaches, read as the handler reads it. */
function forgetChange(args: ToolArgs): PlannedChange[] {
  const workspace = trimmedArg(args, "workspace_id");
  const wholeWorkspace = args.confirm_full_workspace === true;
  const resourceId = trimmedArg(args, "resource_id");
  const kind = textArg(args, "metadata_kind")?.trim();
  return [{ kind: "forget", path: wholeWorkspace ? "" : resourceId, workspace, forgets: { metadataKind: kind ?? null, wholeWorkspace } }];
}

/** The argument keys of each tool that name something the call creates. */
const NEW_PATH_KEYS: Readonly<Record<string, readonly string[]>> = {
  fs_write: ["path"],
  fs_rename: ["new_name"],
  fs_copy: ["target_path"],
  fs_move: ["target_path"],
  fs_create_office: ["target_path"],
  image_generate: ["save_path"],
  tts_speak: ["save_path"],
  video_generate: ["save_path"],
  music_generate: ["save_path"],
  memory_export: ["output_filename"],
};

/** Why the call's new names are refused, or null. */
export function newNamesProblem(name: string, args: ToolArgs): string | null {
  for (const key of NEW_PATH_KEYS[name] ?? []) {
    // Untrimmed: a name that held such a character is refused even where trimming would drop it.
    const problem = newPathProblem(key, textArg(args, key) ?? "");
    if (problem !== null) return problem;
  }
  return null;
}

/** The prefix of the names a saving tool picks when no save path is given. */
export const STAMPED_PREFIX: Readonly<Record<string, string>> = {
  image_generate: "image",
  tts_speak: "tts",
  video_generate: "video",
  music_generate: "music",
};

/** Tools that make media and save it, each call a paid request. */
export const isGeneration = (name: string): boolean => name in SAVE_MIME;

/** Whether a call of a saving tool names where to save: then it writes a file the person did not pick. */
export const savesToNamedPath = (name: string, args: ToolArgs): boolean => name in SAVE_MIME && savePathArg(args) !== "";

/** The save path as given; a blank one names no path, and the tool picks a name. */
export const savePathArg = (args: ToolArgs): string => (trimmedArg(args, "save_path") === "" ? "" : pathArg(args, "save_path"));

/** The file `fs_write` writes, by its own rule: empty segments dropped, ".md" added to a name without an extension. */
function writtenFile(path: string): string {
  try {
    const segments = splitPath(path);
    const last = segments.pop();
    return last === undefined ? path : joinPath([...segments, withDefaultExtension(last)]);
  } catch {
    return path;
  }
}

const writeChange = (path: string): PlannedChange =>
  path.endsWith("/") ? { kind: "folder", path, target: path } : { kind: "write", path, target: writtenFile(path) };

const inWorkspace = (name: string): { workspace?: string } => (name === "" ? {} : { workspace: name });

function transferChange(kind: "move" | "copy", args: ToolArgs): PlannedChange {
  const target = workspaceArg(args, "target_workspace_name");
  return {
    kind,
    path: pathArg(args, "path"),
    ...inWorkspace(workspaceArg(args, "source_workspace_name")),
    target: pathArg(args, "target_path"),
    ...(target === "" ? {} : { targetWorkspace: target }),
  };
}

function renameChange(args: ToolArgs): PlannedChange {
  const path = pathArg(args, "path");
  const parent = path.replace(/\/+$/, "").split("/").slice(0, -1);
  return { kind: "rename", path, target: joinPath([...parent, pathArg(args, "new_name")]) };
}

/** The files a saving tool writes: at the save path (numbered after the first), or under names it picks. */
function saveChanges(name: string, args: ToolArgs, mime: string): PlannedChange[] {
  const savePath = savePathArg(args);
  const count = name === "image_generate" ? imageCount(args) : 1;
  return Array.from({ length: count }, (_, i) => {
    if (savePath === "") {
      const prefix = STAMPED_PREFIX[name] ?? name;
      return { kind: "save", path: prefix, target: prefix, stamped: true, ...(i === 0 ? {} : { ordinal: i + 1 }) };
    }
    const path = numberedPath(savePath, i);
    return { kind: "save", path, target: intendedPath(path, mime) };
  });
}

/** The two files a SOP draft writes, replacing those of an earlier draft of the same slug. */
function sopChanges(args: ToolArgs): PlannedChange[] {
  const slug = trimmedArg(args, "sop_slug");
  if (slug === "") return [];
  return ["SOP.toml", "SOP.md"].map((file) => ({ kind: "write", path: `.sop/${slug}/${file}`, target: `.sop/${slug}/${file}` }));
}

const EXPORTS_FOLDER = "memory_exports/";

/** The export file, in the data folder's export folder; without a name the program picks one. */
function exportChange(args: ToolArgs): PlannedChange {
  const name = textArg(args, "output_filename");
  const from = trimmedArg(args, "workspace_id");
  const path = `${EXPORTS_FOLDER}${name ?? `metadata_export_${from}`}`;
  return { kind: "export", path, dataFolder: true, from, ...(name === undefined ? { stamped: true } : {}) };
}

/** The file the open editor shows, which the editor tools replace or change. */
function editorChange(): PlannedChange[] {
  const open = openEditorFile();
  if (open === null) return [];
  return [
    {
      kind: "edit",
      path: open.fileName,
      // By id: the card names the workspace when it is not the one in view.
      ...(open.workspaceId === null ? {} : { workspace: open.workspaceId }),
      ...(open.resourceId === null ? {} : { resourceId: open.resourceId }),
    },
  ];
}

const single = (kind: ChangeKind, path: string, workspace = ""): PlannedChange[] =>
  path === "" ? [] : [{ kind, path, ...inWorkspace(workspace) }];

/** Every path the call would change or open, in the order it would; empty for a call that changes no named path. */
export function plannedChanges(name: string, args: ToolArgs): PlannedChange[] {
  const sent = sendChanges(name, args);
  const mime = SAVE_MIME[name];
  if (mime !== undefined) return [...sent, ...saveChanges(name, args, mime)];
  if (sent.length > 0) return sent;
  switch (name) {
    case "fs_delete":
      return (stringListArg(args, "paths") ?? []).map((path) => ({ kind: "delete", path }));
    case "fs_write": {
      const path = pathArg(args, "path");
      return path === "" ? [] : [writeChange(path)];
    }
    case "fs_edit_office":
      return single("edit", pathArg(args, "path"), workspaceArg(args, "workspace_name"));
    case "fs_patch":
    case "fs_format_office":
    case "recovery_restore":
      return single("edit", pathArg(args, "path"));
    case "fs_annotate":
      return single("annotate", pathArg(args, "path"));
    case "fs_open":
      return single("open", pathArg(args, "path"));
    case "fs_rename":
      return [renameChange(args)];
    case "fs_move":
      return [transferChange("move", args)];
    case "fs_copy":
      return [transferChange("copy", args)];
    case "fs_create_office": {
      const target = pathArg(args, "target_path");
      return target === "" ? [] : [{ kind: "create", path: target, target }];
    }
    case "canvas_to_sop_draft":
      return sopChanges(args);
    case "memory_export":
      return [exportChange(args)];
    case "memory_forget":
      return forgetChange(args);
    case "editor_set_markdown":
    case "editor_dispatch":
      return editorChange();
    default:
      return [];
  }
}

/** What is at a change's target now: nothing, a file or a folder; unknown when it cannot be looked up. */
export type TargetState = "free" | "file" | "folder" | "unknown";

/**
 * What the path a change works on names now: a file, a folder with the files
 * below it, nothing, or a place outside the workspace the call will refuse.
 */
export type SourceState = { kind: "file" } | { kind: "folder"; files: number; atLeast: boolean } | { kind: "missing" } | { kind: "outside" };

/** What a forget call would delete, once looked up. */
export interface ForgetFacts {
  /** Whether a workspace has the id the call gives. */
  workspaceFound: boolean;
  /** The file's path in that workspace; null when the id names no file there (nothing is deleted). */
  path: string | null;
  /** The kinds of the file's memory the call deletes, one per stored entry; null for a whole workspace or unknown. */
  kinds: string[] | null;
}

/** What the card says about one change once looked up: the workspaces named, what its path and target are now. */
export interface ChangeFacts {
  /** The name of the path's workspace when it is not the one in view. */
  sourceWorkspace: string | null;
  /** The name of the target's workspace when it is not the one in view. */
  targetWorkspace: string | null;
  /** The transfer crosses from one workspace to another: the two names. */
  across: { from: string; to: string } | null;
  source: SourceState | null;
  target: TargetState | null;
  /** For a forget call: what it reaches. */
  forget?: ForgetFacts;
  /** For a memory export: the name of the workspace it reads. */
  from?: string | null;
}

/** Listings a folder's file count may take; a larger tree is counted as "at least". */
const COUNT_LISTINGS = 2000;

/** The files below a folder, breadth-first. */
async function countFiles(workspaceId: string, folderId: string): Promise<{ files: number; atLeast: boolean }> {
  let files = 0;
  let listings = 0;
  const queue = [folderId];
  for (let next = queue.shift(); next !== undefined; next = queue.shift()) {
    if (++listings > COUNT_LISTINGS) return { files, atLeast: true };
    const page = await resourceService.listResourceChildren({ workspaceId, parentId: next, limit: CHILDREN_LIMIT });
    const items = Array.isArray(page?.items) ? page.items : [];
    for (const child of items) {
      if (isFolder(child)) queue.push(child.id);
      else files++;
    }
    // Children past one listing are not seen: the count is a floor.
    if (typeof page?.total === "number" && page.total > items.length) return { files: files + page.total - items.length, atLeast: true };
  }
  return { files, atLeast: false };
}

async function sourceState(workspaceId: string, path: string, list: Lister): Promise<SourceState> {
  try {
    splitPath(path);
  } catch {
    return { kind: "outside" };
  }
  const { node } = await resolvePath(workspaceId, path, list);
  if (node === null) return { kind: "missing" };
  if (!isFolder(node)) return { kind: "file" };
  return { kind: "folder", ...(await countFiles(workspaceId, node.id)) };
}

async function targetState(workspaceId: string, target: string, list: Lister): Promise<TargetState> {
  const { node } = await resolvePath(workspaceId, target, list);
  if (node === null) return "free";
  return isFolder(node) ? "folder" : "file";
}

/** Whether the named export is already in the program's export folder, which a new export of the name replaces. */
async function exportTargetState(path: string): Promise<TargetState> {
  try {
    const exists = await invokeCommand<boolean>("memory_export_exists", { outputFilename: path.slice(EXPORTS_FOLDER.length) });
    return exists ? "file" : "free";
  } catch {
    return "unknown";
  }
}

/** Kinds whose path names something that is there before the call. */
const WORKS_ON_EXISTING: ReadonlySet<ChangeKind> = new Set(["delete", "edit", "rename", "move", "copy", "annotate", "open", "send"]);

type Workspace = { id: string; name: string };

/** A workspace as a card names it: by its name, and by its id too when another workspace has the same name. */
const labelIn = (all: readonly Workspace[]) => (workspace: Workspace): string =>
  all.filter((other) => other.name === workspace.name).length > 1 ? pathTexts.sameNameWorkspace(workspace.name, workspace.id) : workspace.name;

interface MetadataEntries {
  relPath?: string;
  metadata?: Array<{ metadataKind?: string; domain?: string }>;
}

/** What a forget call reaches: the workspace by the id given, the file by its id in that workspace alone. */
async function forgetFacts(change: PlannedChange, forgets: Forgets, all: readonly Workspace[]): Promise<ChangeFacts> {
  const workspace = all.find((w) => w.id === change.workspace);
  const facts: ChangeFacts = { sourceWorkspace: workspace === undefined ? null : labelIn(all)(workspace), targetWorkspace: null, across: null, source: null, target: null };
  if (workspace === undefined || forgets.wholeWorkspace || change.path === "") {
    facts.forget = { workspaceFound: workspace !== undefined, path: null, kinds: null };
    return facts;
  }
  try {
    const view = await invokeCommand<MetadataEntries | null>("get_resource_metadata", { workspaceId: workspace.id, resourceId: change.path, includeMetadataKinds: null });
    // Entries the person wrote are never forgotten.
    const kinds = (view?.metadata ?? [])
      .filter((entry) => entry.domain !== "user" && (forgets.metadataKind === null || entry.metadataKind === forgets.metadataKind))
      .map((entry) => entry.metadataKind ?? "");
    facts.forget = { workspaceFound: true, path: view === null ? null : (view.relPath ?? ""), kinds: view === null ? [] : kinds };
  } catch {
    facts.forget = { workspaceFound: true, path: null, kinds: null };
    facts.target = "unknown";
  }
  return facts;
}

/** Looks up a change as the call will: its workspaces by the same rule, its path and target in them. */
export async function changeFacts(inView: string, change: PlannedChange, list: Lister = listChildren): Promise<ChangeFacts> {
  // Only a change that names a workspace looks the workspaces up: a delete of thousands of paths in view asks nothing more.
  const namesOne = change.workspace !== undefined || change.targetWorkspace !== undefined || change.from !== undefined || change.forgets !== undefined;
  const all: Workspace[] = namesOne ? await loadWorkspaces().catch(() => []) : [];
  if (change.forgets !== undefined) return forgetFacts(change, change.forgets, all);
  const label = labelIn(all);
  // The rule of `findWorkspaceByName`: the first workspace whose name or id is the text.
  const named = (name: string | undefined) => (name === undefined ? null : (all.find((w) => w.name === name || w.id === name) ?? null));
  const [source, target] = [named(change.workspace), named(change.targetWorkspace)];
  const shown = (name: string | undefined, found: Workspace | null): string | null =>
    name === undefined || found?.id === inView ? null : found === null ? name : label(found);
  const sourceId = change.workspace === undefined ? inView : source?.id;
  const targetId = change.targetWorkspace === undefined ? inView : target?.id;
  const facts: ChangeFacts = {
    sourceWorkspace: shown(change.workspace, source),
    targetWorkspace: shown(change.targetWorkspace, target),
    across: null,
    source: null,
    target: null,
  };
  const kind = change.kind;
  if ((kind === "move" || kind === "copy") && sourceId !== targetId) {
    const inViewFound = all.find((w) => w.id === inView);
    const here = inViewFound === undefined ? "" : label(inViewFound);
    const side = (name: string | undefined, found: Workspace | null) => (name === undefined ? here : found === null ? name : label(found));
    facts.across = { from: side(change.workspace, source), to: side(change.targetWorkspace, target) };
  }
  if (change.from !== undefined) {
    const read = all.find((w) => w.id === change.from);
    facts.from = read === undefined ? null : label(read);
  }
  if (change.dataFolder === true && change.stamped !== true) facts.target = await exportTargetState(change.path);
  if (change.dataFolder === true || change.stamped === true || change.resourceId !== undefined) return facts;
  try {
    if (WORKS_ON_EXISTING.has(kind) && sourceId !== undefined) facts.source = await sourceState(sourceId, change.path, list);
    if (change.target !== undefined && change.target !== "" && targetId !== undefined) facts.target = await targetState(targetId, change.target, list);
  } catch {
    facts.target = facts.target ?? "unknown";
  }
  return facts;
}
