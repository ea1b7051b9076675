import { Extension } from "@tiptap/core";
import type { Node as ProseMirrorNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type Transaction } from "@tiptap/pm/state";
import { changedRanges, nodesInRanges, touchesType } from "./changes";

/** One heading of the document as the outline lists it. */
export interface HeadingEntry {
  id: string;
  text: string;
  /** The heading's own level in the document. */
  level: number;
}

let anchorCount = 0;

/** An anchor for a heading: unique within the page, never written to the file. */
export function newAnchorId(): string {
  anchorCount += 1;
  return `h${Date.now().toString(36)}-${anchorCount.toString(36)}`;
}

const HEADING = "heading";

/** The outline is read again this long after the last change of a heading: not once per key. */
export const OUTLINE_DELAY_MS = 120;

export function readHeadings(doc: ProseMirrorNode): HeadingEntry[] {
  const found: HeadingEntry[] = [];
  doc.descendants((node) => {
    if (node.type.name === HEADING) {
      found.push({ id: String(node.attrs.id ?? ""), text: node.textContent, level: Number(node.attrs.level) || 1 });
      return false;
    }
    return !node.isTextblock;
  });
  return found;
}

const sameHeadings = (a: readonly HeadingEntry[], b: readonly HeadingEntry[]): boolean =>
  a.length === b.length && a.every((entry, i) => entry.id === b[i]?.id && entry.text === b[i]?.text && entry.level === b[i]?.level);

/**
 * Whether a change may have left a heading without an anchor or two with the
 * same: it made, split or pasted one. Typing in a heading keeps the node it
 * typed in, anchor and all, so it needs no look at every heading of the
 * document.
 */
function mayNeedAnchors(tr: Transaction): boolean {
  if (!tr.docChanged) return false;
  const ranges = changedRanges(tr);
  if (ranges === null) return true;
  const back = tr.mapping.invert();
  return nodesInRanges(tr.doc, ranges, HEADING).some(({ node, pos }) => {
    // The same heading as before: one at the place this one came from, which maps back onto it (a heading pasted there would lie before it).
    const from = back.map(pos, 1);
    const before = tr.before.nodeAt(from);
    const kept = before?.type.name === HEADING && Boolean(node.attrs.id) && before.attrs.id === node.attrs.id && tr.mapping.map(from, 1) === pos;
    return !kept;
  });
}

interface OutlineOptions {
  onUpdate: (headings: HeadingEntry[]) => void;
}

const key = new PluginKey<number>("headingOutline");

/** The meta of a change whose headings were all given anchors of their own as it was made (a load): none needs a look. */
const ANCHORS_SET = "headingAnchorsSet";

/** Marks `tr` as one whose headings all have anchors no other heading has: a load's, whose parse gave them (`newAnchorId`). */
export const anchorsSet = (tr: Transaction): Transaction => tr.setMeta(ANCHORS_SET, true);

/**
 * Headings carry an anchor (`id` and `data-toc-id`) the outline scrolls to.
 * A heading that is made, split or pasted gets a fresh anchor when it has
 * none or shares one; only transactions that touched a heading are looked
 * at. The outline itself is read after the changes settle and reported only
 * when a heading's anchor, text or level changed, so typing in a paragraph
 * of a long document costs the outline nothing.
 */
export const HeadingOutline = Extension.create<OutlineOptions>({
  name: "headingOutline",

  addOptions() {
    return { onUpdate: () => {} };
  },

  addGlobalAttributes() {
    return [
      {
        types: [HEADING],
        attributes: {
          id: {
            default: null,
            parseHTML: (element) => element.id || null,
            renderHTML: (attributes) => (attributes.id ? { id: attributes.id } : {}),
          },
          "data-toc-id": {
            default: null,
            parseHTML: (element) => element.dataset.tocId ?? null,
            renderHTML: (attributes) => (attributes["data-toc-id"] ? { "data-toc-id": attributes["data-toc-id"] } : {}),
          },
        },
      },
    ];
  },

  addProseMirrorPlugins() {
    const { onUpdate } = this.options;
    return [
      new Plugin<number>({
        key,
        // Counts the changes that touched a heading: only those make the outline read again.
        state: {
          init: () => 0,
          apply: (tr, version) => (tr.docChanged && touchesType(tr, HEADING) ? version + 1 : version),
        },
        appendTransaction(transactions, _oldState, state) {
          if (transactions.some((tr) => tr.getMeta("composition") !== undefined)) return null;
          if (!transactions.some((tr) => tr.getMeta(ANCHORS_SET) !== true && mayNeedAnchors(tr))) return null;
          // A split heading keeps its anchor in both halves: the later one gets its own.
          const seen = new Set<string>();
          const tr = state.tr;
          state.doc.descendants((node, pos) => {
            if (node.type.name !== HEADING) return !node.isTextblock;
            const id = node.attrs.id;
            if (typeof id !== "string" || id === "" || seen.has(id)) {
              const fresh = newAnchorId();
              tr.setNodeMarkup(pos, undefined, { ...node.attrs, id: fresh, "data-toc-id": fresh });
            } else {
              seen.add(id);
            }
            return false;
          });
          return tr.docChanged ? tr.setMeta("addToHistory", false) : null;
        },
        view(view) {
          let timer: ReturnType<typeof setTimeout> | null = null;
          let shown: HeadingEntry[] | null = null;
          const publish = () => {
            timer = null;
            if (view.isDestroyed) return;
            const headings = readHeadings(view.state.doc);
            if (shown !== null && sameHeadings(shown, headings)) return;
            shown = headings;
            onUpdate(headings);
          };
          const schedule = (delay: number) => {
            if (timer !== null) clearTimeout(timer);
            timer = setTimeout(publish, delay);
          };
          schedule(0);
          return {
            update(_view, previous) {
              if (key.getState(previous) !== key.getState(view.state)) schedule(OUTLINE_DELAY_MS);
            },
            destroy() {
              if (timer !== null) clearTimeout(timer);
            },
          };
        },
      }),
    ];
  },
});

