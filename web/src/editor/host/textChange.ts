/**
 * One text as another plus the stretch where they differ: what a draft
 * stores instead of the whole text, so that keeping it while the person
 * types costs about what was typed, not the length of the document.
 */

/** `from` with `cut` UTF-16 units at `at` replaced by `insert`. */
export interface TextChange {
  at: number;
  cut: number;
  insert: string;
}

/** Compared a block at a time first: equal blocks compare as memory, not one unit per step. */
const BLOCK = 1024;

function commonPrefix(a: string, b: string): number {
  const most = Math.min(a.length, b.length);
  let at = 0;
  while (at + BLOCK <= most && a.slice(at, at + BLOCK) === b.slice(at, at + BLOCK)) at += BLOCK;
  while (at < most && a.charCodeAt(at) === b.charCodeAt(at)) at++;
  return at;
}

function commonSuffix(a: string, b: string, most: number): number {
  let length = 0;
  while (length + BLOCK <= most && a.slice(a.length - length - BLOCK, a.length - length) === b.slice(b.length - length - BLOCK, b.length - length)) {
    length += BLOCK;
  }
  while (length < most && a.charCodeAt(a.length - length - 1) === b.charCodeAt(b.length - length - 1)) length++;
  return length;
}

/** The change that makes `to` of `from`: the one stretch between their common beginning and end. */
export function changeBetween(from: string, to: string): TextChange {
  if (from === to) return { at: from.length, cut: 0, insert: "" };
  const at = commonPrefix(from, to);
  const end = commonSuffix(from, to, Math.min(from.length, to.length) - at);
  return { at, cut: from.length - at - end, insert: to.slice(at, to.length - end) };
}

export function applyChange(from: string, change: TextChange): string {
  return from.slice(0, change.at) + change.insert + from.slice(change.at + change.cut);
}

/** Whether `value` is a change that fits a text of `length` units. */
export function isChangeOf(value: unknown, length: number): value is TextChange {
  if (typeof value !== "object" || value === null) return false;
  const change = value as Record<string, unknown>;
  return (
    Number.isInteger(change.at) &&
    Number.isInteger(change.cut) &&
    typeof change.insert === "string" &&
    (change.at as number) >= 0 &&
    (change.cut as number) >= 0 &&
    (change.at as number) + (change.cut as number) <= length
  );
}
