/**
 * Saving keeps what the person did not touch. The Markdown read is kept with
 * the top-level blocks it gave (`recordSource`); the document's Markdown is
 * then the source of every block still as it was read, and only the blocks
 * changed or made since are written by the serialiser (`keptMarkdown`).
 *
 * 1. A block counts as unchanged when it is the node the load made (the
 *    editor keeps the node of every block a change did not touch) or equal
 *    to it (typed and deleted, an undone change), and comes after the
 *    unchanged blocks before it.
 * 2. A token that gave several blocks (a list split into a list and a task
 *    list) is kept only when all of them are.
 * 3. The text between blocks (blank lines, link definitions) is written as
 *    read where the blocks around it are unchanged or were changed in place;
 *    where blocks were removed or added, what of it is not blank is kept,
 *    blocks are separated by one blank line, and the text ends with a line
 *    end when it did.
 * 4. A document with no block changed is the text read, byte for byte.
 *    Otherwise every line written from the text read keeps its own line
 *    end (a file may mix them), and what the serialiser wrote takes the
 *    line end of the text next to it.
 * 5. The text the document was first loaded from stays known when the whole
 *    document is replaced (an AI rewrite): undone back to it, the document
 *    is written from that text again, not by the serialiser.
 */
import { Extension, type Editor, type JSONContent } from "@tiptap/core";
import type { Node as ProseMirrorNode } from "@tiptap/pm/model";
import type { SourceGroup } from "./sourceParse";

export interface SourceRead {
  /** The text exactly as read. */
  original: string;
  /** The same with its line ends normalised: the groups' offsets are into this text. */
  text: string;
  groups: SourceGroup[];
}

interface KeptBlocks {
  original: string;
  text: string;
  ranges: { from: number; to: number }[];
  nodes: ProseMirrorNode[][];
  /** Where each node the load made stands: its group and its place in it. */
  at: Map<ProseMirrorNode, number>;
  /** Groups by the look of their first block, made when first needed: for blocks equal but not the same node. */
  byLook: Map<string, number[]> | null;
}

declare module "@tiptap/core" {
  interface Storage {
    /** `kept`: the text last loaded or put in whole; `first`: the first such text, null until there is one. */
    keptSource: { kept: KeptBlocks | null; first: KeptBlocks | null };
  }
}

/** The top-level blocks the load made, one list per group; null when the document does not hold them in order. */
function blocksOfGroups(doc: ProseMirrorNode, groups: readonly SourceGroup[]): ProseMirrorNode[][] | null {
  const nodes: ProseMirrorNode[][] = [];
  let index = 0;
  for (const group of groups) {
    const blocks: ProseMirrorNode[] = [];
    for (const type of group.types) {
      const block = doc.maybeChild(index++);
      if (block === null || block.type.name !== type) return null;
      blocks.push(block);
    }
    nodes.push(blocks);
  }
  return nodes;
}

/**
 * Remembers the text the document was just loaded from, or (`loaded` false)
 * put in whole in place of what it held; null: none to keep, every block is
 * written.
 */
export function recordSource(editor: Editor, read: SourceRead | null, loaded: boolean): void {
  const storage = editor.storage.keptSource;
  if (storage === undefined) return;
  const nodes = read === null ? null : blocksOfGroups(editor.state.doc, read.groups);
  if (read === null || nodes === null) {
    storage.kept = null;
    if (loaded) storage.first = null;
    return;
  }
  const at = new Map<ProseMirrorNode, number>();
  nodes.forEach((blocks, group) => {
    const first = blocks[0];
    if (first !== undefined && !at.has(first)) at.set(first, group);
  });
  storage.kept = {
    original: read.original,
    text: read.text,
    ranges: read.groups.map(({ from, to }) => ({ from, to })),
    nodes,
    at,
    byLook: null,
  };
  if (loaded || storage.first === null) storage.first = storage.kept;
}

const lookOf = (node: ProseMirrorNode): string => `${node.type.name}:${node.nodeSize}:${node.textContent}`;

function groupsLike(kept: KeptBlocks, node: ProseMirrorNode): readonly number[] {
  if (kept.byLook === null) {
    const byLook = new Map<string, number[]>();
    kept.nodes.forEach((blocks, group) => {
      const first = blocks[0];
      if (first === undefined) return;
      const look = lookOf(first);
      const list = byLook.get(look);
      if (list === undefined) byLook.set(look, [group]);
      else list.push(group);
    });
    kept.byLook = byLook;
  }
  return kept.byLook.get(lookOf(node)) ?? [];
}

const sameBlock = (block: ProseMirrorNode | null, kept: ProseMirrorNode): boolean => block !== null && (block === kept || block.eq(kept));

/** The group after `after` whose blocks the document holds unchanged from its child `index` on, or -1. */
function unchangedGroupAt(doc: ProseMirrorNode, index: number, after: number, kept: KeptBlocks): number {
  const node = doc.child(index);
  const whole = (group: number) => (kept.nodes[group] ?? []).every((block, i) => sameBlock(doc.maybeChild(index + i), block));
  const same = kept.at.get(node);
  if (same !== undefined && same > after) return whole(same) ? same : -1;
  for (const group of groupsLike(kept, node)) if (group > after && whole(group)) return group;
  return -1;
}

type Piece = { group: number } | { added: ProseMirrorNode[] };

function piecesOf(doc: ProseMirrorNode, kept: KeptBlocks): Piece[] {
  const pieces: Piece[] = [];
  let added: ProseMirrorNode[] = [];
  let last = -1;
  for (let index = 0; index < doc.childCount; ) {
    const group = unchangedGroupAt(doc, index, last, kept);
    if (group < 0) {
      added.push(doc.child(index++));
      continue;
    }
    if (added.length > 0) pieces.push({ added });
    added = [];
    pieces.push({ group });
    last = group;
    index += kept.nodes[group]?.length ?? 1;
  }
  if (added.length > 0) pieces.push({ added });
  return pieces;
}

interface Range {
  from: number;
  to: number;
}

/** The text between group `group - 1` and group `group`: before the first for 0, after the last for the count of groups. */
function gapBefore(kept: KeptBlocks, group: number): Range {
  const from = group === 0 ? 0 : (kept.ranges[group - 1]?.to ?? 0);
  const to = group >= kept.ranges.length ? kept.text.length : (kept.ranges[group]?.from ?? kept.text.length);
  return { from, to };
}

/** `range` of the text read without the white space at its ends. */
function trimmed(kept: KeptBlocks, { from, to }: Range): Range {
  const raw = kept.text.slice(from, to);
  return { from: from + raw.length - raw.trimStart().length, to: to - (raw.length - raw.trimEnd().length) };
}

const newlinesAtEnd = (text: string): number => text.length - text.replace(/\n+$/, "").length;
const newlinesAtStart = (text: string): number => text.length - text.replace(/^\n+/, "").length;

/**
 * The Markdown being written, its line ends as the parser reads them, with
 * the stretches of it copied from the text read: those get their own line
 * ends back (`withLineEnds`).
 */
class Written {
  text = "";
  /** Where each copied stretch stands here (`at`) and in the text read (`from`, `to`). */
  readonly copies: { at: number; from: number; to: number }[] = [];

  constructor(private readonly kept: KeptBlocks) {}

  copy({ from, to }: Range): void {
    if (to <= from) return;
    this.copies.push({ at: this.text.length, from, to });
    this.text += this.kept.text.slice(from, to);
  }

  add(text: string): void {
    this.text += text;
  }

  /** A part after what is written with a blank line between them, as blocks are separated, counting the line ends they bring. */
  join(part: string | Range): void {
    const text = typeof part === "string" ? part : this.kept.text.slice(part.from, part.to);
    if (this.text !== "" && text !== "") this.add("\n".repeat(Math.max(0, 2 - newlinesAtEnd(this.text) - newlinesAtStart(text))));
    if (typeof part === "string") this.add(part);
    else this.copy(part);
  }
}

/** The line end that ends or begins at `at` in `original`, or null where none does. */
function lineEndAt(original: string, at: number): string | null {
  if (original.startsWith("\r\n", at)) return "\r\n";
  if (original[at] === "\n" || original[at] === "\r") return original[at] ?? null;
  if (original[at - 1] === "\n") return original[at - 2] === "\r" ? "\r\n" : "\n";
  return original[at - 1] === "\r" ? "\r" : null;
}

/**
 * Where each offset of the text read (line ends normalised) stands in the
 * original: after each `\r\n` one further on.
 */
function originalOffsets(kept: KeptBlocks): (at: number) => number {
  const joinedAt: number[] = [];
  for (let i = kept.original.indexOf("\r\n"); i >= 0; i = kept.original.indexOf("\r\n", i + 2)) joinedAt.push(i - joinedAt.length);
  return (at) => {
    let low = 0;
    let high = joinedAt.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if ((joinedAt[middle] ?? 0) < at) low = middle + 1;
      else high = middle;
    }
    return at + low;
  };
}

/**
 * The Markdown with the line ends of the text read: each copied stretch as
 * it stands in the original, and what was written anew with the line end
 * of the text next to it (before it, else after it, else the file's first).
 */
function withLineEnds(written: Written, kept: KeptBlocks): string {
  if (kept.original === kept.text) return written.text;
  const { original } = kept;
  const toOriginal = originalOffsets(kept);
  const fileLineEnd = /\r\n|\n|\r/.exec(original)?.[0] ?? "\n";
  let out = "";
  let pos = 0;
  let before: string | null = null;
  const addNew = (text: string, after: string | null) => {
    out += text.includes("\n") ? text.replace(/\n/g, before ?? after ?? fileLineEnd) : text;
  };
  for (const { at, from, to } of written.copies) {
    const start = toOriginal(from);
    const end = toOriginal(to);
    addNew(written.text.slice(pos, at), lineEndAt(original, start));
    out += original.slice(start, end);
    before = lineEndAt(original, end);
    pos = at + to - from;
  }
  addNew(written.text.slice(pos), null);
  return out;
}

/** An empty paragraph as the parser reads one back. */
const EMPTY_PARAGRAPH = "&nbsp;";

/** How many of the document's blocks `pieces` leaves to the serialiser. */
const addedBlocks = (pieces: readonly Piece[]): number => pieces.reduce((sum, piece) => sum + ("added" in piece ? piece.added.length : 0), 0);

const blockCount = (kept: KeptBlocks): number => kept.nodes.reduce((sum, blocks) => sum + blocks.length, 0);

/**
 * Of the texts kept, the one that gives the document most of its blocks as
 * read, with its pieces; between two that give as many, the one with as many
 * blocks as the document (its blocks changed in place).
 */
function closestSource(doc: ProseMirrorNode, sources: readonly KeptBlocks[]): { kept: KeptBlocks; pieces: Piece[] } | null {
  let best: { kept: KeptBlocks; pieces: Piece[]; added: number; apart: number } | null = null;
  for (const kept of sources) {
    if (best?.added === 0 && best.apart === 0) break;
    const pieces = piecesOf(doc, kept);
    const added = addedBlocks(pieces);
    const apart = Math.abs(blockCount(kept) - doc.childCount);
    if (best === null || added < best.added || (added === best.added && apart < best.apart)) best = { kept, pieces, added, apart };
  }
  return best;
}

/** The Markdown of the document: the source of each unchanged block, `serialise` for the others. */
export function keptMarkdown(
  doc: ProseMirrorNode,
  kept: KeptBlocks,
  serialise: (blocks: ProseMirrorNode[]) => string,
  pieces: readonly Piece[] = piecesOf(doc, kept),
): string {
  const count = kept.ranges.length;
  const out = new Written(kept);
  let last = -1;
  let added: string[] = [];
  let unchanged = true;
  /** Writes what stands between the unchanged group `last` and `next` (the count of groups: the end); true when that is the text as read. */
  const bridge = (next: number): boolean => {
    const gaps: Range[] = [];
    for (let group = last + 1; group <= next; group++) gaps.push(gapBefore(kept, group));
    if (added.length === 0 && gaps.length === 1) {
      out.copy(gaps[0] ?? { from: 0, to: 0 });
      return true;
    }
    unchanged = false;
    if (added.length === gaps.length - 1) {
      // Each block changed where it stood: the text around them stays as read.
      gaps.forEach((gap, i) => {
        out.copy(gap);
        out.add(added[i] ?? "");
      });
      added = [];
      return true;
    }
    for (const part of added) out.join(part);
    for (const gap of gaps.map((range) => trimmed(kept, range))) if (gap.to > gap.from) out.join(gap);
    added = [];
    return false;
  };
  pieces.forEach((piece, i) => {
    if ("added" in piece) {
      const markdown = serialise(piece.added).replace(/^\n+|\n+$/g, "");
      // The empty paragraph the editor keeps after a last block that needs one is not the person's.
      if (markdown === "" && i === pieces.length - 1) return;
      added.push(markdown !== "" ? markdown : piece.added.map(() => EMPTY_PARAGRAPH).join("\n\n"));
      return;
    }
    const asRead = bridge(piece.group);
    const range = kept.ranges[piece.group] ?? { from: 0, to: 0 };
    if (asRead) out.copy(range);
    else out.join(range);
    last = piece.group;
  });
  bridge(count);
  if (unchanged && last === count - 1) return kept.original;
  if (kept.text.endsWith("\n") && !out.text.endsWith("\n")) out.add("\n");
  return withLineEnds(out, kept);
}

/**
 * Keeps the source of the text loaded and makes the editor's Markdown keep
 * it too (`editor.getMarkdown`); the loading functions record it.
 */
export const KeptSource = Extension.create({
  name: "keptSource",
  // After the Markdown extension, whose own `getMarkdown` this one replaces.
  priority: 50,

  addStorage() {
    return { kept: null as KeptBlocks | null, first: null as KeptBlocks | null };
  },

  onBeforeCreate() {
    const { editor } = this;
    const manager = editor.markdown;
    if (manager === undefined) return;
    const serialise = (blocks: ProseMirrorNode[]) =>
      manager.serialize({ type: "doc", content: blocks.map((block) => block.toJSON() as JSONContent) });
    editor.getMarkdown = () => {
      const { kept, first } = editor.storage.keptSource;
      const sources = [kept, first].filter((source, i, all): source is KeptBlocks => source !== null && all.indexOf(source) === i);
      const closest = closestSource(editor.state.doc, sources);
      return closest === null ? manager.serialize(editor.getJSON()) : keptMarkdown(editor.state.doc, closest.kept, serialise, closest.pieces);
    };
  },
});
