/**
 * A list of files handed over by another program (dropped on the window, or
 * on the clipboard). The shell bounds it before the page sees it: the local
 * paths it read, and what it left out and why.
 */
import { isRecord } from "../lib/isRecord";

export interface LeftOutEntry {
  /** The entry as the person would know it (its start, when it is long). */
  entry: string;
  /** "not-local" (a file on another computer), "too-long" (longer than any path). */
  reason: string;
}

export interface FileList {
  paths: string[];
  leftOut: LeftOutEntry[];
  /** Entries past the list's bounds, not read at all. */
  overLimit: number;
}

const isStringList = (value: unknown): value is string[] =>
  Array.isArray(value) && value.every((item) => typeof item === "string");

function readLeftOut(value: unknown): LeftOutEntry[] | null {
  if (value === undefined) return [];
  if (!Array.isArray(value)) return null;
  const out: LeftOutEntry[] = [];
  for (const item of value) {
    if (!isRecord(item) || typeof item.entry !== "string" || typeof item.reason !== "string") return null;
    out.push({ entry: item.entry, reason: item.reason });
  }
  return out;
}

/** Null for a value without the list's shape; what it left out may be absent. */
export function readFileList(value: unknown): FileList | null {
  if (!isRecord(value) || !isStringList(value.paths)) return null;
  const leftOut = readLeftOut(value.leftOut);
  const overLimit = value.overLimit === undefined ? 0 : value.overLimit;
  if (leftOut === null || typeof overLimit !== "number" || !Number.isInteger(overLimit) || overLimit < 0) return null;
  return { paths: [...value.paths], leftOut, overLimit };
}

/** Whether the list left anything out. */
export const leftSomethingOut = (list: FileList): boolean => list.leftOut.length > 0 || list.overLimit > 0;
