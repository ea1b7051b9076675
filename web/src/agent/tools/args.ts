/** Reading a model's tool arguments: every value may be of any JSON type, or missing. */
import type { ToolArgs } from "./types";

/** The value when it is a string, else undefined. */
export const textArg = (args: ToolArgs, key: string): string | undefined => {
  const value = args[key];
  return typeof value === "string" ? value : undefined;
};

/**
 * A path argument exactly as given, "" when missing, blank or not a string:
 * paths are never trimmed, so that the card and the call name the same file
 * ("预算.md " is not "预算.md").
 */
export const pathArg = (args: ToolArgs, key: string): string => {
  const path = textArg(args, key) ?? "";
  return path.trim() === "" ? "" : path;
};

/** The trimmed string, "" when missing or not a string. */
export const trimmedArg = (args: ToolArgs, key: string): string => textArg(args, key)?.trim() ?? "";

/** A workspace name or id a call gives; the card and the handler read it alike. */
export const workspaceArg = (args: ToolArgs, key: string): string => trimmedArg(args, key);


/** A finite number, else undefined. */
export const numberArg = (args: ToolArgs, key: string): number | undefined => {
  const value = args[key];
  return typeof value === "number" && Number.isFinite(value) ? value : undefined;
};

/** The string elements of a list, or undefined when the value is not a list. */
export const stringListArg = (args: ToolArgs, key: string): string[] | undefined => {
  const value = args[key];
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : undefined;
};

export const clamp = (value: number, low: number, high: number): number => Math.min(high, Math.max(low, value));

/** A number floored and clamped, or the fallback when the argument is not a number. */
export function flooredArg(args: ToolArgs, key: string, low: number, high: number, fallback: number): number;
export function flooredArg(args: ToolArgs, key: string, low: number, high: number): number | undefined;
export function flooredArg(args: ToolArgs, key: string, low: number, high: number, fallback?: number): number | undefined {
  const value = numberArg(args, key);
  return value === undefined ? fallback : clamp(Math.floor(value), low, high);
}

/** Cuts a text to at most `max` UTF-16 units without splitting a surrogate pair. */
export function cutText(text: string, max: number): string {
  if (text.length <= max) return text;
  const code = text.charCodeAt(max - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? max - 1 : max);
}
