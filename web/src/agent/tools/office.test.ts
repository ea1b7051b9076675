import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BUS } from "../../lib/bus";
import type { CommandArgs } from "../../native/bridge";
import { removeBridges, type FakeBridge } from "../../test/fakeBridge";
import { FakeResourceTree } from "../../test/fakeResourceTree";
import { defaultCanvasText, extractSteps, officeTools, sopToml, tomlString } from "./office";
import type { ToolArgs, ToolContext, ToolResult } from "./types";
import { TEST_BACKEND_BASE } from "../../test/programAnswers";

type Answer = (args: CommandArgs | undefined) => Promise<unknown>;

const ctx: ToolContext = { workspaceId: "w1", currentFolderId: null };

function run(name: string, args: ToolArgs, context: ToolContext = ctx): Promise<ToolResult> {
  const tool = officeTools.find((t) => t.definition.function.name === name);
  if (tool === undefined) throw new Error(`no tool ${name}`);
  return tool.handler(args, context);
}

const dataOf = (result: ToolResult): Record<string, unknown> => {
  expect(result.error).toBeUndefined();
  expect(result.ok).toBe(true);
  return result.data as Record<string, unknown>;
};

const archivalEcho: Answer = async (args) => ({ resourceId: args?.resourceId, archivalJson: args?.archivalJson });

let tree: FakeResourceTree;
let bridge: FakeBridge;
const install = (extra: Record<string, Answer> = {}) => {
  bridge = tree.install({ set_resource_archival_json: archivalEcho, ...extra });
  return bridge;
};
const callsOf = (name: string) => bridge.calls.filter((c) => c.name === name).map((c) => c.args);

beforeEach(() => {
  tree = new FakeResourceTree();
});
afterEach(() => {
  removeBridges();
  vi.useRealTimers();
});

describe("canvas_create", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 4, 18, 15, 33, 7));
  });

  it("writes the default canvas into Inbox, records it and asks the editor to open it", async () => {
    install();
    const opened: unknown[] = [];
    const listener = (event: Event) => opened.push((event as CustomEvent).detail);
    window.addEventListener(BUS.canvasOpenRequest, listener);
    const data = dataOf(await run("canvas_create", { intent: "  整理 2025 年合同  ", initial_markdown: " \n" }));
    window.removeEventListener(BUS.canvasOpenRequest, listener);

    const canvas = tree.find("Inbox/_canvas-20260518-153307.md");
    expect(canvas?.content).toBe(
      "# 整理 2025 年合同\n\n> AI 任务画布(可与用户对齐执行计划再分批做)\n\n## 待办\n- [ ] (待 AI 填充)\n\n## 字段约定\n\n## 输出\n",
    );
    expect(canvas?.content).toBe(defaultCanvasText("整理 2025 年合同"));
    expect(callsOf("create_resource").at(-1)).toMatchObject({ params: { name: "_canvas-20260518-153307.md", mimeType: "text/markdown" } });
    const archival = JSON.parse(String(callsOf("set_resource_archival_json")[0]?.archivalJson));
    expect(archival).toEqual({
      resource_subtype: "canvas",
      source_intent: "整理 2025 年合同",
      created_by_ai: true,
      created_at: new Date(2026, 4, 18, 15, 33, 7).toISOString(),
    });
    expect(data).toEqual({
      resource_id: canvas?.id,
      path: "Inbox/_canvas-20260518-153307.md",
      archival_applied: true,
      message: "画布已创建并打开。下一步:用 editor_dispatch 在画布写出计划 / 大纲 / 待办,等用户审核确认后分批执行。",
    });
    expect(opened).toEqual([
      {
        workspaceId: "w1",
        resourceId: canvas?.id,
        fileName: "_canvas-20260518-153307.md",
        parentFolderId: tree.find("Inbox")?.id,
        path: "Inbox/_canvas-20260518-153307.md",
      },
    ]);
  });

  it("keeps a given plan, reuses an existing Inbox and survives a failed archival record", async () => {
    const inbox = tree.add("Inbox/");
    install({ set_resource_archival_json: () => Promise.reject("no such column") });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const data = dataOf(await run("canvas_create", { intent: "写季度经营分析报告", initial_markdown: "# 计划\n## 一" }));
    expect(tree.find("Inbox/_canvas-20260518-153307.md")?.content).toBe("# 计划\n## 一");
    expect(tree.nodes.filter((n) => n.name === "Inbox")).toEqual([inbox]);
    expect(data.archival_applied).toBe(false);
    expect(warn).toHaveBeenCalledWith("[canvas_create] setResourceArchivalJson failed (非致命):", "no such column");
  });

  it.each([
    [{ intent: "  " }, ctx, "intent 必填(画布主题简述)"],
    [{ intent: "整理合同" }, { workspaceId: "" }, "未指定 workspace,无法建画布"],
  ])("refuses %j", async (args, context, error) => {
    install();
    expect(await run("canvas_create", args, context)).toEqual({ ok: false, error });
    expect(bridge.calls).toEqual([]);
  });

  it("names the step that failed", async () => {
    tree.add("Inbox");
    install();
    expect((await run("canvas_create", { intent: "整理合同" })).error).toBe('创建 Inbox/ 文件夹失败: path "Inbox" 已存在但不是文件夹(type=file)');
    tree = new FakeResourceTree();
    install({ write_resource_text: () => Promise.reject("disk full") });
    expect((await run("canvas_create", { intent: "整理合同" })).error).toBe("建画布资源失败: disk full");
  });
});

describe("SOP drafts", () => {
  it("extracts level-2 headings only, trimmed, in order", () => {
    expect(extractSteps("# 标题\n## 收集材料  \r\n### 细节\n##   核对金额\n##\n## \ntext ## no\n")).toEqual(["收集材料", "核对金额"]);
  });

  it("escapes every TOML basic-string value", () => {
    expect(tomlString('a"b\\c\nd')).toBe('"a\\"b\\\\c\\nd"');
    expect(tomlString("x\ry\u0001\tz")).toBe('"x\\ry\\u0001\tz"');
  });

  it("writes both files, the comment for a note without steps, and the records", async () => {
    const source = tree.add("Inbox/_canvas-1.md", { content: "# 报销\n正文\n### 不算\n" });
    install();
    const data = dataOf(
      await run("canvas_to_sop_draft", {
        source_canvas_path: " Inbox/_canvas-1.md ",
        sop_slug: "报销-flow_1",
        sop_name: '差旅"报销"\\流程',
        description: "",
      }),
    );
    const toml = tree.find(".sop/报销-flow_1/SOP.toml");
    const md = tree.find(".sop/报销-flow_1/SOP.md");
    const created = /created_at = "([^"]+)"/.exec(toml?.content ?? "")?.[1] ?? "";
    expect(toml?.content).toBe(
      [
        "# v0.8.0 Phase 4(2026-05-18)— SOP draft v1 骨架",
        "# 字段全集(execution_mode / human_check / retry_policy / inputs / outputs)留 V0.9 助理执行框架。",
        "",
        'schema_version = "0.1"',
        'status = "draft"',
        'name = "差旅\\"报销\\"\\\\流程"',
        'slug = "报销-flow_1"',
        'description = "(待补充)"',
        'source_canvas = "Inbox/_canvas-1.md"',
        `source_canvas_id = "${source.id}"`,
        `created_at = "${created}"`,
        "created_by_ai = true",
        "",
        "# 画布无 ## H2 标题,steps 待补",
      ].join("\n"),
    );
    expect(md?.content).toBe(
      `<!-- v0.8.0 Phase 4 SOP draft:由 canvas_to_sop_draft 从 Inbox/_canvas-1.md 升级而来 -->\n<!-- name: 差旅"报销"\\流程  | slug: 报销-flow_1  | created: ${created} -->\n\n# 报销\n正文\n### 不算\n`,
    );
    expect(callsOf("create_resource").slice(-2)).toMatchObject([
      { params: { name: "SOP.toml", mimeType: "application/toml" } },
      { params: { name: "SOP.md", mimeType: "text/markdown" } },
    ]);
    const records = callsOf("set_resource_archival_json").map((a) => JSON.parse(String(a?.archivalJson)));
    expect(records).toEqual([
      { resource_subtype: "sop_toml", sop_slug: "报销-flow_1", sop_status: "draft", source_canvas: "Inbox/_canvas-1.md", created_at: created },
      { resource_subtype: "sop_md", sop_slug: "报销-flow_1", sop_status: "draft", source_canvas: "Inbox/_canvas-1.md", created_at: created },
    ]);
    expect(data).toEqual({
      sop_slug: "报销-flow_1",
      sop_name: '差旅"报销"\\流程',
      sop_md_path: ".sop/报销-flow_1/SOP.md",
      sop_toml_path: ".sop/报销-flow_1/SOP.toml",
      sop_md_id: md?.id,
      sop_toml_id: toml?.id,
      steps_extracted: 0,
      message: "SOP draft 已生成。0 个 step 从画布 ## H2 标题抽出。V0.9 助理执行框架将基于 SOP.toml 拉起执行。",
    });
  });

  it("lists the steps as [[steps]] tables", () => {
    const text = sopToml({
      name: "n",
      slug: "s",
      description: "多行\n说明",
      sourcePath: "a.md",
      sourceId: "id",
      createdAt: "t",
      steps: ["收集", '核对 "金额"'],
    });
    expect(text).toContain('description = "多行\\n说明"');
    expect(text.endsWith(
      [
        "created_by_ai = true",
        "",
        "# 自动从画布的 ## H2 标题抽出来的 step 列表(v1 仅 title;V0.9 加 action / inputs / human_check)",
        "[[steps]]",
        'title = "收集"',
        "",
        "[[steps]]",
        'title = "核对 \\"金额\\""',
        "",
      ].join("\n"),
    )).toBe(true);
  });

  it.each([
    [{ source_canvas_path: "a.md", sop_slug: "my flow", sop_name: "x" }, 'sop_slug 仅允许字母 / 数字 / 下划线 / 连字符 / 中文,当前: "my flow"'],
    [{ source_canvas_path: "a.md", sop_slug: "ok", sop_name: "  " }, "source_canvas_path / sop_slug / sop_name 必填"],
    [{ source_canvas_path: "无.md", sop_slug: "ok", sop_name: "x" }, "找不到源画布: 无.md"],
    [{ source_canvas_path: "../a.md", sop_slug: "ok", sop_name: "x" }, "读源画布失败: path 不能含 .. 或 . 段:../a.md"],
  ])("refuses %j", async (args, error) => {
    install();
    expect(await run("canvas_to_sop_draft", args)).toEqual({ ok: false, error });
    expect(callsOf("create_resource")).toEqual([]);
  });
});

describe("fs_create_office", () => {
  const created: Answer = async (args) => {
    const params = (args?.params ?? {}) as Record<string, unknown>;
    const node = tree.create("w1", params.parentFolderId as string | null, String(params.fileName), "file");
    return { resource: tree.toResourceNode(node), format: params.format, bytesWritten: 2048 };
  };

  it("accepts an upper-case extension, makes the parent folder and records the source", async () => {
    const source = tree.add("Inbox/_canvas-1.md", { content: "| a | b |\n|---|---|\n| 1 | 2 |" });
    install({ create_office_from_markdown: created });
    const data = dataOf(
      await run("fs_create_office", { source_canvas_path: "Inbox/_canvas-1.md", target_path: "Outputs//报表.XLSX", format: " XLSX " }),
    );
    const outputs = tree.find("Outputs");
    expect(callsOf("create_office_from_markdown")).toEqual([
      {
        params: {
          workspaceId: "w1",
          parentFolderId: outputs?.id,
          fileName: "报表.XLSX",
          markdown: "| a | b |\n|---|---|\n| 1 | 2 |",
          format: "xlsx",
          sourceCanvasId: source.id,
        },
      },
    ]);
    expect(data).toEqual({
      resource_id: tree.find("Outputs/报表.XLSX")?.id,
      target_path: "Outputs/报表.XLSX",
      format: "xlsx",
      bytes_written: 2048,
      message: "已生成 xlsx 文件: Outputs/报表.XLSX(2048 bytes)。可在资源树双击打开,或调 fs_open 用本机默认应用打开。",
    });
  });

  it("passes on what the document left out", async () => {
    tree.add("Inbox/_canvas-2.md", { content: "| a |\n|---|\n| long |" });
    const notice = "1 个单元格超过 32767 个字符, 已截断为前 32767 个字符: Sheet1!A2";
    install({ create_office_from_markdown: async (args) => ({ ...((await created(args)) as object), notice }) });
    const data = dataOf(await run("fs_create_office", { source_canvas_path: "Inbox/_canvas-2.md", target_path: "表.xlsx", format: "xlsx" }));
    expect(data).toMatchObject({ target_path: "表.xlsx", notice });
  });

  it.each([
    [{ target_path: "报表.docx", format: "xlsx" }, "target_path 的文件名必须以 .xlsx 结尾"],
    [{ target_path: "报表.pdf", format: "pdf" }, "format 仅支持 docx / xlsx / pptx。当前: pdf"],
    [{ target_path: "报表.docx", format: "" }, "source_canvas_path / target_path / format 必填"],
    [{ target_path: "/", format: "docx" }, "target_path 不能为空"],
    [{ target_path: "a.docx", format: "docx", template_id: "t" }, 'fs_create_office 不接受 template_id 字段。"有模板生成 N 份"请用 V0.9 fs_fill_template(本版本未实装)。'],
    [{ source_canvas_path: "Inbox", target_path: "a.docx", format: "docx" }, "源画布必须是文件,不能是文件夹: Inbox"],
  ])("refuses %j", async (args, error) => {
    tree.add("Inbox/_canvas-1.md", { content: "# x" });
    install({ create_office_from_markdown: created });
    expect(await run("fs_create_office", { source_canvas_path: "Inbox/_canvas-1.md", ...args })).toEqual({ ok: false, error });
    expect(callsOf("create_office_from_markdown")).toEqual([]);
  });

  it("removes the folders it made for a document the program refused, and keeps those that were there", async () => {
    tree.add("Inbox/_canvas-1.md", { content: " " });
    tree.add("旧目录/");
    install({ create_office_from_markdown: async () => Promise.reject(new Error("markdown 内容不能为空")) });
    const before = tree.nodes.map((n) => tree.pathOf(n));
    for (const target_path of ["新目录丙/空.docx", "新目录丙/子/空.docx", "旧目录/新/空.docx", "旧目录/空.docx", "空.docx"]) {
      expect(await run("fs_create_office", { source_canvas_path: "Inbox/_canvas-1.md", target_path, format: "docx" })).toEqual({
        ok: false,
        error: "生成 Office 文件失败: markdown 内容不能为空",
      });
      expect(tree.nodes.map((n) => tree.pathOf(n))).toEqual(before);
    }
  });

  it("is desktop-only", async () => {
    expect(await run("fs_create_office", { source_canvas_path: "a.md", target_path: "a.docx", format: "docx" })).toEqual({
      ok: false,
      error: "fs_create_office 仅桌面端可用(Web 端 v0.8.x 补)。",
    });
  });
});

describe("fs_edit_office", () => {
  const edited = (reply: Record<string, unknown>): Answer => async () => reply;

  it("accepts an upper-case extension and reports the native record", async () => {
    const doc = tree.add("报告.DOCX");
    install({
      edit_office_document: edited({
        ok: true,
        operation: "find_replace",
        changedCount: 2,
        attemptedCount: 2,
        backupPath: "/p/报告.bak-1.DOCX",
        restored: false,
        results: [{ success: true, output: "ok" }, { success: true }],
      }),
    });
    const data = dataOf(await run("fs_edit_office", { path: "报告.DOCX", find: "甲方", replace: "乙方" }));
    expect(callsOf("edit_office_document")).toEqual([
      { workspaceId: "w1", resourceId: doc.id, operation: "find_replace", findText: "甲方", replaceText: "乙方", caseSensitive: false },
    ]);
    expect(data).toEqual({
      path: "报告.DOCX",
      resource_name: "报告.DOCX",
      operation: "find_replace",
      find: "甲方",
      replace: "乙方",
      case_sensitive: false,
      changed_count: 2,
      attempted_count: 2,
      backup_file_name: "报告.bak-1.DOCX",
      results: [
        { success: true, output: "ok", error: null },
        { success: true, output: null, error: null },
      ],
    });
  });

  it("finds the file in a workspace named by the model", async () => {
    tree = new FakeResourceTree([
      { id: "w1", name: "个人" },
      { id: "w2", name: "团队" },
    ]);
    const doc = tree.add("a.pptx", { workspaceId: "w2" });
    install({ edit_office_document: edited({ ok: true, changedCount: 0, attemptedCount: 0, restored: false, results: [] }) });
    const data = dataOf(await run("fs_edit_office", { path: "a.pptx", find: "x", replace: "", workspace_name: "团队", case_sensitive: true }));
    expect(callsOf("edit_office_document")[0]).toMatchObject({ workspaceId: "w2", resourceId: doc.id, replaceText: "", caseSensitive: true });
    expect(data).toMatchObject({ changed_count: 0, attempted_count: 0, backup_file_name: null });
    expect((await run("fs_edit_office", { path: "a.pptx", find: "x", replace: "", workspace_name: "无" })).error).toBe(
      'workspace 解析失败:空间 "无" 不存在。可用空间:个人 / 团队',
    );
  });

  it.each([
    [{ path: "笔记.md" }, 'fs_edit_office 仅支持 .docx / .xlsx / .pptx;文件 "笔记.md" 不在范围内。纯文本文件改用 fs_patch。'],
    [{ path: "文件夹" }, 'path "文件夹" 是文件夹,fs_edit_office 只能改文件'],
    [{ path: "无.docx" }, 'path "无.docx" 不存在'],
    [{ path: "a/../b.docx" }, "path 解析失败:path 不能含 .. 或 . 段:a/../b.docx"],
    [{ path: " " }, "path 必填且非空"],
    [{ path: "笔记.md", find: "" }, "find 必填且非空(要查找的字符串)"],
  ])("refuses %j", async (args, error) => {
    tree.add("笔记.md");
    tree.add("文件夹/");
    install({ edit_office_document: edited({ ok: true }) });
    expect(await run("fs_edit_office", { find: "x", replace: "y", ...args })).toEqual({ ok: false, error });
    expect(callsOf("edit_office_document")).toEqual([]);
  });

  it.each([
    [{ ok: false, reason: "unavailable", detail: "no binary", restored: false }, "DocWright 未安装,无法直接修改 Office 文档。建议:用 fs_open 在 WPS / Word 中打开,手动按提示修改。", undefined],
    [
      { ok: false, reason: "all_failed", detail: "batch 所有命令均失败,已从备份恢复", restored: true, backupPath: "/b" },
      "Office 写入失败(reason=all_failed):batch 所有命令均失败,已从备份恢复。原文件已自动从备份恢复。",
      { restored: true, backup_file_name: "b" },
    ],
    [{ ok: false }, "Office 写入失败(reason=unknown):无详情", { restored: false, backup_file_name: null }],
  ])("turns a failed edit %j into its text", async (reply, error, data) => {
    tree.add("a.xlsx");
    install({ edit_office_document: edited(reply) });
    const result = await run("fs_edit_office", { path: "a.xlsx", find: "x", replace: "y" });
    expect(result).toEqual(data === undefined ? { ok: false, error } : { ok: false, error, data });
  });

  it("names a thrown edit", async () => {
    tree.add("a.xlsx");
    install({ edit_office_document: () => Promise.reject("profile locked") });
    expect((await run("fs_edit_office", { path: "a.xlsx", find: "x", replace: "y" })).error).toBe("编辑失败:profile locked");
  });

  it("goes through the companion backend's document edit in a plain browser", async () => {
    const requests: Array<{ url: string; body: unknown }> = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
        const url = String(input);
        requests.push({ url, body: init?.body === undefined ? undefined : JSON.parse(String(init.body)) });
        const reply = url.includes("/resources/children")
          ? { items: [{ id: "r9", name: "合同.docx", type: "file" }], nextCursor: null, total: 1 }
          : { ok: true, operation: "find_replace", changedCount: 1, attemptedCount: 1, backupPath: "/b", restored: false, results: [] };
        return new Response(JSON.stringify(reply), { headers: { "Content-Type": "application/json" } });
      }),
    );
    const data = dataOf(await run("fs_edit_office", { path: "合同.docx", find: "甲", replace: "乙" }));
    expect(data.changed_count).toBe(1);
    expect(requests.at(-1)).toEqual({
      url: `${TEST_BACKEND_BASE}/ai/document/edit`,
      body: { workspaceId: "w1", resourceId: "r9", operation: "find_replace", findText: "甲", replaceText: "乙", caseSensitive: false },
    });
  });
});

describe("fs_format_office", () => {
  const formatted = (reply: Record<string, unknown>): Answer => async () => reply;
  const base = { path: "a.docx", find_text: "标题" };

  it.each([
    [{ text_align: "middle" }, "至少传 1 个格式参数(font_size / font_color / text_align / line_height)"],
    [{ text_align: "middle", font_size: 12 }, 'text_align 仅支持: left / center / right / justify;当前: "middle"'],
    [{ font_size: "12" }, "至少传 1 个格式参数(font_size / font_color / text_align / line_height)"],
    [{ path: "", font_size: 12 }, "path 必填"],
    [{ find_text: "", font_size: 12 }, "find_text 必填(不能为空)"],
    [{ template: "x", font_size: 12 }, 'fs_format_office 不接受 template 字段。"按模板批量改 N 份"是 V0.9 fs_fill_template 范畴。'],
    [{ path: "无.docx", font_size: 12 }, "找不到资源: 无.docx"],
    [{ path: "文件夹", font_size: 12 }, "path 必须是文件,不能是文件夹: 文件夹"],
  ])("refuses %j", async (args, error) => {
    tree.add("a.docx");
    tree.add("文件夹/");
    install({ format_office_document: formatted({ ok: true }) });
    expect(await run("fs_format_office", { ...base, ...args })).toEqual({ ok: false, error });
    expect(callsOf("format_office_document")).toEqual([]);
  });

  it("sends only the given properties", async () => {
    const doc = tree.add("a.docx");
    install({ format_office_document: formatted({ ok: true, changedCount: 3, attemptedCount: 3, backupPath: "/b", restored: false }) });
    const data = dataOf(await run("fs_format_office", { ...base, font_color: " #FF0000 ", text_align: " Center ", line_height: 1.5 }));
    expect(callsOf("format_office_document")).toEqual([
      { params: { workspaceId: "w1", resourceId: doc.id, findText: "标题", caseSensitive: false, fontColor: "#FF0000", textAlign: "center", lineHeight: 1.5 } },
    ]);
    expect(data).toEqual({ changed_count: 3, attempted_count: 3, backup_file_name: "b", message: '已对 3 处含 "标题" 的元素应用格式。.bak 备份: b' });
  });

  it("answers a match of nothing as ok with no_match and the backup", async () => {
    tree.add("a.docx");
    install({ format_office_document: formatted({ ok: true, reason: "no_match", changedCount: 0, attemptedCount: 0, backupPath: "/b.bak", restored: false }) });
    expect(dataOf(await run("fs_format_office", { ...base, font_size: 14 }))).toEqual({
      reason: "no_match",
      changed_count: 0,
      attempted_count: 0,
      backup_file_name: "b.bak",
      message: '未找到含 "标题" 的段落 / 单元格,文件未改动。.bak 已建供审计: b.bak',
    });
  });

  it.each([
    [{ reason: "unavailable", detail: "装 DocWright" }, "DocWright binary 未装。装 DocWright"],
    [{ reason: "no_match" }, '锚定字符串 "标题" 未命中任何段落 / 单元格(请确认 find_text 拼写或试 case_sensitive=false)'],
    [{ reason: "invalid_format" }, "至少传 1 个格式参数(font_size / font_color / text_align / line_height)"],
    [{ reason: "all_failed", attemptedCount: 4, restored: true, detail: "d" }, "所有 4 条 set 命令失败,已从备份恢复(成功): d"],
    [{ reason: "all_failed", attemptedCount: 4, restored: false, detail: "d" }, "所有 4 条 set 命令失败,已从备份恢复(失败): d"],
    [{ reason: "unsupported_extension", detail: "仅支持 .docx" }, "仅支持 .docx"],
    [{ reason: "timeout", detail: "30s" }, "timeout: 30s"],
  ])("turns reason %j into its text", async (reply, error) => {
    tree.add("a.docx");
    install({ format_office_document: formatted({ ok: false, changedCount: 0, attemptedCount: 0, restored: false, ...reply }) });
    const result = await run("fs_format_office", { ...base, font_size: 14 });
    expect(result.ok).toBe(false);
    expect(result.error).toBe(error);
    expect(result.data).toMatchObject({ reason: reply.reason });
  });

  it("is desktop-only once the arguments are right", async () => {
    expect((await run("fs_format_office", { ...base, font_size: 12 })).error).toBe("fs_format_office 仅桌面端可用(Web 端 v0.8.x 补)。");
    expect((await run("fs_format_office", { ...base })).error).toBe("至少传 1 个格式参数(font_size / font_color / text_align / line_height)");
  });
});

describe("recovery tools", () => {
  it("lists the backups of a file", async () => {
    const doc = tree.add("合同/a.docx");
    const backups = [{ fileName: "a.bak-2.docx", sizeBytes: 10, modifiedAt: "2026-05-18T10:00:00Z" }];
    install({ recovery_list_backups: async () => ({ originalFileName: "a.docx", backups }) });
    expect(dataOf(await run("recovery_list", { path: "合同/a.docx" }))).toEqual({
      path: "合同/a.docx",
      original_file_name: "a.docx",
      backup_count: 1,
      backups,
      message: "共找到 1 份 .bak 备份(已按时间倒序,新的在前)。",
    });
    expect(callsOf("recovery_list_backups")).toEqual([{ workspaceId: "w1", resourceId: doc.id }]);
  });

  it("says when there is no backup, and names failures", async () => {
    tree.add("a.docx");
    tree.add("目录/");
    install({ recovery_list_backups: async () => ({ originalFileName: "a.docx", backups: [] }) });
    expect(dataOf(await run("recovery_list", { path: "a.docx" })).message).toBe("该文件暂无 .bak 备份(可能从未经 fs_edit_office 改过)。");
    expect((await run("recovery_list", { path: "目录" })).error).toBe("路径不是文件: 目录");
    expect((await run("recovery_list", { path: "无" })).error).toBe("找不到资源: 无");
    expect((await run("recovery_list", { path: "" })).error).toBe("path 必填");
    install({ recovery_list_backups: () => Promise.reject("read_dir 失败: denied") });
    expect((await run("recovery_list", { path: "a.docx" })).error).toBe("列 .bak 失败: read_dir 失败: denied");
  });

  it("restores a backup and tells of the snapshot", async () => {
    const doc = tree.add("a.docx");
    install({
      recovery_restore_backup: async () => ({ restored: true, preRestoreSnapshot: "a.pre-restore-9.docx", bytesRestored: 321 }),
    });
    expect(dataOf(await run("recovery_restore", { path: "a.docx", backup_file_name: " a.bak-2.docx " }))).toEqual({
      path: "a.docx",
      restored: true,
      pre_restore_snapshot: "a.pre-restore-9.docx",
      bytes_restored: 321,
      message: "已回退到 a.bak-2.docx。原文件已快照为 a.pre-restore-9.docx,二次回退可走 recovery_list + recovery_restore。",
    });
    expect(callsOf("recovery_restore_backup")).toEqual([{ params: { workspaceId: "w1", resourceId: doc.id, backupFileName: "a.bak-2.docx" } }]);
    install({ recovery_restore_backup: async () => ({ restored: true, bytesRestored: 5 }) });
    expect(dataOf(await run("recovery_restore", { path: "a.docx", backup_file_name: "a.bak-2.docx" })).message).toBe(
      "已回退到 a.bak-2.docx。原文件已快照为 (原文件不存在,无需快照),二次回退可走 recovery_list + recovery_restore。",
    );
    install({ recovery_restore_backup: () => Promise.reject("invalid backup name") });
    expect((await run("recovery_restore", { path: "a.docx", backup_file_name: "../x" })).error).toBe("回退失败: invalid backup name");
    expect((await run("recovery_restore", { path: "a.docx", backup_file_name: "" })).error).toBe("path / backup_file_name 必填");
  });

  it("answers desktop-only and no-workspace before anything else", async () => {
    expect((await run("recovery_list", { path: "a.docx" })).error).toBe("recovery_* 仅桌面端可用(Web 端 v0.8.x 补)。");
    install();
    expect((await run("recovery_restore", {}, { workspaceId: "" })).error).toBe("未指定 workspace");
  });
});
