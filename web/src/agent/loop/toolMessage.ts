/**
 * The text of a tool message: the result as JSON, as the model and the
 * conversation store see it.
 *
 * 1. Media bytes in Base64 never reach them: a generated image or recording
 *    is saved by its tool, and megabytes of Base64 would fill the context
 *    window and the store. Each is replaced by a short note of its type, size
 *    and saved path.
 * 2. A result past MAX_TOOL_RESULT_CHARS keeps its status and the start of its
 *    data: a single huge result would otherwise be refused with every later
 *    request of the conversation.
 */
import { formatBytes } from "../../explorer";
import type { ToolResult } from "../tools/types";
import { errorMessage } from "./dispatch";
import { loopTexts } from "./texts";
import { isRecord } from "../../lib/isRecord";

export const MEDIA_BASE64_KEYS: ReadonlySet<string> = new Set(["b64_json", "audio_b64", "audioB64"]);
const MIME_KEYS = ["mime", "mimeType", "mime_type", "contentType", "content_type"];
const PATH_KEYS = ["path", "savedPath", "saved_path", "save_path"];

export const MAX_TOOL_RESULT_CHARS = 100_000;

function firstText(record: Record<string, unknown>, keys: readonly string[]): string | undefined {
  for (const key of keys) {
    const value = record[key];
    if (typeof value === "string" && value.trim() !== "") return value;
  }
  return undefined;
}

function base64Bytes(text: string): number {
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  return Math.max(0, Math.floor((text.length * 3) / 4) - padding);
}

/** The path of a saved-file entry; none when saving failed. */
const savedEntryPath = (entry: unknown): string | undefined =>
  isRecord(entry) && (entry.error === undefined || entry.error === null) ? firstText(entry, PATH_KEYS) : undefined;

/** Where a media result was saved: its own path fields, or its `savedFile` entry. */
const savedPathOf = (owner: Record<string, unknown>): string | undefined => firstText(owner, PATH_KEYS) ?? savedEntryPath(owner.savedFile);

function mediaNote(key: string, base64: string, owner: Record<string, unknown>, savedElsewhere: string | undefined): string {
  // Generated images come back as PNG unless the reply says otherwise.
  const mime = firstText(owner, MIME_KEYS) ?? (key === "b64_json" ? "image/png" : "application/octet-stream");
  const parts = [mime, formatBytes(base64Bytes(base64), 1)];
  const path = savedPathOf(owner) ?? savedElsewhere;
  if (path !== undefined) parts.push(`已保存到 ${path}`);
  return loopTexts.mediaOmitted(parts);
}

interface Walk {
  /** Characters cut from texts too long to be kept whole. */
  cut: number;
}

/**
 * `savedElsewhere` is the saved path of this value when its owner lists the
 * saved files beside the media (images[i] was saved as savedFiles[i]).
 */
function clean(value: unknown, walk: Walk, savedElsewhere?: string): unknown {
  if (typeof value === "string") {
    if (value.length <= MAX_TOOL_RESULT_CHARS) return value;
    walk.cut += value.length - MAX_TOOL_RESULT_CHARS;
    return value.slice(0, MAX_TOOL_RESULT_CHARS);
  }
  if (Array.isArray(value)) return value.map((item) => clean(item, walk));
  if (!isRecord(value)) return value;
  const savedFiles = Array.isArray(value.savedFiles) ? value.savedFiles : null;
  const out: Record<string, unknown> = {};
  for (const [key, field] of Object.entries(value)) {
    if (MEDIA_BASE64_KEYS.has(key) && typeof field === "string") out[key] = mediaNote(key, field, value, savedElsewhere);
    else if (savedFiles !== null && key !== "savedFiles" && Array.isArray(field)) {
      out[key] = field.map((item, i) => clean(item, walk, savedEntryPath(savedFiles[i])));
    } else out[key] = clean(field, walk);
  }
  return out;
}

/** A copy of a value with every media Base64 field replaced by its note. */
export const withoutMediaBase64 = (value: unknown): unknown => clean(value, { cut: 0 });

function capped(result: ToolResult, text: string, cut: number): string {
  if (text.length <= MAX_TOOL_RESULT_CHARS && cut === 0) return text;
  const error = result.error?.slice(0, 4_000);
  const room = MAX_TOOL_RESULT_CHARS - (error?.length ?? 0) - 200;
  const preview = (result.data === undefined ? "" : JSON.stringify(result.data)).slice(0, room);
  return JSON.stringify({
    ok: result.ok,
    ...(error === undefined ? {} : { error }),
    truncated: true,
    note: loopTexts.oversizedResult(text.length + cut, preview.length),
    data: preview,
  });
}

/** The tool message text of a result; never throws. */
export function toolMessageContent(result: ToolResult): string {
  try {
    const walk: Walk = { cut: 0 };
    const shown = clean(result, walk) as ToolResult;
    return capped(shown, JSON.stringify(shown), walk.cut);
  } catch (failure) {
    return JSON.stringify({ ok: false, error: errorMessage(failure) });
  }
}
