/** Which names may be imported, and the warning for the ones that may not. */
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
