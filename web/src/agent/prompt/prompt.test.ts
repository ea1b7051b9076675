import { afterEach, describe, expect, it, vi } from "vitest";
import type { NodePage, ResourceNode } from "../../resources/types";
import { removeBridges } from "../../test/fakeBridge";
import { FakeResourceTree } from "../../test/fakeResourceTree";
import { BUILTIN_CAPABILITIES } from "./builtinCapabilities";
import { CapabilityRegistry, type Capability } from "./capabilities";
import { buildBaseSystemPrompt, buildFocusSection, orderedCapabilities, renderCapabilitiesSection } from "./systemPrompt";
import { buildWorkspaceContext, type WorkspaceContextSources } from "./workspaceContext";

const capability = (id: string, group: Capability["group"], sortOrder?: number): Capability => ({
  id,
  label: id,
  description: id,
  group,
  requiredTools: [],
  requiredModelCapabilities: [],
  promptSection: `#### ${id}\n- 做 ${id}`,
  fewShotExamples: [],
  ...(sortOrder === undefined ? {} : { uiHint: { sortOrder } }),
});

describe("the capability registry", () => {
  it("orders the built-in capabilities by group, then sort order", () => {
    expect(orderedCapabilities().map((c) => c.id)).toEqual([
      "find-file",
      "read-file",
      "open-file",
      "organize-files",
      "write-file",
      "edit-file",
      "edit-office",
      "generate-image",
      "generate-video",
      "describe-image",
      "speak-text",
      "ocr-image",
      "transcribe-audio",
    ]);
    expect(BUILTIN_CAPABILITIES.map((c) => c.fewShotExamples.length)).toEqual([6, 3, 3, 3, 3, 3, 3, 1, 2, 1, 1, 1, 3]);
  });

  it("refuses a duplicate id and stays as it was", () => {
    const registry = new CapabilityRegistry();
    registry.register(capability("a", "fs", 1));
    expect(() => registry.register(capability("a", "edit"))).toThrow("[agentCapabilities] duplicate capability id: 'a' — 改一个唯一 id");
    expect(registry.ordered().map((c) => c.group)).toEqual(["fs"]);
  });

  it("puts a capability without a sort order last in its group, ties in registration order", () => {
    const registry = new CapabilityRegistry();
    for (const c of [capability("custom", "custom", 1), capability("late", "fs"), capability("b", "fs", 5), capability("c", "fs", 5), capability("m", "media", 0)]) {
      registry.register(c);
    }
    expect(registry.ordered().map((c) => c.id)).toEqual(["b", "c", "late", "m", "custom"]);
  });

  it("renders groups, sections, examples and the tool guide", () => {
    const registry = new CapabilityRegistry();
    registry.register({
      ...capability("x", "edit"),
      fewShotExamples: [
        { user: "你好", expectedTools: [], finalAnswerHint: "打招呼" },
        { user: "打开并总结", expectedTools: ["fs_read", "fs_open"], finalAnswerHint: "概括" },
      ],
    });
    const text = registry.renderSection();
    expect(text.startsWith("## 能力\n\n### 文件创建与编辑\n\n#### x\n- 做 x\n\n## 示例(用户说什么 → 调啥工具)\n\n")).toBe(true);
    expect(text).toContain("- 用户「你好」→ 直接答(不调工具) → 打招呼\n- 用户「打开并总结」→ `fs_read` + `fs_open` → 概括\n\n## 工具使用指南\n\n");
    expect(text.split("## 工具使用指南\n\n")[1]?.split("\n")).toHaveLength(13);
  });

  it("builds the base prompt for each host, always naming the workspace", () => {
    const desktop = buildBaseSystemPrompt(true);
    const browser = buildBaseSystemPrompt(false);
    for (const text of [desktop, browser]) {
      expect(text.startsWith("你是 Kestrelwin AI 助手,帮用户管理资源管理器里的文件和文件夹。\n\n## 当前运行环境")).toBe(true);
      expect(text).toContain(renderCapabilitiesSection());
      expect(text).toContain("workspace");
      expect(text.indexOf("## 路径约定")).toBeLessThan(text.indexOf("## 能力"));
      expect(text.indexOf("## 工作风格")).toBeLessThan(text.indexOf("## 工具调用格式"));
    }
    expect(browser).toContain("**Web 浏览器**");
    expect(browser).toContain("/download");
    expect(desktop).not.toContain("**Web 浏览器**");
  });
});

describe("the focus section", () => {
  it("lists pinned files by label, else by id", () => {
    const text = buildFocusSection(["r1", "r2"], [" 合同.docx ", "  "]);
    expect(text.split("\n").slice(0, 4)).toEqual([
      "## 当前对话焦点(意图路由 4 步铁律 §0.1)",
      "本对话**已锁定 2 个焦点文件**,整个对话生命周期都以此为锚点:",
      "- `合同.docx`",
      "- `id=r2`",
    ]);
    expect(text).toContain("焦点里没找到,要不要全空间找找?");
  });

  it("sends the model to the whole workspace without pinned files", () => {
    const text = buildFocusSection([], []);
    expect(text).toContain("**本对话无焦点文件** — 用户没拖入任何文件。");
    expect(text).toContain("- T1 按类型找 / T2 按时间找 / T3 按责任者找 / T4 按主题找");
    expect(text).toContain("- T5 组合找(任意 T1-T4 组合) / T6 全文找(FTS5) / T7 找相似 / T8 最近改的");
  });
});

const node = (i: number): ResourceNode => ({ id: `n${i}`, name: `项目${i}`, type: i % 2 === 0 ? "folder" : "file" });

function sources(page: NodePage<ResourceNode> | Error, path: string | null | Error = "合同/2024"): WorkspaceContextSources & { limits: number[] } {
  const limits: number[] = [];
  return {
    limits,
    listChildren: async ({ limit }) => {
      limits.push(limit);
      if (page instanceof Error) throw page;
      return { ...page, items: page.items.slice(0, limit) };
    },
    pathOf: async () => {
      if (path instanceof Error) throw path;
      return path;
    },
  };
}

describe("the workspace snapshot", () => {
  it("shows 30 of 45 root items and says how many were cut", async () => {
    const source = sources({ items: Array.from({ length: 45 }, (_, i) => node(i)), nextCursor: "c", total: 45 });
    const text = await buildWorkspaceContext("ws", "我的空间", "f1", source);
    const lines = text.split("\n");
    expect(source.limits).toEqual([30]);
    expect(lines.slice(0, 5)).toEqual([
      "## 当前环境(loop 起手前抓的快照)",
      "",
      "- 当前空间名称:**我的空间**",
      "- 当前文件夹:**合同/2024/**(用户在中栏浏览的位置;image_generate / tts_speak 不传 save_path 时产物默认落到这里)",
      "- 根目录共 45 项,前 30 项: 后面 15 项已截断",
    ]);
    expect(lines.slice(5, 7)).toEqual(["  - 项目0/  (folder)", "  - 项目1  (file)"]);
    expect(lines).toHaveLength(35);
  });

  it.each([
    { name: "an empty root at the root folder", page: { items: [], nextCursor: null, total: 0 }, folder: null, path: null },
    { name: "a failing listing", page: new Error("offline"), folder: null, path: null },
  ])("says the root is empty for $name", async ({ page, folder, path }) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const text = await buildWorkspaceContext("ws", "空", folder, sources(page, path));
    expect(text.split("\n").slice(3)).toEqual([
      "- 当前文件夹:**(workspace 根目录)**(image_generate / tts_speak 不传 save_path 时产物默认落到根)",
      "- 根目录:空(可以直接在根下建任何东西)",
    ]);
  });

  it.each([{ path: null }, { path: new Error("gone") }])("leaves out the folder line when its path is $path", async ({ path }) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const text = await buildWorkspaceContext("ws", "空", "f1", sources({ items: [node(1)], nextCursor: null, total: 1 }, path));
    expect(text.split("\n")[3]).toBe("- 根目录共 1 项,前 1 项:");
    expect(warn).toHaveBeenCalledTimes(path === null ? 0 : 1);
  });
});

describe("the workspace snapshot of a stored tree", () => {
  afterEach(removeBridges);

  it("reads the root and the current folder's path through the resource commands", async () => {
    const tree = new FakeResourceTree();
    tree.add("说明.md");
    const folder = tree.add("合同/2024/");
    for (let i = 0; i < 40; i++) tree.add(`资料${i}.txt`);
    tree.install();
    const lines = (await buildWorkspaceContext("w1", "默认空间", folder.id)).split("\n");
    expect(lines[3]).toBe("- 当前文件夹:**合同/2024/**(用户在中栏浏览的位置;image_generate / tts_speak 不传 save_path 时产物默认落到这里)");
    expect(lines[4]).toBe("- 根目录共 42 项,前 30 项: 后面 12 项已截断");
    expect(lines.slice(5, 7)).toEqual(["  - 说明.md  (file)", "  - 合同/  (folder)"]);
  });
});
