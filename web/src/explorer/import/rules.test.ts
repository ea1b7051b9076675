import { describe, expect, it } from "vitest";
import {
  allowListWarning,
  batchFinalEvent,
  expandWhatCan,
  importFailureReport,
  importExtension,
  isImportAllowed,
  IMPORT_ACCEPT,
  IMPORT_EXTENSIONS,
  pathsWithoutEntries,
  shortened,
} from "./rules";

describe("import allow-list", () => {
  it.each([
    [".env", true],
    ["report.DOCX", true],
    ["a.tar.gz", true],
    ["name.", false],
    ["README", false],
    ["setup.exe", false],
    ["script.bat", false],
  ])("%s allowed: %s", (name, expected) => {
    expect(isImportAllowed(name)).toBe(expected);
  });

  it("has 82 extensions and an accept list in the same order with the media wildcards", () => {
    expect(IMPORT_EXTENSIONS).toHaveLength(82);
    expect(IMPORT_ACCEPT.startsWith(".jpg,.jpeg,.png")).toBe(true);
    expect(IMPORT_ACCEPT.endsWith(".woff2,image/*,audio/*,video/*")).toBe(true);
    expect(importExtension("x.")).toBeNull();
  });

  it("lists the first eight rejected names and counts the rest", () => {
    const names = Array.from({ length: 10 }, (_, i) => `bad${i}.exe`);
    const lines = allowListWarning(names).split("\n");
    expect(lines[0]).toBe("以下 10 个文件格式不在支持列表内,已被拦截:");
    expect(lines[1]).toBe("  · bad0.exe");
    expect(lines[9]).toBe("  · …还有 2 个文件");
    expect(lines[10]).toBe("");
    expect(lines[11]).toBe("仅支持图片、文档、音视频、文本、压缩包、字体等常见格式;可执行 / 安装包 / 无扩展名等均不允许上传。");
  });
});

describe("the final report of a batched import", () => {
  it.each([
    [{ createdCount: 10, failedCount: 0, cancelled: false }, { phase: "done", total: 10, current: 10 }],
    [
      { createdCount: 8, failedCount: 2, cancelled: false },
      { phase: "error", total: 10, current: 8, errorMessage: "2 个文件导入失败,8 个成功" },
    ],
    [
      { createdCount: 0, failedCount: 0, cancelled: true },
      { phase: "error", total: 0, current: 0, errorMessage: "已取消导入,所有已创建的文件已回滚" },
    ],
  ])("%j", (outcome, expected) => {
    expect(batchFinalEvent(outcome)).toEqual({ op: "import", ...expected });
  });
});

describe("expanding a list of paths", () => {
  const entriesOf = (path: string) =>
    path.endsWith("/")
      ? [{ absPath: `${path}a.md`, relativePath: `${path.split("/").at(-2)}/a.md` }]
      : path.startsWith("/files/")
        ? [{ absPath: path, relativePath: path.split("/").pop() as string }]
        : [];

  it("leaves out only the paths whose expansion is refused, in a few calls per refused path", async () => {
    const paths = Array.from({ length: 1000 }, (_, i) => `/files/f${i}.md`);
    paths.splice(10, 0, "/deep");
    paths.splice(700, 0, "/huge");
    const calls: number[] = [];
    const { entries, refused } = await expandWhatCan(paths, async (part) => {
      calls.push(part.length);
      const bad = part.find((p) => p === "/deep" || p === "/huge");
      if (bad !== undefined) throw new Error(`${bad} refused`);
      return part.flatMap(entriesOf);
    });
    expect(refused).toEqual([
      { name: "/deep", reason: "/deep refused" },
      { name: "/huge", reason: "/huge refused" },
    ]);
    expect(entries.map((e) => e.absPath)).toEqual(paths.filter((p) => p.startsWith("/files/")));
    expect(calls.length).toBeLessThan(50);
  });

  it("names listed paths that gave no entry, folders given with a trailing slash included", () => {
    const paths = ["/in/normal/", "/in/fifo", "/in/a.md", "/in/empty"];
    const entries = [
      { absPath: "/in/normal/sub/x.md", relativePath: "normal/sub/x.md" },
      { absPath: "/in/a.md", relativePath: "a.md" },
    ];
    expect(pathsWithoutEntries(paths, entries)).toEqual(["/in/fifo", "/in/empty"]);
  });
});

describe("shortened", () => {
  it.each([
    ["/short/path.md", "/short/path.md"],
    [`/${"目".repeat(100)}/文件名.md`, `/${"目".repeat(46)}…${"目".repeat(17)}/文件名.md`],
  ])("%s", (text, expected) => {
    expect(shortened(text)).toBe(expected);
    expect(Array.from(shortened(text)).length).toBeLessThanOrEqual(72);
  });
});

describe("files not imported", () => {
  it("names each with its reason in the UI's words, the first eight and a count of the rest", () => {
    const failed = [
      { path: "a/one.txt", error: new DOMException("The requested file could not be read, typically due to permission problems", "NotReadableError") },
      { path: "a/two.txt", error: new DOMException("A requested file or directory could not be found", "NotFoundError") },
      { path: "a/three.txt", error: new Error("validation: name is 300 bytes long; a file or folder name may be at most 255 bytes") },
      ...Array.from({ length: 7 }, (_, i) => ({ path: `b/${i}.txt`, error: "x" })),
    ];
    const lines = importFailureReport(failed).split("\n");
    expect(lines[0]).toBe("以下 10 个文件没有导入,其余的已导入:");
    expect(lines[1]).toBe("  · a/one.txt:无法读取(文件可能已被移动、删除,或没有读取权限)");
    expect(lines[2]).toBe("  · a/two.txt:找不到该文件(可能已被移动或删除)");
    expect(lines[3]).toBe("  · a/three.txt:validation: name is 300 bytes long; a file or folder name may be at most 255 bytes");
    expect(lines[9]).toBe("  · …还有 2 个文件");
    expect(lines).toHaveLength(10);
  });
});
