/** Every text of the Markdown editor, its host and the editor bridge. */

export type EditorLocale = "zh-CN" | "en-US";

export const normaliseLocale = (locale: string | undefined): EditorLocale => (locale === "en-US" ? "en-US" : "zh-CN");

/** Command labels, zh-CN then en-US. */
const commandLabels: Record<string, [string, string]> = {
  "history.undo": ["撤销", "Undo"],
  "history.redo": ["重做", "Redo"],
  "format.bold": ["粗体", "Bold"],
  "format.italic": ["斜体", "Italic"],
  "format.underline": ["下划线", "Underline"],
  "format.strike": ["删除线", "Strikethrough"],
  "format.code": ["行内代码", "Inline code"],
  "format.subscript": ["下标", "Subscript"],
  "format.superscript": ["上标", "Superscript"],
  "format.color": ["字体颜色", "Text color"],
  "format.highlight": ["高亮 / 底纹", "Highlight"],
  "format.fontFamily": ["字体", "Font family"],
  "format.fontSize": ["字号", "Font size"],
  "format.backgroundColor": ["底纹颜色", "Background color"],
  "format.lineHeight": ["行高", "Line height"],
  "format.clear": ["清除格式", "Clear formatting"],
  "block.paragraph": ["正文", "Paragraph"],
  "block.heading": ["标题", "Heading"],
  "block.bulletList": ["无序列表", "Bullet list"],
  "block.orderedList": ["有序列表", "Numbered list"],
  "block.taskList": ["任务列表", "Task list"],
  "block.blockquote": ["引用", "Blockquote"],
  "block.codeBlock": ["代码块", "Code block"],
  "block.align": ["对齐", "Align"],
  "list.indent": ["增加缩进", "Indent"],
  "list.outdent": ["减少缩进", "Outdent"],
  "block.details": ["可折叠段落", "Collapsible section"],
  "block.unsetDetails": ["取消折叠", "Uncollapse"],
  "insert.hr": ["分割线", "Divider"],
  "insert.hardBreak": ["换行符", "Line break"],
  "insert.link": ["链接", "Link"],
  "insert.image": ["图片", "Image"],
  "insert.table": ["表格", "Table"],
  "insert.mathInline": ["行内公式", "Inline math"],
  "insert.mathBlock": ["块级公式", "Block math"],
  "insert.text": ["插入文字", "Insert text"],
  "insert.youtube": ["视频", "Video"],
  "insert.audio": ["音频", "Audio"],
  "link.unset": ["取消链接", "Remove link"],
  "table.addRowBefore": ["上方插入行", "Add row above"],
  "table.addRowAfter": ["下方插入行", "Add row below"],
  "table.addColumnBefore": ["左侧插入列", "Add column left"],
  "table.addColumnAfter": ["右侧插入列", "Add column right"],
  "table.deleteRow": ["删除行", "Delete row"],
  "table.deleteColumn": ["删除列", "Delete column"],
  "table.deleteTable": ["删除表格", "Delete table"],
  "table.toggleHeaderRow": ["切换标题行", "Toggle header row"],
  "table.mergeCells": ["合并单元格", "Merge cells"],
  "table.splitCell": ["拆分单元格", "Split cell"],
  "doc.clear": ["清空文档", "Clear document"],
  "doc.selectAll": ["全选", "Select all"],
  "view.toggleInvisibleChars": ["显示/隐藏段落标记", "Show/hide paragraph marks"],
  "view.fullscreen": ["全屏", "Fullscreen"],
  "view.print": ["打印", "Print"],
  "insert.emoji": ["表情", "Emoji"],
  "table.toggleHeaderColumn": ["切换标题列", "Toggle header column"],
  "table.toggleHeaderCell": ["切换标题单元格", "Toggle header cell"],
  "table.nextCell": ["下一单元格", "Next cell"],
  "table.previousCell": ["上一单元格", "Previous cell"],
  "table.fixTables": ["固定列宽", "Fix column widths"],
  "format.painter": ["格式刷", "Format painter"],
  "view.toggleMarkdown": ["切换 Markdown 源码", "Toggle Markdown source"],
};

const groups: Record<string, [string, string]> = {
  history: ["历史", "History"],
  format: ["格式", "Format"],
  paragraph: ["段落", "Paragraph"],
  list: ["列表", "List"],
  insert: ["插入", "Insert"],
  table: ["表格", "Table"],
  align: ["对齐", "Align"],
  view: ["视图", "View"],
};

const alignments: Record<string, [string, string]> = {
  left: ["左对齐", "Align left"],
  center: ["居中", "Align center"],
  right: ["右对齐", "Align right"],
  justify: ["两端对齐", "Justify"],
};

const ui = {
  placeholder: ["开始输入,或粘贴 Markdown 内容…", "Start typing or paste Markdown…"],
  loading: ["加载中…", "Loading…"],
  confirm: ["确定", "OK"],
  cancel: ["取消", "Cancel"],
  insert: ["插入", "Insert"],
  outline: ["目录", "Outline"],
  outlineEmpty: ["暂无大纲", "No headings yet"],
  outlineCollapse: ["折叠目录", "Collapse outline"],
  outlineExpand: ["展开目录", "Show outline"],
  pasteTooLarge: [
    "粘贴的内容超过 20 万个字符,没有粘贴。请分几次粘贴,或把它存为文件后导入。",
    "The pasted text is longer than 200,000 characters and was not pasted. Paste it in parts, or save it as a file and import it.",
  ],
} as const;

type Pick2 = (pair: readonly [string, string]) => string;

export interface EditorLabels {
  command: (name: string) => string;
  group: (name: string) => string;
  heading: (level: number) => string;
  align: (name: string) => string;
  ui: Record<keyof typeof ui, string>;
}

export function editorLabels(locale?: string): EditorLabels {
  const index = normaliseLocale(locale) === "en-US" ? 1 : 0;
  const pick: Pick2 = (pair) => pair[index];
  const uiTexts = Object.fromEntries(Object.entries(ui).map(([k, v]) => [k, pick(v)])) as Record<keyof typeof ui, string>;
  return {
    command: (name) => {
      const pair = commandLabels[name];
      return pair === undefined ? name : pick(pair);
    },
    group: (name) => pick(groups[name] ?? [name, name]),
    heading: (level) => (index === 1 ? `Heading ${level}` : `标题 ${level}`),
    align: (name) => pick(alignments[name] ?? [name, name]),
    ui: uiTexts,
  };
}

export const ribbonTexts = {
  tabs: { home: "开始", insert: "插入", table: "表格", view: "查看" },
  clearColor: "清除",
  listToggle: "切换列表",
  bulletStyles: { disc: "● 实心", circle: "○ 空心", square: "■ 方块" },
  orderedStyles: {
    decimal: "1. 数字",
    "lower-alpha": "a. 小写字母",
    "upper-alpha": "A. 大写字母",
    "lower-roman": "i. 小写罗马",
    "upper-roman": "I. 大写罗马",
  },
  clearConfirm: "确定要清空全部文档内容吗？",
  dialogs: {
    link: { title: "插入链接", url: "URL" },
    image: { title: "插入图片", url: "图片 URL", alt: "描述 (alt)" },
    table: { title: "插入表格", rows: "行数", cols: "列数" },
    mathInline: { title: "行内公式 (LaTeX)", field: "LaTeX" },
    mathBlock: { title: "块级公式 (LaTeX)", field: "LaTeX" },
    text: { title: "插入文本", field: "文本内容" },
    video: { title: "插入视频 (YouTube)", url: "视频 URL", width: "宽度 (可选)", height: "高度 (可选)" },
    audio: { title: "插入音频", url: "音频 URL" },
  },
  prompts: {
    link: (label: string) => `${label} (URL):`,
    image: (label: string) => `${label} (URL):`,
    alt: "Alt 描述（可选）:",
    mathInline: "LaTeX 公式:",
    mathBlock: "LaTeX 块级公式:",
    text: "插入文本:",
    table: "表格尺寸 (行x列):",
    youtube: "YouTube URL:",
    audio: "音频 URL:",
  },
  untitledHeading: "(无标题)",
  resizeOutline: "调整目录宽度",
  characters: (n: number) => `${n} 字符`,
  words: (n: number) => `${n} 词`,
  fontFamily: "字体",
  fontSize: "字号",
  lineHeight: "行高",
  defaultValue: "默认",
  dragHandle: "拖动段落",
} as const;

const megabytes = (bytes: number): string => `${(bytes / 1_048_576).toFixed(1)} MB`;

export const hostTexts = {
  placeholder: "# 在此编辑 Markdown…",
  loading: "加载中…",
  loadFailed: (error: string) => `加载失败:${error}`,
  notUtf8: "此文件不是 UTF-8 编码的文本。",
  tooLarge: (size: number, limit: number) => `文件过大(${megabytes(size)}),编辑器最多打开 ${megabytes(limit)} 的文件。`,
  cannotShow: "无法显示此文档:它的结构超出了编辑器能显示的范围。文件没有被改动。",
  close: "关闭",
  closeButton: "关闭 (Esc)",
  save: "保存 (Ctrl+S)",
  print: "打印",
  saving: "保存中…",
  saved: "已保存",
  error: (error: string) => `错误:${error === "" ? "未知" : error}`,
  unreachable: "无法连接到程序",
  saveFailed: (reason: string) => `保存失败:${reason}`,
  unsaved: "未保存",
  confirmClose: "文件尚未保存,确定关闭?",
  notKept: "这些文字没有保存在任何地方",
  confirmCloseNotKept: "文件尚未保存,这些文字没有保存在任何地方(磁盘已满时文件和草稿都写不进去)。确定关闭?",
  conflict: "未保存:文件已在别处更改",
  conflictTitle: "文件已在别处更改",
  conflictMessage: "打开此文件后,它已被另一个窗口或程序修改。用你的内容覆盖它,还是重新载入文件中的内容(你的修改将丢失)?",
  conflictOverwrite: "覆盖",
  conflictReload: "重新载入",
  conflictCancel: "取消",
  draftTitle: "恢复未保存的内容?",
  draftMessage: (keptAt: number) =>
    `上次编辑此文件时,有内容没能保存(${new Date(keptAt).toLocaleString("zh-CN", { hour12: false })})。`,
  draftChoices: "恢复:把这些内容放回编辑器并保存,替换文件现在的内容。\n放弃:删除这些内容,文件保持现在的样子。",
  draftExcerpt: "恢复将对文件做的全部改动(- 删去的行,+ 写入的行):",
  draftAtLine: (line: number) => `第 ${line} 行起`,
  draftFromBrowser: "这些内容来自浏览器中保存的数据(较早版本留下的,或程序重启前此标签页中没能保存的),浏览器中的数据可能被其他程序改写过。请先看清下面将写入的每一行,再决定是否恢复。",
  draftChangedSince: "这些内容留下之后,文件已在别处被改过。",
  draftChoicesMerged: "恢复:把你的改动放到文件现在的内容上并保存,别处的改动也保留(两处改动不在同一处)。\n放弃:删除这些内容,文件保持现在的样子。",
  draftChoicesOverwrite: "恢复:把这些内容放回编辑器并保存,替换文件现在的内容,别处的改动会丢失(两处改动在同一处)。\n放弃:删除这些内容,文件保持现在的样子。",
  draftYourChange: "恢复将对文件现在的内容做的全部改动(- 删去的行,+ 写入的行):",
  draftOtherChange: "别处的改动从这里起:",
  draftRestore: "恢复",
  draftDiscard: "放弃",
  needsDesktop: "Markdown 编辑器需要桌面运行时才能读写文件。",
  inbox: "Inbox",
  uploadFailed: "编辑器内上传资源失败:",
} as const;

export const bridgeTexts = {
  noEditorWrite: "当前没有活跃的 Markdown 编辑器。请先在中栏双击一个 .md 资源打开编辑器，然后再让 AI 写入。",
  noEditorEdit: "当前没有活跃的 Markdown 编辑器。请先在中栏双击一个 .md 资源打开编辑器,然后再让 AI 编辑。",
  notArray: "commands 必须是非空数组",
  toolNotArray: "commands 必须是数组",
  markdownNotText: "markdown 必须是文本;文件没有改动",
  refused: "用户在 Approval Gate 拒绝了这批编辑命令。",
  dispatchFailed: "dispatch 失败",
  toolFailed: "编辑器命令执行失败",
  applied: (n: number) => `已执行 ${n} 条编辑命令`,
  unknownFile: "(未知文件)",
  gate: (fileName: string, count: number) =>
    `AI 想在「${fileName}」里执行 ${count} 条编辑命令，允许吗？\n\n点 取消 = 拒绝；点 确定 = 允许。`,
  commandList: (n: number) => `可用命令(${n} 个):`,
} as const;
