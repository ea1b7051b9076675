/** Texts of the Office, canvas and SOP tools: what the model is told and what it is answered. */

export const officeDescriptions = {
  canvas_create: [
    "新建一张 AI 任务画布(Markdown 笔记,放在空间根目录的 Inbox/ 下),用来和用户对齐多步任务的计划。",
    "【⚠️ 审批行为】这是建议型工具:无论当前审批模式如何,调用时总会弹出审批卡片。用户选「创建」(批准)= 画布被创建并在编辑器中打开,之后你用 editor_dispatch 把计划 / 大纲 / 待办写进画布;用户选「直接继续」(拒绝)= 你必须直接在对话里继续完成任务,本轮之后不要再提画布或再次询问。",
    "【何时调】多步任务:整理 / 归类大量文件、撰写复杂文档、综合阅读多份资料后再产出等,需要先和用户对齐计划再分批执行时。",
    "【何时不调】闲聊、问答、写一条普通笔记、只改一处内容等一步就能完成的事。",
    "【何时直接传 initial_markdown】你已经想清楚计划时,把计划写成 Markdown 直接传入;不传则写入默认模板。",
    "intent 为 8 到 30 字的画布主题简述。",
  ].join("\n"),
  canvas_to_sop_draft: [
    "把一张效果好的画布(或任何 .md 笔记)升级为 SOP 草稿:在 .sop/{slug}/ 下生成 SOP.toml 与 SOP.md 两个文件。",
    "用户希望把某个流程沉淀下来、以后复用时调用;一次性的画布不要调。",
    "v1 只写静态骨架:步骤取自源笔记的二级标题(## 标题),其余字段留待补充。",
    "sop_slug 仅允许字母 / 数字 / 下划线 / 连字符 / 中文。",
  ].join("\n"),
  fs_create_office: [
    "把一篇 Markdown 画布或笔记生成为新的 Office 文件(0→1),不基于模板。",
    "docx:保留 H1–H6 标题、段落、列表,表格转为简单段落;xlsx:每个 Markdown 表格一张工作表,没有表格时段落写成一列;pptx:每个 H1 / H2 标题一页幻灯片,标题大号加粗,段落与列表项(前缀「• 」)放入内容框,默认主题。",
    "target_path 的文件名必须以 .{format} 结尾;缺失的父文件夹会自动创建;生成的文件会记录它来自哪张画布。仅桌面端可用。",
  ].join("\n"),
  fs_edit_office: [
    "在 .docx / .xlsx / .pptx 文件中按段落查找替换文本,写入前自动备份(.bak)。",
    "命中的段落会整体替换,段内局部格式(加粗、颜色等 run)会丢失;用户要求保留格式时,改为用 fs_open 让用户在 WPS / Word 中手动修改。",
    "纯文本文件(.md / .txt 等)请用 fs_patch。写入失败时会自动从备份恢复原文件。",
  ].join("\n"),
  fs_format_office: [
    "只修改 Office 文件中已有段落(docx、pptx)或单元格(xlsx)的格式,不改文字:凡含 find_text 的段落 / 单元格都应用给定格式。",
    "至少传 font_size / font_color / text_align / line_height 中的 1 个,传入的属性一起生效。",
    "font_size 单位为磅(pt),8 到 72;font_color 为「#RRGGBB」或 DocWright 支持的颜色名;line_height 主要对 docx 生效。",
    "写入前自动备份,失败时回滚。仅桌面端可用。",
  ].join("\n"),
  recovery_list: [
    "列出某个 Office 资源的全部 .bak 备份(由 fs_edit_office / fs_format_office 留下),按时间倒序(新的在前),含大小与时间。",
    "用户说「回到之前的版本」「撤销刚才的修改」等时先调本工具。仅桌面端可用。",
  ].join("\n"),
  recovery_restore: [
    "把一份 .bak 备份复制回原文件;覆盖前会先给当前文件拍一份「.pre-restore-{ts}」快照,所以回退本身也可再回退。",
    "backup_file_name 必须取自 recovery_list 的结果,形如 {stem}.bak-{ts}.{ext};名字由本机端校验。仅桌面端可用。",
  ].join("\n"),
} as const;

export const officeParams = {
  intent: "画布主题简述,8 到 30 字",
  initialMarkdown: "画布的初始 Markdown(计划已清楚时传入;不传写默认模板)",
  sourceCanvasPath: "源画布 / 笔记的空间内路径",
  sopSlug: "SOP 标识(字母 / 数字 / 下划线 / 连字符 / 中文)",
  sopName: "SOP 名称",
  sopDescription: "SOP 简介(可选)",
  targetPath: "输出文件的空间内路径,文件名以 .{format} 结尾",
  format: "输出格式",
  officePath: "Office 文件的空间内路径",
  find: "要查找的字符串",
  replace: "替换为(可为空串)",
  caseSensitive: "是否区分大小写,默认 false",
  workspaceName: "文件所在空间的名称(不传 = 当前空间)",
  findText: "锚定字符串:含它的段落 / 单元格会被改格式",
  fontSize: "字号,磅(pt),8 到 72",
  fontColor: "颜色,#RRGGBB 或颜色名",
  textAlign: "对齐方式",
  lineHeight: "行距倍数",
  resourcePath: "Office 资源的空间内路径",
  backupFileName: "recovery_list 给出的备份文件名",
} as const;

export const officeErrors = {
  noWorkspace: "未指定 workspace",
  noWorkspaceForCanvas: "未指定 workspace,无法建画布",
  desktopOnlyCreate: "fs_create_office 仅桌面端可用(Web 端 v0.8.x 补)。",
  desktopOnlyFormat: "fs_format_office 仅桌面端可用(Web 端 v0.8.x 补)。",
  desktopOnlyRecovery: "recovery_* 仅桌面端可用(Web 端 v0.8.x 补)。",
  createTemplateKey: (key: string) =>
    `fs_create_office 不接受 ${key} 字段。"有模板生成 N 份"请用 V0.9 fs_fill_template(本版本未实装)。`,
  formatTemplateKey: (key: string) => `fs_format_office 不接受 ${key} 字段。"按模板批量改 N 份"是 V0.9 fs_fill_template 范畴。`,

  intentRequired: "intent 必填(画布主题简述)",
  inboxFailed: (message: string) => `创建 Inbox/ 文件夹失败: ${message}`,
  canvasFailed: (message: string) => `建画布资源失败: ${message}`,

  sopRequired: "source_canvas_path / sop_slug / sop_name 必填",
  sopSlugInvalid: (slug: string) => `sop_slug 仅允许字母 / 数字 / 下划线 / 连字符 / 中文,当前: "${slug}"`,
  sourceNotFound: (path: string) => `找不到源画布: ${path}`,
  sourceReadFailed: (message: string) => `读源画布失败: ${message}`,
  sopFolderFailed: (message: string) => `建 SOP 目录失败: ${message}`,
  sopTargetFolder: (name: string) => `${name} 的位置已有一个同名文件夹,无法写入。`,
  sopWriteFailed: (file: string, message: string) => `写 ${file} 失败: ${message}`,

  createRequired: "source_canvas_path / target_path / format 必填",
  createFormat: (format: string) => `format 仅支持 docx / xlsx / pptx。当前: ${format}`,
  sourceIsFolder: (path: string) => `源画布必须是文件,不能是文件夹: ${path}`,
  sourceResolveFailed: (message: string) => `源画布 path 解析失败: ${message}`,
  targetEmpty: "target_path 不能为空",
  targetExtension: (format: string) => `target_path 的文件名必须以 .${format} 结尾`,
  parentFailed: (message: string) => `创建父目录失败: ${message}`,
  createFailed: (message: string) => `生成 Office 文件失败: ${message}`,

  editPathRequired: "path 必填且非空",
  editFindRequired: "find 必填且非空(要查找的字符串)",
  editReplaceRequired: "replace 必填(替换成的文本;空字符串 = 删除匹配处)",
  workspaceFailed: (message: string) => `workspace 解析失败:${message}`,
  editNotFound: (path: string) => `path "${path}" 不存在`,
  editIsFolder: (path: string) => `path "${path}" 是文件夹,fs_edit_office 只能改文件`,
  editExtension: (name: string) => `fs_edit_office 仅支持 .docx / .xlsx / .pptx;文件 "${name}" 不在范围内。纯文本文件改用 fs_patch。`,
  editResolveFailed: (message: string) => `path 解析失败:${message}`,
  editFailed: (message: string) => `编辑失败:${message}`,
  editUnavailable: "DocWright 未安装,无法直接修改 Office 文档。建议:用 fs_open 在 WPS / Word 中打开,手动按提示修改。",
  editWriteFailed: (reason: string, detail: string, restored: boolean) =>
    `Office 写入失败(reason=${reason}):${detail}${restored ? "。原文件已自动从备份恢复。" : ""}`,

  pathRequired: "path 必填",
  findTextRequired: "find_text 必填(不能为空)",
  noFormatProperty: "至少传 1 个格式参数(font_size / font_color / text_align / line_height)",
  textAlignInvalid: (value: string) => `text_align 仅支持: left / center / right / justify;当前: "${value}"`,
  resourceNotFound: (path: string) => `找不到资源: ${path}`,
  formatIsFolder: (path: string) => `path 必须是文件,不能是文件夹: ${path}`,
  resolveFailed: (message: string) => `path 解析失败: ${message}`,
  formatFailed: (message: string) => `格式化失败: ${message}`,
  formatUnavailable: (detail: string) => `DocWright binary 未装。${detail}`,
  formatNoMatch: (find: string) =>
    `锚定字符串 "${find}" 未命中任何段落 / 单元格(请确认 find_text 拼写或试 case_sensitive=false)`,
  formatAllFailed: (count: number, restored: boolean, detail: string) =>
    `所有 ${count} 条 set 命令失败,已从备份恢复${restored ? "(成功)" : "(失败)"}: ${detail}`,

  recoveryRestoreRequired: "path / backup_file_name 必填",
  notAFile: (path: string) => `路径不是文件: ${path}`,
  listFailed: (message: string) => `列 .bak 失败: ${message}`,
  restoreFailed: (message: string) => `回退失败: ${message}`,
} as const;

export const officeMessages = {
  canvasCreated: "画布已创建并打开。下一步:用 editor_dispatch 在画布写出计划 / 大纲 / 待办,等用户审核确认后分批执行。",
  canvasIntro: "> AI 任务画布(可与用户对齐执行计划再分批做)",
  sopDone: (n: number) => `SOP draft 已生成。${n} 个 step 从画布 ## H2 标题抽出。V0.9 助理执行框架将基于 SOP.toml 拉起执行。`,
  officeCreated: (format: string, path: string, bytes: number) =>
    `已生成 ${format} 文件: ${path}(${bytes} bytes)。可在资源树双击打开,或调 fs_open 用本机默认应用打开。`,
  formatNoChange: (find: string, backup: string) =>
    `未找到含 "${find}" 的段落 / 单元格,文件未改动。.bak 已建供审计: ${backup}`,
  formatDone: (count: number, find: string, backup: string) =>
    `已对 ${count} 处含 "${find}" 的元素应用格式。.bak 备份: ${backup}`,
  none: "(无)",
  noBackups: "该文件暂无 .bak 备份(可能从未经 fs_edit_office 改过)。",
  backupsFound: (n: number) => `共找到 ${n} 份 .bak 备份(已按时间倒序,新的在前)。`,
  restored: (name: string, snapshot: string) =>
    `已回退到 ${name}。原文件已快照为 ${snapshot},二次回退可走 recovery_list + recovery_restore。`,
  noSnapshot: "(原文件不存在,无需快照)",
  noDetail: "无详情",
} as const;

/** The fixed lines of a SOP draft. */
export const sopTexts = {
  tomlHeader: [
    "# v0.8.0 Phase 4(2026-05-18)— SOP draft v1 骨架",
    "# 字段全集(execution_mode / human_check / retry_policy / inputs / outputs)留 V0.9 助理执行框架。",
  ],
  noDescription: "(待补充)",
  stepsHeader: "# 自动从画布的 ## H2 标题抽出来的 step 列表(v1 仅 title;V0.9 加 action / inputs / human_check)",
  noSteps: "# 画布无 ## H2 标题,steps 待补",
  mdOrigin: (source: string) => `<!-- v0.8.0 Phase 4 SOP draft:由 canvas_to_sop_draft 从 ${source} 升级而来 -->`,
  mdMeta: (name: string, slug: string, created: string) => `<!-- name: ${name}  | slug: ${slug}  | created: ${created} -->`,
} as const;
