/** Pure rules of the chat panel's display: labels, summaries, badges, outcome texts. */
import { visibleText } from "../tools/paths";
import { isExternalWebAddress } from "../../resources";
import type { AgentLoopUpdate } from "../loop/types";
import type { Attachment, StoredToolCall } from "../store/types";
import { MODEL_DISPLAY_NAMES, QUICK_ACTIONS, TOOL_LABELS, texts, type QuickActionId } from "./texts";

export const toolLabel = (name: string): string => TOOL_LABELS[name] ?? texts.toolFallback(name);

export const modelDisplayName = (id: string): string => MODEL_DISPLAY_NAMES[id] ?? id;

/** "999ms", "1.5s", "1m1s". */
export function formatDuration(ms: number): string {
  const value = Math.max(0, Math.round(ms));
  if (value < 1000) return `${value}ms`;
  if (value < 60_000) return `${(value / 1000).toFixed(1)}s`;
  const minutes = Math.floor(value / 60_000);
  const seconds = Math.floor((value % 60_000) / 1000);
  return `${minutes}m${seconds}s`;
}

const cut = (text: string, limit: number): string => (text.length > limit ? `${text.slice(0, limit)}…` : text);

export function parseJsonObject(text: string | undefined): Record<string, unknown> | null {
  if (text === undefined || text === "") return null;
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const str = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

/** The one-line summary of a call's arguments shown in its card header. */
export function argumentSummary(args: Record<string, unknown> | null): string {
  if (args === null) return "";
  // Paths as the card's list shows them: a blank at a name's edge or an invisible character marked.
  const path = str(args.path);
  if (path !== null) return visibleText(path);
  if (Array.isArray(args.paths) && args.paths.length > 0) {
    const first = visibleText(String(args.paths[0]));
    return args.paths.length > 1 ? `${first}${texts.moreItems(args.paths.length)}` : first;
  }
  const query = str(args.query);
  if (query !== null) return `“${query}”`;
  const prompt = str(args.prompt);
  if (prompt !== null) return cut(prompt, 40);
  const image = str(args.image_path);
  if (image !== null) return image;
  const audio = str(args.audio_path);
  if (audio !== null) return audio;
  const video = str(args.video_path);
  if (video !== null) return video;
  const text = str(args.text);
  if (text !== null) return cut(text, 40);
  const newName = str(args.new_name);
  if (newName !== null) return `→ ${newName}`;
  if (Array.isArray(args.tasks) && args.tasks.length > 0) {
    const first: unknown = args.tasks[0];
    const goal = typeof first === "object" && first !== null ? str((first as Record<string, unknown>).goal) : null;
    if (goal === null) return texts.taskCount(args.tasks.length);
    return args.tasks.length > 1 ? `${cut(goal, 20)}${texts.moreTasks(args.tasks.length)}` : cut(goal, 20);
  }
  return "";
}

export type CardState = "pending" | "waiting" | "interrupted" | "error" | "running" | "success";

/** A waiting call's key: its stored message and its place there, whatever id the model gave it. */
export const approvalKey = (messageId: string, index: number): string => `${messageId}#${index}`;

const unanswered = (call: StoredToolCall): boolean => call.result === undefined && call.error === undefined;

/**
 * The states of an answer's cards, in order. Calls run one after another, so
 * only the first unanswered one can be asked about or running; those after it
 * wait their turn.
 */
export function cardStates(calls: readonly StoredToolCall[]): CardState[] {
  const current = calls.findIndex(unanswered);
  return calls.map((call, index) => {
    if (call.interrupted === true) return "interrupted";
    if (call.approvalStatus === "pending") return "pending";
    if (call.approvalStatus === "denied" || call.ok === false) return "error";
    if (unanswered(call)) return index > current ? "waiting" : "running";
    return "success";
  });
}


export interface CardBadges {
  template: string | null;
  hits: number | null;
  tokens: number | null;
}

/**
 * Calls whose count is of things found. A call that changes things counts
 * what it was given (a delete's `total` is the paths asked for, not the
 * paths gone), which is no hit.
 */
const FINDS = new Set(["fs_search", "fs_filter", "fs_find_similar", "fs_list", "fs_overview", "fs_stats", "memory_recall"]);

export function cardBadges(call: StoredToolCall, args: Record<string, unknown> | null = parseJsonObject(call.arguments)): CardBadges {
  const result = parseJsonObject(call.result);
  const data = result !== null && typeof result.data === "object" && result.data !== null ? (result.data as Record<string, unknown>) : result;
  let hits: number | null = null;
  for (const source of FINDS.has(call.name) ? [data, result] : []) {
    if (source === null || hits !== null) continue;
    if (Array.isArray(source.items)) hits = source.items.length;
    else if (Array.isArray(source.hits)) hits = source.hits.length;
    else if (typeof source.hits === "number") hits = source.hits;
    else if (typeof source.total === "number") hits = source.total;
  }
  return {
    template: str(args?.template),
    hits,
    tokens: call.result === undefined ? null : Math.ceil(call.result.length / 4),
  };
}

/** The error banner's text for a run's final update, or null when it ended well. */
export function outcomeText(update: Pick<AgentLoopUpdate, "status" | "error">): string | null {
  if (update.status === "max_iterations") return texts.maxIterations;
  if (update.status !== "error") return null;
  const error = update.error ?? "";
  if (error === "aborted") return texts.aborted;
  if (error.startsWith("repeat_loop_detected")) {
    const rest = error.startsWith("repeat_loop_detected: ") ? error.slice("repeat_loop_detected: ".length) : "";
    const tool = rest.split(":")[0]?.trim() ?? "";
    return texts.repeatLoop(tool === "" ? texts.repeatLoopDefaultTool : tool);
  }
  return error === "" ? texts.runError : error;
}

/** The attachment names of a quick-action prompt. */
export function attachmentNames(attachments: readonly Pick<Attachment, "name">[]): string {
  if (attachments.length === 0) return texts.namesNone;
  const names = attachments
    .slice(0, 5)
    .map((a) => a.name)
    .join("、");
  return attachments.length > 5 ? `${names}${texts.namesMore(attachments.length)}` : names;
}

export function quickActionPrompt(id: QuickActionId, attachments: readonly Pick<Attachment, "name">[]): string {
  const action = QUICK_ACTIONS.find((a) => a.id === id) ?? QUICK_ACTIONS[0];
  return action.template.replace("{names}", attachmentNames(attachments));
}

/** Inline code that names a workspace file rather than showing code. */
export function isPathLike(text: string): boolean {
  if (text.length < 2 || text.length > 200) return false;
  if (/\s/.test(text)) return false;
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) return false;
  return text.includes("/") || /\.[A-Za-z][A-Za-z0-9]{0,7}$/.test(text);
}

/**
 * Only links that `openExternal` opens are drawn as links: other schemes are
 * refused there, so they stay plain text rather than look clickable and do
 * nothing.
 */
export function isOpenableLink(href: string | undefined): href is string {
  return href !== undefined && isExternalWebAddress(href);
}

export function reasoningSize(text: string): { chars: number; lines: number } {
  return { chars: [...text].length, lines: text === "" ? 0 : text.split("\n").length };
}

/** Past this, a card shows a preview: laying out megabytes of arguments stalls the page. */
export const PREVIEW_CHARS = 20_000;
/** A single text value longer than this is cut inside the preview, so its neighbours still show. */
export const PREVIEW_TEXT_CHARS = 2_000;

function cutLongTexts(value: unknown): unknown {
  if (typeof value === "string") return value.length > PREVIEW_TEXT_CHARS ? `${value.slice(0, PREVIEW_TEXT_CHARS)}${texts.longText(value.length)}` : value;
  if (Array.isArray(value)) return value.map(cutLongTexts);
  if (typeof value !== "object" || value === null) return value;
  return Object.fromEntries(Object.entries(value).map(([key, field]) => [key, cutLongTexts(field)]));
}

/**
 * A card's view of JSON text: indented, whole when short; past PREVIEW_CHARS
 * its long text values are cut and the whole view is bounded, with a note of
 * the full length. Text that is not JSON is shown as it is, bounded the same.
 */
export function jsonPreview(text: string): string {
  let parsed: unknown;
  let isJson = true;
  try {
    parsed = JSON.parse(text);
  } catch {
    isJson = false;
  }
  const shown = !isJson ? text : JSON.stringify(text.length > PREVIEW_CHARS ? cutLongTexts(parsed) : parsed, null, 2);
  return shown.length > PREVIEW_CHARS ? `${shown.slice(0, PREVIEW_CHARS)}\n${texts.previewCut(text.length, PREVIEW_CHARS)}` : shown;
}

/** A message text bounded for the page, with a note of its full length. */
export const textPreview = (text: string): string =>
  text.length > PREVIEW_CHARS ? `${text.slice(0, PREVIEW_CHARS)}${texts.previewCut(text.length, PREVIEW_CHARS)}` : text;

/** The member of a successful result that is text for the person to read, by tool. */
const RESULT_TEXT_MEMBER: Readonly<Record<string, string>> = {
  vision_describe: "description",
  asr_transcribe: "text",
  ocr_image: "text",
  video_understand: "description",
};

/**
 * The text a call's card shows as its result (what was seen, heard or read
 * in a file), bounded like every preview; null for a tool that answers no
 * such text, or a result without it.
 */
export function resultText(name: string, data: Record<string, unknown> | null): string | null {
  const member = RESULT_TEXT_MEMBER[name];
  const text = member === undefined || data === null ? null : str(data[member]);
  return text === null ? null : textPreview(text);
}
