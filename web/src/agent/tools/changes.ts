/**
 * What a call would change, read from its arguments before it runs: every
 * path it deletes, writes, moves or opens, with the name the tool will really
 * use (an added extension), so that the approval card names all of it. And
 * the names a call would create, checked before anyone is asked.
 */
import { isFolder } from "../../resources";
import { stringListArg, textArg, trimmedArg } from "./args";
import { withDefaultExtension } from "./fs";
import { imageCount, intendedPath, numberedPath } from "./media";
import { findWorkspaceByName, joinPath, newPathProblem, resolvePath, splitPath } from "./paths";
import type { ToolArgs } from "./types";

export type ChangeKind = "delete" | "write" | "folder" | "edit" | "rename" | "move" | "copy" | "annotate" | "open" | "save" | "create";

export interface PlannedChange {
  kind: ChangeKind;
  /** The path the call works on, as given. */
  path: string;
  /** Where the result goes when that is another path: the real name, extension included. */
  target?: string;
  /** The workspace the target is in, when the call names one. */
  targetWorkspace?: string;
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

/** The MIME type each saving tool assumes before the model answers; the card names the file by it. */
const SAVE_MIME: Readonly<Record<string, string>> = {
  image_generate: "image/png",
  tts_speak: "audio/mpeg",
  video_generate: "video/mp4",
  music_generate: "audio/mpeg",
};

/** Whether a call of a saving tool names where to save: then it writes a file the person did not pick. */
export const savesToNamedPath = (name: string, args: ToolArgs): boolean => name in SAVE_MIME && trimmedArg(args, "save_path") !== "";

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

function transferChange(kind: "move" | "copy", args: ToolArgs): PlannedChange {
  const workspace = trimmedArg(args, "target_workspace_name");
  return { kind, path: trimmedArg(args, "path"), target: trimmedArg(args, "target_path"), ...(workspace === "" ? {} : { targetWorkspace: workspace }) };
}

function renameChange(args: ToolArgs): PlannedChange {
  const path = trimmedArg(args, "path");
  const parent = path.replace(/\/+$/, "").split("/").slice(0, -1);
  return { kind: "rename", path, target: joinPath([...parent, trimmedArg(args, "new_name")]) };
}

function saveChanges(name: string, args: ToolArgs, mime: string): PlannedChange[] {
  const savePath = trimmedArg(args, "save_path");
  if (savePath === "") return [];
  const count = name === "image_generate" ? imageCount(args) : 1;
  return Array.from({ length: count }, (_, i) => {
    const path = numberedPath(savePath, i);
    return { kind: "save", path, target: intendedPath(path, mime) };
  });
}

const single = (kind: ChangeKind, path: string): PlannedChange[] => (path === "" ? [] : [{ kind, path }]);

/** Every path the call would change or open, in the order it would; empty for a call that changes no named path. */
export function plannedChanges(name: string, args: ToolArgs): PlannedChange[] {
  const mime = SAVE_MIME[name];
  if (mime !== undefined) return saveChanges(name, args, mime);
  switch (name) {
    case "fs_delete":
      return (stringListArg(args, "paths") ?? []).map((path) => ({ kind: "delete", path }));
    case "fs_write": {
      const path = trimmedArg(args, "path");
      return path === "" ? [] : [writeChange(path)];
    }
    case "fs_patch":
    case "fs_edit_office":
    case "fs_format_office":
    case "recovery_restore":
      return single("edit", trimmedArg(args, "path"));
    case "fs_annotate":
      return single("annotate", trimmedArg(args, "path"));
    case "fs_open":
      return single("open", trimmedArg(args, "path"));
    case "fs_rename":
      return [renameChange(args)];
    case "fs_move":
      return [transferChange("move", args)];
    case "fs_copy":
      return [transferChange("copy", args)];
    case "fs_create_office": {
      const target = trimmedArg(args, "target_path");
      return target === "" ? [] : [{ kind: "create", path: target, target }];
    }
    default:
      return [];
  }
}

/** What is at a change's target now: nothing, a file or a folder; unknown when it cannot be looked up. */
export type TargetState = "free" | "file" | "folder" | "unknown";

/** Looks up a change's target in its workspace. */
export async function targetState(workspaceId: string, change: PlannedChange): Promise<TargetState> {
  if (change.target === undefined || change.target === "") return "free";
  try {
    const workspace = change.targetWorkspace === undefined ? workspaceId : (await findWorkspaceByName(change.targetWorkspace)).id;
    const { node } = await resolvePath(workspace, change.target);
    if (node === null) return "free";
    return isFolder(node) ? "folder" : "file";
  } catch {
    return "unknown";
  }
}
