import CodeBlock, { type CodeBlockOptions } from "@tiptap/extension-code-block";
import type { Node as ProseMirrorNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type EditorState } from "@tiptap/pm/state";
import { Decoration, DecorationSet } from "@tiptap/pm/view";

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

type SetConstructor = new (local: Decoration[], children: (number | DecorationSet)[]) => DecorationSet;

/**
 * A set from the sets of top-level blocks (`[start, end, set]` triples in
 * document order, each set relative to its block's content), built the way
 * `DecorationSet.create` builds it. `create` hands each top-level block the
 * whole list of decorations to pick its own from: with thousands of blocks
 * and spans that is quadratic, seconds for a long file.
 */
const fromBlockSets = (children: (number | DecorationSet)[]): DecorationSet =>
  children.length === 0 ? DecorationSet.empty : new (DecorationSet as unknown as SetConstructor)([], children);

interface HighlightState {
  set: DecorationSet;
  /** Blocks are left for later: a long document shows its text first and its colours a moment after. */
  pending: boolean;
}

/** Highlighting stops once a pass has taken this long; the rest follows in later passes. */
export const HIGHLIGHT_BUDGET_MS = 12;
/** Between two passes the page may paint and take keys. */
const HIGHLIGHT_PAUSE_MS = 16;

const key = new PluginKey<HighlightState>("codeHighlight");

/** Whether blocks of the document still wait for their colours. */
export const highlightPending = (state: EditorState): boolean => key.getState(state)?.pending === true;

/**
 * Code blocks with syntax highlighting. Each top-level block's spans are kept
 * by the block's node, which the editor reuses for every block a change did
 * not touch, so a key press highlights only the block it was typed in (the
 * framework's own plugin highlights every block of the document whenever the
 * cursor is in one). A long document is highlighted from the top in passes
 * of a few milliseconds.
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

    const collect = (doc: ProseMirrorNode): HighlightState => {
      const children: (number | DecorationSet)[] = [];
      const deadline = performance.now() + HIGHLIGHT_BUDGET_MS;
      let pending = false;
      doc.forEach((child, offset) => {
        let set = byBlock.get(child);
        if (set === undefined) {
          if (child.isLeaf || (child.isTextblock && child.type.name !== typeName)) return;
          if (performance.now() > deadline) {
            pending = true;
            return;
          }
          set = highlightChild(child);
          byBlock.set(child, set);
        }
        if (set !== null) children.push(offset, offset + child.nodeSize, set);
      });
      return { set: fromBlockSets(children), pending };
    };

    const plugin: Plugin<HighlightState> = new Plugin<HighlightState>({
      key,
      state: {
        init: (_config, state) => collect(state.doc),
        apply: (tr, previous) => (tr.docChanged || tr.getMeta(key) === true ? collect(tr.doc) : previous),
      },
      props: {
        decorations: (state) => plugin.getState(state)?.set,
      },
      view(view) {
        let timer: ReturnType<typeof setTimeout> | null = null;
        const more = () => {
          timer = null;
          if (!view.isDestroyed && plugin.getState(view.state)?.pending === true) {
            view.dispatch(view.state.tr.setMeta(key, true).setMeta("addToHistory", false));
          }
        };
        const follow = () => {
          if (timer === null && plugin.getState(view.state)?.pending === true) timer = setTimeout(more, HIGHLIGHT_PAUSE_MS);
        };
        follow();
        return {
          update: follow,
          destroy: () => {
            if (timer !== null) clearTimeout(timer);
          },
        };
      },
    });
    return [...parent, plugin];
  },
});
