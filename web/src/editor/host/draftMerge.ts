/**
 * A person's unsaved change put onto a file another writer changed since:
 * both changes are found line by line against the text the draft was made
 * from, and when they touch different lines, both are kept.
 */
import { alikeStretches } from "../extensions/sourceSplice";

/** Past this many lines apart the texts are not lined up: the person chooses instead. */
const MAX_LINES_APART = 4_000;

/** The lines of a text, each with its line end. */
const linesOf = (text: string): string[] => (text === "" ? [] : text.split(/(?<=\n)/));

/** Lines `from` .. `to` of the base replaced by `lines`. */
interface Hunk {
  from: number;
  to: number;
  lines: string[];
}

function hunksOf(base: readonly string[], other: readonly string[]): Hunk[] | null {
  const stretches = alikeStretches(base, other, MAX_LINES_APART);
  if (stretches === null) return null;
  const hunks: Hunk[] = [];
  let a = 0;
  let b = 0;
  for (const stretch of [...stretches, { a: base.length, b: other.length, length: 0 }]) {
    if (stretch.a > a || stretch.b > b) hunks.push({ from: a, to: stretch.a, lines: other.slice(b, stretch.b) });
    a = stretch.a + stretch.length;
    b = stretch.b + stretch.length;
  }
  return hunks;
}

const sameHunk = (x: Hunk, y: Hunk): boolean => x.from === y.from && x.to === y.to && x.lines.join("") === y.lines.join("");

/**
 * `base` with the changes that turned it into `mine` and into `theirs`;
 * null when a change of one touches or meets a change of the other (the
 * same change made by both counts once).
 */
export function mergedChanges(base: string, mine: string, theirs: string): string | null {
  const lines = linesOf(base);
  const ours = hunksOf(lines, linesOf(mine));
  const others = hunksOf(lines, linesOf(theirs));
  if (ours === null || others === null) return null;
  const kept = others.filter((other) => !ours.some((own) => sameHunk(own, other)));
  for (const own of ours) for (const other of kept) if (own.from <= other.to && other.from <= own.to) return null;
  let out = "";
  let at = 0;
  for (const hunk of [...ours, ...kept].sort((x, y) => x.from - y.from)) {
    out += lines.slice(at, hunk.from).join("") + hunk.lines.join("");
    at = hunk.to;
  }
  return out + lines.slice(at).join("");
}
