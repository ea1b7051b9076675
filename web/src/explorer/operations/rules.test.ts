import { describe, expect, it } from "vitest";
import type { ResourceNode } from "../../resources/types";
import type { WorkspaceNode } from "../../workspaces/types";
import {
  autoRenameNames,
  canDrop,
  canPaste,
  copyNames,
  findConflicts,
  newFileName,
  outermostNodes,
  rangeSelect,
  renameCommit,
  renameSelectionEnd,
  toggleSelect,
  type Selection,
} from "./rules";

const file = (id: string, name: string): ResourceNode => ({ id, name, type: "file" });
const folder = (id: string, name: string, children: ResourceNode[] = []): ResourceNode => ({ id, name, type: "folder", children });

describe("auto-rename next to existing names", () => {
  it.each([
    ["report.final.docx", ["report.final.docx", "report.final (1).docx"], "report.final (2).docx"],
    ["notes", ["notes"], "notes (1)"],
    [".env", [".env"], ".env (1)"],
    ["Photo.PNG", ["photo.png", "PHOTO (1).png"], "Photo (2).PNG"],
  ])("%s next to %j becomes %s", (name, existing, expected) => {
    const names = autoRenameNames([file("s", name)], existing.map((n, i) => file(`e${i}`, n)));
    expect(names.get("s")).toBe(expected);
  });

  it("takes each chosen name before naming the next node", () => {
    const names = autoRenameNames([file("a", "a.txt"), folder("b", "a.txt")], [file("x", "a.txt")]);
    expect([names.get("a"), names.get("b")]).toEqual(["a (1).txt", "a (2).txt"]);
  });
});

describe("names of pasted copies", () => {
  const a = file("a", "a.txt");
  const b = file("b", "b.txt");
  const elsewhere = file("x", "b.txt");
  it.each([
    ["a copy where its source stands", [a], [a], [], "proceed", { a: "a (1).txt" }],
    ["two copies where their sources stand", [a, b], [a, b, file("a1", "a (1).txt")], [], "proceed", { a: "a (2).txt", b: "b (1).txt" }],
    ["a copy into another folder", [a], [b], [], "proceed", {}],
    ["a conflict replaced", [b], [elsewhere], [{ sourceNode: b, existingNode: elsewhere }], "replace", {}],
    ["a conflict renamed beside a copy of a standing node", [a, b], [a, elsewhere], [{ sourceNode: b, existingNode: elsewhere }], "rename", { a: "a (1).txt", b: "b (1).txt" }],
  ] as const)("%s", (_case, nodes, children, conflicts, policy, expected) => {
    expect(Object.fromEntries(copyNames(nodes, children, conflicts, policy))).toEqual(expected);
  });
});

describe("names of new nodes", () => {
  it.each([
    [undefined, "新建文件"],
    ["md", "新建文档.md"],
    [".MD", "新建文档.md"],
    ["..Docx", "新建文档.docx"],
  ])("extension %s gives %s", (ext, expected) => {
    expect(newFileName(ext)).toBe(expected);
  });
});

describe("paste", () => {
  const cut = { nodes: [folder("f", "A")], sourceWorkspaceId: "w", action: "cut" as const };
  it.each([
    [null, "x", false],
    [cut, "f", false],
    [cut, "x", true],
    [cut, null, true],
    [{ ...cut, action: "copy" as const }, "f", true],
  ])("clipboard %#: canPaste into %s is %s", (clip, target, expected) => {
    expect(canPaste(clip, target)).toBe(expected);
  });

  it("finds same-name conflicts without case but not against the node itself", () => {
    const children = [file("1", "Report.DOCX"), file("2", "other.txt")];
    const conflicts = findConflicts([file("s", "report.docx"), file("2", "other.txt"), file("t", "new.txt")], children);
    expect(conflicts.map((c) => [c.sourceNode.id, c.existingNode.id])).toEqual([["s", "1"]]);
  });
});

describe("selection with Ctrl and Shift", () => {
  const ordered = ["a", "b", "c", "d", "e"];
  it("toggles and moves the anchor to the last remaining id", () => {
    let sel: Selection = { ids: ["a"], anchor: "a" };
    sel = toggleSelect(sel, "c");
    expect(sel).toEqual({ ids: ["a", "c"], anchor: "c" });
    sel = toggleSelect(sel, "c");
    expect(sel).toEqual({ ids: ["a"], anchor: "a" });
    expect(toggleSelect(sel, "a")).toEqual({ ids: [], anchor: null });
  });

  it("selects the range from the last Ctrl-clicked item in display order, either direction", () => {
    const afterCtrl = toggleSelect(toggleSelect({ ids: [], anchor: null }, "b"), "d");
    expect(rangeSelect(afterCtrl, "a", ordered)).toEqual({ ids: ["a", "b", "c", "d"], anchor: "d" });
    expect(rangeSelect(afterCtrl, "e", ordered)).toEqual({ ids: ["d", "e"], anchor: "d" });
  });

  it("acts as a plain select without an anchor or when the anchor is not shown", () => {
    expect(rangeSelect({ ids: [], anchor: null }, "c", ordered)).toEqual({ ids: ["c"], anchor: "c" });
    expect(rangeSelect({ ids: ["z"], anchor: "z" }, "c", ordered)).toEqual({ ids: ["c"], anchor: "c" });
  });
});

describe("drop targets", () => {
  const inner = folder("inner", "inner", [file("deep", "deep.txt")]);
  const outer = folder("outer", "outer", [inner, file("in-outer", "x.txt")]);
  const other = folder("other", "other");
  const ws: WorkspaceNode[] = [
    { id: "w", name: "W", type: "personal", children: [outer, other, file("root-file", "r.txt")] },
    { id: "v", name: "V", type: "personal", children: [folder("vf", "vf")] },
  ];
  const from = (...nodes: ResourceNode[]) => ({ nodes, sourceWorkspaceId: "w" });

  it.each([
    ["a folder into itself", "w", "outer", from(outer), false],
    ["a folder into its descendant", "w", "inner", from(outer), false],
    ["root nodes onto their own workspace row", "w", null, from(outer, other), false],
    ["a nested node onto its workspace row", "w", null, from(inner), true],
    ["a node onto the folder it sits in", "w", "outer", from(inner), true],
    ["a folder into a sibling", "w", "other", from(outer), true],
    ["a file as target", "w", "root-file", from(other), false],
    ["an unknown workspace", "nope", null, from(other), false],
    ["across workspaces", "v", "vf", from(outer), true],
    ["without a source", "w", "other", null, false],
  ])("%s: %s", (_label, wsId, folderId, source, expected) => {
    expect(canDrop(wsId, folderId, ws, source)).toBe(expected);
  });

  it("during an outside drag only asks that the folder exists in that workspace", () => {
    expect(canDrop("w", "inner", ws, null, true)).toBe(true);
    expect(canDrop("w", "vf", ws, null, true)).toBe(false);
  });

  it("drags a folder with a file inside it as the folder alone", () => {
    expect(outermostNodes([outer, file("deep", "deep.txt"), other]).map((n) => n.id)).toEqual(["outer", "other"]);
  });
});

describe("inline rename", () => {
  it.each([
    ["a.txt", "b", true, "b.txt"],
    ["a.TXT", "b.txt", true, "b.txt"],
    [".env", ".config", true, ".config"],
    ["a.txt", "  a.txt ", true, null],
    ["a.txt", "   ", true, null],
    ["Folder.v1", "Folder", false, "Folder"],
  ])("%s typed as %j commits %s", (old, typed, isFile, expected) => {
    expect(renameCommit(old, typed, isFile)).toBe(expected);
  });

  it("selects the name without its extension, the whole text for a folder or a dotfile", () => {
    expect(renameSelectionEnd("report.final.docx", true)).toBe("report.final".length);
    expect(renameSelectionEnd(".env", true)).toBe(4);
    expect(renameSelectionEnd("a.b", false)).toBe(3);
  });
});
