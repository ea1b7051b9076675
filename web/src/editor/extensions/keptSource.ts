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
import { Fragment, type Node as ProseMirrorNode } from "@tiptap/pm/model";
import { parseBlockText, type LinkDefinitions, type SourceGroup } from "./sourceParse";
import { splicedSource } from "./sourceSplice";
import { tableByCells, UNESCAPED_PIPE } from "./tableCells";

export interface SourceRead {
  /** The text exactly as read. */
  original: string;
  /** The same with its line ends normalised: the groups' offsets are into this text. */
  text: string;
  groups: SourceGroup[];
  /** The text's link reference definitions. */
  links?: LinkDefinitions;
}

interface KeptBlocks {
  original: string;
  text: string;
  ranges: { from: number; to: number }[];
  /** Per group, where the items of a list that gave one block stand. */
  items: ({ from: number; to: number }[] | undefined)[];
  links: LinkDefinitions;
  nodes: ProseMirrorNode[][];
  /** The blocks the load made, in order, with the group of each and where each group's first one stands. */
  flat: ProseMirrorNode[];
  groupOf: Int32Array;
  firstBlock: Int32Array;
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
  const flat = nodes.flat();
  const groupOf = new Int32Array(flat.length);
  const firstBlock = new Int32Array(nodes.length + 1);
  let block = 0;
  nodes.forEach((blocks, group) => {
    firstBlock[group] = block;
    for (let i = 0; i < blocks.length; i++) groupOf[block++] = group;
  });
  firstBlock[nodes.length] = flat.length;
  storage.kept = {
    original: read.original,
    text: read.text,
    ranges: read.groups.map(({ from, to }) => ({ from, to })),
    items: read.groups.map((group) => group.items),
    links: read.links ?? {},
    nodes,
    flat,
    groupOf,
    firstBlock,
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

const NEAR_GROUPS = 64;

/** The group between `after` and `before` whose blocks the document holds unchanged from its child `index` on, or -1. */
function unchangedGroupAt(doc: ProseMirrorNode, index: number, after: number, before: number, kept: KeptBlocks): number {
  const node = doc.child(index);
  const whole = (group: number) => (kept.nodes[group] ?? []).every((block, i) => sameBlock(doc.maybeChild(index + i), block));
  const same = kept.at.get(node);
  if (same !== undefined && same > after && same < before) return whole(same) ? same : -1;
  // The groups next to it first, one by one: a block typed and deleted stands where it stood, and between changes close
  // together the groups are few; only then the index of every group's look (made once).
  const near = Math.min(before, after + 1 + NEAR_GROUPS);
  for (let group = after + 1; group < near; group++) if (whole(group)) return group;
  if (near === before) return -1;
  for (const group of groupsLike(kept, node)) if (group > after && group < before && whole(group)) return group;
  return -1;
}

/** How many blocks group `group` has when the document holds its very nodes from child `index` on; else 0. */
function sameNodesAt(doc: ProseMirrorNode, index: number, group: number, kept: KeptBlocks): number {
  const from = kept.firstBlock[group];
  const to = kept.firstBlock[group + 1];
  if (from === undefined || to === undefined || index + to - from > doc.childCount) return 0;
  for (let i = from; i < to; i++) if (doc.child(index + i - from) !== kept.flat[i]) return 0;
  return to - from;
}

/** Unchanged groups `from` to `to` (not included), in a row; or blocks the serialiser writes. */
type Piece = { from: number; to: number } | { added: ProseMirrorNode[] };

/**
 * The document as runs of unchanged groups and the blocks between them. The
 * blocks before and after the changes are the very nodes the load made (the
 * editor keeps every node a change did not touch), found from either end by
 * identity: what a save costs grows with what changed, not with the document.
 */
function piecesOf(doc: ProseMirrorNode, kept: KeptBlocks): Piece[] {
  const { flat, groupOf, firstBlock } = kept;
  const groups = kept.nodes.length;
  // The empty paragraph the editor keeps after a last block that needs one: no block of the text.
  const filler = doc.childCount > 0 && doc.lastChild !== flat.at(-1) && isFiller(doc.lastChild ?? undefined) ? 1 : 0;
  const end = doc.childCount - filler;
  let head = 0;
  while (head < end && head < flat.length && doc.child(head) === flat[head]) head++;
  const headGroups = head >= flat.length ? groups : (groupOf[head] ?? 0);
  const headBlocks = firstBlock[headGroups] ?? 0;
  let tail = 0;
  while (tail < end - headBlocks && tail < flat.length - headBlocks && doc.child(end - 1 - tail) === flat[flat.length - 1 - tail]) tail++;
  const tailAt = flat.length - tail;
  const tailGroup = tailAt >= flat.length ? groups : (groupOf[tailAt] ?? 0) + (firstBlock[groupOf[tailAt] ?? 0] === tailAt ? 0 : 1);
  const tailBlocks = flat.length - (firstBlock[tailGroup] ?? flat.length);

  const pieces: Piece[] = [];
  const unchanged = (from: number, to: number) => {
    const previous = pieces.at(-1);
    if (previous !== undefined && "to" in previous && previous.to === from) previous.to = to;
    else pieces.push({ from, to });
  };
  if (headGroups > 0) unchanged(0, headGroups);
  let added: ProseMirrorNode[] = [];
  let last = headGroups - 1;
  for (let index = headBlocks; index < end - tailBlocks; ) {
    const next = sameNodesAt(doc, index, last + 1, kept);
    if (next > 0 && last + 1 < tailGroup) {
      if (added.length > 0) pieces.push({ added });
      added = [];
      unchanged(last + 1, last + 2);
      last += 1;
      index += next;
      continue;
    }
    const group = unchangedGroupAt(doc, index, last, tailGroup, kept);
    if (group < 0) {
      added.push(doc.child(index++));
      continue;
    }
    if (added.length > 0) pieces.push({ added });
    added = [];
    unchanged(group, group + 1);
    last = group;
    index += kept.nodes[group]?.length ?? 1;
  }
  if (added.length > 0) pieces.push({ added });
  if (tailGroup < groups) unchanged(tailGroup, groups);
  const previous = pieces.at(-1);
  if (filler > 0 && doc.lastChild !== null) {
    if (previous !== undefined && "added" in previous) previous.added.push(doc.lastChild);
    else pieces.push({ added: [doc.lastChild] });
  }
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
    const last = this.copies.at(-1);
    if (last !== undefined && last.to === from && last.at + last.to - last.from === this.text.length) last.to = to;
    else this.copies.push({ at: this.text.length, from, to });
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

const isFiller = (node: ProseMirrorNode | undefined): boolean => node?.type.name === "paragraph" && node.childCount === 0;

/** An empty paragraph as the parser reads one back. */
const EMPTY_PARAGRAPH = "&nbsp;";

/** How many of the document's blocks `pieces` leaves to the serialiser. */
const addedBlocks = (pieces: readonly Piece[]): number => pieces.reduce((sum, piece) => sum + ("added" in piece ? piece.added.length : 0), 0);

const blockCount = (kept: KeptBlocks): number => kept.flat.length;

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
    // The empty paragraph the editor keeps after a last table or list is no block of either text.
    const last = pieces.at(-1);
    const filler = last !== undefined && "added" in last && isFiller(last.added.at(-1)) ? 1 : 0;
    const added = addedBlocks(pieces) - filler;
    const apart = Math.abs(blockCount(kept) - (doc.childCount - filler));
    if (best === null || added < best.added || (added === best.added && apart < best.apart)) best = { kept, pieces, added, apart };
  }
  return best;
}

/** What writes the blocks the person changed. */
export interface BlockWriter {
  /** The serialiser's Markdown of blocks. */
  serialise: (blocks: readonly ProseMirrorNode[]) => string;
  /** What a block's Markdown means, as the serialiser writes the blocks it reads as; null when it cannot be read. */
  meaning: (markdown: string, links: LinkDefinitions) => string | null;
}

const withoutEdgeLines = (markdown: string): string => markdown.replace(/^\n+|\n+$/g, "");

/** Nodes the serialiser wrote: an empty run as the empty paragraphs the parser reads back. */
function serialised(writer: BlockWriter, nodes: readonly ProseMirrorNode[]): string {
  const markdown = withoutEdgeLines(writer.serialise(nodes));
  return markdown !== "" ? markdown : nodes.map(() => EMPTY_PARAGRAPH).join("\n\n");
}

/**
 * A list changed in place, item by item: every item the person did not
 * change keeps its source, a changed one is its source with the change made
 * in it. Null when the list's items are not those read.
 */
function listByItems(node: ProseMirrorNode, old: ProseMirrorNode, group: number, kept: KeptBlocks, writer: BlockWriter): string | null {
  const items = kept.items[group];
  const range = kept.ranges[group];
  if (items === undefined || range === undefined || node.type !== old.type || items.length !== old.childCount || node.childCount !== old.childCount) return null;
  const alone = (list: ProseMirrorNode, item: ProseMirrorNode) => withoutEdgeLines(writer.serialise([list.copy(Fragment.from(item))]));
  let out = "";
  let pos = range.from;
  for (let i = 0; i < items.length; i++) {
    const { from, to } = items[i] ?? { from: pos, to: pos };
    const before = old.child(i);
    const after = node.child(i);
    const source = kept.text.slice(from, to);
    const written = sameBlock(after, before) ? source : splicedSource(source, alone(old, before), alone(node, after));
    if (written === null) return null;
    out += kept.text.slice(pos, from) + written;
    pos = to;
  }
  return out + kept.text.slice(pos, range.to);
}

/**
 * A block changed where it stood, written as close to its source as it
 * can be: a list item by item, any block with the change made in its
 * source; each only when it reads as what the serialiser writes for the
 * block, else the serialiser's text.
 */
function rewrittenBlock(node: ProseMirrorNode, old: ProseMirrorNode, group: number, kept: KeptBlocks, writer: BlockWriter): string {
  const range = kept.ranges[group] ?? { from: 0, to: 0 };
  const source = kept.text.slice(range.from, range.to);
  if (sameBlock(node, old)) return source;
  const written = withoutEdgeLines(writer.serialise([node]));
  if (written === "") return EMPTY_PARAGRAPH;
  // The spaces that end the block's last line stand after its range, and are read with it.
  const lineRest = /^[ \t]*/.exec(kept.text.slice(range.to))?.[0] ?? "";
  let meant: string | null | undefined;
  const ways = [
    () => listByItems(node, old, group, kept, writer),
    () => tableByCells(source, old, node, (paragraph) => withoutEdgeLines(writer.serialise([paragraph])).replace(UNESCAPED_PIPE, "$1\\|")),
    () => splicedSource(source, withoutEdgeLines(writer.serialise([old])), written),
  ];
  for (const way of ways) {
    const candidate = way();
    if (candidate === null) continue;
    if (candidate === written) return candidate;
    const reads = writer.meaning(candidate + lineRest, kept.links);
    if (reads === written) return candidate;
    // The serialiser's own text may read back otherwise (what it writes as HTML): then the two only need to read alike.
    meant ??= writer.meaning(written, kept.links);
    if (reads !== null && reads === meant) return candidate;
  }
  return written;
}

/** Whether `nodes` stand block for block where the groups' blocks stood, each of the type read. */
function blockForBlock(nodes: readonly ProseMirrorNode[], groups: readonly number[], kept: KeptBlocks): boolean {
  const read = groups.flatMap((group) => kept.nodes[group] ?? []);
  return read.length === nodes.length && read.every((block, i) => nodes[i]?.type === block.type);
}

/** The Markdown of the document: the source of each unchanged block, written by `writer` for the others. */
export function keptMarkdown(doc: ProseMirrorNode, kept: KeptBlocks, writer: BlockWriter, pieces: readonly Piece[] = piecesOf(doc, kept)): string {
  const count = kept.ranges.length;
  const out = new Written(kept);
  let last = -1;
  let added: ProseMirrorNode[] = [];
  let unchanged = true;
  /** Writes what stands between the unchanged group `last` and `next` (the count of groups: the end); true when that is the text as read. */
  const bridge = (next: number): boolean => {
    const gaps: Range[] = [];
    const replaced: number[] = [];
    for (let group = last + 1; group <= next; group++) {
      gaps.push(gapBefore(kept, group));
      if (group < next) replaced.push(group);
    }
    const nodes = added;
    added = [];
    if (nodes.length === 0 && gaps.length === 1) {
      out.copy(gaps[0] ?? { from: 0, to: 0 });
      return true;
    }
    unchanged = false;
    if (nodes.length > 0 && blockForBlock(nodes, replaced, kept)) {
      // Each block changed where it stood: the text around them stays as read, and of them what the change left.
      let at = 0;
      replaced.forEach((group, i) => {
        const blocks = kept.nodes[group] ?? [];
        const mine = nodes.slice(at, at + blocks.length);
        at += blocks.length;
        const [node] = mine;
        const [old] = blocks;
        out.copy(gaps[i] ?? { from: 0, to: 0 });
        out.add(mine.length === 1 && node !== undefined && old !== undefined ? rewrittenBlock(node, old, group, kept, writer) : serialised(writer, mine));
      });
      out.copy(gaps.at(-1) ?? { from: 0, to: 0 });
      return true;
    }
    if (nodes.length > 0 && replaced.length === 1) {
      // The changed blocks stand where one block stood: the text around them stays as read.
      out.copy(gaps[0] ?? { from: 0, to: 0 });
      out.add(serialised(writer, nodes));
      out.copy(gaps[1] ?? { from: 0, to: 0 });
      return true;
    }
    if (nodes.length > 0) out.join(serialised(writer, nodes));
    for (const gap of gaps.map((range) => trimmed(kept, range))) if (gap.to > gap.from) out.join(gap);
    return false;
  };
  pieces.forEach((piece, i) => {
    if ("added" in piece) {
      const nodes = [...piece.added];
      // The empty paragraph the editor keeps after a last block that needs one is not the person's.
      if (i === pieces.length - 1) while (isFiller(nodes.at(-1)) && withoutEdgeLines(writer.serialise(nodes.slice(-1))) === "") nodes.pop();
      added.push(...nodes);
      return;
    }
    const asRead = bridge(piece.from);
    const range = kept.ranges[piece.from] ?? { from: 0, to: 0 };
    if (asRead) out.copy(range);
    else out.join(range);
    // The groups after the first of a run, with the text between them, as read.
    out.copy({ from: range.to, to: kept.ranges[piece.to - 1]?.to ?? range.to });
    last = piece.to - 1;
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
    const serialiseJson = (content: JSONContent[]) => manager.serialize({ type: "doc", content });
    const writer: BlockWriter = {
      serialise: (blocks) => serialiseJson(blocks.map((block) => block.toJSON() as JSONContent)),
      meaning: (markdown, links) => {
        const blocks = parseBlockText(editor, markdown, links);
        // Compared with blocks written without their edge lines: a hard break that ends a paragraph ends its text with one.
        return blocks === null ? null : withoutEdgeLines(serialiseJson(blocks));
      },
    };
    /** The Markdown last written, with what it was written from: a save reads it again once written, a draft beside it. */
    let written: { doc: ProseMirrorNode; kept: KeptBlocks | null; first: KeptBlocks | null; markdown: string } | null = null;
    editor.getMarkdown = () => {
      const { kept, first } = editor.storage.keptSource;
      const { doc } = editor.state;
      if (written !== null && written.doc === doc && written.kept === kept && written.first === first) return written.markdown;
      const sources = [kept, first].filter((source, i, all): source is KeptBlocks => source !== null && all.indexOf(source) === i);
      const closest = closestSource(doc, sources);
      const markdown = closest === null ? manager.serialize(editor.getJSON()) : keptMarkdown(doc, closest.kept, writer, closest.pieces);
      written = { doc, kept, first, markdown };
      return markdown;
    };
  },
});
