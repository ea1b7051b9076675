import { afterEach, describe, expect, it } from "vitest";
import { FakeBridge, removeBridges } from "../../test/fakeBridge";
import { failuresByReason, scopeText, startExport, summarizeExportReport, type ExportReport } from "./exportService";

const report = (fields: Partial<ExportReport>): ExportReport => ({
  totalFiles: 0,
  copied: 0,
  skipped: 0,
  renamed: 0,
  failed: [],
  elapsedMs: 0,
  targetDir: "/t",
  ...fields,
});

afterEach(removeBridges);

describe("export summary", () => {
  it.each([
    [report({ totalFiles: 7, copied: 5, renamed: 2 }), "已导出 5 个,重命名 2 个同名"],
    [report({ totalFiles: 8, copied: 5, renamed: 2, failed: [{ relPath: "x", reason: "y" }] }), "已导出 7/8,失败 1 个"],
    [report({ totalFiles: 6, copied: 3, renamed: 1, skipped: 2 }), "已导出 3 个,重命名 1,跳过 2"],
    [report({ totalFiles: 4, copied: 3, skipped: 1 }), "已导出 3 个,跳过 1 个同名"],
    [report({ totalFiles: 4, copied: 4 }), "已导出 4 个文件"],
  ])("%# reads %s", (r, expected) => {
    expect(summarizeExportReport(r)).toBe(expected);
  });

  it.each([
    [{ kind: "workspace" as const, resourceIds: [] }, "整个空间"],
    [{ kind: "folder" as const, label: "合同", resourceIds: ["f"] }, "文件夹「合同」"],
    [{ kind: "file" as const, resourceIds: ["r1"] }, "文件「r1」"],
  ])("scope %# reads %s", (scope, expected) => {
    expect(scopeText(scope)).toBe(expected);
  });
});

describe("export failures", () => {
  it("says each reason once, with every file it kept out, in the order the reasons came", () => {
    const failed = [
      { relPath: "a/1.md", reason: "目标磁盘已满" },
      { relPath: "a/a_b.md", reason: "与本次导出的「a/a:b.md」在目标文件夹中是同一个名字，未导出" },
      { relPath: "a/2.md", reason: "目标磁盘已满" },
      { relPath: "a/2.md", reason: "目标磁盘已满" },
    ];
    expect(failuresByReason(failed)).toEqual([
      { reason: "目标磁盘已满", paths: ["a/1.md", "a/2.md", "a/2.md"] },
      { reason: "与本次导出的「a/a:b.md」在目标文件夹中是同一个名字，未导出", paths: ["a/a_b.md"] },
    ]);
    expect(failuresByReason([])).toEqual([]);
  });
});

describe("startExport", () => {
  it("subscribes to progress only when asked, and unsubscribes after the export", async () => {
    const seen: number[] = [];
    const bridge = new FakeBridge({
      export_resources: async () => {
        bridge.emit("export:progress", { phase: "copying", completed: 1, total: 2, currentPath: "a" });
        return report({ totalFiles: 2, copied: 2 });
      },
    }).install();
    await startExport({ workspaceId: "w", resourceIds: [], targetDir: "/t", conflictPolicy: "rename", onProgress: (p) => seen.push(p.completed) });
    bridge.emit("export:progress", { phase: "copying", completed: 2, total: 2, currentPath: "b" });
    expect(seen).toEqual([1]);
    expect(bridge.calls[0]?.args).toEqual({ workspaceId: "w", resourceIds: [], targetDir: "/t", conflictPolicy: "rename", emitProgress: true });
    await startExport({ workspaceId: "w", resourceIds: ["r"], targetDir: "/t", conflictPolicy: "skip" });
    expect(bridge.calls[1]?.args).toMatchObject({ emitProgress: false });
  });

  it("refuses in a plain browser before any request", async () => {
    await expect(startExport({ workspaceId: "w", resourceIds: [], targetDir: "/t", conflictPolicy: "skip" })).rejects.toThrow("导出需要桌面客户端运行环境");
  });
});
