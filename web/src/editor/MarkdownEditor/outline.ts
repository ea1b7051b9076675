/** The outline's tree and its two remembered settings. */
import { readItem, writeItem } from "../../profile/storage";

export const OUTLINE_COLLAPSED_KEY = "torva.editor.toc.collapsed";
export const OUTLINE_WIDTH_KEY = "torva.editor.toc.width";
export const OUTLINE_WIDTH = { min: 180, max: 480, initial: 240 } as const;

export function clampOutlineWidth(value: unknown): number {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  if (!Number.isFinite(n)) return OUTLINE_WIDTH.initial;
  return Math.min(OUTLINE_WIDTH.max, Math.max(OUTLINE_WIDTH.min, Math.round(n)));
}

export const readOutlineWidth = (): number => clampOutlineWidth(readItem(OUTLINE_WIDTH_KEY));
export const storeOutlineWidth = (width: number): void => writeItem(OUTLINE_WIDTH_KEY, String(clampOutlineWidth(width)));
export const readOutlineCollapsed = (): boolean => readItem(OUTLINE_COLLAPSED_KEY) === "1";
export const storeOutlineCollapsed = (collapsed: boolean): void => writeItem(OUTLINE_COLLAPSED_KEY, collapsed ? "1" : "0");

export interface OutlineItem {
  id: string;
  text: string;
  /** The heading's own level in the document. */
  originalLevel: number;
}

export interface OutlineNode extends OutlineItem {
  children: OutlineNode[];
}

/**
 * Each heading goes under the nearest open heading of a smaller own level;
 * a skipped level (an h3 straight after an h1) still nests under the h1.
 * Entries and lists that did not change are those of `previous`, the same
 * objects: a long outline then draws again only the lists on the way to a
 * heading that changed.
 */
export function buildOutlineTree(items: readonly OutlineItem[], previous: readonly OutlineNode[] = []): OutlineNode[] {
  return keptFrom(previous, freshTree(items));
}

function keptFrom(previous: readonly OutlineNode[], fresh: OutlineNode[]): OutlineNode[] {
  const before = new Map<string, OutlineNode>();
  const remember = (list: readonly OutlineNode[]) => {
    for (const node of list) {
      before.set(node.id, node);
      remember(node.children);
    }
  };
  remember(previous);
  const keep = (list: OutlineNode[], was: readonly OutlineNode[] | undefined): OutlineNode[] => {
    const next = list.map((node) => {
      const old = before.get(node.id);
      const children = keep(node.children, old?.children);
      const same = old !== undefined && old.text === node.text && old.originalLevel === node.originalLevel && old.children === children;
      return same ? old : { ...node, children };
    });
    return was !== undefined && was.length === next.length && next.every((node, i) => node === was[i]) ? (was as OutlineNode[]) : next;
  };
  return keep(fresh, previous);
}

function freshTree(items: readonly OutlineItem[]): OutlineNode[] {
  const roots: OutlineNode[] = [];
  const chain: OutlineNode[] = [];
  for (const item of items) {
    while (chain.length > 0 && (chain.at(-1) as OutlineNode).originalLevel >= item.originalLevel) chain.pop();
    const node: OutlineNode = { ...item, children: [] };
    const parent = chain.at(-1);
    if (parent === undefined) roots.push(node);
    else parent.children.push(node);
    chain.push(node);
  }
  return roots;
}

/** A heading scrolled to from the outline stops this far below the top (its scroll margin) and counts as reached. */
const ACTIVE_MARGIN = 24;

/**
 * The heading the reader is in: the last one whose top is at or above the
 * top of the scrolled area (`top` gives an anchor's offset from it, null
 * when the anchor is not on the page). Headings lie in document order, so
 * the search reads the positions of a few of them, not of all.
 */
export function activeHeading(items: readonly OutlineItem[], top: (id: string) => number | null): string | null {
  let low = 0;
  let high = items.length - 1;
  let found: string | null = null;
  while (low <= high) {
    const middle = (low + high) >> 1;
    const item = items[middle] as OutlineItem;
    const offset = top(item.id);
    if (offset === null) return found;
    if (offset <= ACTIVE_MARGIN) {
      found = item.id;
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return found;
}
