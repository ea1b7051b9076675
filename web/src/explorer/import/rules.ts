/** Which names may be imported, the warnings for what was not, and how a list of paths is expanded. */
import type { FileList } from "../../native/fileList";
import type { ExpandedPath } from "../../resources";
import { texts } from "./texts";

export const IMPORT_EXTENSIONS: readonly string[] = (
  "jpg jpeg png gif webp bmp svg tiff tif ico heic heif pdf doc docx rtf odt txt md csv tsv xls xlsx ods ppt pptx " +
  "odp epub mp3 wav flac aac ogg m4a opus mp4 webm mov avi mkv m4v ogv json xml yaml yml html htm css js ts jsx tsx " +
  "py rs go c cpp h hpp java kt php rb sh ps1 sql log ini toml env zip rar 7z tar gz bz2 xz ttf otf woff woff2"
).split(" ");

const allowed = new Set(IMPORT_EXTENSIONS);

export const IMPORT_ACCEPT = [...IMPORT_EXTENSIONS.map((ext) => `.${ext}`), "image/*", "audio/*", "video/*"].join(",");

/** The text after the last "."; none without a "." or when the "." is the last character. */
export function importExtension(name: string): string | null {
  const dot = name.lastIndexOf(".");
  if (dot < 0 || dot === name.length - 1) return null;
  return name.slice(dot + 1).toLowerCase();
}

export function isImportAllowed(name: string): boolean {
  const ext = importExtension(name);
  return ext !== null && allowed.has(ext);
}

export const lastSegment = (path: string): string => path.split(/[/\\]/).pop() ?? path;

const SHOWN_ITEMS = 8;

/** The first few items as bullet lines, and a line counting the rest. */
export function bulletLines(items: readonly string[], shown = SHOWN_ITEMS): string[] {
  const lines = items.slice(0, shown).map((item) => `  · ${item}`);
  if (items.length > shown) lines.push(texts.moreItems(items.length - shown));
  return lines;
}

const SHOWN_CHARACTERS = 72;

/** A long path or entry with its middle cut out: where it is and what it is called both stay readable. */
export function shortened(text: string, max = SHOWN_CHARACTERS): string {
  const characters = Array.from(text);
  if (characters.length <= max) return text;
  const tail = Math.floor(max / 3);
  return `${characters.slice(0, max - tail - 1).join("")}…${characters.slice(-tail).join("")}`;
}

/** An entry that was not imported, and why. */
export interface LeftOutItem {
  name: string;
  reason: string;
}

const reasonText = (reason: string): string => texts.reasons[reason] ?? reason;

/** What the shell left out of a dropped or copied list; empty when nothing. */
export function notReadSection(list: FileList): string[] {
  const lines: string[] = [];
  if (list.leftOut.length > 0) {
    lines.push(texts.notReadHead(list.leftOut.length));
    lines.push(...bulletLines(list.leftOut.map((item) => `${shortened(item.entry)}(${reasonText(item.reason)})`)));
  }
  if (list.overLimit > 0) lines.push(texts.overLimit(list.overLimit));
  return lines;
}

/** The paths that could not be expanded and why; empty when none. */
export function notExpandedSection(items: readonly LeftOutItem[]): string[] {
  if (items.length === 0) return [];
  return [texts.notExpandedHead(items.length), ...bulletLines(items.map((item) => `${shortened(item.name)}(${item.reason})`))];
}

/** Sections of one message, an empty line between them. */
export const joinSections = (sections: readonly string[][]): string =>
  sections
    .filter((lines) => lines.length > 0)
    .map((lines) => lines.join("\n"))
    .join("\n\n");

/** The question before files from the clipboard are imported: the first few, the count, and what was left out. */
export function pasteQuestion(list: FileList, label: string): string {
  return joinSections([
    [texts.externalAsk(list.paths.length, label), ...bulletLines(list.paths.map((path) => shortened(path)), 5)],
    notReadSection(list),
    [texts.externalConfirm],
  ]);
}

const withoutTrailingSlashes = (path: string): string => path.replace(/(?<=.)\/+$/, "");

/** The listed path an expanded entry came from: its absolute path less the relative path's folders below the list. */
function listedPathOf(entry: ExpandedPath): string {
  const below = entry.relativePath.split("/").length - 1;
  let end = entry.absPath.length;
  for (let i = 0; i < below && end > 0; i++) end = entry.absPath.lastIndexOf("/", end - 1);
  return entry.absPath.slice(0, Math.max(end, 0));
}

/** Listed paths of which no entry came: not a regular file, or a folder with no file in it. */
export function pathsWithoutEntries(paths: readonly string[], entries: readonly ExpandedPath[]): string[] {
  const reached = new Set<string>();
  for (const entry of entries) reached.add(listedPathOf(entry));
  return paths.filter((path) => !reached.has(withoutTrailingSlashes(path)));
}

const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));

export interface Expansion {
  entries: ExpandedPath[];
  refused: LeftOutItem[];
}

/**
 * Expands a list whose expansion as a whole is refused (a folder too deep or
 * too large, one that cannot be read) part by part: halves are tried until
 * each refusal is down to the one listed path it is about, so a list with one
 * such path costs a few calls per level of halving, not one per path.
 */
export async function expandWhatCan(
  paths: readonly string[],
  expand: (paths: string[]) => Promise<ExpandedPath[]>,
): Promise<Expansion> {
  const entries: ExpandedPath[] = [];
  const refused: LeftOutItem[] = [];
  const expandPart = async (part: string[]): Promise<void> => {
    if (part.length === 0) return;
    try {
      for (const entry of await expand(part)) entries.push(entry);
    } catch (error) {
      const [only] = part;
      if (part.length === 1 && only !== undefined) {
        refused.push({ name: only, reason: errorText(error) });
        return;
      }
      const half = Math.ceil(part.length / 2);
      await expandPart(part.slice(0, half));
      await expandPart(part.slice(half));
    }
  };
  await expandPart([...paths]);
  return { entries, refused };
}

/** A head line, the first eight entries (the rest counted), and a foot after a blank line. */
function listedMessage(head: string, entries: readonly string[], foot?: string): string {
  const lines = [head, ...entries.slice(0, 8).map((entry) => `  · ${entry}`)];
  if (entries.length > 8) lines.push(`  · ${texts.moreFiles(entries.length - 8)}`);
  if (foot !== undefined) lines.push("", foot);
  return lines.join("\n");
}

export function allowListWarning(rejected: readonly string[]): string {
  return listedMessage(texts.rejectedHead(rejected.length), rejected, texts.rejectedFoot);
}

/** Why a picked file was not imported, in the UI's words: a browser's read error names no file and is in its own language. */
export function importFailureReason(error: unknown): string {
  if (typeof DOMException !== "undefined" && error instanceof DOMException) {
    return error.name === "NotFoundError" ? texts.fileGone : texts.fileUnreadable;
  }
  if (error instanceof Error && error.message !== "") return error.message;
  return typeof error === "string" && error !== "" ? error : texts.fileUnreadable;
}

/** The picked files that were not imported, each with its reason. */
export function importFailureReport(failed: readonly { path: string; error: unknown }[]): string {
  return listedMessage(
    texts.notImportedHead(failed.length),
    failed.map(({ path, error }) => `${path}:${importFailureReason(error)}`),
  );
}

export interface BatchOutcome {
  createdCount: number;
  failedCount: number;
  cancelled: boolean;
}

/** The final progress event around a batched import. */
export function batchFinalEvent({ createdCount, failedCount, cancelled }: BatchOutcome) {
  const failed = cancelled || failedCount > 0;
  const event: {
    phase: "error" | "done";
    op: "import";
    total: number;
    current: number;
    errorMessage?: string;
  } = {
    phase: failed ? "error" : "done",
    op: "import",
    total: createdCount + failedCount,
    current: cancelled ? 0 : createdCount,
  };
  if (cancelled) event.errorMessage = texts.cancelledRolledBack;
  else if (failedCount > 0) event.errorMessage = texts.someFailed(failedCount, createdCount);
  return event;
}
