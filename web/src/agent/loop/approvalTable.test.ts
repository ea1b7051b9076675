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
import { plannedChanges } from "../tools/changes";
import type { ApprovalAnswer, AgentLoopUpdate, ToolCall } from "./types";

const model = vi.hoisted(() => ({ current: null as ScriptedModel | null }));
const generated = vi.hoisted(() => ({
  generateImageForScenario: vi.fn(async () => ({ images: [{ b64_json: btoa("png") }] })),
  synthesizeSpeechForScenario: vi.fn(async () => ({ audio_b64: btoa("mp3"), mime: "audio/mpeg" })),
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
vi.mock("../../ai/scenarios", async (original) => ({
  ...(await original<object>()),
  getModelForScenario: (scenario: string) => ({ scenario, vendor: { label: "厂家", vendorType: "openai" }, model: { id: "m" }, source: "binding" }),
}));

const { runAgentLoop } = await import("./runAgentLoop");

const LONG_KEY = "x".repeat(30_000);

type Expect = "asks" | "refused" | "reads";
const TABLE: Array<{ name: string; args: Record<string, unknown>; expect: Expect; error?: RegExp }> = [
  { name: "image_generate", args: { prompt: "一只猫", save_path: "新目录/子目录/合同.docx" }, expect: "asks" },
  { name: "tts_speak", args: { text: "你好", save_path: "项目计划.md" }, expect: "asks" },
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
const stateOf = (tree: FakeResourceTree, node: FakeNode) => JSON.stringify([tree.pathOf(node), node.type, node.content, node.description, node.tags]);

let tree: FakeResourceTree;
let opened: string[];
let scripted: ScriptedModel;

beforeEach(() => {
  tree = new FakeResourceTree();
  for (const path of ["项目计划.md", "合同.docx", "预算.xlsx", "欢迎使用.md", "注意.txt", "缓存/临时-0001.tmp", "新目录/子目录/合同.docx"]) {
    tree.add(path, { content: `${path} 的内容 欢迎` });
  }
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
  });
  scripted = new ScriptedModel();
  model.current = scripted;
  generated.generateImageForScenario.mockClear();
  generated.synthesizeSpeechForScenario.mockClear();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
});

afterEach(() => {
  removeBridges();
  vi.restoreAllMocks();
});

/** Every path whose node was created, changed, moved, deleted or opened since `before`, before and after. */
function touchedPaths(before: Map<string, string>): string[] {
  const now = new Map(tree.nodes.map((node) => [node.id, stateOf(tree, node)]));
  const touched = new Set<string>();
  for (const [id, state] of before) if (now.get(id) !== state) touched.add(JSON.parse(state)[0]);
  for (const [id, state] of now) if (before.get(id) !== state) touched.add(JSON.parse(state)[0]);
  for (const id of opened) {
    const node = tree.nodes.find((n) => n.id === id);
    if (node !== undefined) touched.add(tree.pathOf(node));
  }
  return [...touched];
}

const sentOut = () => generated.generateImageForScenario.mock.calls.length + generated.synthesizeSpeechForScenario.mock.calls.length;

/** Whether the card's list names the path: as a path the call works on, as its target, or a folder on the way to one. */
function named(path: string, call: ToolCall): boolean {
  const changes = plannedChanges(call.function.name, JSON.parse(call.function.arguments) as Record<string, unknown>);
  return changes.some(
    (c) => c.path === path || c.target === path || (c.target ?? "").startsWith(`${path}/`) || path.startsWith(`${c.path}/`),
  );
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

describe.each(TABLE)("$name $expect: $args", ({ name, args, expect: expected, error }) => {
  it("through the main loop, refused: changes nothing and sends nothing", async () => {
    const before = new Map(tree.nodes.map((node) => [node.id, stateOf(tree, node)]));
    const call = toolCall(name, args);
    const { asked, result } = await runMain(call, "deny");
    expect(asked.map((c) => c.function.name)).toEqual(expected === "asks" ? [name] : []);
    if (error !== undefined) expect(result.error).toMatch(error);
    expect(touchedPaths(before)).toEqual([]);
    expect(sentOut()).toBe(0);
  });

  it("through the main loop, approved: touches only what the card names", async () => {
    const before = new Map(tree.nodes.map((node) => [node.id, stateOf(tree, node)]));
    const call = toolCall(name, args);
    const { result } = await runMain(call, "approve");
    const touched = touchedPaths(before);
    if (expected === "asks") expect(touched.length).toBeGreaterThan(0);
    else expect(touched).toEqual([]);
    expect(touched.filter((path) => !named(path, call))).toEqual([]);
    if (error !== undefined) expect(result.error).toMatch(error);
  });

  it("through a sub-task: refused, changes nothing and sends nothing", async () => {
    const before = new Map(tree.nodes.map((node) => [node.id, stateOf(tree, node)]));
    const { asked } = await runMain(toolCall("delegate_task", { tasks: [{ goal: "处理文件" }] }), "approve", [toolCall(name, args)]);
    expect(asked.map((c) => c.function.name)).toEqual(["delegate_task"]);
    expect(touchedPaths(before)).toEqual([]);
    expect(sentOut()).toBe(0);
  });
});

describe("a generated file without a save path", () => {
  it("runs in the main loop without a card and only adds a file under a fresh name", async () => {
    const names = new Set(tree.nodes.map((node) => tree.pathOf(node)));
    const { asked, result } = await runMain(toolCall("image_generate", { prompt: "一只猫" }), "deny");
    expect(asked).toEqual([]);
    expect(result.ok).toBe(true);
    const added = tree.nodes.filter((node) => !names.has(tree.pathOf(node)));
    expect(added.map((node) => tree.pathOf(node))).toEqual([expect.stringMatching(/^image-\d{8}-\d{6}\.png$/)]);
    expect(tree.nodes).toHaveLength(names.size + 1);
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
