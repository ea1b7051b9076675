/**
 * The left pane: every workspace of the profile with its folder tree, a
 * name/tag filter, per-level sorting, inline rename, the context menus, and
 * drag handles and drop zones for moving nodes. Only view state lives here.
 */
import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronDown, ChevronRight, Folder, Plus, X } from "lucide-react";
import { useDeferredValue, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { BUS, dispatchBus, isRecord, useBusListener } from "../../lib/bus";
import type { ResourceNode } from "../../resources";
import { Tooltip } from "../../ui/Tooltip";
import type { WorkspaceNode } from "../../workspaces";
import { canDrop } from "../operations/rules";
import type { Explorer } from "../operations/useExplorer";
import { dropZoneProps, getDragHandleProps, type DragState } from "../dnd/dragStore";
import { EmptyState } from "../model/EmptyState";
import { InlineRename } from "../model/InlineRename";
import {
  allFolderIds,
  findNode,
  isExpandable,
  isFolderNode,
  isMarkdownName,
  nextSort,
  nodeIcon,
  pathTo,
  type SortField,
  type SortState,
} from "../model/tree";
import { PaneContextMenu, SEPARATOR, type MenuEntry } from "../menu/ContextMenu";
import {
  createEntries,
  exportEntry,
  fileEntriesTree,
  importEntries,
  multiEntries,
  openInDefaultApp,
  clipboardEntries,
  renameDeleteEntries,
  desktopOnly,
  type MenuContext,
} from "../menu/nodeMenus";
import { texts as menuTexts } from "../menu/texts";
import { filterTree, ROW_HEIGHT, visibleNodes, type TreeRow } from "./rows";
import { texts } from "./texts";
import type { WorkspaceRequests } from "./types";
import styles from "../explorer.module.css";

interface WorkspaceTreeProps {
  workspaces: WorkspaceNode[];
  activeWorkspaceId: string;
  explorer: Explorer;
  dragState: DragState;
  requests: WorkspaceRequests;
  onOpenMarkdownInline?: (workspaceId: string, node: ResourceNode) => void;
}

type MenuTarget = { kind: "node"; node: ResourceNode; workspaceId: string } | { kind: "workspace"; workspace: WorkspaceNode } | null;

const SORT_FIELDS: Array<{ field: SortField; icon: string; label: string }> = [
  { field: "name", icon: "🔤", label: menuTexts.sortName },
  { field: "kind", icon: "🏷️", label: menuTexts.sortKind },
  { field: "updatedAt", icon: "🕒", label: menuTexts.sortUpdated },
  { field: "size", icon: "📏", label: menuTexts.sortSize },
];

export function WorkspaceTree({ workspaces, activeWorkspaceId, explorer, dragState, requests, onOpenMarkdownInline }: WorkspaceTreeProps) {
  const [expandedWorkspaces, setExpandedWorkspaces] = useState<Set<string>>(() => new Set([activeWorkspaceId]));
  const [revealed, setRevealed] = useState<Set<string>>(new Set());
  const [expandedFolders, setExpandedFolders] = useState<Set<string>>(new Set());
  const [sort, setSort] = useState<SortState>({ field: "default", order: "asc" });
  const [filterText, setFilterText] = useState("");
  const deferredFilter = useDeferredValue(filterText.trim());
  const [renamingId, setRenamingId] = useState<string | null>(null);
  const [menuTarget, setMenuTarget] = useState<MenuTarget>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const hoverTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const hoverKey = useRef<string | null>(null);

  useEffect(() => {
    if (activeWorkspaceId !== "") setExpandedWorkspaces((prev) => (prev.has(activeWorkspaceId) ? prev : new Set(prev).add(activeWorkspaceId)));
  }, [activeWorkspaceId]);

  useEffect(() => {
    if (!dragState.isDragging) setRevealed((prev) => (prev.size === 0 ? prev : new Set()));
  }, [dragState.isDragging]);

  useBusListener(BUS.rename, (detail) => {
    if (!isRecord(detail) || typeof detail.nodeId !== "string" || detail.surface === "center") return;
    const id = detail.nodeId;
    if (workspaces.some((w) => findNode(w.children, id) !== null)) setRenamingId(id);
  });

  useBusListener(BUS.focus, (detail) => {
    if (!isRecord(detail)) return;
    const wsId = typeof detail.targetWorkspaceId === "string" ? detail.targetWorkspaceId : activeWorkspaceId;
    if (wsId !== activeWorkspaceId) setRevealed((prev) => new Set(prev).add(wsId));
    if (typeof detail.targetFolderId === "string") {
      const workspace = workspaces.find((w) => w.id === wsId);
      const path = pathTo(workspace?.children, detail.targetFolderId);
      setExpandedFolders((prev) => {
        const next = new Set(prev);
        path.forEach((n) => next.add(n.id));
        return next;
      });
    }
  });

  const active = workspaces.find((w) => w.id === activeWorkspaceId);
  const filter = useMemo(
    () => (deferredFilter === "" || active === undefined ? null : filterTree(active.children, deferredFilter)),
    [active, deferredFilter],
  );

  const rows = useMemo(() => {
    const out: TreeRow[] = [{ kind: "section", key: "section-ws", label: "workspaces" }];
    for (const workspace of workspaces) {
      const open = expandedWorkspaces.has(workspace.id) || revealed.has(workspace.id);
      out.push({ kind: "workspace", key: `ws-${workspace.id}`, workspace, expanded: open });
      if (open) {
        const wsFilter = workspace.id === activeWorkspaceId ? filter : null;
        for (const item of visibleNodes(workspace, expandedFolders, sort, wsFilter)) {
          out.push({ kind: "node", key: item.node.id, workspaceId: workspace.id, ...item });
        }
      } else if (dragState.isDragging) {
        out.push({ kind: "gap", key: `gap-${workspace.id}` });
      }
    }
    out.push({ kind: "section", key: "section-tpl", label: "templates" });
    out.push({ kind: "template", key: "tpl-mine", which: "mine" });
    out.push({ kind: "template", key: "tpl-market", which: "market" });
    return out;
  }, [workspaces, expandedWorkspaces, revealed, expandedFolders, sort, filter, activeWorkspaceId, dragState.isDragging]);

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: (i) => ROW_HEIGHT[(rows[i] as TreeRow).kind],
    overscan: 10,
    getItemKey: (i) => (rows[i] as TreeRow).key,
    initialRect: { width: 280, height: 480 },
  });

  const visibleIdsOf = (workspaceId: string) =>
    rows.filter((r): r is Extract<TreeRow, { kind: "node" }> => r.kind === "node" && r.workspaceId === workspaceId).map((r) => r.node.id);

  const toggleFolder = (id: string) =>
    setExpandedFolders((prev) => {
      const next = new Set(prev);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const setFolders = (ids: string[], on: boolean) =>
    setExpandedFolders((prev) => {
      const next = new Set(prev);
      ids.forEach((id) => (on ? next.add(id) : next.delete(id)));
      return next;
    });

  const setWorkspaceOpen = (id: string, on: boolean) =>
    setExpandedWorkspaces((prev) => {
      const next = new Set(prev);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  // Hovering a target during a drag for 500 ms opens it.
  const target = dragState.target;
  useEffect(() => {
    const key = target === null ? null : `${target.workspaceId}/${target.folderId ?? ""}/${target.kind}`;
    if (key === hoverKey.current) return;
    hoverKey.current = key;
    if (hoverTimer.current !== null) clearTimeout(hoverTimer.current);
    hoverTimer.current = null;
    if (target === null || !dragState.isDragging) return;
    hoverTimer.current = setTimeout(() => {
      if (target.kind === "workspace-root") {
        setRevealed((prev) => new Set(prev).add(target.workspaceId));
        if (target.workspaceId !== activeWorkspaceId) explorer.onWorkspaceSelect(target.workspaceId);
      } else if (target.kind === "folder" && target.folderId !== null) {
        const workspace = workspaces.find((w) => w.id === target.workspaceId);
        const folder = findNode(workspace?.children, target.folderId);
        if (folder !== null && isExpandable(folder) && !expandedFolders.has(folder.id)) {
          setFolders(pathTo(workspace?.children, folder.id).map((n) => n.id), true);
          setRevealed((prev) => new Set(prev).add(target.workspaceId));
        }
      }
    }, 500);
  }, [target, dragState.isDragging]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => () => {
    if (hoverTimer.current !== null) clearTimeout(hoverTimer.current);
  }, []);

  const isTarget = (workspaceId: string, folderId: string | null) =>
    dragState.target !== null && dragState.target.workspaceId === workspaceId && dragState.target.folderId === folderId &&
    (dragState.isOsDrag || canDrop(workspaceId, folderId, workspaces, dragState.source));

  const draggedIds = new Set(dragState.source?.nodes.map((n) => n.id) ?? []);

  const menuCtx = (workspaceId: string): MenuContext => ({ explorer, workspaceId, surface: "left", startRename: setRenamingId });

  const sortEntries = (): MenuEntry[] => [
    ...SORT_FIELDS.map(({ field, icon, label }) => ({
      icon,
      label,
      shortcut: sort.field === field ? (sort.order === "asc" ? "↑" : "↓") : "",
      onSelect: () => setSort(nextSort(sort, field)),
    })),
    SEPARATOR,
    { icon: "↩️", label: menuTexts.sortDefault, shortcut: sort.field === "default" ? "•" : "", onSelect: () => setSort(nextSort(sort, "default")) },
  ];

  const menuEntries = (): MenuEntry[] => {
    if (menuTarget === null) return [];
    if (menuTarget.kind === "workspace") {
      const ws = menuTarget.workspace;
      const ctx = menuCtx(ws.id);
      const open = expandedWorkspaces.has(ws.id);
      const folders = allFolderIds(ws.children);
      return [
        { icon: "🔽", label: menuTexts.expandAll, onSelect: () => { setFolders(folders, true); setWorkspaceOpen(ws.id, true); } },
        ...(open ? [{ icon: "🔼", label: menuTexts.collapseAll, onSelect: () => { setFolders(folders, false); setWorkspaceOpen(ws.id, false); } }] : []),
        SEPARATOR,
        { icon: "🔀", label: menuTexts.sortBy, submenu: sortEntries() },
        SEPARATOR,
        ...createEntries(ctx, null),
        SEPARATOR,
        ...importEntries(ws.id, null),
        ...(explorer.canPaste(ws.id, null) ? [{ label: menuTexts.pasteToRoot, shortcut: "Ctrl+V", onSelect: () => explorer.onPaste(ws.id, null) }] : []),
        SEPARATOR,
        {
          icon: "📤",
          label: menuTexts.exportWorkspace,
          onSelect: desktopOnly(() => dispatchBus(BUS.exportRequest, { workspaceId: ws.id, scope: { kind: "workspace", label: ws.name, resourceIds: [] } })),
        },
        SEPARATOR,
        { icon: "🔗", label: ws.type === "shared" ? menuTexts.manageMembers : menuTexts.share, onSelect: () => requests.onShareWorkspace(ws) },
        { icon: "✏️", label: menuTexts.editWorkspace, onSelect: () => requests.onEditWorkspace(ws) },
        SEPARATOR,
        { icon: "🗑️", label: menuTexts.deleteWorkspace, danger: true, onSelect: () => requests.onDeleteWorkspace(ws) },
      ];
    }
    const { node, workspaceId } = menuTarget;
    const ctx = menuCtx(workspaceId);
    const ids = explorer.selectedItemIds;
    if (ids.length > 1 && ids.includes(node.id)) {
      const ws = workspaces.find((w) => w.id === workspaceId);
      const nodes = ids.map((id) => findNode(ws?.children, id)).filter((n): n is ResourceNode => n !== null);
      return multiEntries(ctx, nodes, ids.length);
    }
    if (!isFolderNode(node)) return fileEntriesTree(ctx, node);
    const open = expandedFolders.has(node.id);
    const below = [node.id, ...allFolderIds(node.children)];
    return [
      ...(isExpandable(node)
        ? [
            { icon: "🔽", label: menuTexts.expandAll, onSelect: () => setFolders(below, true) },
            ...(open ? [{ icon: "🔼", label: menuTexts.collapseAll, onSelect: () => setFolders(below, false) }] : []),
            SEPARATOR,
          ]
        : []),
      { icon: "🔀", label: menuTexts.sortBy, submenu: sortEntries() },
      SEPARATOR,
      ...createEntries(ctx, node.id),
      SEPARATOR,
      ...importEntries(workspaceId, node.id),
      SEPARATOR,
      ...clipboardEntries(ctx, node, true),
      SEPARATOR,
      exportEntry(workspaceId, node, "folder"),
      SEPARATOR,
      ...renameDeleteEntries(ctx, node),
    ];
  };

  const focusPane = (event: MouseEvent) => {
    if ((event.target as HTMLElement).closest("input, textarea") === null) scrollRef.current?.focus({ preventScroll: true });
  };

  const clickNode = (event: MouseEvent, node: ResourceNode, workspaceId: string) => {
    const switchTo = () => {
      if (workspaceId !== activeWorkspaceId) explorer.onWorkspaceSelect(workspaceId);
    };
    if (event.ctrlKey || event.metaKey) {
      switchTo();
      explorer.onItemMultiSelect(node.id);
    } else if (event.shiftKey) {
      window.getSelection()?.removeAllRanges();
      switchTo();
      explorer.onItemRangeSelect(node.id, visibleIdsOf(workspaceId));
    } else {
      switchTo();
      explorer.onItemSelect(node.id);
    }
  };

  const doubleClickNode = (node: ResourceNode, workspaceId: string) => {
    if (isFolderNode(node)) explorer.onNavigate(node.id);
    else if (isMarkdownName(node.name)) onOpenMarkdownInline?.(workspaceId, node);
    else openInDefaultApp(workspaceId, node);
  };

  const selected = new Set(explorer.selectedItemIds);

  const renderRow = (row: TreeRow) => {
    switch (row.kind) {
      case "section":
        return row.label === "workspaces" ? (
          <div className={styles.treeSection}>
            <span>{texts.section}</span>
            <Tooltip text={texts.newWorkspace}>
              <button type="button" className={styles.iconButton} aria-label={texts.newWorkspace} title={texts.newWorkspace} onClick={requests.onCreateWorkspace}>
                <Plus size={14} />
              </button>
            </Tooltip>
          </div>
        ) : (
          <div className={styles.treeSection}>
            <span>{texts.templates}</span>
          </div>
        );
      case "template":
        return (
          <div className={styles.treeTemplate}>
            <span aria-hidden>{row.which === "mine" ? "📋" : "🌐"}</span>
            <span>{row.which === "mine" ? texts.myTemplates : texts.marketplace}</span>
          </div>
        );
      case "gap":
        return <div />;
      case "workspace": {
        const ws = row.workspace;
        const rootIds = (ws.children ?? []).map((n) => n.id);
        const allDragged = rootIds.length > 0 && rootIds.every((id) => draggedIds.has(id));
        const highlighted = isTarget(ws.id, null) || (dragState.isDragging && allDragged);
        return (
          <div
            className={`${styles.treeWorkspace} ${ws.id === activeWorkspaceId ? styles.activeWorkspace : ""} ${highlighted ? styles.dropTarget : ""}`}
            {...dropZoneProps({ workspaceId: ws.id, folderId: null, kind: "workspace-root" })}
            data-testid={`tree-workspace-${ws.id}`}
            onClick={() => explorer.onWorkspaceSelect(ws.id)}
            onContextMenu={() => setMenuTarget({ kind: "workspace", workspace: ws })}
          >
            <button
              type="button"
              className={styles.chevron}
              data-no-drag
              title={row.expanded ? texts.collapse : texts.expand}
              aria-label={row.expanded ? texts.collapse : texts.expand}
              onClick={(event) => {
                event.stopPropagation();
                setWorkspaceOpen(ws.id, !expandedWorkspaces.has(ws.id));
              }}
            >
              {row.expanded ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
            </button>
            <span className={styles.rowIcon} aria-hidden>
              {ws.icon === "folder" || ws.icon === undefined || ws.icon === "" ? <Folder size={16} /> : ws.icon}
            </span>
            <span className={styles.rowName} title={ws.name}>
              {ws.name}
            </span>
          </div>
        );
      }
      case "node": {
        const { node, level, workspaceId, expanded } = row;
        const folder = isFolderNode(node);
        const renaming = renamingId === node.id;
        const handle = renaming
          ? {}
          : getDragHandleProps(() => {
              const ids = explorer.selectedItemIds;
              if (ids.length > 1 && ids.includes(node.id)) {
                const ws = workspaces.find((w) => w.id === workspaceId);
                return ids.map((id) => findNode(ws?.children, id)).filter((n): n is ResourceNode => n !== null);
              }
              return [node];
            }, workspaceId);
        return (
          <div
            className={[
              styles.treeNode,
              selected.has(node.id) && workspaceId === activeWorkspaceId ? styles.selected : "",
              folder && isTarget(workspaceId, node.id) ? styles.dropTarget : "",
              draggedIds.has(node.id) ? styles.dragging : "",
            ].join(" ")}
            style={{ paddingLeft: 24 + 16 * level }}
            data-testid={`tree-node-${node.id}`}
            data-node-name={node.name}
            aria-selected={selected.has(node.id)}
            role="treeitem"
            {...(folder ? dropZoneProps({ workspaceId, folderId: node.id, kind: "folder" }) : {})}
            {...handle}
            onMouseDown={focusPane}
            onClick={(event) => !renaming && clickNode(event, node, workspaceId)}
            onDoubleClick={() => !renaming && doubleClickNode(node, workspaceId)}
            onContextMenu={() => setMenuTarget({ kind: "node", node, workspaceId })}
          >
            {folder && isExpandable(node) ? (
              <button
                type="button"
                className={styles.chevron}
                data-no-drag
                aria-label={expanded ? texts.collapse : texts.expand}
                onClick={(event) => {
                  event.stopPropagation();
                  toggleFolder(node.id);
                }}
              >
                {expanded ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
              </button>
            ) : (
              <span className={styles.chevronSpace} />
            )}
            <span className={styles.rowIcon} aria-hidden>
              {nodeIcon(node, expanded)}
            </span>
            {renaming ? (
              <InlineRename
                name={node.name}
                isFile={!folder}
                onCancel={() => setRenamingId(null)}
                onCommit={(next) => {
                  setRenamingId(null);
                  explorer.onRenameNode(workspaceId, node.id, next);
                }}
              />
            ) : (
              <span className={styles.treeName} title={node.name}>
                {node.name}
              </span>
            )}
          </div>
        );
      }
    }
  };

  if (workspaces.length === 0) {
    return (
      <EmptyState
        icon="📂"
        title={texts.emptyTitle}
        body={texts.emptyBody}
        action={{ label: texts.emptyButton, onClick: requests.onCreateWorkspace }}
        testId="tree-empty"
      />
    );
  }

  const items = virtualizer.getVirtualItems();
  return (
    <div className={styles.tree} data-testid="workspace-tree">
      <div className={styles.filterBox}>
        <input
          className={styles.filterInput}
          placeholder={texts.filterPlaceholder}
          value={filterText}
          onChange={(event) => setFilterText(event.target.value)}
          data-testid="tree-filter"
        />
        {filterText !== "" && (
          <button type="button" className={styles.iconButton} title={texts.clearFilter} aria-label={texts.clearFilter} onClick={() => setFilterText("")}>
            <X size={14} />
          </button>
        )}
      </div>
      {deferredFilter !== "" && (
        <div className={styles.filterHint}>{filter === null || filter.matches.size === 0 ? texts.noHits : texts.hits(filter.matches.size)}</div>
      )}
      <PaneContextMenu entries={menuEntries} testId="tree-menu">
        <div
          ref={scrollRef}
          className={styles.treeScroll}
          tabIndex={0}
          data-surface="left"
          data-drag-scroll
          aria-label={texts.tree}
          role="tree"
          onContextMenu={(event) => {
            if ((event.target as HTMLElement).closest("[role=treeitem], [data-drop-kind=workspace-root]") === null) event.preventDefault();
          }}
        >
          <div style={{ height: virtualizer.getTotalSize(), position: "relative", width: "100%" }}>
            {items.map((item) => {
              const row = rows[item.index] as TreeRow;
              return (
                <div key={item.key} className={`${styles.virtualRow} ${styles.treeRow}`} style={{ top: item.start, height: ROW_HEIGHT[row.kind] }}>
                  {renderRow(row)}
                </div>
              );
            })}
          </div>
        </div>
      </PaneContextMenu>
    </div>
  );
}
