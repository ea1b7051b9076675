import { describe, expect, it } from "vitest";
import type { ResourceNode } from "../../resources/types";
import { breadcrumbLayout } from "../folder/FolderView";
import { fileTypeLabel, formatTime, nextSort, sortLevel, type SortState } from "./tree";

const f = (name: string, size: number): ResourceNode => ({ id: name, name, type: "file", rawSizeBytes: size });
const d = (name: string, children: ResourceNode[] = []): ResourceNode => ({ id: name, name, type: "folder", children });

describe("sorting a level", () => {
  const level = [f("b.txt", 30), d("plain", [f("x", 1)]), f("a.txt", 20), d("nested", [d("sub")]), f("c.txt", 10)];
  it.each<[SortState, string[]]>([
    [{ field: "size", order: "asc" }, ["nested", "plain", "c.txt", "a.txt", "b.txt"]],
    [{ field: "size", order: "desc" }, ["nested", "plain", "b.txt", "a.txt", "c.txt"]],
    [{ field: "name", order: "desc" }, ["nested", "plain", "c.txt", "b.txt", "a.txt"]],
    [{ field: "default", order: "asc" }, ["b.txt", "plain", "a.txt", "nested", "c.txt"]],
  ])("%j", (sort, expected) => {
    expect(sortLevel(level, sort).map((n) => n.name)).toEqual(expected);
  });

  it("sorts names numerically", () => {
    expect(sortLevel([f("file10", 0), f("file9", 0)], { field: "name", order: "asc" }).map((n) => n.name)).toEqual(["file9", "file10"]);
  });

  it.each<[SortState, SortState["field"], SortState]>([
    [{ field: "name", order: "asc" }, "name", { field: "name", order: "desc" }],
    [{ field: "default", order: "asc" }, "default", { field: "default", order: "asc" }],
    [{ field: "name", order: "asc" }, "size", { field: "size", order: "desc" }],
    [{ field: "size", order: "desc" }, "name", { field: "name", order: "asc" }],
  ])("from %j choosing %s gives %j", (current, field, expected) => {
    expect(nextSort(current, field)).toEqual(expected);
  });
});

describe("labels and formats", () => {
  it.each([
    ["README", "文件"],
    ["a.DOCX", "Word 文档"],
    ["x.weird", "文件 (.weird)"],
    ["main.hpp", "C++ 头文件"],
    ["a.tar.gz", "压缩包"],
  ])("%s is %s", (name, label) => {
    expect(fileTypeLabel({ name, type: "file" })).toBe(label);
  });

  it("formats times in local time, passing unparsable text through", () => {
    const local = new Date(2026, 0, 2, 3, 4, 5).toISOString();
    expect(formatTime(local)).toBe("2026-01-02 03:04");
    expect(formatTime(local, true)).toBe("2026-01-02 03:04:05");
    expect(formatTime("yesterday")).toBe("yesterday");
    expect(formatTime("")).toBe("-");
  });

  it("collapses more than five breadcrumbs to the first, an ellipsis and the last three", () => {
    const segments = ["ws", "1", "2", "3", "4", "5", "6"];
    expect(breadcrumbLayout(segments, false)).toEqual({ shown: ["ws", "…", "4", "5", "6"], hidden: ["1", "2", "3"] });
    expect(breadcrumbLayout(segments, true).shown).toEqual(segments);
    expect(breadcrumbLayout(segments.slice(0, 5), false).shown).toHaveLength(5);
  });
});
