import type { Editor } from "@tiptap/core";
import { PanelLeftClose } from "lucide-react";
import { memo, useMemo, useRef, type PointerEvent as ReactPointerEvent } from "react";
import { jumpTo, nearRange } from "../extensions/nearBlocks";
import { scrollerOf } from "../extensions/scroller";
import { ribbonTexts } from "../texts";
import { buildOutlineTree, clampOutlineWidth, type OutlineItem, type OutlineNode } from "./outline";
import styles from "./MarkdownEditor.module.css";

interface OutlineProps {
  editor: Editor | null;
  items: readonly OutlineItem[];
  activeId: string | null;
  width: number;
  title: string;
  emptyText: string;
  collapseText: string;
  onCollapse: () => void;
  onResize: (width: number, done: boolean) => void;
}

/** A heading's element by its anchor, which is also its element id: a look-up, not a search of a long document. */
export function headingElement(root: HTMLElement, id: string): HTMLElement | null {
  const element = root.ownerDocument.getElementById(id);
  return element !== null && root.contains(element) ? element : null;
}

/** How far from the top a heading scrolled to may stop before the scroll is put right. */
const LANDING_TOLERANCE_PX = 4;
const LANDING_TRIES = 4;

/**
 * A long document lays out its blocks only as they come near the screen, so
 * a smooth scroll that passes blocks not laid out yet stops short or long of
 * the heading as they take their real height; once the scroll ends it is
 * put right (a jump lays out nothing on the way).
 */
function scrollToTop(element: HTMLElement): void {
  element.scrollIntoView({ behavior: "smooth", block: "start" });
  const area = scrollerOf(element, { scrolling: true });
  if (area === null) return;
  let tries = 0;
  const settle = () => {
    area.removeEventListener("scrollend", settle);
    if (!element.isConnected) return;
    const offset = element.getBoundingClientRect().top - area.getBoundingClientRect().top;
    const margin = Number.parseFloat(getComputedStyle(element).scrollMarginTop) || 0;
    if (Math.abs(offset - margin) <= LANDING_TOLERANCE_PX || ++tries > LANDING_TRIES) return;
    area.addEventListener("scrollend", settle);
    element.scrollIntoView({ behavior: "instant", block: "start" });
  };
  area.addEventListener("scrollend", settle);
}

/**
 * One change puts the cursor at the heading and, in a long document, lays
 * out the blocks from it down, and only those; the scroll then lays them out
 * once, and the focus that follows neither scrolls nor lays out again.
 */
function scrollToHeading(editor: Editor | null, item: OutlineItem) {
  if (editor === null || editor.isDestroyed) return;
  try {
    const { view } = editor;
    const element = headingElement(view.dom, item.id);
    if (element === null) return;
    // The heading is found by its anchor: positions move with every key press before it.
    view.dispatch(jumpTo(view.state.tr, view.posAtDOM(element, 0)));
    // A heading that was not laid out is drawn anew as it comes in: the element to scroll to is the new one.
    const shown = headingElement(view.dom, item.id) ?? element;
    // There a smooth scroll would lay out other blocks on its way and lose the heading's: it jumps.
    if (nearRange(view.state) === null) scrollToTop(shown);
    else shown.scrollIntoView({ behavior: "instant", block: "start" });
    view.focus();
  } catch {
    // A heading that went away meanwhile is simply not reached.
  }
}

interface EntriesProps {
  nodes: OutlineNode[];
  editor: Editor | null;
  depth: number;
  activeId: string | null;
  /** Ids of the entries in this list and below: only a list holding the active entry (now or before) renders again. */
  within: ReadonlySet<string>;
}

function Rows({ nodes, editor, depth, activeId }: EntriesProps) {
  return nodes.map((node) => (
    <li key={node.id}>
      <a
        href={`#${node.id}`}
        title={node.text}
        className={styles.outlineLink}
        data-active={node.id === activeId ? "" : undefined}
        style={{ paddingLeft: 8 + depth * 14 }}
        onClick={(event) => {
          event.preventDefault();
          scrollToHeading(editor, node);
        }}
      >
        {node.text === "" ? <em>{ribbonTexts.untitledHeading}</em> : node.text}
      </a>
      {node.children.length > 0 && (
        <MemoEntries nodes={node.children} editor={editor} depth={depth + 1} activeId={activeId} within={idsWithin(node.children)} />
      )}
    </li>
  ));
}

/**
 * A list of thousands of entries renders in parts: a changed heading renders
 * again only its part, and the page lays out only the parts near the
 * outline's visible area.
 */
const ROWS_PER_PART = 64;

function Entries({ nodes, editor, depth, activeId }: EntriesProps) {
  const parts: OutlineNode[][] = [];
  for (let i = 0; i < nodes.length; i += ROWS_PER_PART) parts.push(nodes.slice(i, i + ROWS_PER_PART));
  const rows = (part: OutlineNode[]) => <MemoRows nodes={part} editor={editor} depth={depth} activeId={activeId} within={idsWithin(part)} />;
  return (
    <ul className={styles.outlineList} data-depth={depth}>
      {parts.length === 1
        ? rows(parts[0] as OutlineNode[])
        : parts.map((part, i) => (
            <li key={i} role="none" className={styles.outlinePart}>
              <ul role="none" className={styles.outlineList} data-depth={depth}>
                {rows(part)}
              </ul>
            </li>
          ))}
    </ul>
  );
}

const subtreeIds = new WeakMap<OutlineNode[], Set<string>>();
function idsWithin(nodes: OutlineNode[]): Set<string> {
  let ids = subtreeIds.get(nodes);
  if (ids === undefined) {
    ids = new Set<string>();
    const add = (list: OutlineNode[]) => {
      for (const node of list) {
        (ids as Set<string>).add(node.id);
        add(node.children);
      }
    };
    add(nodes);
    subtreeIds.set(nodes, ids);
  }
  return ids;
}

/** Whether entries render as before but for their nodes: a new active heading renders only the lists and parts on its way. */
const sameBesidesNodes = (before: EntriesProps, after: EntriesProps): boolean =>
  before.editor === after.editor &&
  before.depth === after.depth &&
  (before.activeId === after.activeId ||
    !((before.activeId !== null && after.within.has(before.activeId)) || (after.activeId !== null && after.within.has(after.activeId))));

/** Lists built again keep the entries that did not change (`buildOutlineTree`); a part is sliced afresh each time. */
const MemoEntries = memo(Entries, (before, after) => before.nodes === after.nodes && sameBesidesNodes(before, after));
const MemoRows = memo(
  Rows,
  (before, after) =>
    before.nodes.length === after.nodes.length && before.nodes.every((node, i) => node === after.nodes[i]) && sameBesidesNodes(before, after),
);

/** The table of contents beside the text, with a drag separator for its width. */
export function Outline({ editor, items, activeId, width, title, emptyText, collapseText, onCollapse, onResize }: OutlineProps) {
  const drag = useRef<{ x: number; width: number } | null>(null);
  const shown = useRef<OutlineNode[]>([]);
  const tree = useMemo(() => {
    shown.current = buildOutlineTree(items, shown.current);
    return shown.current;
  }, [items]);

  const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    event.preventDefault();
    event.currentTarget.setPointerCapture(event.pointerId);
    drag.current = { x: event.clientX, width };
  };
  const moved = (event: ReactPointerEvent<HTMLDivElement>, done: boolean) => {
    const start = drag.current;
    if (start === null) return;
    if (done) drag.current = null;
    onResize(clampOutlineWidth(start.width + event.clientX - start.x), done);
  };

  return (
    <aside className={styles.outline} style={{ width }} data-testid="editor-outline" aria-label={title}>
      <header className={styles.outlineHeader}>
        <span>{title}</span>
        <button type="button" className={styles.iconButton} aria-label={collapseText} title={collapseText} onClick={onCollapse}>
          <PanelLeftClose size={16} aria-hidden />
        </button>
      </header>
      <nav className={styles.outlineBody}>
        {tree.length === 0 ? (
          <p className={styles.outlineEmpty}>{emptyText}</p>
        ) : (
          <MemoEntries nodes={tree} editor={editor} depth={0} activeId={activeId} within={idsWithin(tree)} />
        )}
      </nav>
      <div
        role="separator"
        aria-orientation="vertical"
        aria-label={ribbonTexts.resizeOutline}
        className={styles.outlineResizer}
        onPointerDown={onPointerDown}
        onPointerMove={(event) => moved(event, false)}
        onPointerUp={(event) => moved(event, true)}
      />
    </aside>
  );
}
