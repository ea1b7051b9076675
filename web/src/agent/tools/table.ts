/**
 * The agent's tool table: forty tools in a fixed order. Each concern's module
 * contributes its tools; the order here is the order the model sees.
 */
import type { ToolDeclaration } from "../../ai";
import { delegateTools } from "./delegate";
import { editorTools } from "./editor";
import { fsTools } from "./fs";
import { mediaTools } from "./media";
import { metadataTools } from "./metadata";
import { officeTools } from "./office";
import { typeCheckOf } from "./schema";
import type { AgentTool, ToolArgs, ToolHandler } from "./types";

export const TOOL_NAMES = [
  "fs_list",
  "fs_read",
  "fs_write",
  "fs_patch",
  "fs_search",
  "fs_delete",
  "fs_rename",
  "fs_open",
  "fs_copy",
  "fs_move",
  "fs_annotate",
  "fs_metadata",
  "fs_filter",
  "fs_find_similar",
  "fs_overview",
  "fs_stats",
  "fs_parse",
  "fs_organize",
  "image_generate",
  "vision_describe",
  "tts_speak",
  "asr_transcribe",
  "ocr_image",
  "video_generate",
  "video_understand",
  "music_generate",
  "delegate_task",
  "export_resources",
  "memory_recall",
  "memory_forget",
  "memory_export",
  "editor_dispatch",
  "editor_set_markdown",
  "canvas_create",
  "canvas_to_sop_draft",
  "fs_create_office",
  "fs_edit_office",
  "fs_format_office",
  "recovery_list",
  "recovery_restore",
] as const;

export type ToolName = (typeof TOOL_NAMES)[number];

const byName = new Map<string, AgentTool>(
  [...fsTools, ...metadataTools, ...mediaTools, ...delegateTools, ...editorTools, ...officeTools].map((tool) => [
    tool.definition.function.name,
    tool,
  ]),
);

const known = new Set<string>(TOOL_NAMES);

/** Whether a name is one of the table's forty tools. */
export const isKnownTool = (name: string): name is ToolName => known.has(name);

/** The full table of definitions, in the table's order. */
export const fullToolTable = (): ToolDeclaration[] =>
  TOOL_NAMES.flatMap((name) => {
    const tool = byName.get(name);
    return tool === undefined ? [] : [tool.definition];
  });

/** The handler of a known tool. */
export const handlerOf = (name: string): ToolHandler | undefined => byName.get(name)?.handler;

/**
 * The first top-level argument key the tool's declaration does not name, if
 * any. A handler never reads such a key, but the card would show it, so it
 * could hide what the call really does behind a long made-up entry.
 */
export function undeclaredKey(name: string, args: ToolArgs): string | undefined {
  const properties = (byName.get(name)?.definition.function.parameters as { properties?: unknown } | undefined)?.properties;
  if (typeof properties !== "object" || properties === null) return undefined;
  return Object.keys(args).find((key) => !Object.hasOwn(properties, key));
}

/** A value's JSON type, as a wrong type is named to the model. */
export type JsonType = "string" | "number" | "boolean" | "array" | "object" | "null";

const jsonTypeOf = (value: unknown): JsonType =>
  value === null ? "null" : Array.isArray(value) ? "array" : (typeof value as "string" | "number" | "boolean" | "object");

/** An argument of a type its tool does not declare: where it is, what was wanted, what came. */
export interface WrongType {
  /** The argument's key, with the place inside it ("tags[0]", "filter.kind"). */
  at: string;
  expected: string;
  received: JsonType;
}

const typeChecks = new Map<string, ReturnType<typeof typeCheckOf>>();

function typeCheck(name: string): ReturnType<typeof typeCheckOf> | undefined {
  const tool = byName.get(name);
  if (tool === undefined) return undefined;
  let check = typeChecks.get(name);
  if (check === undefined) {
    check = typeCheckOf(tool.definition.function.parameters);
    typeChecks.set(name, check);
  }
  return check;
}

const placeOf = (path: readonly PropertyKey[]): string =>
  path.map((key, i) => (typeof key === "number" ? `[${key}]` : i === 0 ? String(key) : `.${String(key)}`)).join("");

/**
 * The first argument whose type is not the one the tool's schema declares,
 * if any: every call is checked here, before a card, so that no handler ever
 * reads a list where it wants a text and takes it for an empty one.
 */
export function wrongType(name: string, args: ToolArgs): WrongType | undefined {
  const checked = typeCheck(name)?.safeParse(args);
  if (checked === undefined || checked.success) return undefined;
  const issue = checked.error.issues[0];
  if (issue === undefined) return undefined;
  const value = issue.path.reduce<unknown>((at, key) => (at as Record<PropertyKey, unknown> | undefined)?.[key], args);
  const expected = issue.code === "invalid_type" ? String(issue.expected) : "?";
  return { at: placeOf(issue.path), expected, received: jsonTypeOf(value) };
}

/**
 * Tools that sub-agents never get: those that start work of their own, touch
 * the open editor, or save a generated file (a sub-task only reads).
 */
export const NOT_FOR_SUB_AGENTS: ReadonlySet<string> = new Set([
  "delegate_task",
  "image_generate",
  "tts_speak",
  "video_generate",
  "music_generate",
  "editor_dispatch",
  "editor_set_markdown",
  "canvas_create",
  "fs_create_office",
  "canvas_to_sop_draft",
  "fs_format_office",
  "fs_edit_office",
  "fs_organize",
  "fs_batch_metadata",
  "fs_apply_rollup",
]);
