/**
 * The centre pane: breadcrumbs, the item count, the list/grid switch and the
 * shown folder's children as a sortable list or grid, with click, Ctrl/Shift
 * and rubber-band selection, inline rename and the context menus.
 */
import { useVirtualizer } from "@tanstack/react-virtual";
import { Folder, LayoutGrid, List } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type MouseEvent, type PointerEvent } from "react";
import { BUS, isRecord, useBusListener } from "../../lib/bus";
import type { ResourceNode } from "../../resources";
import type { WorkspaceNode } from "../../workspaces";
import { dropZoneProps, getDragHandleProps, type DragState } from "../dnd/dragStore";
import { PaneContextMenu, SEPARATOR, type MenuEntry } from "../menu/ContextMenu";
import {
  createEntries,
  fileEntriesCenter,
  folderEntriesCenter,
  importEntries,
  multiEntries,
  openInDefaultApp,
  type MenuContext,
} from "../menu/nodeMenus";
import { texts as menuTexts } from "../menu/texts";
import { EmptyState } from "../model/EmptyState";
import { InlineRename } from "../model/InlineRename";
import {
  compareNodes,
  fileTypeLabel,
  formatTime,
  isFolderNode,
  isMarkdownName,
  nodeIcon,
  type SortState,
} from "../model/tree";
import { canDrop } from "../operations/rules";
import type { Explorer } from "../operations/useExplorer";
import { texts } from "./texts";
import { useFolderPages } from "./useFolderPages";
import styles from "../explorer.module.css";

type ColumnField = "name" | "kind" | "updatedAt" | "size";
const COLUMNS: ColumnField[] = ["name", "kind", "updatedAt", "size"];
const LIST_ROW = 36;
const GRID_ROW = 128;

export function gridColumns(width: number): number {
  if (width >= 1024) return 6;
  if (width >= 768) return 5;
  if (width >= 640) return 4;
  return 3;
}

/** Which breadcrumb segments show: all, or the first, an ellipsis and the last three. */
export function breadcrumbLayout<T>(segments: T[], expanded: boolean): { shown: Array<T | "…">; hidden: T[] } {
  if (expanded || segments.length <= 5) return { shown: segments, hidden: [] };
  return { shown: [segments[0] as T, "…", ...segments.slice(-3)], hidden: segments.slice(1, -3) };
}

export function nextColumnSort(current: SortState, field: ColumnField): SortState {
  if (current.field === field) return { field, order: current.order === "asc" ? "desc" : "asc" };
  return { field, order: field === "name" ? "asc" : "desc" };
}

interface FolderViewProps {
  workspace: WorkspaceNode | undefined;
  explorer: Explorer;
  dragState: DragState;
  workspaces: WorkspaceNode[];
  onOpenMarkdownInline?: (workspaceId: string, node: ResourceNode) => void;
}

export function FolderView({ workspace, explorer, dragState, workspaces, onOpenMarkdownInline }: FolderViewProps) {
  const workspaceId = workspace?.id ?? null;
  const folderId = explorer.currentFolderId;
  const pages = useFolderPages(workspaceId, folderId, workspaces);
  const [sort, setSort] = useState<SortState>({ field: "name", order: "asc" });
  const [crumbsOpen, setCrumbsOpen] = useState(false);
  const [renamingId, setRenamingId] = useState<string | null>(null);
  const [menuNode, setMenuNode] = useState<ResourceNode | null>(null);
  const [band, setBand] = useState<{ x0: number; y0: number; x1: number; y1: number } | null>(null);
  const [windowWidth, setWindowWidth] = useState(() => window.innerWidth);
  const scrollRef = useRef<HTMLDivElement>(null);
  const clickTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const dragTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    const onResize = () => setWindowWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  useEffect(() => setCrumbsOpen(false), [folderId, workspaceId]);

  // The pages carry no children; the root's tree does (grid counts, sort rule 2).
  const treeById = useMemo(() => new Map(explorer.currentItems.map((n) => [n.id, n])), [explorer.currentItems]);
  const items = useMemo(() => {
    const merged = pages.items.map((item) => {
      const known = treeById.get(item.id);
      return known?.children !== undefined ? { ...item, children: known.children } : item;
    });
    return merged.sort((a, b) => compareNodes(a, b, sort));
  }, [pages.items, treeById, sort]);
  const orderedIds = useMemo(() => items.map((n) => n.id), [items]);
  const count = Math.max(pages.total, items.length);

  const columns = explorer.viewMode === "grid" ? gridColumns(windowWidth) : 1;
  // Rows not loaded yet keep their place, so the scroll bar spans the whole folder.
  const rowCount = Math.ceil(Math.max(items.length, pages.hasMore ? pages.total : 0) / columns);
  const virtualizer = useVirtualizer({
    count: rowCount,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => (explorer.viewMode === "grid" ? GRID_ROW : LIST_ROW),
    overscan: Math.ceil(200 / LIST_ROW),
    initialRect: { width: 800, height: 600 },
  });
  const virtualRows = virtualizer.getVirtualItems();
  const lastRow = virtualRows[virtualRows.length - 1];
  useEffect(() => {
    if (lastRow !== undefined && pages.hasMore && (lastRow.index + 1) * columns >= items.length - 60) pages.loadMore();
  }, [lastRow?.index, pages.hasMore, items.length, columns]); // eslint-disable-line react-hooks/exhaustive-deps

  // A new item's rename request can come before the folder's pages have reloaded
  // with it; it waits for the item to arrive, as long as the folder stays open.
  const [pendingRenameId, setPendingRenameId] = useState<string | null>(null);
  useEffect(() => setPendingRenameId(null), [folderId, workspaceId]);
  useBusListener(BUS.rename, (detail) => {
    if (!isRecord(detail) || typeof detail.nodeId !== "string") return;
    if (detail.surface !== undefined && detail.surface !== "center") return;
    setPendingRenameId(detail.nodeId);
  });
  useEffect(() => {
    if (pendingRenameId === null) return;
    const index = items.findIndex((n) => n.id === pendingRenameId);
    if (index < 0) return;
    setPendingRenameId(null);
    virtualizer.scrollToIndex(Math.floor(index / columns));
    setRenamingId(pendingRenameId);
  }, [pendingRenameId, items, columns]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(
    () => () => {
      if (clickTimer.current !== null) clearTimeout(clickTimer.current);
      if (dragTimer.current !== null) clearTimeout(dragTimer.current);
    },
    [],
  );

  // An internal drag that rests on a folder item for 500 ms opens that folder.
  const target = dragState.target;
  const targetKey = target === null ? null : `${target.workspaceId}/${target.folderId ?? ""}/${target.kind}`;
  useEffect(() => {
    if (dragTimer.current !== null) clearTimeout(dragTimer.current);
    dragTimer.current = null;
    if (target === null || !dragState.isDragging || target.kind !== "folder" || target.workspaceId !== workspaceId) return;
    if (!items.some((n) => n.id === target.folderId)) return;
    dragTimer.current = setTimeout(() => {
      if (target.folderId !== null) explorer.onNavigate(target.folderId);
    }, 500);
  }, [targetKey, dragState.isDragging]); // eslint-disable-line react-hooks/exhaustive-deps

  const cancelPendingClick = () => {
    if (clickTimer.current !== null) clearTimeout(clickTimer.current);
    clickTimer.current = null;
  };

  const onItemClick = (event: MouseEvent, node: ResourceNode) => {
    event.stopPropagation();
    if (event.ctrlKey || event.metaKey) {
      cancelPendingClick();
      explorer.onItemMultiSelect(node.id);
    } else if (event.shiftKey) {
      cancelPendingClick();
      explorer.onItemRangeSelect(node.id, orderedIds);
    } else if (isFolderNode(node)) {
      cancelPendingClick();
      clickTimer.current = setTimeout(() => {
        clickTimer.current = null;
        explorer.onItemSelect(node.id);
      }, 250);
    } else {
      explorer.onItemSelect(node.id);
    }
  };

  const onItemDoubleClick = (node: ResourceNode) => {
    cancelPendingClick();
    if (workspaceId === null) return;
    if (isFolderNode(node)) explorer.onNavigate(node.id);
    else if (isMarkdownName(node.name)) onOpenMarkdownInline?.(workspaceId, node);
    else openInDefaultApp(workspaceId, node);
  };

  const dragNodes = (node: ResourceNode) => () => {
    const ids = explorer.selectedItemIds;
    if (ids.length > 1 && ids.includes(node.id)) return items.filter((n) => ids.includes(n.id));
    return [node];
  };

  const menuEntries = (): MenuEntry[] => {
    if (workspaceId === null) return [];
    const ctx: MenuContext = { explorer, workspaceId, surface: "center", startRename: setRenamingId };
    if (menuNode !== null) {
      const ids = explorer.selectedItemIds;
      if (ids.length > 1 && ids.includes(menuNode.id)) {
        return multiEntries(ctx, items.filter((n) => ids.includes(n.id)), ids.length);
      }
      return isFolderNode(menuNode) ? folderEntriesCenter(ctx, menuNode) : fileEntriesCenter(ctx, menuNode);
    }
    return [
      ...createEntries(ctx, folderId),
      SEPARATOR,
      ...importEntries(workspaceId, folderId),
      ...(explorer.clipboardItem !== null && explorer.canPaste(workspaceId, folderId)
        ? [SEPARATOR, { label: menuTexts.paste, shortcut: "Ctrl+V", onSelect: () => explorer.onPaste(workspaceId, folderId) }]
        : []),
    ];
  };

  // Rubber band: a plain press on blank space selects what the rectangle touches.
  const onPanePointerDown = (event: PointerEvent<HTMLDivElement>) => {
    const element = event.target as HTMLElement;
    if (element.closest("input, textarea") === null) scrollRef.current?.focus({ preventScroll: true });
    if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey) return;
    if (element.closest("[data-item-id], button, input") !== null) return;
    explorer.onClearSelection();
    setBand({ x0: event.clientX, y0: event.clientY, x1: event.clientX, y1: event.clientY });
  };

  const onPanePointerMove = (event: PointerEvent<HTMLDivElement>) => {
    if (band === null) return;
    if ((event.buttons & 1) === 0) {
      setBand(null);
      return;
    }
    const next = { ...band, x1: event.clientX, y1: event.clientY };
    setBand(next);
    const left = Math.min(next.x0, next.x1);
    const right = Math.max(next.x0, next.x1);
    const top = Math.min(next.y0, next.y1);
    const bottom = Math.max(next.y0, next.y1);
    const hits: string[] = [];
    scrollRef.current?.querySelectorAll<HTMLElement>("[data-item-id]").forEach((el) => {
      const box = el.getBoundingClientRect();
      if (box.right >= left && box.left <= right && box.bottom >= top && box.top <= bottom) hits.push(el.dataset.itemId as string);
    });
    explorer.onSetSelection(hits);
  };

  if (workspace === undefined) {
    return <EmptyState icon="📂" title={texts.noWorkspace} testId="folder-no-workspace" />;
  }

  const selected = new Set(explorer.selectedItemIds);
  const segments = explorer.breadcrumbPath as Array<WorkspaceNode | ResourceNode>;
  const crumbs = breadcrumbLayout(segments, crumbsOpen);
  const isDropTarget = (id: string) =>
    dragState.target?.kind === "folder" &&
    dragState.target.folderId === id &&
    (dragState.isOsDrag || canDrop(workspace.id, id, workspaces, dragState.source));
  const draggedIds = new Set(dragState.source?.nodes.map((n) => n.id) ?? []);

  const itemProps = (node: ResourceNode) => ({
    "data-item-id": node.id,
    "data-node-name": node.name,
    "data-testid": `item-${node.id}`,
    "aria-selected": selected.has(node.id),
    ...(isFolderNode(node) ? dropZoneProps({ workspaceId: workspace.id, folderId: node.id, kind: "folder" }) : {}),
    ...(renamingId === node.id ? {} : getDragHandleProps(dragNodes(node), workspace.id)),
    onClick: (event: MouseEvent) => renamingId !== node.id && onItemClick(event, node),
    onDoubleClick: () => renamingId !== node.id && onItemDoubleClick(node),
    onContextMenu: () => setMenuNode(node),
  });

  const itemClass = (node: ResourceNode, base: string | undefined) =>
    [base, selected.has(node.id) ? styles.selected : "", isDropTarget(node.id) ? styles.dropTarget : "", draggedIds.has(node.id) ? styles.dragging : ""].join(" ");

  const nameOrRename = (node: ResourceNode, className: string | undefined) =>
    renamingId === node.id ? (
      <InlineRename
        name={node.name}
        isFile={!isFolderNode(node)}
        onCancel={() => setRenamingId(null)}
        onCommit={(next) => {
          setRenamingId(null);
          explorer.onRenameNode(workspace.id, node.id, next);
        }}
      />
    ) : (
      <span className={className} title={node.name}>
        {node.name}
      </span>
    );

  const header = (
    <div className={styles.folderHeader}>
      <nav className={styles.crumbs} aria-label="breadcrumb">
        {crumbs.shown.map((segment, i) => {
          const last = i === crumbs.shown.length - 1;
          if (segment === "…") {
            const names = crumbs.hidden.map((s) => s.name).join(" / ");
            return (
              <span key="ellipsis" className={styles.crumbWrap}>
                <button type="button" className={styles.crumb} title={texts.expandHidden(crumbs.hidden.length, names)} onClick={() => setCrumbsOpen(true)}>
                  …
                </button>
                <span className={styles.crumbSep}>/</span>
              </span>
            );
          }
          return (
            <span key={segment.id} className={styles.crumbWrap}>
              <button
                type="button"
                className={`${styles.crumb} ${last ? styles.crumbCurrent : ""}`}
                title={segment.name}
                aria-current={last ? "page" : undefined}
                onClick={() => explorer.onNavigate(segment.id)}
              >
                {i === 0 && <Folder size={14} aria-hidden />}
                <span className={styles.crumbText}>{segment.name}</span>
              </button>
              {!last && <span className={styles.crumbSep}>/</span>}
            </span>
          );
        })}
      </nav>
      <span className={styles.count} data-testid="folder-count">
        {texts.count(count)}
      </span>
      <div className={styles.modeSwitch}>
        <button
          type="button"
          title={texts.listView}
          aria-label={texts.listView}
          aria-pressed={explorer.viewMode === "list"}
          className={`${styles.iconButton} ${explorer.viewMode === "list" ? styles.modeActive : ""}`}
          onClick={() => explorer.onViewModeChange("list")}
        >
          <List size={16} />
        </button>
        <button
          type="button"
          title={texts.gridView}
          aria-label={texts.gridView}
          aria-pressed={explorer.viewMode === "grid"}
          className={`${styles.iconButton} ${explorer.viewMode === "grid" ? styles.modeActive : ""}`}
          onClick={() => explorer.onViewModeChange("grid")}
        >
          <LayoutGrid size={16} />
        </button>
      </div>
    </div>
  );

  const columnHeader =
    explorer.viewMode === "list" ? (
      <div className={styles.listHeader} role="row">
        {COLUMNS.map((field) => {
          const active = sort.field === field;
          const label = texts.columns[field];
          return (
            <button
              key={field}
              type="button"
              className={`${styles.columnHeader} ${styles[`col_${field}`]} ${active ? styles.columnActive : ""}`}
              title={texts.sortTip(label, active && sort.order === "asc" ? texts.desc : texts.asc)}
              onClick={() => setSort(nextColumnSort(sort, field))}
            >
              {label}
              {active ? (sort.order === "asc" ? " ↑" : " ↓") : ""}
            </button>
          );
        })}
      </div>
    ) : null;

  let body;
  if (pages.error !== null && items.length === 0) {
    body = (
      <EmptyState icon="⚠️" body={texts.loadFailed(pages.error)} action={{ label: texts.retry, onClick: pages.retry }} testId="folder-error" />
    );
  } else if (!pages.loading && items.length === 0) {
    body = <EmptyState icon="📭" title={texts.emptyFolder} body={texts.emptyHint} testId="folder-empty" />;
  } else {
    body = (
      <div style={{ height: virtualizer.getTotalSize(), position: "relative", width: "100%" }}>
        {virtualRows.map((row) => {
          if (explorer.viewMode === "list") {
            const node = items[row.index];
            if (node === undefined) {
              return <div key={row.key} className={`${styles.listRow} ${styles.pendingRow}`} style={{ top: row.start, height: LIST_ROW }} aria-hidden />;
            }
            return (
              <div
                key={node.id}
                className={itemClass(node, styles.listRow)}
                style={{ top: row.start, height: LIST_ROW }}
                role="row"
                {...itemProps(node)}
              >
                <span className={`${styles.cell} ${styles.col_name}`}>
                  <span className={styles.rowIcon} aria-hidden>
                    {nodeIcon(node)}
                  </span>
                  {nameOrRename(node, styles.itemName)}
                </span>
                <span className={`${styles.cell} ${styles.col_kind}`} title={node.extension !== undefined ? `.${node.extension}` : undefined}>
                  {fileTypeLabel(node)}
                </span>
                <span className={`${styles.cell} ${styles.col_updatedAt}`}>{formatTime(node.updatedAt)}</span>
                <span className={`${styles.cell} ${styles.col_size}`}>{node.size ?? "-"}</span>
              </div>
            );
          }
          const cells = items.slice(row.index * columns, row.index * columns + columns);
          if (cells.length === 0) return <div key={row.key} className={styles.gridRow} style={{ top: row.start, height: GRID_ROW }} aria-hidden />;
          return (
            <div
              key={row.key}
              className={styles.gridRow}
              style={{ top: row.start, height: GRID_ROW, gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` }}
            >
              {cells.map((node) => (
                <div key={node.id} className={itemClass(node, styles.gridCell)} {...itemProps(node)}>
                  <span className={styles.gridIcon} aria-hidden>
                    {nodeIcon(node)}
                  </span>
                  {nameOrRename(node, styles.gridName)}
                  <span className={styles.gridMeta}>
                    {isFolderNode(node) ? texts.folderItems(node.children?.length ?? 0) : (node.size ?? "-")}
                  </span>
                </div>
              ))}
            </div>
          );
        })}
      </div>
    );
  }

  return (
    <div className={styles.folderView} data-testid="folder-view">
      {header}
      {columnHeader}
      <PaneContextMenu entries={menuEntries} testId="folder-menu">
        <div
          ref={scrollRef}
          className={styles.folderScroll}
          tabIndex={0}
          data-surface="center"
          data-drag-scroll
          data-testid="folder-scroll"
          {...dropZoneProps({ workspaceId: workspace.id, folderId, kind: "center-blank" })}
          onContextMenuCapture={(event) => {
            if ((event.target as HTMLElement).closest("[data-item-id]") === null) setMenuNode(null);
          }}
          onPointerDown={onPanePointerDown}
          onPointerMove={onPanePointerMove}
          onPointerUp={() => setBand(null)}
          onPointerLeave={() => setBand(null)}
        >
          {body}
        </div>
      </PaneContextMenu>
      {band !== null && (
        <div
          className={styles.band}
          style={{
            left: Math.min(band.x0, band.x1),
            top: Math.min(band.y0, band.y1),
            width: Math.abs(band.x1 - band.x0),
            height: Math.abs(band.y1 - band.y0),
          }}
        />
      )}
    </div>
  );
}
