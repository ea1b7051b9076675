/** The tree pane's rows: built once per change, rendered only near the viewport. */
import type { ResourceNode } from "../../resources";
import type { WorkspaceNode } from "../../workspaces";
import { isExpandable, isFolderNode, sortLevel, type SortState } from "../model/tree";

export type TreeRow =
  | { kind: "section"; key: string; label: "workspaces" | "templates" }
  | { kind: "workspace"; key: string; workspace: WorkspaceNode; expanded: boolean }
  | { kind: "node"; key: string; node: ResourceNode; level: number; workspaceId: string; expanded: boolean }
  | { kind: "gap"; key: string }
  | { kind: "template"; key: string; which: "mine" | "market" };

export const ROW_HEIGHT: Record<TreeRow["kind"], number> = { section: 36, workspace: 40, node: 34, gap: 34, template: 40 };

export interface TreeFilter {
  matches: Set<string>;
  ancestors: Set<string>;
  shown: Set<string>;
}

/** Matching ids (name or tag contains the text, case ignored) and all their ancestors. */
export function filterTree(nodes: readonly ResourceNode[] | undefined, text: string): TreeFilter {
  const needle = text.toLowerCase();
  const matches = new Set<string>();
  const ancestors = new Set<string>();
  const shown = new Set<string>();
  const walk = (level: readonly ResourceNode[], trail: string[]) => {
    for (const node of level) {
      const hit =
        node.name.toLowerCase().includes(needle) || (node.tags ?? []).some((tag) => tag.toLowerCase().includes(needle));
      if (hit) {
        matches.add(node.id);
        shown.add(node.id);
        trail.forEach((id) => {
          shown.add(id);
          ancestors.add(id);
        });
      }
      if (node.children !== undefined) walk(node.children, [...trail, node.id]);
    }
  };
  walk(nodes ?? [], []);
  return { matches, ancestors, shown };
}

export function visibleNodes(
  workspace: WorkspaceNode,
  expandedFolders: ReadonlySet<string>,
  sort: SortState,
  filter: TreeFilter | null,
): Array<{ node: ResourceNode; level: number; expanded: boolean }> {
  const out: Array<{ node: ResourceNode; level: number; expanded: boolean }> = [];
  const walk = (level: readonly ResourceNode[], depth: number) => {
    for (const node of sortLevel(level, sort)) {
      if (filter !== null && !filter.shown.has(node.id)) continue;
      const open =
        isFolderNode(node) &&
        isExpandable(node) &&
        (expandedFolders.has(node.id) || (filter !== null && filter.ancestors.has(node.id)));
      out.push({ node, level: depth, expanded: open });
      if (open && node.children !== undefined && node.children.length > 0) walk(node.children, depth + 1);
    }
  };
  walk(workspace.children ?? [], 0);
  return out;
}
