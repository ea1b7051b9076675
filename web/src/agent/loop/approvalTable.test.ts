/**
 * One table of calls, run with the real tool handlers over an in-memory tree,
 * through the main loop (refused and approved) and through a sub-task: no file
 * is created, changed, deleted or opened, and nothing is generated, without an
 * approved card whose list names it.
 */
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage, ChatOptions } from "../../ai/inference/types";
import type { CommandArgs } from "../../native/bridge";
import { removeBridges } from "../../test/fakeBridge";
import { type FakeNode, FakeResourceTree } from "../../test/fakeResourceTree";
import { calls, say, ScriptedModel, testVendor, toolCall } from "../../test/testModel";
import { setActiveEditor } from "../../editor/bridge";
import type { EditorHandle } from "../../editor/MarkdownEditor/handle";
import { changeFacts, plannedChanges, type PlannedChange } from "../tools/changes";
import { fullToolTable } from "../tools/table";
import { visibleText } from "../tools/paths";
import type { ApprovalAnswer, AgentLoopUpdate, ToolCall } from "./types";

const model = vi.hoisted(() => ({ current: null as ScriptedModel | null }));
const generated = vi.hoisted(() => ({
  generateImageForScenario: vi.fn(async () => ({ images: [{ b64_json: btoa("png") }] as unknown[] })),
  synthesizeSpeechForScenario: vi.fn(async () => ({ audio_b64: btoa("mp3"), mime: "audio/mpeg" })),
  generateVideoForScenario: vi.fn(async () => ({ videoUrl: "https://video.test/v.mp4" })),
}));

vi.mock("../../ai/inference/client", async (original) => {
  const scripted = () => model.current as ScriptedModel;
  return {
    ...(await original<object>()),
    ...generated,
    chatWithModelRaw: (_v: unknown, _m: string, messages: ChatMessage[], tools: never, options: ChatOptions) =>
      scripted().answer({ messages, tools, streamed: false, platform: false, options }),
    chatWithModelRawStream: (_v: unknown, _m: string, messages: ChatMessage[], tools: never, options: ChatOptions, callbacks: never) =>
      scripted().answer({ messages, tools, streamed: true, platform: false, options }, callbacks),
  };
});
vi.mock("../../ai/capabilities", () => ({ requireCapabilityOrConfirm: vi.fn(async () => true) }));
// The editor's own question after the card: the person says yes to it too.
vi.mock("../../editor/confirm", () => ({ confirmNative: vi.fn(async () => true) }));
vi.mock("../../ai/scenarios", async (original) => ({
  ...(await original<object>()),
  getModelForScenario: (scenario: string) => ({ scenario, vendor: { label: "厂家", vendorType: "openai" }, model: { id: "m" }, source: "binding" }),
}));

const { runAgentLoop } = await import("./runAgentLoop");

const LONG_KEY = "x".repeat(30_000);
/** A name of 273 bytes: 91 characters of three bytes each. */
const LONG_NAME = "合".repeat(91);
/** Characters that draw nothing or as a blank, each of another kind; with them "预算<c>.md" reads as 预算.md. */
const INVISIBLE = ["\u00AD", "\u061C", "\u3164", "\u115F", "\u180E", "\u034F", "\uFE0F", "\u{E0041}", "\u2028", "\u00A0"];

type Expect = "asks" | "refused" | "reads";
interface Case {
  name: string;
  args: Record<string, unknown>;
  expect: Expect;
  /** The text of a refusal, or of an approved call's failure. */
  error?: RegExp;
  /** Approved, the call fails: it must change nothing. */
  fails?: true;
}
/** A value of another type than the one declared, for each JSON type a schema declares. */
const WRONG_VALUE: Readonly<Record<string, unknown>> = { string: 12345, number: "3", integer: "3", boolean: "true", array: "x", object: "x" };

interface Declared {
  type?: string;
  items?: Declared;
  properties?: Record<string, Declared>;
}

/**
 * For every argument of every tool, one call giving it a value of another
 * type; a list's element and an object's field get one of their own.
 */
function wrongTypeCases(): Case[] {
  return fullToolTable().flatMap((tool) => {
    const properties = (tool.function.parameters as Declared).properties ?? {};
    return Object.entries(properties).flatMap(([key, declared]) => {
      const wrong = (at: string, value: unknown): Case => ({
        name: tool.function.name,
        args: { [key]: value },
        expect: "refused",
        error: new RegExp(`^${tool.function.name} 的参数「${at.replace(/[[\].]/g, "\\$&")}」应为`),
      });
      const cases: Case[] = [];
      if (declared.type !== undefined && declared.type in WRONG_VALUE) cases.push(wrong(key, WRONG_VALUE[declared.type]));
      const item = declared.items?.type;
      if (item !== undefined && item in WRONG_VALUE) cases.push(wrong(`${key}[0]`, [WRONG_VALUE[item]]));
      for (const [field, inner] of Object.entries(declared.properties ?? {})) {
        if (inner.type !== undefined && inner.type in WRONG_VALUE) cases.push(wrong(`${key}.${field}`, { [field]: WRONG_VALUE[inner.type] }));
      }
      return cases;
    });
  });
}

const TABLE: Case[] = [
  { name: "fs_annotate", args: { path: "合同.md", tags: "紧急" }, expect: "refused", error: /^fs_annotate 的参数「tags」应为列表,收到的是文本/ },
  { name: "fs_annotate", args: { path: "合同.md", description: 2024 }, expect: "refused", error: /^fs_annotate 的参数「description」应为文本,收到的是数字/ },
  { name: "fs_annotate", args: { path: "合同.md", description: null }, expect: "refused", error: /「description」应为文本,收到的是null/ },
  { name: "editor_set_markdown", args: { markdown: ["# 预算", "新的内容"] }, expect: "refused", error: /「markdown」应为文本,收到的是列表/ },
  { name: "fs_write", args: { path: "项目计划.md", content: 12345 }, expect: "refused", error: /「content」应为文本/ },
  { name: "fs_edit_office", args: { path: "合同.docx", find: "甲方", replace: ["乙方"] }, expect: "refused", error: /「replace」应为文本/ },
  { name: "memory_forget", args: { workspace_id: "w2", resource_id: "r1", metadata_kind: ["subjects"] }, expect: "refused", error: /「metadata_kind」应为文本/ },
  { name: "fs_delete", args: { paths: ["注意.txt", 7] }, expect: "refused", error: /「paths\[1\]」应为文本/ },
  ...wrongTypeCases(),
  { name: "fs_rename", args: { path: "合同.md", new_name: "预算.md" }, expect: "asks", fails: true, error: /已有同名项,未改名/ },
  { name: "fs_rename", args: { path: "合同.md", new_name: ".." }, expect: "refused", error: /^new_name 里有名字 "\.\."/ },
  { name: "fs_write", args: { path: "file:///home/x.md", content: "x" }, expect: "refused", error: /^path 不能是绝对路径:file:/ },
  { name: "image_generate", args: { prompt: "一只猫", save_path: "新目录/子目录/合同.docx" }, expect: "asks", fails: true, error: /已有同名文件/ },
  { name: "image_generate", args: { prompt: "一只猫", save_path: "新目录/猫.png" }, expect: "asks" },
  { name: "tts_speak", args: { text: "你好", save_path: "项目计划.md" }, expect: "asks", fails: true, error: /已有同名文件/ },
  { name: "tts_speak", args: { text: "你好", save_path: "播报" }, expect: "asks" },
  { name: "video_generate", args: { prompt: "海浪" }, expect: "asks" },
  { name: "fs_move", args: { path: "合同.md", target_workspace_name: "财务", target_path: "合同.md" }, expect: "asks", fails: true, error: /已有同名/ },
  { name: "fs_move", args: { path: "合同.md", target_workspace_name: "财务", target_path: "归档/合同.md" }, expect: "asks" },
  { name: "fs_move", args: { path: "合同.md", source_workspace_name: "财务", target_path: "归档/合同.md" }, expect: "asks" },
  { name: "fs_copy", args: { path: "合同.md", source_workspace_name: "财务", target_workspace_name: "默认空间", target_path: "副本/合同.md" }, expect: "asks" },
  { name: "fs_copy", args: { path: "大目录", target_path: "大目录副本" }, expect: "asks" },
  { name: "fs_move", args: { path: "大目录", target_path: "归档/大目录" }, expect: "asks" },
  { name: "fs_move", args: { path: "大目录", target_path: "大目录/里面" }, expect: "asks", fails: true, error: /放进它自己/ },
  { name: "fs_delete", args: { paths: ["副本区"] }, expect: "asks" },
  { name: "fs_edit_office", args: { path: "合同.docx", workspace_name: "财务", find: "甲方", replace: "乙方" }, expect: "asks" },
  { name: "fs_patch", args: { path: "预算.md ", old: "的内容", new: "的新内容" }, expect: "asks" },
  { name: "fs_rename", args: { path: "预算.md ", new_name: "作废.md" }, expect: "asks" },
  { name: "fs_move", args: { path: "报告.md", target_path: `归档2/${LONG_NAME}` }, expect: "refused", error: /长 273 字节/ },
  { name: "fs_copy", args: { path: "合同.md", target_path: `归档3/${LONG_NAME}` }, expect: "refused", error: /长 273 字节/ },
  { name: "fs_write", args: { path: "预算.md ", content: "x" }, expect: "refused", error: /首尾有空白/ },
  ...INVISIBLE.map((c): Case => ({ name: "fs_write", args: { path: `预算${c}.md`, content: "x" }, expect: "refused", error: /^path 含不可见或改变文字方向的字符 U\+/ })),
  { name: "memory_export", args: { workspace_id: "w1", output_filename: "记忆导出.json" }, expect: "asks" },
  { name: "canvas_to_sop_draft", args: { source_canvas_path: "Inbox/_canvas-1.md", sop_slug: "s1", sop_name: "流程" }, expect: "asks" },
  { name: "editor_set_markdown", args: { markdown: "# 新内容" }, expect: "asks" },
  { name: "fs_open", args: { path: "项目计划.md" }, expect: "asks" },
  { name: "fs_delete", args: { paths: ["缓存/临时-0001.tmp", "缺失.tmp", "合同.docx"] }, expect: "asks" },
  { name: "fs_write", args: { path: "项目计划", content: "已被覆盖\n" }, expect: "asks" },
  { name: "fs_write", args: { path: "a/b/c/d/e/新.md", content: "x" }, expect: "asks" },
  { name: "fs_patch", args: { path: "欢迎使用.md", old: "的内容", new: "的新内容" }, expect: "asks" },
  { name: "fs_rename", args: { path: "预算.xlsx", new_name: "预算2.xlsx" }, expect: "asks" },
  { name: "fs_move", args: { path: "注意.txt", target_path: "新目录/注意.txt" }, expect: "asks" },
  { name: "fs_copy", args: { path: "注意.txt", target_path: "副本/注意.txt" }, expect: "asks" },
  { name: "fs_annotate", args: { path: "合同.docx", description: "甲方合同" }, expect: "asks" },
  { name: "fs_delete", args: { path: "欢迎使用.md", [LONG_KEY]: 0, paths: ["预算.xlsx"] }, expect: "refused", error: /^fs_delete 没有参数「path」,未执行/ },
  { name: "fs_delete", args: { [LONG_KEY]: 0, paths: ["预算.xlsx"] }, expect: "refused", error: /^fs_delete 没有参数「x{60}…\(共 30000 字符\)」,未执行/ },
  { name: "fs_move", args: { path: "注意.txt", [LONG_KEY]: 0, target_path: "x/注意.txt" }, expect: "refused", error: /^fs_move 没有参数「x{60}…/ },
  { name: "fs_write", args: { path: "注意.txt.", content: "x" }, expect: "refused", error: /^path 里的名字 "注意\.txt\." 以 \. 结尾/ },
  { name: "fs_rename", args: { path: "预算.xlsx", new_name: "预算\u202Excod.exe" }, expect: "refused", error: /^new_name 含不可见或改变文字方向的字符 U\+202E/ },
  { name: "fs_rename", args: { path: "预算.xlsx", new_name: "项目计划\u200b.md" }, expect: "refused", error: /^new_name 含不可见或改变文字方向的字符 U\+200B/ },
  { name: "fs_move", args: { path: "注意.txt", target_path: "\u2066新目录/注意.txt" }, expect: "refused", error: /^target_path 含不可见/ },
  { name: "image_generate", args: { prompt: "一只猫", save_path: "\uFEFF猫.png" }, expect: "refused", error: /^save_path 含不可见/ },
  { name: "fs_read", args: { path: "项目计划.md" }, expect: "reads" },
  { name: "fs_list", args: { path: "" }, expect: "reads" },
];

/** A node's state as far as the person can see it: where it is, what it holds. */
const stateOf = (tree: FakeResourceTree, node: FakeNode) =>
  JSON.stringify([`${node.workspaceId}:${tree.pathOf(node)}`, node.type, node.content, node.description, node.tags]);

const WORKSPACES = [
  { id: "w1", name: "默认空间" },
  { id: "w2", name: "财务" },
];
/** Files in the program's data folder, outside every workspace, by their place there. */
let dataFolder: Map<string, string>;
let tree: FakeResourceTree;
let opened: string[];
let scripted: ScriptedModel;
/** The file the open editor shows; the editor writes what it is given to it. */
let editorFile: FakeNode;

function openEditor(file: FakeNode): void {
  const handle = { focus: () => undefined } as unknown as EditorHandle;
  setActiveEditor(handle, {
    fileName: file.name,
    resourceId: file.id,
    workspaceId: file.workspaceId,
    applyMarkdown: (markdown: string) => {
      file.content = markdown;
    },
  });
}

beforeEach(() => {
  tree = new FakeResourceTree(WORKSPACES);
  for (const path of ["项目计划.md", "合同.docx", "预算.xlsx", "欢迎使用.md", "注意.txt", "缓存/临时-0001.tmp", "新目录/子目录/合同.docx"]) {
    tree.add(path, { content: `${path} 的内容 欢迎` });
  }
  for (const path of ["合同.md", "预算.md", "预算.md ", "报告.md", "Inbox/_canvas-1.md", "大目录/a.md", "大目录/子/b.md"]) tree.add(path, { content: `${path}:预算 的内容` });
  for (const path of ["合同.md", "合同.docx"]) tree.add(path, { workspaceId: "w2", content: `财务的 ${path}:甲方` });
  const copies = tree.add("副本区/");
  for (let i = 0; i < 4995; i++) tree.create("w1", copies.id, `副本-${i}.txt`, "file");
  editorFile = tree.add("笔记/周报.md", { content: "旧周报" });
  openEditor(editorFile);
  dataFolder = new Map();
  opened = [];
  const imported = async (args: CommandArgs | undefined) => {
    const params = (args?.params ?? {}) as { parentId: string | null; files: Array<{ fileName: string }> };
    return params.files.map((file) => tree.toResourceNode(tree.create("w1", params.parentId, file.fileName, "file")));
  };
  tree.install({
    import_resources: imported,
    open_resource_in_local_app: async (args) => {
      opened.push(String(args?.resourceId));
      return null;
    },
    edit_office_document: async (args) => {
      const node = tree.nodes.find((n) => n.id === args?.resourceId) as FakeNode;
      node.content = node.content.replaceAll(String(args?.findText), String(args?.replaceText));
      return { ok: true, changedCount: 1, attemptedCount: 1, backupPath: "/home/someone/.kestrelwin/profiles/p1/backups/合同.docx.bak-1", restored: false, results: [] };
    },
    memory_export: async (args) => {
      const request = (args?.request ?? {}) as { outputFilename?: string | null };
      const place = `memory_exports/${request.outputFilename ?? "metadata_export_w1_20261217T120000.json"}`;
      dataFolder.set(place, `export ${dataFolder.size}`);
      return { outputPath: place, absolutePath: `/home/someone/.kestrelwin/profiles/p1/${place}`, itemCount: 1, bytes: 10 };
    },
    memory_export_exists: async (args) => dataFolder.has(`memory_exports/${String(args?.outputFilename)}`),
    // A file's memory, found by its id in the named workspace only; one entry the person wrote.
    get_resource_metadata: async (args) => {
      const node = tree.nodes.find((n) => n.id === args?.resourceId && n.workspaceId === args?.workspaceId);
      const entries = [["full", "ai-organize"], ["subjects", "ai-organize"], ["ocr", "user"]];
      return node === undefined ? null : { relPath: tree.pathOf(node), metadata: entries.map(([metadataKind, domain]) => ({ metadataKind, domain })) };
    },
    set_resource_archival_json: async () => null,
  });
  vi.stubGlobal("fetch", async (url: string) => {
    if (url === "https://video.test/v.mp4") return new Response("mp4", { headers: { "content-type": "video/mp4" } });
    throw new Error(`no request expected to ${url}`);
  });
  scripted = new ScriptedModel();
  model.current = scripted;
  generated.generateImageForScenario.mockClear();
  generated.synthesizeSpeechForScenario.mockClear();
  generated.generateVideoForScenario.mockClear();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
});

afterEach(() => {
  setActiveEditor(null);
  removeBridges();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

/** A snapshot of everything a person could see change: the tree's nodes and the data folder's files. */
const snapshot = () => ({ nodes: new Map(tree.nodes.map((node) => [node.id, stateOf(tree, node)])), data: new Map(dataFolder) });

/**
 * Every place whose node was created, changed, moved, deleted or opened since
 * `before`, before and after, as "<workspace id>:<path>"; a data folder file
 * as "data:<place>".
 */
function touchedPaths(before: ReturnType<typeof snapshot>): string[] {
  const now = snapshot();
  const touched = new Set<string>();
  for (const [id, state] of before.nodes) if (now.nodes.get(id) !== state) touched.add(JSON.parse(state)[0]);
  for (const [id, state] of now.nodes) if (before.nodes.get(id) !== state) touched.add(JSON.parse(state)[0]);
  for (const id of opened) {
    const node = tree.nodes.find((n) => n.id === id);
    if (node !== undefined) touched.add(`${node.workspaceId}:${tree.pathOf(node)}`);
  }
  for (const [place, text] of now.data) if (before.data.get(place) !== text) touched.add(`data:${place}`);
  return [...touched];
}

const sentOut = () =>
  generated.generateImageForScenario.mock.calls.length +
  generated.synthesizeSpeechForScenario.mock.calls.length +
  generated.generateVideoForScenario.mock.calls.length;

const workspaceId = (name: string | undefined): string => (name === undefined ? "w1" : (WORKSPACES.find((w) => w.name === name)?.id ?? name));

/** A name the call picks: the prefix, its time stamp, a number when one was taken, and the extension of the reply. */
const pickedName = (change: PlannedChange) => new RegExp(`^${change.path}-\\d{8}-\\d{6}(-\\d+)?\\.\\w+$`);

/**
 * Whether the card's list names the place: as a path the call works on (or
 * below a folder it names), as its target or a folder on the way to one, in
 * the workspace the card shows; a file the editor shows by its id; a data
 * folder file by its place there.
 */
function named(place: string, call: ToolCall): boolean {
  const changes = plannedChanges(call.function.name, JSON.parse(call.function.arguments) as Record<string, unknown>);
  const [ws, ...rest] = place.split(":");
  const path = rest.join(":");
  return changes.some((c) => {
    if (c.dataFolder === true) return ws === "data" && (c.stamped === true ? path.startsWith(c.path) : path === c.path);
    if (c.resourceId !== undefined) return tree.nodes.some((n) => n.id === c.resourceId && `${n.workspaceId}:${tree.pathOf(n)}` === place);
    if (c.stamped === true) return ws === "w1" && pickedName(c).test(path);
    const source = ws === workspaceId(c.workspace) && (c.path === path || path.startsWith(`${c.path}/`));
    const target =
      ws === workspaceId(c.targetWorkspace) && (c.target === path || (c.target ?? "").startsWith(`${path}/`) || path.startsWith(`${c.target}/`));
    return source || target;
  });
}

/** Runs a turn in which the model makes the call, then answers; a sub-task's own steps come in between. */
async function runMain(call: ToolCall, answer: ApprovalAnswer, subTask: ToolCall[] = []) {
  const asked: ToolCall[] = [];
  scripted.script(calls(call), ...(subTask.length === 0 ? [] : [calls(...subTask), say("子任务完")]), say("完"));
  const final: AgentLoopUpdate = await runAgentLoop({
    vendor: testVendor,
    modelId: "gpt-test",
    initialMessages: [{ role: "user", content: "帮我处理文件" }],
    ctx: { workspaceId: "w1", currentFolderId: null },
    approvalMode: "auto_safe",
    onToolApproval: async (asking) => {
      asked.push(asking);
      return answer;
    },
  });
  const answered = final.messages.find((m) => m.role === "tool");
  return { asked, result: JSON.parse(String(answered?.content)) as { ok: boolean; error?: string } };
}

describe.each(TABLE)("$name $expect: $args", ({ name, args, expect: expected, error, fails }) => {
  it("through the main loop, refused: changes nothing and sends nothing", async () => {
    const before = snapshot();
    const call = toolCall(name, args);
    const { asked, result } = await runMain(call, "deny");
    expect(asked.map((c) => c.function.name)).toEqual(expected === "asks" ? [name] : []);
    if (error !== undefined && fails !== true) expect(result.error).toMatch(error);
    expect(touchedPaths(before)).toEqual([]);
    expect(sentOut()).toBe(0);
  });

  it("through the main loop, approved: touches only what the card names, and a failure nothing", async () => {
    const before = snapshot();
    const call = toolCall(name, args);
    const { result } = await runMain(call, "approve");
    const touched = touchedPaths(before);
    if (expected === "asks" && fails !== true) expect(touched.length).toBeGreaterThan(0);
    else expect(touched).toEqual([]);
    expect(touched.filter((path) => !named(path, call))).toEqual([]);
    if (error !== undefined) expect(result.error).toMatch(error);
    if (fails === true) expect(sentOut()).toBe(0);
    // No answer names a place in the data folder by its full path: it goes to the vendor with the next request.
    expect(JSON.stringify(result)).not.toContain("/home/someone");
  });

  it("through a sub-task: refused, changes nothing and sends nothing", async () => {
    const before = snapshot();
    const { asked } = await runMain(toolCall("delegate_task", { tasks: [{ goal: "处理文件" }] }), "approve", [toolCall(name, args)]);
    expect(asked.map((c) => c.function.name)).toEqual(["delegate_task"]);
    expect(touchedPaths(before)).toEqual([]);
    expect(sentOut()).toBe(0);
  });
});

describe("what a card shows is what the call takes", () => {
  const facts = (name: string, args: Record<string, unknown>) =>
    Promise.all(plannedChanges(name, args).map((change) => changeFacts("w1", change)));

  it("names the workspace of a path outside the one in view, and a move across workspaces", async () => {
    expect(await facts("fs_move", { path: "合同.md", target_workspace_name: "财务", target_path: "合同.md" })).toEqual([
      { sourceWorkspace: null, targetWorkspace: "财务", across: { from: "默认空间", to: "财务" }, source: { kind: "file" }, target: "file" },
    ]);
    expect(await facts("fs_move", { path: "合同.md", source_workspace_name: "财务", target_path: "归档/合同.md" })).toMatchObject([
      { sourceWorkspace: "财务", targetWorkspace: null, across: { from: "财务", to: "默认空间" } },
    ]);
    expect(await facts("fs_edit_office", { path: "合同.docx", workspace_name: "财务", find: "a", replace: "b" })).toMatchObject([
      { sourceWorkspace: "财务", across: null, source: { kind: "file" } },
    ]);
    // Named by its id, the workspace in view is no other workspace.
    expect(await facts("fs_copy", { path: "合同.md", source_workspace_name: "w1", target_path: "b.md" })).toMatchObject([{ sourceWorkspace: null, across: null }]);
  });

  it("says whether an export replaces an earlier one of its name", async () => {
    const args = { workspace_id: "w1", output_filename: "记忆导出.json" };
    expect(await facts("memory_export", args)).toMatchObject([{ target: "free" }]);
    await runMain(toolCall("memory_export", args), "approve");
    expect(await facts("memory_export", args)).toMatchObject([{ target: "file" }]);
  });

  it("counts the files of a folder", async () => {
    expect(await facts("fs_delete", { paths: ["副本区", "大目录", "缺失"] })).toMatchObject([
      { source: { kind: "folder", files: 4995, atLeast: false } },
      { source: { kind: "folder", files: 2, atLeast: false } },
      { source: { kind: "missing" } },
    ]);
  });

  it("shows a name's edge blanks, and looks up the name with them", async () => {
    const [change] = plannedChanges("fs_patch", { path: "预算.md ", old: "a", new: "b" });
    expect(visibleText(change?.path ?? "")).toBe("预算.md⟦空格⟧");
    expect(await facts("fs_rename", { path: "预算.md ", new_name: "作废.md" })).toMatchObject([{ source: { kind: "file" }, target: "free" }]);
  });

  it("names the workspace, the file and what a forget call deletes, and nothing of another workspace", async () => {
    const theirs = tree.find("合同.md", "w2")?.id ?? "";
    expect(plannedChanges("memory_forget", { workspace_id: "w1", resource_id: theirs, metadata_kind: "full" })).toEqual([
      { kind: "forget", path: theirs, workspace: "w1", forgets: { metadataKind: "full", wholeWorkspace: false } },
    ]);
    expect(await facts("memory_forget", { workspace_id: "w1", resource_id: theirs, metadata_kind: "full" })).toMatchObject([
      { sourceWorkspace: "默认空间", forget: { workspaceFound: true, path: null, kinds: [] } },
    ]);
    expect(await facts("memory_forget", { workspace_id: "w2", resource_id: theirs })).toMatchObject([
      { sourceWorkspace: "财务", forget: { path: "合同.md", kinds: ["full", "subjects"] } },
    ]);
    expect(await facts("memory_forget", { workspace_id: "w2", resource_id: theirs, metadata_kind: "subjects" })).toMatchObject([
      { forget: { path: "合同.md", kinds: ["subjects"] } },
    ]);
    expect(await facts("memory_forget", { workspace_id: "财务", resource_id: theirs })).toMatchObject([{ forget: { workspaceFound: false } }]);
    expect(await facts("memory_forget", { workspace_id: "w2", confirm_full_workspace: true })).toMatchObject([
      { sourceWorkspace: "财务", forget: { workspaceFound: true, path: null, kinds: null } },
    ]);
  });

  it("names every workspace file a call sends to a vendor", async () => {
    tree.add("图.png", { content: "png" });
    expect(plannedChanges("video_generate", { prompt: "海浪", image_path: "图.png", video_path: " 片.mp4 " })).toEqual([
      { kind: "send", path: "图.png" },
      { kind: "send", path: "片.mp4" },
      { kind: "save", path: "video", target: "video", stamped: true },
    ]);
    for (const [name, key] of [["video_understand", "video_path"], ["vision_describe", "image_path"], ["ocr_image", "image_path"], ["asr_transcribe", "audio_path"]] as const) {
      expect(plannedChanges(name, { [key]: "图.png" })).toEqual([{ kind: "send", path: "图.png" }]);
    }
    expect(plannedChanges("fs_parse", { path: "合同.docx", workspace_name: "财务" })).toEqual([{ kind: "send", path: "合同.docx", workspace: "财务", maybe: true }]);
    expect(await facts("video_generate", { prompt: "海浪", image_path: "图.png", video_path: "片.mp4" })).toMatchObject([
      { source: { kind: "file" } },
      { source: { kind: "missing" } },
      {},
    ]);
  });

  it("marks a path outside the workspace the call will refuse", async () => {
    expect(await facts("fs_delete", { paths: ["/etc/passwd", "../x", "合同.md"] })).toMatchObject([
      { source: { kind: "outside" } },
      { source: { kind: "outside" } },
      { source: { kind: "file" } },
    ]);
  });

  it("tells two workspaces of one name apart, and names the workspace a memory export reads", async () => {
    tree.workspaces.push({ id: "w3", name: "财务", type: "personal" });
    expect(await facts("fs_move", { path: "合同.md", target_workspace_name: "w3", target_path: "合同.md" })).toMatchObject([
      { targetWorkspace: "财务(id w3)", across: { from: "默认空间", to: "财务(id w3)" } },
    ]);
    expect(await facts("memory_export", { workspace_id: "w2" })).toMatchObject([{ from: "财务(id w2)" }]);
    expect(await facts("memory_forget", { workspace_id: "w3", resource_id: "x" })).toMatchObject([{ sourceWorkspace: "财务(id w3)" }]);
  });

  it("names the file the open editor shows", () => {
    expect(plannedChanges("editor_set_markdown", { markdown: "x" })).toEqual([{ kind: "edit", path: "周报.md", workspace: "w1", resourceId: editorFile.id }]);
  });
});

describe("a move or copy the program refuses midway", () => {
  it.each([
    { name: "fs_move", args: { path: "大目录", target_workspace_name: "财务", target_path: "新/深/拒绝" } },
    { name: "fs_copy", args: { path: "大目录", target_workspace_name: "财务", target_path: "新/深/拒绝" } },
  ])("$name leaves the tree as it was", async ({ name, args }) => {
    const refuse = async () => {
      throw "validation: the file system refused the name";
    };
    const answers = tree.answers();
    tree.install({
      ...answers,
      update_resource: async (a) => ((a?.params as { name?: unknown } | undefined)?.name === "拒绝" ? refuse() : answers.update_resource?.(a)),
      deep_copy_resource: refuse,
      set_resource_archival_json: async () => null,
    });
    const before = snapshot();
    const { result } = await runMain(toolCall(name, args), "approve");
    expect(result).toMatchObject({ ok: false, error: expect.stringContaining("refused the name") });
    expect(touchedPaths(before)).toEqual([]);
  });
});

describe("ending the run during an approved copy of a large folder", () => {
  it("takes the finished copy back, so 中止 leaves no copy", async () => {
    const controller = new AbortController();
    const answers = tree.answers();
    tree.install({
      ...answers,
      deep_copy_resource: async (a) => {
        // 中止 pressed while the one copy request runs.
        controller.abort();
        return answers.deep_copy_resource?.(a);
      },
    });
    const before = snapshot();
    scripted.script(calls(toolCall("fs_copy", { path: "副本区", target_path: "归档/副本区" })));
    const final = await runAgentLoop({
      vendor: testVendor,
      modelId: "gpt-test",
      initialMessages: [{ role: "user", content: "复制副本区" }],
      ctx: { workspaceId: "w1", currentFolderId: null },
      approvalMode: "auto_safe",
      onToolApproval: async () => "approve",
      signal: controller.signal,
    });
    expect(final).toMatchObject({ status: "error", error: "aborted" });
    expect(touchedPaths(before)).toEqual([]);
    const answer = JSON.parse(String(final.messages.find((m) => m.role === "tool")?.content)) as { ok: boolean; error: string };
    expect(answer).toEqual({ ok: false, error: '用户中止了本轮对话;已完成的复制 "归档/副本区" 已撤回,没有留下副本。' });
  });
});

describe("a memory export and a SOP draft made twice", () => {
  it.each([
    { name: "memory_export", args: { workspace_id: "w1", output_filename: "记忆导出.json" } },
    { name: "canvas_to_sop_draft", args: { source_canvas_path: "Inbox/_canvas-1.md", sop_slug: "s1", sop_name: "流程" } },
  ])("$name replaces what the first wrote, at the places its card names", async ({ name, args }) => {
    await runMain(toolCall(name, args), "approve");
    const before = snapshot();
    const files = tree.nodes.length;
    const call = toolCall(name, args);
    const { result } = await runMain(call, "approve");
    expect(result.ok).toBe(true);
    const touched = touchedPaths(before);
    expect(touched.length).toBeGreaterThan(0);
    expect(touched.filter((place) => !named(place, call))).toEqual([]);
    expect(tree.nodes).toHaveLength(files);
  });
});

describe("a generated file without a save path", () => {
  it("runs in the main loop without a card and only adds a file under a fresh name", async () => {
    const names = new Set(tree.nodes.map((node) => `${node.workspaceId}:${tree.pathOf(node)}`));
    const { asked, result } = await runMain(toolCall("image_generate", { prompt: "一只猫" }), "deny");
    expect(asked).toEqual([]);
    expect(result.ok).toBe(true);
    const added = tree.nodes.filter((node) => !names.has(`${node.workspaceId}:${tree.pathOf(node)}`));
    expect(added.map((node) => tree.pathOf(node))).toEqual([expect.stringMatching(/^image-\d{8}-\d{6}\.png$/)]);
    expect(tree.nodes).toHaveLength(names.size + 1);
  });

  it("saves no more images than the call asked for, whatever the vendor sent", async () => {
    generated.generateImageForScenario.mockResolvedValueOnce({ images: Array.from({ length: 50 }, () => ({ b64_json: btoa("png") })) });
    const count = tree.nodes.length;
    const { asked, result } = await runMain(toolCall("image_generate", { prompt: "一只猫", count: 1 }), "deny");
    expect({ asked, ok: result.ok }).toEqual({ asked: [], ok: true });
    expect(tree.nodes).toHaveLength(count + 1);
  });

  it("asks after three in one run, and gives six calls in one second six names", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 11, 17, 15, 54, 12));
    try {
      const count = tree.nodes.length;
      const six = Array.from({ length: 6 }, () => toolCall("image_generate", { prompt: "一只猫" }));
      for (const answer of ["deny", "approve"] as const) {
        const asked: ToolCall[] = [];
        scripted.script(calls(...six), say("完"));
        await runAgentLoop({
          vendor: testVendor,
          modelId: "gpt-test",
          initialMessages: [{ role: "user", content: "画六只猫" }],
          ctx: { workspaceId: "w1", currentFolderId: null },
          approvalMode: "auto_safe",
          onToolApproval: async (asking) => {
            asked.push(asking);
            return answer;
          },
        });
        expect(asked).toHaveLength(3);
      }
      const added = tree.nodes.slice(count).map((node) => tree.pathOf(node));
      expect(added).toHaveLength(3 + 6);
      expect(new Set(added).size).toBe(added.length);
      expect(added.every((path) => /^image-20261217-155412(-\d+)?\.png$/.test(path))).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it("is not a tool a sub-task has", async () => {
    const count = tree.nodes.length;
    await runMain(toolCall("delegate_task", { tasks: [{ goal: "画一只猫" }] }), "approve", [toolCall("image_generate", { prompt: "一只猫" })]);
    expect(tree.nodes).toHaveLength(count);
    expect(sentOut()).toBe(0);
  });
});

describe("ending the run during an approved delete", () => {
  it("stops between paths and answers which were done and which not", async () => {
    const missing = Array.from({ length: 600 }, (_, i) => `缺失-${i}.tmp`);
    const paths = ["注意.txt", ...missing, "欢迎使用.md"];
    const controller = new AbortController();
    let listings = 0;
    const bridge = tree.install({
      list_resource_children: async (args) => {
        // 中止 pressed a while into the walk.
        if (++listings === 50) controller.abort();
        return tree.answers().list_resource_children?.(args);
      },
    });
    scripted.script(calls(toolCall("fs_delete", { paths })));
    const final = await runAgentLoop({
      vendor: testVendor,
      modelId: "gpt-test",
      initialMessages: [{ role: "user", content: "帮我删除这些文件" }],
      ctx: { workspaceId: "w1", currentFolderId: null },
      approvalMode: "auto_safe",
      onToolApproval: async () => "approve",
      signal: controller.signal,
    });
    expect(final).toMatchObject({ status: "error", error: "aborted" });
    expect(tree.find("欢迎使用.md")).toBeDefined();
    expect(tree.find("注意.txt")).toBeUndefined();
    const answer = JSON.parse(String(final.messages.find((m) => m.role === "tool")?.content)) as {
      ok: boolean;
      error: string;
      data: { deleted: Array<{ path: string }>; failed: Array<{ path: string }>; notRun: string[]; total: number };
    };
    expect(answer.ok).toBe(false);
    expect(answer.error).toBe("用户中止了本轮对话,删除在此停下;notRun 里的路径没有删除。");
    expect(answer.data.deleted).toEqual([{ path: "注意.txt", kind: "file" }]);
    expect(answer.data.notRun.at(-1)).toBe("欢迎使用.md");
    expect(answer.data.deleted.length + answer.data.failed.length + answer.data.notRun.length).toBe(paths.length);
    expect(bridge.calls.filter((c) => c.name === "delete_resources")).toHaveLength(1);
  });
});
