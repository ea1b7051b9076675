import CodeBlock, { type CodeBlockOptions } from "@tiptap/extension-code-block";
import type { Node as ProseMirrorNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet, type EditorView } from "@tiptap/pm/view";
import { changedRanges, type Range } from "./changes";
import { decorationSetOf } from "./decorationSets";
import { forEachLaidOut, nearRange, type NearRange } from "./nearBlocks";
import { scrollerOf } from "./scroller";

interface HastNode {
  type: string;
  value?: string;
  properties?: { className?: unknown };
  children?: HastNode[];
}

/** The part of a syntax highlighter (lowlight) used here. */
export interface Highlighter {
  highlight: (language: string, text: string) => { children: HastNode[] };
  highlightAuto: (text: string) => { children: HastNode[] };
  registered: (language: string) => boolean;
}

function classesOf(node: HastNode): string[] {
  const names = node.properties?.className;
  return Array.isArray(names) ? names.map(String) : [];
}

/** One code block's highlight spans, at the block's position in the document. */
function highlightBlock(highlighter: Highlighter, block: ProseMirrorNode, pos: number): Decoration[] {
  const text = block.textContent;
  if (text === "") return [];
  const language = typeof block.attrs.language === "string" ? block.attrs.language : "";
  const tree = language !== "" && highlighter.registered(language) ? highlighter.highlight(language, text) : highlighter.highlightAuto(text);
  const found: Decoration[] = [];
  let at = pos + 1;
  const walk = (nodes: HastNode[], classes: string[]) => {
    for (const node of nodes) {
      if (node.children !== undefined) {
        walk(node.children, [...classes, ...classesOf(node)]);
      } else {
        const length = node.value?.length ?? 0;
        if (classes.length > 0 && length > 0) found.push(Decoration.inline(at, at + length, { class: classes.join(" ") }));
        at += length;
      }
    }
  };
  walk(tree.children, []);
  return found;
}


interface HighlightState {
  set: DecorationSet;
  /** Blocks may still wait for their colours: the view looks at what is on screen and colours it. */
  pending: boolean;
}

/** Highlighting stops once a pass has taken this long; the rest follows in later passes. */
export const HIGHLIGHT_BUDGET_MS = 12;
/** Between two passes the page may paint and take keys; a pause in typing or scrolling this long lets the view look again. */
const HIGHLIGHT_PAUSE_MS = 50;
/** A change that makes more blocks than this (a document loaded, a long paste) leaves them to the view's passes. */
const AT_ONCE_BLOCKS = 4;
/** Blocks above and below the screen coloured with it, so that a short scroll shows colours at once. */
const MARGIN_BLOCKS = 20;

const key = new PluginKey<HighlightState>("codeHighlight");

/** Whether blocks of the document still wait for their colours. */
export const highlightPending = (state: EditorState): boolean => key.getState(state)?.pending === true;

const scrollBox = (element: HTMLElement): DOMRect =>
  scrollerOf(element)?.getBoundingClientRect() ?? new DOMRect(0, 0, window.innerWidth, window.innerHeight);

/**
 * The part of the document on screen, widened by a few top-level blocks each
 * way; the whole document when the page has no layout to tell (a hidden
 * editor, a test without a browser).
 */
function rangeOnScreen(view: EditorView): Range {
  const { doc } = view.state;
  const whole = { from: 0, to: doc.content.size };
  const box = view.dom.getBoundingClientRect();
  const shown = scrollBox(view.dom);
  const top = Math.max(box.top, shown.top) + 1;
  const bottom = Math.min(box.bottom, shown.bottom) - 1;
  if (box.width <= 0 || bottom <= top) return whole;
  const left = box.left + box.width / 2;
  const first = view.posAtCoords({ left, top })?.pos;
  const last = view.posAtCoords({ left, top: bottom })?.pos;
  if (first === undefined || last === undefined) return whole;
  const firstIndex = Math.max(0, doc.resolve(Math.min(first, last)).index(0) - MARGIN_BLOCKS);
  const lastIndex = Math.min(doc.childCount - 1, doc.resolve(Math.max(first, last)).index(0) + MARGIN_BLOCKS);
  let from = 0;
  for (let i = 0; i < firstIndex; i++) from += doc.child(i).nodeSize;
  let to = from;
  for (let i = firstIndex; i <= lastIndex; i++) to += doc.child(i).nodeSize;
  return { from, to };
}

const overlaps = (ranges: readonly Range[], from: number, to: number): boolean => ranges.some((range) => range.from < to && range.to > from);

/**
 * Code blocks with syntax highlighting. Each top-level block's spans are kept
 * by the block's node, which the editor reuses for every block a change did
 * not touch, so a key press highlights only the block it was typed in (the
 * framework's own plugin highlights every block of the document whenever the
 * cursor is in one). Blocks are coloured when they come on screen, in passes
 * of a few milliseconds: a long document opens without colouring thousands
 * of blocks first, and typing is not slowed by passes over blocks nobody
 * looks at.
 */
export const HighlightedCodeBlock = CodeBlock.extend<CodeBlockOptions & { highlighter: Highlighter | null }>({
  addOptions() {
    return { ...(this.parent?.() as CodeBlockOptions), highlighter: null };
  },

  addProseMirrorPlugins() {
    const highlighter = this.options.highlighter;
    const parent = this.parent?.() ?? [];
    if (highlighter === null) return parent;
    const typeName = this.name;
    /** Each top-level block's set; null when it holds no code. */
    const byBlock = new WeakMap<ProseMirrorNode, DecorationSet | null>();

    const highlightChild = (child: ProseMirrorNode): DecorationSet | null => {
      const spans: Decoration[] = [];
      if (child.type.name === typeName) {
        spans.push(...highlightBlock(highlighter, child, -1));
      } else {
        child.descendants((node, pos) => {
          if (node.type.name !== typeName) return !node.isTextblock;
          spans.push(...highlightBlock(highlighter, node, pos));
          return false;
        });
      }
      return spans.length === 0 ? null : DecorationSet.create(child, spans);
    };

    /** Whether a top-level block may hold code and has not been looked at. */
    const waiting = (child: ProseMirrorNode): boolean =>
      byBlock.get(child) === undefined && !child.isLeaf && !(child.isTextblock && child.type.name !== typeName);

    /**
     * The set of the blocks coloured so far, after colouring the waiting
     * blocks within `ranges` (as many as the time allows). In a document that
     * lays out only some of its blocks, only theirs: the others are drawn
     * empty, and leaving them out keeps the set, and the editor's walk of it
     * for every block on each key, small.
     */
    const collect = (doc: ProseMirrorNode, ranges: readonly Range[], near: NearRange | null): HighlightState => {
      const children: (number | DecorationSet)[] = [];
      const deadline = performance.now() + HIGHLIGHT_BUDGET_MS;
      let pending = false;
      const add = (child: ProseMirrorNode, offset: number) => {
        let set = byBlock.get(child);
        if (set === undefined) {
          if (!waiting(child)) return;
          if (!overlaps(ranges, offset, offset + child.nodeSize) || performance.now() > deadline) {
            pending = true;
            return;
          }
          set = highlightChild(child);
          byBlock.set(child, set);
        }
        if (set !== null) children.push(offset, offset + child.nodeSize, set);
      };
      if (near === null) doc.forEach(add);
      else forEachLaidOut(doc, near, add);
      return { set: decorationSetOf([], children), pending };
    };

    /** A key in a code block colours it at once; a change that makes many blocks leaves them to the passes. */
    const rangesToColourNow = (tr: Transaction): Range[] => {
      const ranges = changedRanges(tr);
      if (ranges === null) return [];
      let count = 0;
      for (const range of ranges) {
        tr.doc.nodesBetween(range.from, range.to, (child) => {
          if (count <= AT_ONCE_BLOCKS && waiting(child)) count++;
          return false;
        });
      }
      return count <= AT_ONCE_BLOCKS ? ranges : [];
    };

    const plugin: Plugin<HighlightState> = new Plugin<HighlightState>({
      key,
      state: {
        init: (_config, state) => collect(state.doc, [], nearRange(state)),
        apply: (tr, previous, before, after) => {
          const near = nearRange(after);
          const wanted = tr.getMeta(key) as Range | undefined;
          if (wanted !== undefined) return collect(tr.doc, [wanted], near);
          if (tr.docChanged) return collect(tr.doc, rangesToColourNow(tr), near);
          // Blocks laid out anew bring their colours, and those no longer laid out leave.
          return near !== nearRange(before) ? collect(tr.doc, [], near) : previous;
        },
      },
      props: {
        decorations: (state) => plugin.getState(state)?.set,
      },
      view(view) {
        let timer: ReturnType<typeof setTimeout> | null = null;
        const look = () => {
          timer = null;
          if (view.isDestroyed) return;
          const near = nearRange(view.state);
          // Only what is on screen (and a few blocks around it) waits for its colours; the rest when it comes.
          const range = rangeOnScreen(view);
          let found = false;
          const seek = (child: ProseMirrorNode, offset: number) => {
            found ||= overlaps([range], offset, offset + child.nodeSize) && waiting(child);
          };
          if (near === null) view.state.doc.forEach(seek);
          else forEachLaidOut(view.state.doc, near, seek);
          if (found) view.dispatch(view.state.tr.setMeta(key, range).setMeta("addToHistory", false));
        };
        const later = () => {
          if (timer !== null) clearTimeout(timer);
          timer = setTimeout(look, HIGHLIGHT_PAUSE_MS);
        };
        const follow = () => {
          if (plugin.getState(view.state)?.pending === true) later();
        };
        follow();
        // Scrolling brings other blocks on screen; the listener is passive and only restarts the timer.
        document.addEventListener("scroll", follow, { capture: true, passive: true });
        return {
          update: follow,
          destroy: () => {
            if (timer !== null) clearTimeout(timer);
            document.removeEventListener("scroll", follow, { capture: true });
          },
        };
      },
    });
    return [...parent, plugin];
  },
});
