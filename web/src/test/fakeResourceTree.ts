/**
 * An in-memory resource tree behind a FakeBridge: the native resource
 * commands the agent's tools call, answering with the native side's argument
 * and record shapes, so that a tool's calls can be checked and its effects
 * read back from the tree.
 */
import type { CommandArgs } from "../native/bridge";
import type { ResourceNode } from "../resources/types";
import type { WorkspaceNode } from "../workspaces/types";
import { FakeBridge } from "./fakeBridge";

export interface FakeNode {
  id: string;
  workspaceId: string;
  parentId: string | null;
  name: string;
  type: "file" | "folder";
  content: string;
  description?: string;
  tags?: string[];
  updatedAt: string;
}

type Answer = (args: CommandArgs | undefined) => Promise<unknown>;

const record = (args: unknown): Record<string, unknown> =>
  typeof args === "object" && args !== null ? (args as Record<string, unknown>) : {};
const params = (args: CommandArgs | undefined): Record<string, unknown> => record(record(args).params);
const text = (value: unknown): string => (typeof value === "string" ? value : "");
const orNull = (value: unknown): string | null => (typeof value === "string" ? value : null);

export class FakeResourceTree {
  readonly nodes: FakeNode[] = [];
  readonly workspaces: WorkspaceNode[];
  private next = 1;

  constructor(workspaces: Array<{ id: string; name: string }> = [{ id: "w1", name: "默认空间" }]) {
    this.workspaces = workspaces.map((w) => ({ ...w, type: "personal", icon: "folder", children: [] }));
  }

  /** Adds a node at the path, making missing folders on the way (a trailing "/" makes a folder). */
  add(path: string, options: { workspaceId?: string; content?: string; description?: string; type?: "file" | "folder" } = {}): FakeNode {
    const workspaceId = options.workspaceId ?? this.workspaces[0]?.id ?? "w1";
    const segments = path.split("/").filter((s) => s !== "");
    const lastType = options.type ?? (path.endsWith("/") ? "folder" : "file");
    let parentId: string | null = null;
    let node: FakeNode | undefined;
    segments.forEach((name, i) => {
      const type = i === segments.length - 1 ? lastType : "folder";
      node = this.children(workspaceId, parentId).find((n) => n.name === name && i < segments.length - 1);
      if (node === undefined) node = this.create(workspaceId, parentId, name, type);
      parentId = node.id;
    });
    if (node === undefined) throw new Error("empty path");
    if (options.content !== undefined) node.content = options.content;
    if (options.description !== undefined) node.description = options.description;
    return node;
  }

  create(workspaceId: string, parentId: string | null, name: string, type: "file" | "folder"): FakeNode {
    const node: FakeNode = { id: `n${this.next++}`, workspaceId, parentId, name, type, content: "", updatedAt: "2026-01-02T03:04:05Z" };
    this.nodes.push(node);
    return node;
  }

  children(workspaceId: string, parentId: string | null): FakeNode[] {
    return this.nodes.filter((n) => n.workspaceId === workspaceId && n.parentId === parentId);
  }

  /** The node at a path, first match at each level as the listing gives it. */
  find(path: string, workspaceId = this.workspaces[0]?.id ?? "w1"): FakeNode | undefined {
    let parentId: string | null = null;
    let node: FakeNode | undefined;
    for (const name of path.split("/").filter((s) => s !== "")) {
      node = this.children(workspaceId, parentId).find((n) => n.name === name);
      if (node === undefined) return undefined;
      parentId = node.id;
    }
    return node;
  }

  pathOf(node: FakeNode): string {
    const names: string[] = [];
    for (let at: FakeNode | undefined = node; at !== undefined; at = at.parentId === null ? undefined : this.nodes.find((n) => n.id === at?.parentId)) {
      names.unshift(at.name);
    }
    return names.join("/");
  }

  toResourceNode(node: FakeNode): ResourceNode {
    const out: ResourceNode = { id: node.id, name: node.name, type: node.type, updatedAt: node.updatedAt, relPath: this.pathOf(node) };
    if (node.type === "file") out.rawSizeBytes = new TextEncoder().encode(node.content).length;
    if (node.description !== undefined) out.description = node.description;
    if (node.tags !== undefined) out.tags = node.tags;
    return out;
  }

  private byId(id: unknown): FakeNode {
    const node = this.nodes.find((n) => n.id === id);
    if (node === undefined) throw `resource not found: ${String(id)}`;
    return node;
  }

  private subtree(node: FakeNode): FakeNode[] {
    return [node, ...this.nodes.filter((n) => n.parentId === node.id).flatMap((n) => this.subtree(n))];
  }

  private copy(node: FakeNode, workspaceId: string, parentId: string | null, name: string): FakeNode {
    const copied = this.create(workspaceId, parentId, name, node.type);
    copied.content = node.content;
    for (const child of this.nodes.filter((n) => n.parentId === node.id)) this.copy(child, workspaceId, copied.id, child.name);
    return copied;
  }

  answers(): Record<string, Answer> {
    const run = (body: (args: CommandArgs | undefined) => unknown): Answer => async (args) => body(args);
    return {
      list_workspaces: run(() => this.workspaces),
      list_resource_children: run((args) => {
        const a = record(args);
        const limit = typeof a.limit === "number" ? a.limit : 50;
        const all = this.children(text(a.workspaceId), orNull(a.parentId));
        return { items: all.slice(0, limit).map((n) => this.toResourceNode(n)), nextCursor: all.length > limit ? "more" : null, total: all.length };
      }),
      create_resource: run((args) => {
        const p = params(args);
        const type = p.type === "folder" ? "folder" : "file";
        return this.toResourceNode(this.create(text(p.workspaceId), orNull(p.parentId), text(p.name), type));
      }),
      update_resource: run((args) => {
        const p = params(args);
        const node = this.byId(p.resourceId);
        if (typeof p.name === "string") node.name = p.name;
        if (typeof p.description === "string") node.description = p.description;
        if (Array.isArray(p.tags)) node.tags = p.tags.map(String);
        return this.toResourceNode(node);
      }),
      delete_resources: run((args) => {
        const ids = record(args).resourceIds as unknown[];
        for (const id of ids) {
          const gone = new Set(this.subtree(this.byId(id)));
          this.nodes.splice(0, this.nodes.length, ...this.nodes.filter((n) => !gone.has(n)));
        }
        return { deleted: ids.length };
      }),
      read_resource_text: run((args) => this.byId(record(args).resourceId).content),
      write_resource_text: run((args) => {
        this.byId(record(args).resourceId).content = text(record(args).content);
        return null;
      }),
      move_resource: run((args) => {
        const p = params(args);
        const moved = this.subtree(this.byId(p.resourceId));
        for (const node of moved) node.workspaceId = text(p.targetWorkspaceId);
        (moved[0] as FakeNode).parentId = orNull(p.targetParentId);
        return null;
      }),
      deep_copy_resource: run((args) => {
        const p = params(args);
        const source = this.byId(p.resourceId);
        return this.toResourceNode(this.copy(source, text(p.targetWorkspaceId), orNull(p.targetParentId), text(p.targetName) || source.name));
      }),
      search_resource_nodes: run((args) => {
        const a = record(args);
        const hits = this.nodes
          .filter((n) => n.workspaceId === a.workspaceId && n.name.includes(text(a.query)))
          .map((n) => ({ node: this.toResourceNode(n), ancestors: this.pathOf(n).split("/").slice(0, -1), score: 1 }));
        return { items: hits.slice(0, typeof a.limit === "number" ? a.limit : 50), nextCursor: null, total: hits.length };
      }),
    };
  }

  /** A bridge answering the tree's commands, plus or instead of `extra`. */
  install(extra: Record<string, Answer> = {}): FakeBridge {
    return new FakeBridge({ ...this.answers(), ...extra }).install();
  }
}
