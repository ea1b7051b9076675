import { describe, expect, it } from "vitest";
import type { WorkspaceNode } from "../workspaces/types";
import { chooseActiveWorkspace, normaliseWorkspaces } from "./workspaceChoice";

const ws = (id: string, extra: Partial<WorkspaceNode> = {}): WorkspaceNode => ({ id, name: id, type: "personal", icon: "folder", ...extra });

describe("active workspace choice", () => {
  const list = [ws("locked", { locked: true }), ws("a"), ws("b")];
  it.each([
    { case: "first unlocked without preference", preferred: undefined, current: "", expected: "a" },
    { case: "current kept", preferred: undefined, current: "b", expected: "b" },
    { case: "preferred wins", preferred: "b", current: "a", expected: "b" },
    { case: "unknown preferred does not fall back to current", preferred: "gone", current: "b", expected: "a" },
    { case: "vanished current", preferred: undefined, current: "gone", expected: "a" },
  ])("$case", ({ preferred, current, expected }) => {
    expect(chooseActiveWorkspace(list, preferred, current)).toBe(expected);
  });

  it("takes the first when all are locked, and none for an empty list", () => {
    expect(chooseActiveWorkspace([ws("x", { locked: true })], undefined, "")).toBe("x");
    expect(chooseActiveWorkspace([], undefined, "")).toBe("");
  });
});

describe("workspace normalising", () => {
  it.each(["📂", "📁", "🏠", "home", "team", "👥", "\uFFFD", ""])("replaces the old icon %j", (icon) => {
    const { list, changed } = normaliseWorkspaces([ws("a", { icon })]);
    expect(changed).toBe(true);
    expect(list[0]?.icon).toBe("folder");
  });

  it("drops isDefault and leaves a clean list unchanged", () => {
    expect(normaliseWorkspaces([ws("a", { isDefault: true })])).toEqual({ list: [ws("a")], changed: true });
    expect(normaliseWorkspaces([ws("a")]).changed).toBe(false);
  });

  it("builds a default workspace for an empty list", () => {
    const { list, changed } = normaliseWorkspaces([]);
    expect(changed).toBe(true);
    expect(list[0]).toMatchObject({ name: "默认空间", type: "personal", icon: "folder" });
  });
});
