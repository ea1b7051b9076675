/** The one way a model's tool call reaches its handler. */
import { cutText } from "../tools/args";
import { newNamesProblem } from "../tools/changes";
import { handlerOf, isKnownTool, undeclaredKey, wrongType } from "../tools/table";
import type { ToolArgs, ToolContext, ToolResult } from "../tools/types";
import type { ToolCall } from "./types";
import { loopTexts } from "./texts";

export const errorMessage = (failure: unknown): string => (failure instanceof Error ? failure.message : String(failure));

/**
 * Where the parser stopped, 1-based, when its message says: the engine's own
 * message is in English and means nothing to the person reading the card.
 */
function failurePosition(message: string): string {
  const at = /position (\d+)/.exec(message);
  return at === null ? "" : loopTexts.badArgumentsAt(Number(at[1]) + 1);
}

/** Parses a call's arguments: empty means no arguments; anything but a JSON object is refused. */
export function parseToolArguments(text: string | undefined): { ok: true; args: ToolArgs } | { ok: false; error: string } {
  if (text === undefined || text.trim() === "") return { ok: true, args: {} };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (failure) {
    return { ok: false, error: loopTexts.badArguments(failurePosition(errorMessage(failure))) };
  }
  // A handler reads named fields; an array or a bare value has none.
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) {
    return { ok: false, error: loopTexts.argumentsNotObject(Array.isArray(parsed) ? "array" : "value") };
  }
  return { ok: true, args: parsed as ToolArgs };
}

/** A key named in an error: whole when short, its start and length when long. */
const KEY_SHOWN = 60;
const keyShown = (key: string): string => (key.length > KEY_SHOWN ? loopTexts.longKey(cutText(key, KEY_SHOWN), key.length) : key);

/**
 * The arguments of a call of a known tool once they may be shown to the
 * person: a JSON object whose keys the tool declares, whose values are of
 * the types it declares and whose new names are acceptable. Anything else is refused before anyone is asked.
 */
export function checkToolArguments(call: ToolCall): { ok: true; args: ToolArgs } | { ok: false; error: string } {
  const name = call.function.name;
  const parsed = parseToolArguments(call.function.arguments);
  if (!parsed.ok) return parsed;
  const extra = undeclaredKey(name, parsed.args);
  if (extra !== undefined) return { ok: false, error: loopTexts.undeclaredKey(name, keyShown(extra)) };
  const wrong = wrongType(name, parsed.args);
  if (wrong !== undefined) return { ok: false, error: loopTexts.wrongType(name, wrong.at, wrong.expected, wrong.received) };
  const problem = newNamesProblem(name, parsed.args);
  return problem === null ? parsed : { ok: false, error: problem };
}

/** Runs one tool call; never throws. */
export async function executeToolCall(call: ToolCall, ctx: ToolContext): Promise<ToolResult> {
  const name = call.function.name;
  const handler = isKnownTool(name) ? handlerOf(name) : undefined;
  if (handler === undefined) return { ok: false, error: loopTexts.unknownTool(name) };
  const checked = checkToolArguments(call);
  if (!checked.ok) return { ok: false, error: checked.error };
  try {
    return await handler(checked.args, ctx);
  } catch (failure) {
    return { ok: false, error: errorMessage(failure) };
  }
}
