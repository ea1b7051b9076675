/**
 * The loop's rule tables: when a conversation is small talk (no tools sent),
 * which calls need the person's approval, when a reply only announces work
 * instead of doing it, and when the same call keeps coming back.
 */
import type { ChatMessage, ToolCall } from "../../ai";
import { isGeneration, savesToNamedPath } from "../tools/changes";
import type { ApprovalMode } from "./types";

const TASK_WORDS = /(文件|文档|目录|文件夹|空间|workspace|归档|整理|列出|查看|打开|搜索|找|读|写|创建|新建|编辑|改|移动|复制|删|下载|导出|导入|生成|图片|视频|语音|总结|摘要|tts|ocr|fs_)/i;
const GREETING =
  /^(你好|嗨|hi|hello|hey|在吗|在不在|哈喽|早|早上好|下午好|晚上好|晚安|再见|拜拜|谢谢|感谢|辛苦了|ok|好的|嗯|哦|是|否|对|不)[\s!！。.~～]*$/i;
const ABOUT_YOU = /^(你是谁|你叫什么|你是什么|你能做什么|介绍一下你自己|帮我什么|怎么用|如何使用|使用方法|功能介绍|有什么功能)/i;

/** Whether the newest user message is chat that needs no tools at all. */
export function isSmallTalk(messages: readonly ChatMessage[]): boolean {
  if (messages.some((m) => m.role === "tool")) return false;
  const last = [...messages].reverse().find((m) => m.role === "user");
  if (last === undefined || typeof last.content !== "string") return false;
  const text = last.content.trim();
  if (text === "" || TASK_WORDS.test(text)) return false;
  // Counted in code points, so that an emoji is one character.
  return ([...text].length <= 6 && GREETING.test(text)) || ABOUT_YOU.test(text);
}

/**
 * Tools that only read, or that write a new file under a fresh name into the
 * folder the person is browsing. `fs_open` is not among them: it starts a
 * program.
 */
const SAFE_TOOLS: ReadonlySet<string> = new Set([
  "fs_list",
  "fs_read",
  "fs_search",
  "fs_metadata",
  "fs_stats",
  "fs_overview",
  "fs_parse",
  "image_generate",
  "vision_describe",
  "tts_speak",
  "asr_transcribe",
]);

function argumentsOf(call: ToolCall): Record<string, unknown> {
  try {
    const args: unknown = JSON.parse(call.function.arguments || "{}");
    return typeof args === "object" && args !== null && !Array.isArray(args) ? (args as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** Forgetting a whole workspace's memory is never done without the person's word. */
const forgetsWholeWorkspace = (call: ToolCall): boolean =>
  call.function.name === "memory_forget" && argumentsOf(call).confirm_full_workspace === true;

/** Whether this call of a safe tool still changes something: a media tool told where to save writes that file. */
const writesNamedFile = (call: ToolCall): boolean => savesToNamedPath(call.function.name, argumentsOf(call));

/**
 * Generation calls one run makes without asking. Each is a paid request and
 * new files; past these, the next one asks, so that a model that keeps
 * generating cannot fill a folder unseen.
 */
export const UNASKED_GENERATIONS = 3;

/**
 * Whether a call must wait for the person's answer under the given mode;
 * `generated` counts the generation calls the run already made unasked.
 */
export function needsApproval(call: ToolCall, mode: ApprovalMode, generated = 0): boolean {
  const name = call.function.name;
  if (name === "canvas_create" || forgetsWholeWorkspace(call)) return true;
  if (mode === "ask_each") return true;
  if (mode === "auto_all") return false;
  if (isGeneration(name) && generated >= UNASKED_GENERATIONS) return true;
  return !SAFE_TOOLS.has(name) || writesNamedFile(call);
}

const COMMITMENT = [/^好的/m, /好[,，]/, /我(马上|来|去|会|开始|即将|这就|这便|先把|准备)/, /稍等/, /让我(看|去|来|帮你|先|为你)/, /我把.+(列|看|读|找|打开|建|创建|展开)/];
const COMPLETION = [
  /已(建|列|读|写|改|找到|打开|创建|删除|完成|生成|添加)/,
  /^[ \t]*[-*] /m,
  /^[ \t]*\d+[.、] /m,
  /共\s*有?\s*\d+/,
  /找到\s*\d+/,
  /没找到|不存在|没有任何|空间是空|空间为空/,
];
const ACTION = /展开|列(出|一下|清单)|读(取|一下)|查(看|一下|看)|找(一下|出|找)|搜(索|一下)|打开|建(一个|一下|立)|创建|移动|改(名|动)|重命名|删除|写入|编辑|修改|批量|逐一|逐个|依次/;
const WORKSPACE_WORDS = /当前空间|工作区|workspace/i;

/** Whether a reply without tool calls only promises work that it should have done. */
export function isFakeCompletion(text: string, messages: readonly ChatMessage[], nudgesGiven: number): boolean {
  if (nudgesGiven >= 1) return false;
  if (text === "" || text.length > 200) return false;
  if (!COMMITMENT.some((p) => p.test(text))) return false;
  if (COMPLETION.some((p) => p.test(text))) return false;
  return (
    messages.some((m) => m.role === "tool") ||
    ACTION.test(text) ||
    messages.some((m) => m.role === "system" && typeof m.content === "string" && WORKSPACE_WORDS.test(m.content))
  );
}

export const REPEAT_WINDOW = 8;
const REPEAT_LIMIT = 3;

/** The first entry of the window seen three times, if any. */
export function repeatedSignature(window: readonly string[]): string | null {
  if (window.length < REPEAT_LIMIT) return null;
  const counts = new Map<string, number>();
  for (const entry of window) {
    const count = (counts.get(entry) ?? 0) + 1;
    if (count >= REPEAT_LIMIT) return entry;
    counts.set(entry, count);
  }
  return null;
}
