/** Texts the conversation store puts before the model. */
import type { AttachmentKind } from "./types";

export const attachmentKindWord: Record<AttachmentKind, string> = {
  workspace: "工作空间",
  folder: "文件夹",
  file: "文件",
};

export const attachmentBlockTitle = "[用户附加的资源 — 这是用户当前讨论 / 操作的目标,**直接用这些 path 调工具**]";

export const attachmentWithPath = (kind: string, pathHint: string, name: string) => `- ${kind} path=\`${pathHint}\`(名字:${name})`;

export const attachmentWithoutPath = (kind: string, name: string, id: string) =>
  `- ${kind} "${name}" id=${id}(没有 path,如需文件系统操作先用 fs_search 按名字找 path)`;

export const attachmentBlockRules = [
  "调用 `fs_*` 工具时**直接用上面的 path**(带反引号的字符串),不要再 fs_search 浪费一轮。",
  "**重要**:用户消息里出现的字符串(比如「把 X 改成 Y」)通常是上面这些文件**内容里的关键词**,",
  "不是另一个文件名 — 不要拿这些字符串去 fs_search 找文件,直接对附件 path 用 fs_edit_office /",
  "fs_patch / fs_parse 等工具操作。",
];
