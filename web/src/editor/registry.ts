/**
 * The editor's named commands: the toolbar, the selection menu, the emoji
 * panel and the AI agent all change the document through this one table.
 *
 * A command never throws to its caller: arguments of the wrong kind and steps
 * that cannot apply (a table edit outside a table) answer false and leave the
 * document as it was. The argument schemas are zod declarations, so the
 * checks here and the JSON schemas the agent is shown come from one place.
 */
import type { Editor } from "@tiptap/core";
import { z } from "zod";
import { printEditor } from "./print";

export interface EditorCommand {
  cmd: string;
  [argument: string]: unknown;
}

type Args = Record<string, unknown>;

interface CommandSpec {
  /** Checked before the command runs; a command without one takes no arguments. */
  args?: z.ZodObject;
  run: (editor: Editor, args: Args) => boolean;
  /** Offered to the agent with this description. */
  ai?: string | undefined;
}

/** Upper bounds of a table inserted in one step: larger requests are refused rather than freezing the page. */
export const TABLE_LIMITS = { rows: 500, cols: 50 } as const;

export const BULLET_STYLES = ["disc", "circle", "square"] as const;
export const ORDERED_STYLES = ["decimal", "lower-alpha", "upper-alpha", "lower-roman", "upper-roman"] as const;
export const ALIGNMENTS = ["left", "center", "right", "justify"] as const;
export const INDENT_STEP = 24;

const nullableColor = (description: string) => z.object({ color: z.string().nullable().describe(description) });

const focused = (editor: Editor) => editor.chain().focus();

/** A mark toggle or any other argument-free step as one chain. */
const step =
  (apply: (chain: ReturnType<Editor["chain"]>) => ReturnType<Editor["chain"]>) =>
  (editor: Editor): boolean =>
    apply(focused(editor)).run();

function textStyleCommand(
  set: (chain: ReturnType<Editor["chain"]>, value: string) => ReturnType<Editor["chain"]>,
  unset: (chain: ReturnType<Editor["chain"]>) => ReturnType<Editor["chain"]>,
  key: string,
) {
  return (editor: Editor, args: Args): boolean => {
    const value = args[key];
    return typeof value === "string" ? set(focused(editor), value).run() : unset(focused(editor)).run();
  };
}

function listCommand(kind: "bulletList" | "orderedList") {
  return (editor: Editor, args: Args): boolean => {
    const style = typeof args.listStyle === "string" ? args.listStyle : undefined;
    if (style !== undefined && editor.isActive(kind)) {
      return focused(editor).updateAttributes(kind, { listStyle: style }).run();
    }
    const toggled =
      kind === "bulletList" ? focused(editor).toggleBulletList().run() : focused(editor).toggleOrderedList().run();
    if (toggled && style !== undefined) editor.chain().updateAttributes(kind, { listStyle: style }).run();
    return toggled;
  };
}

const PADDING = /padding-left\s*:\s*(\d+(?:\.\d+)?)px\s*;?/i;

export function paddingOf(style: unknown): number {
  if (typeof style !== "string") return 0;
  const found = PADDING.exec(style);
  return found === null ? 0 : Number(found[1]);
}

/** The style text with its left padding replaced; null when nothing is left. */
export function withPadding(style: unknown, padding: number): string | null {
  const rest = (typeof style === "string" ? style.replace(PADDING, "") : "").trim().replace(/;$/, "").trim();
  const parts = [rest, padding > 0 ? `padding-left:${padding}px` : ""].filter((p) => p !== "");
  return parts.length === 0 ? null : parts.join(";");
}

/** Each paragraph of the selection moves by itself, one editing step each. */
function shiftParagraphs(editor: Editor, delta: number): boolean {
  const { from, to } = editor.state.selection;
  const targets: number[] = [];
  editor.state.doc.nodesBetween(from, to, (node, pos) => {
    if (node.type.name !== "paragraph") return true;
    const current = paddingOf(node.attrs.style);
    if (delta > 0 || current > 0) targets.push(pos);
    return false;
  });
  if (targets.length === 0) return false;
  editor.commands.focus();
  for (const pos of targets) {
    editor
      .chain()
      .command(({ tr }) => {
        const node = tr.doc.nodeAt(pos);
        if (node === null) return false;
        const next = Math.max(0, paddingOf(node.attrs.style) + delta);
        tr.setNodeMarkup(pos, undefined, { ...node.attrs, style: withPadding(node.attrs.style, next) });
        return true;
      })
      .run();
  }
  return true;
}

function listItemType(editor: Editor): string | null {
  if (editor.isActive("taskItem")) return "taskItem";
  if (editor.isActive("listItem")) return "listItem";
  return null;
}

const indent = (editor: Editor): boolean => {
  const item = listItemType(editor);
  if (item !== null && editor.can().sinkListItem(item)) return focused(editor).sinkListItem(item).run();
  return shiftParagraphs(editor, INDENT_STEP);
};

const outdent = (editor: Editor): boolean => {
  const item = listItemType(editor);
  if (item !== null && editor.can().liftListItem(item)) return focused(editor).liftListItem(item).run();
  return shiftParagraphs(editor, -INDENT_STEP);
};

function insertLink(editor: Editor, args: Args): boolean {
  const href = String(args.href);
  const text = typeof args.text === "string" && args.text !== "" ? args.text : undefined;
  if (text === undefined) return focused(editor).extendMarkRange("link").setLink({ href }).run();
  return focused(editor)
    .insertContent({ type: "text", text, marks: [{ type: "link", attrs: { href } }] })
    .run();
}

function fullscreen(): boolean {
  if (typeof document === "undefined") return true;
  try {
    const done = document.fullscreenElement ? document.exitFullscreen() : document.documentElement.requestFullscreen();
    void Promise.resolve(done).catch(() => undefined);
  } catch {
    // Full screen is a courtesy; refusing it changes nothing.
  }
  return true;
}

const table = (name: string, apply: (chain: ReturnType<Editor["chain"]>) => ReturnType<Editor["chain"]>, ai?: string): [string, CommandSpec] => [
  name,
  { run: step(apply), ai },
];

const specs: [string, CommandSpec][] = [
  ["history.undo", { run: step((c) => c.undo()), ai: "撤销上一步操作" }],
  ["history.redo", { run: step((c) => c.redo()), ai: "重做被撤销的操作" }],
  ["format.bold", { run: step((c) => c.toggleBold()), ai: "将选中文本切换为粗体" }],
  ["format.italic", { run: step((c) => c.toggleItalic()), ai: "将选中文本切换为斜体" }],
  ["format.underline", { run: step((c) => c.toggleUnderline()), ai: "将选中文本切换为下划线" }],
  ["format.strike", { run: step((c) => c.toggleStrike()), ai: "将选中文本切换为删除线" }],
  ["format.code", { run: step((c) => c.toggleCode()), ai: "将选中文本切换为行内代码" }],
  ["format.subscript", { run: step((c) => c.toggleSubscript()), ai: "下标" }],
  ["format.superscript", { run: step((c) => c.toggleSuperscript()), ai: "上标" }],
  [
    "format.color",
    {
      args: nullableColor("CSS 颜色值,如 #ff0000;null 表示清除"),
      run: textStyleCommand((c, v) => c.setColor(v), (c) => c.unsetColor(), "color"),
      ai: "设置选区文字颜色;color 传 null 清除",
    },
  ],
  [
    "format.highlight",
    {
      args: nullableColor("CSS 颜色值;null 表示清除"),
      run: textStyleCommand((c, v) => c.setHighlight({ color: v }), (c) => c.unsetHighlight(), "color"),
      ai: "设置选区底纹/高亮颜色;color 传 null 清除",
    },
  ],
  [
    "format.fontFamily",
    {
      args: z.object({ family: z.string().nullable().describe('字体族名,如 "宋体", "serif"') }),
      run: textStyleCommand((c, v) => c.setFontFamily(v), (c) => c.unsetFontFamily(), "family"),
      ai: "设置字体族;family 传 null 清除",
    },
  ],
  [
    "format.fontSize",
    {
      args: z.object({ size: z.string().nullable() }),
      run: textStyleCommand((c, v) => c.setFontSize(v), (c) => c.unsetFontSize(), "size"),
    },
  ],
  [
    "format.backgroundColor",
    {
      args: z.object({ color: z.string().nullable() }),
      run: textStyleCommand((c, v) => c.setBackgroundColor(v), (c) => c.unsetBackgroundColor(), "color"),
    },
  ],
  [
    "format.lineHeight",
    {
      args: z.object({ height: z.string().nullable() }),
      run: textStyleCommand((c, v) => c.setLineHeight(v), (c) => c.unsetLineHeight(), "height"),
    },
  ],
  ["format.clear", { run: step((c) => c.unsetAllMarks().clearNodes()), ai: "清除选区所有内联格式" }],
  ["block.paragraph", { run: step((c) => c.setParagraph()), ai: "将当前块转为正文段落" }],
  [
    "block.heading",
    {
      args: z.object({ level: z.int().min(1).max(6).describe("标题级别 1-6") }),
      run: (editor, args) =>
        focused(editor)
          .toggleHeading({ level: args.level as 1 | 2 | 3 | 4 | 5 | 6 })
          .run(),
      ai: "将当前块切换为指定级别的标题",
    },
  ],
  [
    "block.bulletList",
    { args: z.object({ listStyle: z.enum(BULLET_STYLES).optional() }), run: listCommand("bulletList"), ai: "切换无序列表" },
  ],
  [
    "block.orderedList",
    { args: z.object({ listStyle: z.enum(ORDERED_STYLES).optional() }), run: listCommand("orderedList"), ai: "切换有序列表" },
  ],
  ["block.taskList", { run: step((c) => c.toggleTaskList()), ai: "切换任务列表" }],
  ["block.blockquote", { run: step((c) => c.toggleBlockquote()), ai: "切换引用块" }],
  [
    "block.codeBlock",
    {
      args: z.object({ language: z.string().optional().describe("代码语言,如 ts / py。可选") }),
      run: (editor, args) =>
        focused(editor)
          .toggleCodeBlock(typeof args.language === "string" ? { language: args.language } : undefined)
          .run(),
      ai: "切换代码块",
    },
  ],
  [
    "block.align",
    {
      args: z.object({ align: z.enum(ALIGNMENTS).describe("对齐方式") }),
      run: (editor, args) => focused(editor).setTextAlign(String(args.align)).run(),
      ai: "设置当前块对齐方式",
    },
  ],
  ["list.indent", { run: indent, ai: "当前列表项缩进一级" }],
  ["list.outdent", { run: outdent, ai: "当前列表项反缩进一级" }],
  ["block.details", { run: step((c) => c.setDetails()) }],
  ["block.unsetDetails", { run: step((c) => c.unsetDetails()) }],
  ["insert.hr", { run: step((c) => c.setHorizontalRule()), ai: "插入分割线" }],
  ["insert.hardBreak", { run: step((c) => c.setHardBreak()), ai: "插入硬换行(段内换行)" }],
  [
    "insert.link",
    {
      args: z.object({
        href: z.string().min(1).describe("链接 URL"),
        text: z.string().optional().describe("链接显示文字。可选,默认用 href"),
      }),
      run: insertLink,
      ai: "在光标处插入链接;若给定 text 则同时插入文字",
    },
  ],
  [
    "insert.image",
    {
      args: z.object({
        src: z.string().min(1).describe("图片 URL"),
        alt: z.string().optional().describe("替代文本"),
        title: z.string().optional().describe("图片标题(hover 提示)"),
      }),
      run: (editor, args) =>
        focused(editor)
          .setImage({
            src: String(args.src),
            ...(typeof args.alt === "string" ? { alt: args.alt } : {}),
            ...(typeof args.title === "string" ? { title: args.title } : {}),
          })
          .run(),
      ai: "在光标处插入图片",
    },
  ],
  [
    "insert.table",
    {
      args: z.object({
        rows: z.int().min(1).max(TABLE_LIMITS.rows).describe("行数"),
        cols: z.int().min(1).max(TABLE_LIMITS.cols).describe("列数"),
        withHeaderRow: z.boolean().optional().describe("是否带标题行"),
      }),
      run: (editor, args) =>
        focused(editor)
          .insertTable({ rows: Number(args.rows), cols: Number(args.cols), withHeaderRow: args.withHeaderRow !== false })
          .run(),
      ai: "在光标处插入表格",
    },
  ],
  [
    "insert.mathInline",
    {
      args: z.object({ latex: z.string().min(1).describe("LaTeX 表达式,如 E=mc^2") }),
      run: (editor, args) => focused(editor).insertInlineMath({ latex: String(args.latex) }).run(),
      ai: "插入行内数学公式",
    },
  ],
  [
    "insert.mathBlock",
    {
      args: z.object({ latex: z.string().min(1).describe("LaTeX 表达式") }),
      run: (editor, args) => focused(editor).insertBlockMath({ latex: String(args.latex) }).run(),
      ai: "插入块级数学公式",
    },
  ],
  [
    "insert.text",
    {
      args: z.object({ text: z.string().min(1).describe("要插入的文本") }),
      run: (editor, args) => focused(editor).insertContent({ type: "text", text: String(args.text) }).run(),
      ai: "在光标处插入纯文本(不含 markdown 语法)",
    },
  ],
  [
    "insert.youtube",
    {
      args: z.object({ src: z.string().min(1), width: z.number().positive().optional(), height: z.number().positive().optional() }),
      run: (editor, args) =>
        focused(editor)
          .setYoutubeVideo({
            src: String(args.src),
            ...(typeof args.width === "number" ? { width: args.width } : {}),
            ...(typeof args.height === "number" ? { height: args.height } : {}),
          })
          .run(),
    },
  ],
  [
    "insert.audio",
    {
      args: z.object({ src: z.string().min(1) }),
      run: (editor, args) => focused(editor).insertContent({ type: "audio", attrs: { src: String(args.src) } }).run(),
    },
  ],
  ["link.unset", { run: step((c) => c.extendMarkRange("link").unsetLink()), ai: "取消选区上的链接" }],
  table("table.addRowBefore", (c) => c.addRowBefore(), "当前单元格上方插入一行"),
  table("table.addRowAfter", (c) => c.addRowAfter(), "当前单元格下方插入一行"),
  table("table.addColumnBefore", (c) => c.addColumnBefore(), "当前单元格左侧插入一列"),
  table("table.addColumnAfter", (c) => c.addColumnAfter(), "当前单元格右侧插入一列"),
  table("table.deleteRow", (c) => c.deleteRow(), "删除当前所在行"),
  table("table.deleteColumn", (c) => c.deleteColumn(), "删除当前所在列"),
  table("table.deleteTable", (c) => c.deleteTable(), "删除整张表格"),
  table("table.toggleHeaderRow", (c) => c.toggleHeaderRow(), "切换标题行"),
  table("table.mergeCells", (c) => c.mergeCells(), "合并选中的单元格"),
  table("table.splitCell", (c) => c.splitCell(), "拆分当前单元格"),
  ["doc.clear", { run: step((c) => c.clearContent(true)), ai: "清空整个文档(谨慎)" }],
  ["doc.selectAll", { run: step((c) => c.selectAll()), ai: "全选" }],
  ["view.toggleInvisibleChars", { run: step((c) => c.toggleInvisibleCharacters()) }],
  ["view.fullscreen", { run: fullscreen }],
  ["view.print", { run: (editor) => printEditor(editor) }],
  [
    "insert.emoji",
    {
      args: z.object({ emoji: z.string().min(1) }),
      run: (editor, args) => focused(editor).insertContent({ type: "text", text: String(args.emoji) }).run(),
    },
  ],
  table("table.toggleHeaderColumn", (c) => c.toggleHeaderColumn()),
  table("table.toggleHeaderCell", (c) => c.toggleHeaderCell()),
  table("table.nextCell", (c) => c.goToNextCell()),
  table("table.previousCell", (c) => c.goToPreviousCell()),
  table("table.fixTables", (c) => c.fixTables()),
  ["format.painter", { run: () => true }],
];

const COMMANDS = new Map(specs);

export const COMMAND_NAMES: readonly string[] = specs.map(([name]) => name);

export const isCommandName = (name: string): boolean => COMMANDS.has(name);

export interface AiCommand {
  name: string;
  description: string;
  /** JSON schema of the arguments (an object schema; empty properties when there are none). */
  parameters: Record<string, unknown>;
}

/** The commands the agent may send, in table order. */
export const AI_COMMANDS: readonly AiCommand[] = specs.flatMap(([name, spec]) =>
  spec.ai === undefined
    ? []
    : [{ name, description: spec.ai, parameters: z.toJSONSchema(spec.args ?? z.object({})) as Record<string, unknown> }],
);

/** Runs one command; an unknown name or a wrong argument answers false and changes nothing. */
export function runCommand(editor: Editor | null | undefined, command: EditorCommand): boolean {
  if (editor === null || editor === undefined || editor.isDestroyed) return false;
  const spec = COMMANDS.get(command.cmd);
  if (spec === undefined) {
    console.warn(`[torva] unknown command: ${command.cmd}`);
    return false;
  }
  let args: Args = {};
  if (spec.args !== undefined) {
    const parsed = spec.args.safeParse(command);
    if (!parsed.success) return false;
    args = parsed.data;
  }
  try {
    return spec.run(editor, args);
  } catch (error) {
    console.warn(`[torva] command ${command.cmd} failed:`, error);
    return false;
  }
}

/** Runs every command in order, also after a failure; true only when all applied. */
export function runBatch(editor: Editor | null | undefined, commands: readonly EditorCommand[]): boolean {
  if (editor === null || editor === undefined) return false;
  let all = true;
  for (const command of commands) if (!runCommand(editor, command)) all = false;
  return all;
}
