import { describe, expect, it } from "vitest";
import {
  argumentSummary,
  attachmentNames,
  cardBadges,
  cardState,
  formatDuration,
  isOpenableLink,
  isPathLike,
  modelDisplayName,
  quickActionPrompt,
  toolLabel,
} from "./format";

describe("durations", () => {
  it.each([
    [999, "999ms"],
    [1500, "1.5s"],
    [61_000, "1m1s"],
    [0, "0ms"],
    [59_949, "59.9s"],
  ])("%d ms → %s", (ms, text) => expect(formatDuration(ms)).toBe(text));
});

describe("names", () => {
  it("labels tools and models, falling back to the raw name", () => {
    expect(toolLabel("fs_read")).toBe("读取内容");
    expect(toolLabel("canvas_create")).toBe("执行工具:canvas_create");
    expect(modelDisplayName("deepseek-chat")).toBe("DeepSeek-V4");
    expect(modelDisplayName("gpt-x")).toBe("gpt-x");
  });

  it("lists at most five attachment names", () => {
    const named = (n: number) => Array.from({ length: n }, (_, i) => ({ name: `文件${i + 1}` }));
    expect(attachmentNames([])).toBe("(无)");
    expect(attachmentNames(named(2))).toBe("文件1、文件2");
    expect(attachmentNames(named(7))).toBe("文件1、文件2、文件3、文件4、文件5 等 7 项");
    expect(quickActionPrompt("summarize", named(1))).toBe("请给我这几份文件写个简介:用元数据 + 摘要,不要全文读。文件清单:文件1");
  });
});

describe("tool cards", () => {
  it.each([
    [{ path: "a/b.md", query: "x" }, "a/b.md"],
    [{ paths: ["a", "b", "c"] }, "a 等 3 项"],
    [{ query: "合同" }, "“合同”"],
    [{ prompt: "一".repeat(41) }, `${"一".repeat(40)}…`],
    [{ image_path: "i.png" }, "i.png"],
    [{ text: "短" }, "短"],
    [{ new_name: "新.md" }, "→ 新.md"],
    [{ tasks: [{ goal: "把二十一个字的目标切成二十个字吗对吗" }, {}] }, "把二十一个字的目标切成二十个字吗对吗 等 2 个"],
    [{ tasks: [{ goal: "一".repeat(21) }] }, `${"一".repeat(20)}…`],
    [{ tasks: [{}, {}] }, "2 个子任务"],
    [{}, ""],
  ])("summarises %o as %s", (args, text) => expect(argumentSummary(args)).toBe(text));

  const base = { id: "c", name: "fs_search", arguments: "{}", accepted: true as const, executedAt: "" };
  it("derives the card's state", () => {
    expect(cardState({ ...base, approvalStatus: "pending" })).toBe("pending");
    expect(cardState({ ...base, approvalStatus: "denied", result: "{}" })).toBe("error");
    expect(cardState({ ...base, ok: false, result: "{}" })).toBe("error");
    expect(cardState(base)).toBe("running");
    expect(cardState({ ...base, ok: true, result: "{}" })).toBe("success");
  });

  it("counts hits and estimates tokens", () => {
    const result = JSON.stringify({ ok: true, data: { items: [1, 2, 3] } });
    expect(cardBadges({ ...base, arguments: '{"template":"合同"}', result })).toEqual({
      template: "合同",
      hits: 3,
      tokens: Math.ceil(result.length / 4),
    });
    expect(cardBadges({ ...base, result: '{"ok":true,"total":12}' }).hits).toBe(12);
    expect(cardBadges(base)).toEqual({ template: null, hits: null, tokens: null });
  });
});

describe("links", () => {
  it.each([
    ["报告/季度.md", true],
    ["合同.docx", true],
    ["a", false],
    ["https://x.com/a", false],
    ["has space/x", false],
    ["v1.2", false],
    ["const x = 1", false],
    ["x".repeat(201) + "/", false],
  ])("path-like %s → %s", (text, like) => expect(isPathLike(text)).toBe(like));

  it.each([
    ["https://example.com", true],
    ["mailto:a@b.c", true],
    ["MAILTO:a@b.c", true],
    [" HTTPS://example.com ", true],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    [undefined, false],
  ])("opens %s → %s", (href, ok) => expect(isOpenableLink(href)).toBe(ok));
});
