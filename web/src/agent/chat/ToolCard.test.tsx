import { render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { removeBridges } from "../../test/fakeBridge";
import { FakeResourceTree } from "../../test/fakeResourceTree";
import type { StoredToolCall } from "../store/types";
import { ToolCard } from "./ToolCard";

afterEach(() => removeBridges());

const pending = (name: string, args: unknown): StoredToolCall => ({
  id: "c1",
  name,
  arguments: JSON.stringify(args),
  accepted: true,
  executedAt: "2026-01-02T03:04:05Z",
  approvalStatus: "pending",
});

function showCard(name: string, args: unknown): HTMLElement {
  render(<ToolCard call={pending(name, args)} state="pending" workspaceId="w1" onAnswer={vi.fn()} />);
  return screen.getByTestId("change-list");
}

const rows = (list: HTMLElement) => [...list.querySelectorAll("li")].map((row) => row.textContent);

describe("a waiting card names what the call changes", () => {
  it("lists all 5,000 paths of a delete, the target last, with the count", () => {
    new FakeResourceTree().install();
    const paths = [...Array.from({ length: 4999 }, (_, i) => `缓存/临时-${String(i + 1).padStart(4, "0")}.tmp`), "合同.docx"];
    const list = showCard("fs_delete", { paths });
    const shown = rows(list);
    expect(shown).toHaveLength(5000);
    expect(shown[0]).toBe("删除缓存/临时-0001.tmp");
    expect(shown.at(-1)).toBe("删除合同.docx");
    expect(screen.getByText("此调用涉及的文件(共 5000 项)")).toBeTruthy();
    // Laying out 5,000 rows in the test's document is slow on a loaded machine; the time is no assertion.
  }, 90_000);

  it.each([
    { exists: true, note: "将替换现有文件" },
    { exists: false, note: "新文件" },
  ])("shows 项目计划 as the 项目计划.md it writes; existing: $exists", async ({ exists, note }) => {
    const tree = new FakeResourceTree();
    if (exists) tree.add("项目计划.md", { content: "原文" });
    tree.install();
    const list = showCard("fs_write", { path: "项目计划", content: "已被覆盖\n" });
    await waitFor(() => expect(within(list).getByTestId("change-note").textContent).toBe(note));
    expect(rows(list)).toEqual([`写入项目计划.mdAI 给的是「项目计划」${note}`]);
  });

  it.each([
    { name: "image_generate", args: { prompt: "一只猫", save_path: "新目录/子目录/合同.docx" }, shown: "保存为新目录/子目录/合同.docx已有同名项" },
    { name: "tts_speak", args: { text: "你好", save_path: "新目录/子目录/合同" }, shown: "保存为新目录/子目录/合同.mp3AI 给的是「新目录/子目录/合同」" },
    { name: "fs_move", args: { path: "a.md", target_path: "新目录/子目录/合同.docx" }, shown: "移动a.md → 新目录/子目录/合同.docx已有同名项" },
    { name: "fs_rename", args: { path: "新目录/a.md", new_name: "b.md" }, shown: "改名新目录/a.md → 新目录/b.md" },
    { name: "fs_open", args: { path: "a.md" }, shown: "用默认应用打开a.md" },
  ])("$name shows the path it writes and whether that name is taken", async ({ name, args, shown }) => {
    const tree = new FakeResourceTree();
    for (const path of ["新目录/子目录/合同.docx", "a.md", "新目录/a.md"]) tree.add(path);
    tree.install();
    const list = showCard(name, args);
    await waitFor(() => expect(rows(list)).toEqual([shown]));
  });

  it("writes out an invisible or direction-changing character of a path instead of letting it turn the text", () => {
    new FakeResourceTree().install();
    const list = showCard("fs_delete", { paths: ["预算\u202Excod.exe", "项目计划\u200b.md"] });
    expect(rows(list)).toEqual(["删除预算⟦U+202E⟧xcod.exe", "删除项目计划⟦U+200B⟧.md"]);
  });

  it.each([
    {
      name: "fs_move",
      args: { path: "合同.md", target_workspace_name: "财务", target_path: "合同.md" },
      shown: "移动合同.md → 「财务」空间 合同.md跨空间:从「默认空间」到「财务」已有同名项",
    },
    { name: "fs_edit_office", args: { path: "合同.docx", workspace_name: "财务", find: "a", replace: "b" }, shown: "改写「财务」空间 合同.docx" },
    { name: "fs_delete", args: { paths: ["大目录"] }, shown: "删除大目录文件夹,含 3 个文件" },
    { name: "fs_rename", args: { path: "预算.md ", new_name: "作废.md" }, shown: "改名预算.md⟦空格⟧ → 作废.md" },
    { name: "fs_delete", args: { paths: ["r\u0435port.md"] }, shown: "删除r\u0435port.md名字混用了几种文字的字母,可能与别的名字看起来一样不存在" },
    { name: "memory_export", args: { workspace_id: "w2", output_filename: "记忆.json" }, shown: "导出到程序数据目录 memory_exports/记忆.json导出「财务」空间的 AI 记忆已有同名导出时将替换它" },
    { name: "video_generate", args: { prompt: "海", image_path: "图.png" }, shown: ["发送给 AI 服务商图.png", "保存为video-<完成时间>.<返回的格式>新文件,存入你正在浏览的文件夹,不替换任何文件"] },
    { name: "video_understand", args: { video_path: "片.mp4" }, shown: "发送给 AI 服务商片.mp4不存在" },
    { name: "fs_parse", args: { path: "合同.docx", workspace_name: "财务" }, shown: "发送给 AI 服务商「财务」空间 合同.docx扫描件或没有文字时才发送,以识别其中的文字" },
    { name: "fs_delete", args: { paths: ["/etc/passwd"] }, shown: "删除/etc/passwd不在工作区,将拒绝" },
    { name: "fs_delete", args: { paths: ["cafe\u0301.md"] }, shown: "删除cafe\u0301.md名字是分解形式(NFD),与看起来相同的另一个名字不是同一个" },
    { name: "fs_create_office", args: { source_canvas_path: "合同.md", target_path: "合同.md", format: "docx" }, shown: "新建合同.md已有同名项,将拒绝,不替换" },
    { name: "memory_forget", args: { workspace_id: "w1", confirm_full_workspace: true }, shown: "清空 AI 记忆「默认空间」空间 空间内的全部文件空间内全部文件的 AI 记忆都将删除(你自己写的除外)" },
    { name: "memory_forget", args: { workspace_id: "财务", resource_id: "r1" }, shown: "清空 AI 记忆「财务」空间 id 为 r1 的文件没有 id 为 财务 的空间,不会删除任何内容" },
    { name: "video_generate", args: { prompt: "海" }, shown: "保存为video-<完成时间>.<返回的格式>新文件,存入你正在浏览的文件夹,不替换任何文件" },
  ])("$name names the workspace, the folder's files and the name as they are", async ({ name, args, shown }) => {
    const tree = new FakeResourceTree([
      { id: "w1", name: "默认空间" },
      { id: "w2", name: "财务" },
    ]);
    for (const path of ["合同.md", "预算.md ", "大目录/a.md", "大目录/b.md", "大目录/子/c.md"]) tree.add(path);
    for (const path of ["合同.md", "合同.docx"]) tree.add(path, { workspaceId: "w2" });
    tree.add("图.png");
    tree.install();
    const list = showCard(name, args);
    await waitFor(() => expect(rows(list)).toEqual(Array.isArray(shown) ? shown : [shown]));
  });

  it("names the file a forget call reaches by its path, and what it deletes", async () => {
    const tree = new FakeResourceTree([
      { id: "w1", name: "默认空间" },
      { id: "w2", name: "财务" },
    ]);
    const file = tree.add("合同.md", { workspaceId: "w2" });
    tree.install({
      get_resource_metadata: async (args) =>
        args?.workspaceId === "w2" && args.resourceId === file.id
          ? { relPath: "合同.md", metadata: [{ metadataKind: "full", domain: "ai-organize" }, { metadataKind: "ocr", domain: "user" }] }
          : null,
    });
    const list = showCard("memory_forget", { workspace_id: "w2", resource_id: file.id });
    await waitFor(() => expect(rows(list)).toEqual(["清空 AI 记忆「财务」空间 合同.md将删除 1 条 AI 记忆:full(你自己写的除外)"]));
  });

  it("says a forget call of a file of another workspace deletes nothing", async () => {
    const tree = new FakeResourceTree([
      { id: "w1", name: "默认空间" },
      { id: "w2", name: "财务" },
    ]);
    const file = tree.add("合同.md", { workspaceId: "w2" });
    tree.install({ get_resource_metadata: async () => null });
    const list = showCard("memory_forget", { workspace_id: "w1", resource_id: file.id, metadata_kind: "full" });
    await waitFor(() => expect(rows(list)).toEqual([`清空 AI 记忆「默认空间」空间 id 为 ${file.id} 的文件这个空间里没有这个文件,不会删除任何内容`]));
  });

  it("has no list for a call that names no path it changes", () => {
    render(<ToolCard call={pending("fs_search", { query: "合同" })} state="pending" workspaceId="w1" onAnswer={vi.fn()} />);
    expect(screen.queryByTestId("change-list")).toBeNull();
  });
});

describe("a read card's result", () => {
  const answered = (name: string, args: unknown, data: unknown): StoredToolCall => ({
    id: "c1",
    name,
    arguments: JSON.stringify(args),
    accepted: true,
    executedAt: "2026-01-02T03:04:05Z",
    ok: true,
    result: JSON.stringify({ ok: true, data }),
  });

  it.each([
    ["ocr_image", { image_path: "扫描/发票.png" }, { text: "发票号码 12345", modelUsed: "m", fileType: "image" }, "扫描/发票.png", "发票号码 12345"],
    ["video_understand", { video_path: "会议/片段.mp4" }, { description: "三个人围着桌子讨论", modelUsed: "m", videoName: "片段.mp4" }, "会议/片段.mp4", "三个人围着桌子讨论"],
  ])("of %s names itself and its file in the header and shows the text it read", (name, args, data, summary, text) => {
    render(<ToolCard call={answered(name, args, data)} state="success" workspaceId="w1" onAnswer={null} />);
    expect(screen.queryByText(/执行工具/)).toBeNull();
    expect(screen.getByTitle(summary).textContent).toBe(summary);
    expect(screen.getByTestId("tool-result-text").textContent).toBe(text);
  });
});
