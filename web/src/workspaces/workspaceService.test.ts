import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import type { CommandArgs } from "../native/bridge";
import type { WorkspaceNode } from "./types";
import { deleteRequestOutcome } from "./operations";
import { loadWorkspaces, resetWorkspaceService } from "./workspaceService";

const child = { id: "r", name: "f", type: "file" };
const ws = (id: string, extra: Partial<WorkspaceNode> = {}): WorkspaceNode => ({
  id,
  name: "默认空间",
  type: "personal",
  icon: "folder",
  children: [],
  ...extra,
});

/** A native side holding a workspace list that the commands change. */
function nativeWith(initial: WorkspaceNode[]) {
  let list = [...initial];
  const bridge = new FakeBridge({
    list_workspaces: () => Promise.resolve(structuredClone(list)),
    delete_workspace: (args?: CommandArgs) => {
      list = list.filter((w) => w.id !== args?.workspaceId);
      return Promise.resolve(null);
    },
    update_workspace: (args?: CommandArgs) => {
      const params = args?.params as { workspaceId: string; icon: string };
      list = list.map((w) => (w.id === params.workspaceId ? { ...w, icon: params.icon } : w));
      return Promise.resolve(null);
    },
    create_workspace: () => {
      list.push(ws("created"));
      return Promise.resolve(list[list.length - 1]);
    },
  }).install();
  return { bridge, list: () => list };
}

beforeEach(() => {
  resetWorkspaceService();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
});
afterEach(removeBridges);

describe("default workspace check", () => {
  it("keeps the fullest default, the smaller id on a tie, and deletes only empty duplicates", async () => {
    const { list } = nativeWith([
      ws("c", { children: [] }),
      ws("b", { children: [child, child, child, child, child] }),
      ws("a", { children: [child, child, child, child, child] }),
    ]);
    await loadWorkspaces();
    expect(list().map((w) => w.id)).toEqual(["b", "a"]);
  });

  it("never treats a shared workspace of the same name as a duplicate", async () => {
    const { list } = nativeWith([ws("a"), ws("b", { type: "shared" })]);
    await loadWorkspaces();
    expect(list().map((w) => w.id)).toEqual(["a", "b"]);
  });

  it("moves old icons to folder once per profile", async () => {
    const { bridge, list } = nativeWith([ws("a", { icon: "📂" }), ws("b", { name: "x", icon: "home" })]);
    await loadWorkspaces();
    expect(list().map((w) => w.icon)).toEqual(["folder", "folder"]);
    await loadWorkspaces();
    expect(bridge.calls.filter((c) => c.name === "update_workspace")).toHaveLength(2);
  });

  it("creates the default workspace for an empty profile", async () => {
    const { list } = nativeWith([]);
    const loaded = await loadWorkspaces();
    expect(loaded.map((w) => w.id)).toEqual(["created"]);
    expect(list()).toHaveLength(1);
  });

  it("tries a failed check again on the next load", async () => {
    let fail = true;
    new FakeBridge({
      list_workspaces: () => (fail ? Promise.reject("db locked") : Promise.resolve([ws("a", { icon: "📁" })])),
      update_workspace: () => Promise.resolve(null),
    }).install();
    await expect(loadWorkspaces()).rejects.toBe("db locked");
    fail = false;
    await loadWorkspaces();
  });
});

describe("delete requests", () => {
  it.each([
    { case: "locked", workspace: ws("a", { locked: true }), count: 3, outcome: "locked" },
    { case: "last", workspace: ws("a"), count: 1, outcome: "last" },
    { case: "ordinary", workspace: ws("a"), count: 2, outcome: "confirm" },
  ])("$case", ({ workspace, count, outcome }) => {
    expect(deleteRequestOutcome(workspace, count)).toBe(outcome);
  });
});
