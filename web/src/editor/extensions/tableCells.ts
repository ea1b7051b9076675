/**
 * A table changed in place, written cell by cell: every row the person did
 * not change keeps its line as written, and in a changed row only the
 * changed cells' text is replaced (`splicedSource`), so the padding, the
 * delimiter row, runs of spaces and what a cell holds that the editor
 * cannot show (a link around an image) stay as they were.
 */
import type { Node as ProseMirrorNode } from "@tiptap/pm/model";
import { splicedSource } from "./sourceSplice";

/** A pipe after an even run of backslashes (none included): one that cuts a table row into cells. */
export const UNESCAPED_PIPE = /(?<!\\)((?:\\\\)*)\|/g;

interface Span {
  from: number;
  to: number;
}

/** Where each cell's text stands in a row's line: between its pipes, without the white space around it. */
export function cellSpans(line: string): Span[] {
  const pipes = [...line.matchAll(UNESCAPED_PIPE)].map((found) => found.index + (found[1] ?? "").length);
  const segments: Span[] = [];
  let from = 0;
  for (const pipe of pipes) {
    segments.push({ from, to: pipe });
    from = pipe + 1;
  }
  segments.push({ from, to: line.length });
  const blank = (segment: Span | undefined) => segment !== undefined && line.slice(segment.from, segment.to).trim() === "";
  // A row's outer pipes are optional: what stands before the first or after the last is a cell only when it holds text.
  if (pipes.length > 0 && blank(segments[0])) segments.shift();
  if (pipes.length > 0 && blank(segments.at(-1))) segments.pop();
  return segments.map(({ from: start, to: end }) => {
    const text = line.slice(start, end);
    const lead = text.length - text.trimStart().length;
    if (lead === text.length) return { from: Math.min(start + 1, end), to: Math.min(start + 1, end) };
    return { from: start + lead, to: end - (text.length - text.trimEnd().length) };
  });
}

const sameNode = (a: ProseMirrorNode, b: ProseMirrorNode): boolean => a === b || a.eq(b);

/** A row's line with the cells that changed from `before` to `after` written anew in it; null where they cannot be told apart. */
function rowWithChangedCells(line: string, before: ProseMirrorNode, after: ProseMirrorNode, cellText: (paragraph: ProseMirrorNode) => string): string | null {
  const spans = cellSpans(line);
  if (spans.length !== before.childCount || after.childCount !== before.childCount) return null;
  let out = "";
  let pos = 0;
  for (let i = 0; i < spans.length; i++) {
    const was = before.child(i);
    const now = after.child(i);
    if (sameNode(now, was)) continue;
    const span = spans[i];
    const [wasText, nowText] = [was.firstChild, now.firstChild];
    if (span === undefined || !now.sameMarkup(was) || was.childCount !== 1 || now.childCount !== 1 || wasText === null || nowText === null) return null;
    const text = splicedSource(line.slice(span.from, span.to), cellText(wasText), cellText(nowText));
    if (text === null) return null;
    out += line.slice(pos, span.from) + text;
    pos = span.to;
  }
  return out + line.slice(pos);
}

/**
 * The source of a table (`before` as read) with the change to `after` made
 * in the cells it touched; null when the rows or cells cannot be lined up
 * with the lines (rows added or removed, a column's alignment changed).
 * `cellText` writes the text of a cell's one paragraph as a cell holds it.
 */
export function tableByCells(source: string, before: ProseMirrorNode, after: ProseMirrorNode, cellText: (paragraph: ProseMirrorNode) => string): string | null {
  if (before.type.name !== "table" || after.type !== before.type || after.childCount !== before.childCount) return null;
  const lines = source.split("\n");
  // The header row, the delimiter row, then a line per row of the body.
  if (lines.length !== before.childCount + 1) return null;
  for (let row = 0; row < after.childCount; row++) {
    const now = after.child(row);
    const was = before.child(row);
    if (sameNode(now, was)) continue;
    const at = row === 0 ? 0 : row + 1;
    const line = rowWithChangedCells(lines[at] ?? "", was, now, cellText);
    if (line === null) return null;
    lines[at] = line;
  }
  return lines.join("\n");
}
