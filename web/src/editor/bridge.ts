/**
 * The one Markdown editor open in the centre pane, as the agent and the chat
 * panel see it: the agent's two editor tools run named commands or replace
 * the text, the file tools refresh it after writing its file, and the chat
 * panel streams an answer into it as a revision.
 *
 * Module state, no React: at most one active editor at a time. Both tools
 * pass the same approval gate (no question on a canvas), and each command
 * the agent runs is recorded in the index.
 */
import { BUS, dispatchBus } from "../lib/bus";
import { invokeCommand, isDesktopShell } from "../native/shell";
import { confirmNative } from "./confirm";
import type { EditorHandle } from "./MarkdownEditor/handle";
import { AI_COMMANDS, type EditorCommand } from "./registry";
import { bridgeTexts } from "./texts";

export interface ApplyOptions {
  fromDisk?: boolean;
}

export type ApplyMarkdown = (markdown: string, options?: ApplyOptions) => void;

export interface ActiveEditorInfo {
  fileName?: string | null;
  resourceId?: string | null;
  workspaceId?: string | null;
  isCanvas?: boolean;
  applyMarkdown?: ApplyMarkdown;
}

interface ActiveEditor {
  handle: EditorHandle;
  fileName: string | null;
  resourceId: string | null;
  workspaceId: string | null;
  isCanvas: boolean;
  applyMarkdown: ApplyMarkdown | null;
}

/** What a tool hands back to the agent. */
export interface ToolResult {
  ok: boolean;
  data?: unknown;
  error?: string;
}

export const PAYLOAD_SUMMARY_LIMIT = 480;

let active: ActiveEditor | null = null;
let writing: { previousMarkdown: string; start: number } | null = null;

export function setActiveEditor(handle: EditorHandle | null | undefined, info?: string | ActiveEditorInfo | null): void {
  if (handle === null || handle === undefined) {
    active = null;
    writing = null;
  } else if (info === null || info === undefined || typeof info === "string") {
    active = { handle, fileName: info ?? null, resourceId: null, workspaceId: null, isCanvas: false, applyMarkdown: null };
  } else {
    active = {
      handle,
      fileName: info.fileName ?? null,
      resourceId: info.resourceId ?? null,
      workspaceId: info.workspaceId ?? null,
      isCanvas: info.isCanvas ?? false,
      applyMarkdown: info.applyMarkdown ?? null,
    };
  }
  dispatchBus(BUS.editorActiveChanged);
}

export const hasActiveEditor = (): boolean => active !== null;

/** The file the open editor shows, as an approval card names it; null when none is open. */
export function openEditorFile(): { fileName: string; resourceId: string | null; workspaceId: string | null } | null {
  if (active === null) return null;
  return { fileName: active.fileName ?? bridgeTexts.unknownFile, resourceId: active.resourceId, workspaceId: active.workspaceId };
}

/** After a file tool wrote the open .md file: the editor shows it, as saved. */
export function applyFromDisk(workspaceId: string, resourceId: string, markdown: string): void {
  if (active === null || active.applyMarkdown === null) return;
  if (active.workspaceId !== workspaceId || active.resourceId !== resourceId) return;
  active.applyMarkdown(markdown, { fromDisk: true });
}

/** Whether the agent may change the open document; a canvas is the agent's own and never asks. */
async function approvalGate(count: number): Promise<boolean> {
  if (active === null) return false;
  if (active.isCanvas) return true;
  return confirmNative(bridgeTexts.gate(active.fileName ?? bridgeTexts.unknownFile, count));
}

export function setMarkdownInActiveEditor(markdown: string, options?: ApplyOptions): ToolResult {
  if (active === null || active.applyMarkdown === null) return { ok: false, error: bridgeTexts.noEditorWrite };
  try {
    active.applyMarkdown(markdown, options);
    active.handle.focus();
    return { ok: true, data: { applied: 1 } };
  } catch (error) {
    return { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
}

export function payloadSummary(command: EditorCommand): string | null {
  const rest = Object.fromEntries(Object.entries(command).filter(([key]) => key !== "cmd" && key !== "semanticPath"));
  if (Object.keys(rest).length === 0) return null;
  const text = JSON.stringify(rest);
  const chars = Array.from(text);
  return chars.length > PAYLOAD_SUMMARY_LIMIT ? `${chars.slice(0, PAYLOAD_SUMMARY_LIMIT).join("")}...` : text;
}

function record(editor: ActiveEditor, command: EditorCommand, succeeded: boolean): void {
  if (!isDesktopShell() || editor.workspaceId === null) return;
  const params = {
    workspaceId: editor.workspaceId,
    resourceId: editor.resourceId,
    commandName: String(command.cmd),
    payloadSummary: payloadSummary(command),
    invokedBy: "ai",
    succeeded,
  };
  invokeCommand("log_editor_command", { params }).catch((error: unknown) => {
    console.warn("[editorBridge] log_editor_command failed:", error);
  });
}

const isCommand = (value: unknown): value is EditorCommand =>
  typeof value === "object" && value !== null && !Array.isArray(value) && typeof (value as { cmd?: unknown }).cmd === "string";

export async function dispatchEditorCommands({
  commands,
  skipApproval = false,
}: {
  commands: unknown;
  skipApproval?: boolean;
}): Promise<ToolResult> {
  if (active === null) return { ok: false, error: bridgeTexts.noEditorEdit };
  if (!Array.isArray(commands) || commands.length === 0) return { ok: false, error: bridgeTexts.notArray };
  if (!skipApproval && !(await approvalGate(commands.length))) return { ok: false, error: bridgeTexts.refused };
  const editor = active;
  if (editor === null) return { ok: false, error: bridgeTexts.noEditorEdit };
  const batch: EditorCommand[] = commands.map((c: unknown) => {
    if (!isCommand(c)) return { cmd: "" };
    const { semanticPath: _reserved, ...rest } = c;
    return rest as EditorCommand;
  });
  let failure: string | null = null;
  try {
    editor.handle.focus();
    // A batch in which any command did not apply counts as failed: the agent should know.
    if (!editor.handle.dispatchBatch(batch)) failure = bridgeTexts.dispatchFailed;
  } catch (error) {
    failure = error instanceof Error && error.message !== "" ? error.message : bridgeTexts.dispatchFailed;
  }
  for (const command of batch) record(editor, command, failure === null);
  return failure === null ? { ok: true, data: { applied: batch.length } } : { ok: false, error: failure };
}

// Write mode: the chat panel streams an answer into the document.

export function beginWrite(mode: "append" | "replace"): boolean {
  const editor = active?.handle.getEditor();
  if (active === null || writing !== null || editor === null || editor === undefined) return false;
  const previousMarkdown = active.handle.getMarkdown();
  // Appended text goes inside the last block, one position before the document's end.
  let start = Math.max(1, editor.state.doc.content.size - 1);
  if (mode === "replace") {
    editor.commands.clearContent(true);
    start = 0;
  }
  writing = { previousMarkdown, start };
  editor.setEditable(false);
  return true;
}

export function appendWrite(text: string): void {
  if (writing === null || active === null) return;
  active.handle.appendText(text);
}

export function cancelWrite(): void {
  if (writing === null) return;
  writing = null;
  active?.handle.getEditor()?.setEditable(true);
  active?.handle.focus();
}

export function finishWrite(): boolean {
  if (writing === null) return false;
  const { previousMarkdown, start } = writing;
  writing = null;
  if (active === null) return false;
  active.handle.getEditor()?.setEditable(true);
  return active.handle.beginRevision(previousMarkdown, start);
}

export function acceptAllRevisions(): void {
  active?.handle.acceptAllRevisions();
}

export function rejectAllRevisions(): void {
  active?.handle.rejectAllRevisions();
}

// The agent's two tools.

export const EDITOR_DISPATCH_TOOL = {
  name: "editor_dispatch",
  description: [
    "在用户当前打开的 Markdown 编辑器中执行一批编辑命令(粗体、标题、列表、链接、表格等),整批可用 Ctrl+Z 一次撤销。",
    "前提:用户已在中栏双击打开一个 .md 资源,否则工具会报告没有活跃的编辑器。执行前会通过 Approval Gate 征求用户同意。",
    bridgeTexts.commandList(AI_COMMANDS.length),
    ...AI_COMMANDS.map((c) => `- ${c.name}: ${c.description}`),
  ].join("\n"),
  parameters: {
    type: "object",
    properties: {
      commands: {
        type: "array",
        items: {
          type: "object",
          properties: {
            cmd: { type: "string", enum: AI_COMMANDS.map((c) => c.name), description: `${AI_COMMANDS.length} 个预设命令之一` },
            semanticPath: { type: "object", description: "为后续版本的表单识别保留,请勿填写" },
          },
          required: ["cmd"],
        },
      },
    },
    required: ["commands"],
  },
} as const;

export const EDITOR_SET_MARKDOWN_TOOL = {
  name: "editor_set_markdown",
  description:
    "用给定的 Markdown 替换用户在中栏打开的整个 Markdown 文件,立即显示;前提同 editor_dispatch。局部格式或标题请优先用 editor_dispatch。编辑器会按通常的延迟自动保存到磁盘。",
  parameters: {
    type: "object",
    properties: { markdown: { type: "string", description: "新的完整 Markdown 内容" } },
    required: ["markdown"],
  },
} as const;

export async function runEditorDispatchTool(args: { commands?: unknown }): Promise<ToolResult> {
  if (!Array.isArray(args.commands)) return { ok: false, error: bridgeTexts.toolNotArray };
  const result = await dispatchEditorCommands({ commands: args.commands });
  if (!result.ok) return { ok: false, error: result.error ?? bridgeTexts.toolFailed };
  const applied = (result.data as { applied: number }).applied;
  return { ok: true, data: { applied, message: bridgeTexts.applied(applied) } };
}

export async function runEditorSetMarkdownTool(args: { markdown?: unknown }): Promise<ToolResult> {
  // Anything but a text is refused: read as "" it would empty the whole file.
  if (typeof args.markdown !== "string") return { ok: false, error: bridgeTexts.markdownNotText };
  const markdown = args.markdown;
  if (active === null || active.applyMarkdown === null) return { ok: false, error: bridgeTexts.noEditorWrite };
  if (!(await approvalGate(1))) return { ok: false, error: bridgeTexts.refused };
  return setMarkdownInActiveEditor(markdown);
}
