/**
 * An edited block written as little apart from its source as its change
 * needs. The serialiser writes a block its own way (`-` for `*`, links
 * inline, entities and escapes of its own); the person changed a word. So
 * the block is serialised before and after the change, the stretch the two
 * differ in is found, and only that stretch of the source is replaced by
 * what the serialiser wrote for it. Where the source reads as the old
 * serialisation does (found by a diff of the two) the edit lands exactly;
 * where it does not, the stretch grows to the nearest text both hold.
 */

/** A stretch the two texts hold alike: `a` in the first, `b` in the second, `length` long. */
interface Alike {
  a: number;
  b: number;
  length: number;
}

/** Past this many characters apart the texts are taken as too far apart to line up: the diff's cost grows with it. */
const MAX_EDITS = 1_000;

/**
 * The stretches `a` and `b` share, in order, from a shortest edit script
 * (Myers' O(ND) diff); null when they differ in more than `maxEdits` places.
 * Texts are compared by character, lists (the lines of a text) by item.
 */
export function alikeStretches<T>(a: ArrayLike<T>, b: ArrayLike<T>, maxEdits = MAX_EDITS): Alike[] | null {
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const inner = middleStretches(a, b, { from: head, to: a.length - tail }, { from: head, to: b.length - tail }, maxEdits);
  if (inner === null) return null;
  const out: Alike[] = [];
  const push = (stretch: Alike) => {
    if (stretch.length <= 0) return;
    const last = out.at(-1);
    if (last !== undefined && last.a + last.length === stretch.a && last.b + last.length === stretch.b) last.length += stretch.length;
    else out.push(stretch);
  };
  push({ a: 0, b: 0, length: head });
  for (const stretch of inner) push({ a: stretch.a + head, b: stretch.b + head, length: stretch.length });
  push({ a: a.length - tail, b: b.length - tail, length: tail });
  return out;
}

interface Span {
  from: number;
  to: number;
}

/** The shared stretches of `a` and `b` within the spans, placed from the spans' starts. */
function middleStretches<T>(a: ArrayLike<T>, b: ArrayLike<T>, inA: Span, inB: Span, maxEdits: number): Alike[] | null {
  const n = inA.to - inA.from;
  const m = inB.to - inB.from;
  const limit = Math.min(n + m, maxEdits);
  const offset = limit + 1;
  const v = new Int32Array(2 * limit + 3);
  /** Per step, the furthest reach on diagonals -d-1 .. d+1 before it: what the way back reads. */
  const trace: Int32Array[] = [];
  for (let d = 0; d <= limit; d++) {
    trace.push(v.slice(offset - d - 1, offset + d + 2));
    for (let k = -d; k <= d; k += 2) {
      const down = k === -d || (k !== d && (v[offset + k - 1] ?? 0) < (v[offset + k + 1] ?? 0));
      let x = down ? (v[offset + k + 1] ?? 0) : (v[offset + k - 1] ?? 0) + 1;
      let y = x - k;
      while (x < n && y < m && a[inA.from + x] === b[inB.from + y]) {
        x++;
        y++;
      }
      v[offset + k] = x;
      if (x >= n && y >= m) return backtrack(trace, d, n, m);
    }
  }
  return null;
}

/** The diagonals (runs alike) of the path found, from the end back to the start. */
function backtrack(trace: readonly Int32Array[], depth: number, n: number, m: number): Alike[] {
  const out: Alike[] = [];
  let x = n;
  let y = m;
  for (let d = depth; d > 0; d--) {
    const saved = trace[d];
    if (saved === undefined) break;
    const reach = (k: number) => saved[k + d + 1] ?? 0;
    const k = x - y;
    const down = k === -d || (k !== d && reach(k - 1) < reach(k + 1));
    const previousK = down ? k + 1 : k - 1;
    const previousX = reach(previousK);
    const previousY = previousX - previousK;
    const startX = down ? previousX : previousX + 1;
    const startY = down ? previousY + 1 : previousY;
    if (x > startX) out.push({ a: startX, b: startY, length: x - startX });
    x = previousX;
    y = previousY;
  }
  if (x > 0) out.push({ a: 0, b: 0, length: x });
  return out.reverse();
}

/** Where `at` of the first text stands in the second, when in or at the edge of a shared stretch; the first such stretch wins. */
function placeIn(stretches: readonly Alike[], at: number): number | null {
  for (const { a, b, length } of stretches) if (at >= a && at <= a + length) return b + at - a;
  return null;
}

/**
 * `source` with the change from `before` to `after` (two serialisations of
 * one block, `before` the one the source was read as) made in it; null when
 * the source and `before` cannot be lined up.
 */
export function splicedSource(source: string, before: string, after: string): string | null {
  if (before === after) return source;
  let head = 0;
  while (head < before.length && head < after.length && before[head] === after[head]) head++;
  let tail = 0;
  while (tail < before.length - head && tail < after.length - head && before.at(-1 - tail) === after.at(-1 - tail)) tail++;
  const stretches = alikeStretches(before, source);
  if (stretches === null) return null;
  let start = head;
  let startInSource = placeIn(stretches, start);
  while (startInSource === null && start > 0) startInSource = placeIn(stretches, --start);
  let end = before.length - tail;
  let endInSource = placeIn(stretches, end);
  while (endInSource === null && end < before.length) endInSource = placeIn(stretches, ++end);
  if (startInSource === null || endInSource === null || endInSource < startInSource) return null;
  const replacement = after.slice(start, after.length - (before.length - end));
  return source.slice(0, startInSource) + replacement + source.slice(endInSource);
}
