/**
 * What 恢复 of a draft writes, as the person reads it before choosing: every
 * line it takes out of the file and every line it puts in, none left out
 * (a blank line included), so that nothing the draft holds goes in unseen.
 */
import { alikeStretches } from "../extensions/sourceSplice";

/** Past this many lines apart the texts are not lined up: the whole file is shown replaced. */
const MAX_LINES_APART = 4_000;

/** One place where the file changes: its lines from `line` (1-based) taken out, `added` put in. */
export interface DraftChange {
  line: number;
  removed: string[];
  added: string[];
}

const linesOf = (text: string): string[] => (text === "" ? [] : text.split(/\r\n?|\n/));

/** The changes that turn `fileText` into `written`, in the file's order. */
export function changesWritten(fileText: string, written: string): DraftChange[] {
  const file = linesOf(fileText);
  const next = linesOf(written);
  const stretches = alikeStretches(file, next, MAX_LINES_APART) ?? [];
  const changes: DraftChange[] = [];
  let a = 0;
  let b = 0;
  for (const stretch of [...stretches, { a: file.length, b: next.length, length: 0 }]) {
    if (stretch.a > a || stretch.b > b) changes.push({ line: a + 1, removed: file.slice(a, stretch.a), added: next.slice(b, stretch.b) });
    a = stretch.a + stretch.length;
    b = stretch.b + stretch.length;
  }
  return changes;
}
