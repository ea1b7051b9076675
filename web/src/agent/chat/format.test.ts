import { describe, expect, it } from "vitest";
import {
  argumentSummary,
  attachmentNames,
  cardBadges,
  cardStates,
  formatDuration,
  jsonPreview,
  PREVIEW_CHARS,
  textPreview,
  isOpenableLink,
  isPathLike,
  modelDisplayName,
  quickActionPrompt,
  resultText,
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
    expect([toolLabel("ocr_image"), toolLabel("video_understand")]).toEqual(["OCR 识别", "视频识别"]);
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
    [{ video_path: "会议/片段.mp4", question: "谁在发言" }, "会议/片段.mp4"],
    [{ text: "短" }, "短"],
    [{ new_name: "新.md" }, "→ 新.md"],
    [{ tasks: [{ goal: "把二十一个字的目标切成二十个字吗对吗" }, {}] }, "把二十一个字的目标切成二十个字吗对吗 等 2 个"],
    [{ tasks: [{ goal: "一".repeat(21) }] }, `${"一".repeat(20)}…`],
    [{ tasks: [{}, {}] }, "2 个子任务"],
    [{}, ""],
  ])("summarises %o as %s", (args, text) => expect(argumentSummary(args)).toBe(text));

  it.each([
    ["vision_describe", { description: "红色方块" }, "红色方块"],
    ["asr_transcribe", { text: "例会纪要" }, "例会纪要"],
    ["ocr_image", { text: "HELLO\n第二行", fileType: "image" }, "HELLO\n第二行"],
    ["video_understand", { description: "一个人在白板前讲解", videoName: "片段.mp4" }, "一个人在白板前讲解"],
    ["ocr_image", { text: "" }, null],
    ["video_understand", { text: "不是它的字段" }, null],
    ["fs_read", { text: "读到的内容" }, null],
  ])("shows the result of %s %o as its text %j", (name, data, text) => expect(resultText(name, data)).toBe(text));

  it("bounds a long recognised text like every preview", () => {
    const text = "字".repeat(PREVIEW_CHARS + 1);
    expect(resultText("ocr_image", { text })).toBe(textPreview(text));
  });

  const base = { id: "c", name: "fs_search", arguments: "{}", accepted: true as const, executedAt: "" };
  const pending = { ...base, approvalStatus: "pending" as const };
  const done = { ...base, ok: true, result: "{}" };
  const interrupted = { ...base, interrupted: true, ok: false, error: "页面关闭或刷新时,此调用还在等待审批或排队,没有执行。" };
  it.each([
    ["a pending call", [pending], ["pending"]],
    ["a denied call", [{ ...base, approvalStatus: "denied" as const, result: "{}" }], ["error"]],
    ["a failed call", [{ ...base, ok: false, result: "{}" }], ["error"]],
    ["a call without an answer yet", [base], ["running"]],
    ["an answered call", [done], ["success"]],
    ["calls queued behind a pending one", [done, pending, base, base], ["success", "pending", "waiting", "waiting"]],
    ["calls queued behind a running one", [base, base], ["running", "waiting"]],
    ["calls the page left unanswered", [done, { ...interrupted, approvalStatus: "pending" as const }, interrupted], ["success", "interrupted", "interrupted"]],
  ])("shows %s as %j", (_what, calls, states) => expect(cardStates(calls)).toEqual(states));

  it.each([
    ["short JSON", '{"path":"a.md"}', '{\n  "path": "a.md"\n}'],
    ["text that is not JSON", "not json", "not json"],
  ])("shows %s whole", (_what, text, shown) => expect(jsonPreview(text)).toBe(shown));

  it("bounds the preview of megabytes of arguments and keeps the short fields around a long one", () => {
    const content = "大".repeat(4_500_000);
    const text = JSON.stringify({ path: "大文件.md", content, description: "草稿" });
    const shown = jsonPreview(text);
    expect(shown.length).toBeLessThanOrEqual(PREVIEW_CHARS + 40);
    expect(JSON.parse(shown)).toEqual({ path: "大文件.md", content: `${"大".repeat(2000)}…(共 4500000 字符)`, description: "草稿" });
    const raw = "x".repeat(PREVIEW_CHARS + 1);
    expect(jsonPreview(raw)).toBe(`${"x".repeat(PREVIEW_CHARS)}\n…(共 ${PREVIEW_CHARS + 1} 字符,只显示前 ${PREVIEW_CHARS} 字符)`);
    expect(textPreview(raw)).toBe(`${"x".repeat(PREVIEW_CHARS)}…(共 ${PREVIEW_CHARS + 1} 字符,只显示前 ${PREVIEW_CHARS} 字符)`);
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
    // A delete stopped after 5 of 2,000 paths found nothing: its total is what it was asked.
    const stopped = JSON.stringify({ ok: false, data: { deleted: [{ path: "a" }], failed: [], notRun: ["b"], total: 2000 } });
    expect(cardBadges({ ...base, name: "fs_delete", result: stopped }).hits).toBeNull();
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
