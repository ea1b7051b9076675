import { Extension, type Node as TiptapNode, type NodeViewRenderer } from "@tiptap/core";
import type { Node as ProseMirrorNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, Selection, TextSelection, type EditorState, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet, type EditorView } from "@tiptap/pm/view";
import { changedRanges } from "./changes";
import { decorationSetOf } from "./decorationSets";
import { blockView, farBlockPlugins, LAID_OUT } from "./farBlocks";
import { scrollerOf } from "./scroller";

/** From this many top-level blocks on, only the blocks near the screen are laid out. */
export const NEAR_BLOCKS_FROM = 2_000;
/** Blocks laid out around the cursor before the page has told where the screen is. */
const AROUND_CURSOR = 60;
/** Most blocks laid out at once, however small they are. */
const MAX_BLOCKS = 1_000;
/** A block's height until it has been on the page once. */
const FIRST_GUESS_PX = 40;

/**
 * The top-level blocks laid out: `[from, to)` in positions, `[first, last)`
 * by index, and the room the others take above and below them; `away`, the
 * starts of the blocks that hold an end of the selection outside them.
 */
export interface NearRange {
  from: number;
  to: number;
  first: number;
  last: number;
  above: number;
  below: number;
  away: readonly number[];
}

interface Wanted {
  from: number;
  to: number;
  /** The blocks around the screen are looked for only after the page has painted these. */
  paintFirst?: boolean;
}

/** Blocks laid out from a block jumped to: about a screen of them. */
const FROM_JUMP = 40;

const key = new PluginKey<NearRange | null>("nearBlocks");
/** The class of a block laid out; the editor's root has `is-near-only` while the others are left out. */
const NEAR_CLASS = "is-near";
/** The class of a block that holds an end of the selection, away from the blocks laid out: laid out too, out of the way and unseen. */
const AWAY_CLASS = "is-away";

/** Lays out the top-level blocks that hold `[from, to)` in a long document, and no others; no change of the text. */
export function layOutBlocks(view: EditorView, wanted: { from: number; to: number }): void {
  view.dispatch(view.state.tr.setMeta(key, wanted).setMeta("addToHistory", false));
}

/**
 * `tr` with the top-level blocks that hold `[from, to)` laid out, should it
 * leave a long document: those on screen stay so whatever the change puts
 * there (a long document's load, whose cursor goes to its end).
 */
export const keepLaidOut = (tr: Transaction, wanted: { from: number; to: number }): Transaction => tr.setMeta(key, wanted);

/**
 * A jump to `pos` in the same change as the cursor: in a long document only
 * the blocks from its block down are laid out with it, and those around the
 * screen once that has been painted. The change lays out nothing by itself.
 */
export function jumpTo(tr: Transaction, pos: number): Transaction {
  const { doc } = tr;
  tr.setSelection(TextSelection.near(doc.resolve(pos)));
  if (doc.childCount < NEAR_BLOCKS_FROM) return tr;
  const at = blockIndex(doc, pos);
  return tr.setMeta(key, { ...span(doc, at, Math.min(doc.childCount, at + FROM_JUMP)), paintFirst: true } satisfies Wanted);
}

/** The blocks laid out, or null when the document is short enough to lay out whole. */
export const nearRange = (state: EditorState): NearRange | null => key.getState(state) ?? null;

/** Positions of the top-level blocks `[first, last)`. */
function span(doc: ProseMirrorNode, first: number, last: number): Wanted {
  let from = 0;
  for (let i = 0; i < first; i++) from += doc.child(i).nodeSize;
  let to = from;
  for (let i = first; i < last; i++) to += doc.child(i).nodeSize;
  return { from, to };
}

/** The index of the top-level block at a position (the last block for the document's end). */
const blockIndex = (doc: ProseMirrorNode, pos: number): number =>
  Math.min(doc.childCount - 1, doc.resolve(Math.min(Math.max(pos, 0), doc.content.size)).index(0));

function aroundCursor(state: { doc: ProseMirrorNode; selection: Selection }): Wanted {
  const { doc, selection } = state;
  const at = blockIndex(doc, selection.head);
  return span(doc, Math.max(0, at - AROUND_CURSOR / 3), Math.min(doc.childCount, at + AROUND_CURSOR));
}

/** The top-level blocks laid out, with their positions, in document order. */
export function forEachLaidOut(doc: ProseMirrorNode, near: NearRange, each: (block: ProseMirrorNode, pos: number) => void): void {
  const away = (pos: number) => {
    const block = doc.nodeAt(pos);
    if (block !== null) each(block, pos);
  };
  near.away.filter((pos) => pos < near.from).forEach(away);
  doc.nodesBetween(near.from, near.to, (block, pos) => {
    each(block, pos);
    return false;
  });
  near.away.filter((pos) => pos >= near.to).forEach(away);
}

/** Heights of blocks as last laid out, by the block: the editor keeps the same node for every block a change did not touch. */
class Heights {
  private readonly known = new WeakMap<ProseMirrorNode, number>();
  private sum = 0;
  private count = 0;

  set(block: ProseMirrorNode, height: number): void {
    if (!this.known.has(block)) {
      this.sum += height;
      this.count++;
    }
    this.known.set(block, height);
  }

  of(block: ProseMirrorNode): number {
    return this.known.get(block) ?? (this.count === 0 ? FIRST_GUESS_PX : this.sum / this.count);
  }

  /** The room of the blocks `[first, last)`. */
  between(doc: ProseMirrorNode, first: number, last: number): number {
    let total = 0;
    for (let i = first; i < last; i++) total += this.of(doc.child(i));
    return total;
  }
}

/** The indexes of the top-level blocks that hold `[from, to)`. */
function indexes(doc: ProseMirrorNode, from: number, to: number): { first: number; last: number } {
  const first = blockIndex(doc, from);
  return { first, last: Math.max(first + 1, to >= doc.content.size ? doc.childCount : blockIndex(doc, to - 1) + 1) };
}

function rangeOf(doc: ProseMirrorNode, wanted: Wanted, heights: Heights): NearRange {
  const { first, last } = indexes(doc, wanted.from, wanted.to);
  const { from, to } = span(doc, first, last);
  return { from, to, first, last, above: heights.between(doc, 0, first), below: heights.between(doc, last, doc.childCount), away: [] };
}

/**
 * Blocks the browser may hold its own selection in stay laid out wherever the
 * screen goes: those of the selection's ends, before and after a change (the
 * page's selection follows the editor's only after the change is drawn), and
 * the first block, where focusing the editor puts it. With the page's
 * selection in a block left out of layout, focusing or reading it searches
 * every block left out for a place it could show it: seconds in a long
 * document.
 */
function withSelection(range: NearRange, doc: ProseMirrorNode, ends: readonly number[]): NearRange {
  const away = new Set<number>();
  for (const pos of ends) {
    if (within(range, pos)) continue;
    away.add(doc.resolve(0).posAtIndex(blockIndex(doc, pos), 0));
  }
  away.delete(range.from);
  const sorted = [...away].sort((a, b) => a - b);
  return sorted.length === 0 && range.away.length === 0 ? range : { ...range, away: sorted };
}

const selectionEnds = ({ anchor, head }: Selection): number[] => [anchor, head];

const within = (range: NearRange, pos: number): boolean => pos >= range.from && pos <= range.to;

function nextRange(tr: Transaction, previous: NearRange | null, heights: Heights, before: Selection): NearRange | null {
  const range = cursorRange(tr, previous, heights);
  if (range === null) return null;
  const ends = [0, ...selectionEnds(before).map((pos) => tr.mapping.map(pos)), ...selectionEnds(tr.selection)];
  return withSelection(range, tr.doc, ends);
}

function cursorRange(tr: Transaction, previous: NearRange | null, heights: Heights): NearRange | null {
  const { doc } = tr;
  if (doc.childCount < NEAR_BLOCKS_FROM) return null;
  const wanted = tr.getMeta(key) as Wanted | undefined;
  if (wanted !== undefined) return rangeOf(doc, wanted, heights);
  if (previous === null) return rangeOf(doc, aroundCursor(tr), heights);
  if (!tr.docChanged && !tr.selectionSet) return previous;
  let range = previous;
  if (tr.docChanged) {
    const from = tr.mapping.map(previous.from, -1);
    const to = tr.mapping.map(previous.to, 1);
    const changed = changedRanges(tr);
    // A change within the blocks laid out leaves the room of the others as it was.
    range =
      changed !== null && changed.every((r) => r.from >= from && r.to <= to)
        ? { ...previous, from, to, ...indexes(doc, from, to) }
        : rangeOf(doc, { from, to }, heights);
  }
  // The cursor's block is always laid out: the browser types and moves the cursor only in blocks it laid out.
  return within(range, tr.selection.head) ? range : rangeOf(doc, aroundCursor(tr), heights);
}

/**
 * Measures the blocks laid out and answers the blocks that should be, given
 * where the screen is: those within a screen's height above and below it.
 * Null while they already cover half a screen each way, or when the page has
 * no layout to tell (a hidden editor, a test without a browser).
 */
function blocksToLayOut(view: EditorView, range: NearRange, heights: Heights): Wanted | null {
  const scroller = scrollerOf(view.dom);
  if (scroller === null) return null;
  const screen = scroller.getBoundingClientRect();
  if (screen.height <= 0) return null;
  const { doc } = view.state;
  const { first, last } = range;
  // The blocks laid out carry the class, in document order; a widget between them does not.
  const tops: number[] = [];
  let element = view.nodeDOM(range.from);
  let lastBox: DOMRect | null = null;
  for (let i = first; i < last; i++) {
    while (element instanceof Element && !element.classList.contains(NEAR_CLASS)) element = element.nextElementSibling;
    if (!(element instanceof HTMLElement)) return null;
    lastBox = element.getBoundingClientRect();
    tops.push(lastBox.top);
    element = element.nextElementSibling;
  }
  if (lastBox === null || lastBox.width <= 0) return null;
  const bottom = lastBox.bottom;
  tops.push(bottom);
  for (let i = first; i < last; i++) heights.set(doc.child(i), (tops[i - first + 1] as number) - (tops[i - first] as number));

  // Half a screen of blocks each way (or the document's end) is enough; when that runs out, a whole screen each way is laid out.
  const count = doc.childCount;
  const coversAbove = first === 0 || (tops[0] as number) <= screen.top - screen.height / 2;
  const coversBelow = last === count || bottom >= screen.bottom + screen.height / 2;
  if (coversAbove && coversBelow) return null;
  const wantedTop = screen.top - screen.height;
  const wantedBottom = screen.bottom + screen.height;
  const height = (i: number) => heights.of(doc.child(i));
  const topOf = (i: number) => tops[i - first] as number;
  // Where the screen meets the blocks laid out, their boxes tell; beyond them, the heights they last had.
  let start: number;
  /** The top of block `start` when it lies below the blocks laid out. */
  let y = bottom;
  if (wantedTop < topOf(first)) {
    for (start = first, y = topOf(first); start > 0 && y > wantedTop; ) y -= height(--start);
  } else if (wantedTop < bottom) {
    for (start = first; topOf(start + 1) <= wantedTop; ) start++;
  } else {
    for (start = last, y = bottom; start < count - 1 && y + height(start) <= wantedTop; ) y += height(start++);
  }
  let end: number;
  if (wantedBottom > bottom) {
    // Down from the last block laid out, or, when the screen went past them all, from the block found above.
    if (start < last) {
      end = last;
      y = bottom;
    } else {
      end = start;
    }
    for (; end < count && y < wantedBottom; ) y += height(end++);
  } else if (wantedBottom > topOf(first)) {
    for (end = last; end > first + 1 && topOf(end - 1) >= wantedBottom; ) end--;
  } else {
    for (end = first, y = topOf(first); end > 1 && y - height(end - 1) >= wantedBottom; ) y -= height(--end);
  }
  end = Math.min(Math.max(end, start + 1), start + MAX_BLOCKS);
  return span(doc, start, end);
}

/**
 * A document of thousands of blocks lays out only the top-level blocks near
 * the screen and the cursor; the others are left out of the page's layout
 * (`display: none`) and stand in by the room they took when last laid out.
 * A key press then lays out, checks and paints a few hundred blocks instead
 * of every block of the document. The blocks follow the screen as it
 * scrolls; moving the cursor (a key, a command, the outline) brings its
 * block in within the same change. Shorter documents are laid out whole.
 */
export const NearBlocks = Extension.create({
  name: "nearBlocks",
  // Its views of blocks come before those other extensions' plugins give (a table's): it draws those too when near.
  priority: 1000,

  addKeyboardShortcuts() {
    // The browser's own moves to the document's ends stop at the last block it laid out.
    const toEnd = (atEnd: boolean, extend: boolean) => () => {
      const { state, view } = this.editor;
      if (nearRange(state) === null) return false;
      const target = atEnd ? Selection.atEnd(state.doc) : Selection.atStart(state.doc);
      const selection = extend ? TextSelection.between(state.selection.$anchor, target.$head) : target;
      view.dispatch(state.tr.setSelection(selection).scrollIntoView());
      return true;
    };
    return {
      "Mod-Home": toEnd(false, false),
      "Mod-End": toEnd(true, false),
      "Shift-Mod-Home": toEnd(false, true),
      "Shift-Mod-End": toEnd(true, true),
    };
  },

  addProseMirrorPlugins() {
    const heights = new Heights();
    const decorationsOf = new WeakMap<NearRange, DecorationSet>();
    /** Ranges a jump laid out: painted before the blocks around the screen are looked for. */
    const jumps = new WeakSet<NearRange>();
    /** Typing into a block the screen has left brings it back before the browser changes it. */
    const bringCursorIn = (view: EditorView): boolean => {
      const range = nearRange(view.state);
      if (range !== null && !within(range, view.state.selection.head)) layOutBlocks(view, aroundCursor(view.state));
      return false;
    };
    const plugin: Plugin<NearRange | null> = new Plugin<NearRange | null>({
      key,
      state: {
        init: (_config, state) =>
          state.doc.childCount < NEAR_BLOCKS_FROM
            ? null
            : withSelection(rangeOf(state.doc, aroundCursor(state), heights), state.doc, [0, ...selectionEnds(state.selection)]),
        apply: (tr, previous, before) => {
          const next = nextRange(tr, previous, heights, before.selection);
          if (next !== null && (tr.getMeta(key) as Wanted | undefined)?.paintFirst === true) jumps.add(next);
          return next;
        },
      },
      props: {
        attributes: (state): Record<string, string> => {
          const range = nearRange(state);
          return range === null
            ? {}
            : // Room on the root itself: a value every block inherits would make the page restyle all of them when it changes.
              { class: "is-near-only", style: `padding-top: ${range.above.toFixed(0)}px; padding-bottom: ${range.below.toFixed(0)}px` };
        },
        decorations: (state) => {
          const range = nearRange(state);
          if (range === null) return null;
          let set = decorationsOf.get(range);
          if (set === undefined) {
            const marks: Decoration[] = [];
            forEachLaidOut(state.doc, range, (block, pos) => {
              const laidOutClass = pos >= range.from && pos < range.to ? NEAR_CLASS : AWAY_CLASS;
              marks.push(Decoration.node(pos, pos + block.nodeSize, { class: laidOutClass }, LAID_OUT));
            });
            set = decorationSetOf(marks, []);
            decorationsOf.set(range, set);
          }
          return set;
        },
        handleDOMEvents: {
          keydown: bringCursorIn,
          beforeinput: bringCursorIn,
          compositionstart: bringCursorIn,
        },
      },
      view(view) {
        let frame = 0;
        let measured: NearRange | null = null;
        const follow = () => {
          frame = 0;
          const range = nearRange(view.state);
          if (view.isDestroyed || range === null) return;
          measured = range;
          const wanted = blocksToLayOut(view, range, heights);
          if (wanted !== null && (wanted.from !== range.from || wanted.to !== range.to)) {
            layOutBlocks(view, wanted);
          }
        };
        let painted: ReturnType<typeof setTimeout> | null = null;
        const later = () => {
          if (frame === 0 && painted === null && nearRange(view.state) !== null) frame = requestAnimationFrame(follow);
        };
        /** After a jump the page paints the blocks it laid out first; what is around them follows. */
        const afterPaint = () => {
          cancelAnimationFrame(frame);
          frame = 0;
          if (painted !== null) clearTimeout(painted);
          painted = null;
          frame = requestAnimationFrame(() => {
            frame = 0;
            painted = setTimeout(() => {
              painted = null;
              later();
            });
          });
        };
        // Only a scroll that moves the editor counts (the outline beside it scrolls too). Passive: it only asks for a look in the next frame.
        const onScroll = (event: Event) => {
          if (event.target === document || (event.target instanceof Node && event.target.contains(view.dom))) later();
        };
        later();
        document.addEventListener("scroll", onScroll, { capture: true, passive: true });
        window.addEventListener("resize", later);
        return {
          update: (_view, before) => {
            const range = nearRange(view.state);
            if (range !== null && range !== nearRange(before) && jumps.has(range)) afterPaint();
            // A key typed within the blocks laid out moves none of them: nothing to look at.
            else if (range !== null && (measured === null || range.first !== measured.first || range.last !== measured.last)) later();
          },
          destroy: () => {
            cancelAnimationFrame(frame);
            if (painted !== null) clearTimeout(painted);
            document.removeEventListener("scroll", onScroll, { capture: true });
            window.removeEventListener("resize", later);
          },
        };
      },
    });
    return [plugin, ...farBlockPlugins(this.editor.schema, nearRange)];
  },
});

/**
 * A block type with a view of its own, drawn empty while a long document
 * does not lay it out (see `NearBlocks`); its view draws it when it does.
 */
export function drawnEmptyWhenFar<Options, Storage>(extension: TiptapNode<Options, Storage>): TiptapNode<Options, Storage> {
  return extension.extend({
    addNodeView() {
      const own: NodeViewRenderer | null | undefined = this.parent?.();
      if (own === null || own === undefined) return null;
      return (props) => blockView(nearRange, props, () => own(props));
    },
  });
}
