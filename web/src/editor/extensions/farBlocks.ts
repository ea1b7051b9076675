import { DOMSerializer, type DOMOutputSpec, type Node as ProseMirrorNode, type Schema } from "@tiptap/pm/model";
import { Plugin, PluginKey, type EditorState } from "@tiptap/pm/state";
import { Decoration, type EditorView, type NodeView, type NodeViewConstructor } from "@tiptap/pm/view";
import { decorationSetOf } from "./decorationSets";

/**
 * How the blocks of a long document that are not laid out are drawn: as one
 * empty element each, in place of their headings, lists, tables and text.
 * The page keeps every top-level block as an element whether it is laid out
 * or not, and the browser walks them all whenever the cursor moves (it tells
 * the input method the text around the cursor by counting characters from
 * the start of the editor): one element per block walks in a fraction of
 * the time every text node and table cell of the document took. A block is
 * drawn whole again as it comes near.
 */

/** The top-level blocks laid out: those within `[from, to)`, and those starting at `away`. */
interface LaidOutRange {
  from: number;
  to: number;
  away: readonly number[];
}

/** What a node decoration carries on a top-level block that is laid out. */
export const LAID_OUT = { laidOut: true } as const;

/** The class of a block drawn empty while it is not laid out. */
const FAR_CLASS = "is-far";

/** What a view factory answers for the editor to draw a block its own way. */
const drawnByEditor = undefined as unknown as NodeView;

const laidOutBy = (decorations: readonly Decoration[]): boolean =>
  decorations.some((decoration) => (decoration.spec as { laidOut?: boolean }).laidOut === true);

/** Starts of a document's top-level blocks, built once per document and only when asked. */
const startsOf = new WeakMap<ProseMirrorNode, Set<number>>();

function isTopLevelStart(doc: ProseMirrorNode, pos: number): boolean {
  let starts = startsOf.get(doc);
  if (starts === undefined) {
    starts = new Set();
    let at = 0;
    doc.forEach((block) => {
      starts?.add(at);
      at += block.nodeSize;
    });
    startsOf.set(doc, starts);
  }
  return starts.has(pos);
}

/** Where the blocks laid out away from the others end, by range, found once: a block's place is found by walking the blocks before it. */
const awayEnds = new WeakMap<LaidOutRange, { doc: ProseMirrorNode; ends: number[] }>();

function endsOfAway(range: LaidOutRange, doc: ProseMirrorNode): number[] {
  const known = awayEnds.get(range);
  if (known !== undefined && known.doc === doc) return known.ends;
  const ends = range.away.map((start) => start + (doc.nodeAt(start)?.nodeSize ?? 0));
  awayEnds.set(range, { doc, ends });
  return ends;
}

/** Whether the block made at `pos` is a top-level block the page does not lay out. */
function isFar(range: LaidOutRange, doc: ProseMirrorNode, pos: number): boolean {
  if (pos >= range.from && pos < range.to) return false;
  if (range.away.length > 0) {
    // Blocks nested in a block laid out away from the others are drawn whole with it.
    const ends = endsOfAway(range, doc);
    if (range.away.some((start, i) => pos >= start && pos < (ends[i] as number))) return false;
  }
  return isTopLevelStart(doc, pos);
}

/** An empty far block per document, copied for each: a copy is made faster than an element made and given its class. */
const farTemplates = new WeakMap<Document, HTMLElement>();

function farElement(): HTMLElement {
  let template = farTemplates.get(document);
  if (template === undefined) {
    template = document.createElement("div");
    template.className = FAR_CLASS;
    farTemplates.set(document, template);
  }
  return template.cloneNode(false) as HTMLElement;
}

/**
 * An empty element in place of a block; a heading keeps its anchor, which
 * the outline looks it up by. A class: a long document makes tens of
 * thousands of these at once, and closures of their own for each cost more.
 */
class EmptyBlock implements NodeView {
  readonly dom = farElement();
  /** The anchor the element shows (most blocks have none), kept here rather than read back from it. */
  private shown = "";

  constructor(
    private readonly type: ProseMirrorNode["type"],
    private readonly isStillFar: (decorations: readonly Decoration[]) => boolean,
    node: ProseMirrorNode,
  ) {
    this.anchor(node);
  }

  private anchor(block: ProseMirrorNode): void {
    const id: unknown = block.attrs.id;
    const wanted = typeof id === "string" ? id : "";
    if (wanted === this.shown) return;
    if (wanted === "") this.dom.removeAttribute("id");
    else this.dom.id = wanted;
    this.shown = wanted;
  }

  update(next: ProseMirrorNode, decorations: readonly Decoration[]): boolean {
    if (next.type !== this.type || !this.isStillFar(decorations)) return false;
    this.anchor(next);
    return true;
  }

  ignoreMutation(): boolean {
    return true;
  }
}

/** A block drawn as the editor draws it when it has no view of its own. */
function plainBlock(node: ProseMirrorNode): NodeView {
  const toDOM = node.type.spec.toDOM;
  if (toDOM === undefined) throw new Error(`no way to draw a ${node.type.name}`);
  // The node's attributes go along as the editor passes them (the typings leave that argument out).
  const render = DOMSerializer.renderSpec as (doc: Document, structure: DOMOutputSpec, xmlNS: string | null, attrs: unknown) => NodeView;
  return render(document, toDOM(node), null, node.attrs);
}

/**
 * A top-level block drawn whole; once it is no longer laid out it asks to be
 * drawn again, which draws it empty. Its own view (if any) decides the rest.
 */
function drawnWhole(node: ProseMirrorNode, view: NodeView | null, isStillLaidOut: (decorations: readonly Decoration[]) => boolean): NodeView {
  const drawn = view ?? plainBlock(node);
  const own = drawn.update?.bind(drawn);
  let current = node;
  drawn.update = (next, decorations, inner) => {
    if (!isStillLaidOut(decorations)) return false;
    if (own !== undefined) return own(next, decorations, inner);
    // What the editor does for a block without a view of its own.
    if (next.type !== current.type || !next.sameMarkup(current) || (drawn.contentDOM == null && !next.isLeaf)) return false;
    current = next;
    return true;
  };
  return drawn;
}

/** The view a plugin after `self` gives a node type, as the editor would pick it without `self`. */
function laterView(state: EditorState, self: Plugin, name: string): NodeViewConstructor | null {
  const { plugins } = state;
  for (let i = plugins.indexOf(self) + 1; i < plugins.length; i++) {
    const views = plugins[i]?.props.nodeViews as Record<string, NodeViewConstructor> | undefined;
    const found = views?.[name];
    if (found !== undefined) return found;
  }
  return null;
}

const justShortKey = new PluginKey<boolean>("farBlocksRedrawn");

type LaidOutRangeOf = (state: EditorState) => LaidOutRange | null;

/**
 * How the editor draws a block made with `decorations` at `getPos()`: empty
 * when it is a top-level block not laid out, else by `own` (its own view or
 * none), asking to be drawn again once it stops being laid out.
 */
export function blockView(
  nearRange: LaidOutRangeOf,
  { node, view, getPos, decorations }: { node: ProseMirrorNode; view: EditorView; getPos: () => number | undefined; decorations: readonly Decoration[] },
  own: () => NodeView | null,
): NodeView {
  const isStillLaidOut = (next: readonly Decoration[]) => laidOutBy(next) || nearRange(view.state) === null;
  const range = nearRange(view.state);
  if (laidOutBy(decorations)) return drawnWhole(node, own(), isStillLaidOut);
  const pos = getPos();
  if (pos === undefined) return own() ?? drawnByEditor;
  if (range === null) {
    // A block of a short document that may later be reused, changed, for a long one.
    return isTopLevelStart(view.state.doc, pos) ? drawnWhole(node, own(), isStillLaidOut) : (own() ?? drawnByEditor);
  }
  if (!isFar(range, view.state.doc, pos)) return own() ?? drawnByEditor;
  return new EmptyBlock(node.type, (next) => !isStillLaidOut(next), node);
}

/**
 * Views of every block type that may stand at the top level, for a plugin
 * to hand the editor (a view an extension gives its type itself comes first:
 * such an extension wraps its view with `blockView` itself).
 */
function blockViews(schema: Schema, self: () => Plugin, nearRange: LaidOutRangeOf): Record<string, NodeViewConstructor> {
  const views: Record<string, NodeViewConstructor> = {};
  for (const type of Object.values(schema.nodes)) {
    if (!type.isBlock || type === schema.topNodeType) continue;
    views[type.name] = (node, view, getPos, decorations, inner) =>
      blockView(nearRange, { node, view, getPos, decorations }, () => laterView(view.state, self(), type.name)?.(node, view, getPos, decorations, inner) ?? null);
  }
  return views;
}

/**
 * The plugins that draw the blocks not laid out empty: one hands the editor
 * the views, the other redraws every block whole once when a document
 * becomes short enough to lay out whole (the blocks then drawn empty would
 * otherwise stay so: nothing about them changed).
 */
export function farBlockPlugins(schema: Schema, nearRange: LaidOutRangeOf): Plugin[] {
  const views: Plugin = new Plugin({
    props: { nodeViews: blockViews(schema, () => views, nearRange) },
  });
  const redraw = new Plugin<boolean>({
    key: justShortKey,
    state: {
      init: () => false,
      // The editor draws once for a change and the changes plugins append to it: the flag holds through those.
      apply: (tr, previous, before, after) =>
        (nearRange(before) !== null && nearRange(after) === null) || (previous && tr.getMeta("appendedTransaction") !== undefined),
    },
    props: {
      decorations: (state) => {
        if (justShortKey.getState(state) !== true) return null;
        const marks: Decoration[] = [];
        state.doc.forEach((block, pos) => marks.push(Decoration.node(pos, pos + block.nodeSize, {}, LAID_OUT)));
        return decorationSetOf(marks, []);
      },
    },
  });
  return [views, redraw];
}
