/** Texts of the path rules and the file-system tools: errors for the model and what each tool tells it. */

export const pathTexts = {
  dotSegment: (path: string) => `path 不能含 .. 或 . 段:${path}`,
  absolute: (path: string) => `path 不能是绝对路径:${path}。只用空间内的相对路径,如 "合同/2024.md";"" 或 "/" 表示根目录。`,
  ensureEmpty: "folderPath 不能为空(根目录不需要 ensure)",
  notAFolder: (path: string, type: string) => `path "${path}" 已存在但不是文件夹(type=${type})`,
  fileEmpty: "filePath 不能为空",
  invisibleCharacter: (key: string, code: string) =>
    `${key} 含不可见或改变文字方向的字符 U+${code},未执行。这类字符会让名字看起来和实际不同,请去掉后重试。`,
  edgeSpace: (key: string, name: string) => `${key} 里的名字 "${name}" 首尾有空白,未执行。请去掉名字首尾的空白后重试。`,
  nameTooLong: (key: string, bytes: number) => `${key} 里有一个名字长 ${bytes} 字节,未执行。一个文件或文件夹的名字最多 255 字节。`,
  dotName: (key: string, name: string) => `${key} 里有名字 "${name}",未执行。"." 和 ".." 指当前和上一级文件夹,不能用作名字。`,
  trailingDot: (key: string, name: string) => `${key} 里的名字 "${name}" 以 . 结尾,未执行。请去掉末尾的 .,或写出完整的扩展名。`,
  sameNameWorkspace: (name: string, id: string) => `${name}(id ${id})`,
  noWorkspace: (prefix: string, name: string, names: string[]) =>
    `${prefix}空间 "${name}" 不存在。可用空间:${names.join(" / ")}`,
};

export const fsTexts = {
  notFound: (path: string) => `path "${path}" 不存在`,
  pathRequiredNonEmpty: "path 必填且非空",
  pathRequired: "path 必填",
  listNotFound: (path: string, existing: string) => `path "${path}" 不存在(已存在最深一级:${existing === "" ? "<根>" : existing})`,
  readFolder: (path: string) => `path "${path}" 是文件夹,不能读;用 fs_list 看子项,或具体到某个文件再 fs_read`,
  readPastEnd: (offset: number, total: number) => `offset ${offset} 超过文件总行数 ${total},无内容`,
  readCut: "读到的内容超过 100000 字符已截断;如需更多请用更小的 limit + 翻 offset。",
  writeNoSegments: "path 不能解析出任何段",
  writeFolderExists: (path: string) => `文件夹 "${path}" 已存在,没有改动。要改它的描述请用 fs_annotate。`,
  writeOverFolder: (path: string) => `path "${path}" 已存在但是文件夹,无法当文件覆盖。如要建文件夹请加末尾 /。`,
  writeContentFailed: (message: string) => `文件已创建但写入内容失败: ${message}`,
  patchOld: "old 必填",
  patchNew: "new 必填(空字符串=删除 old)",
  patchOldEmpty: "old 不能为空字符串(避免无意义全文替换)",
  patchFolder: (path: string) => `path "${path}" 是文件夹,不能 patch(只支持文件)`,
  patchNone: (path: string) => `old 在 "${path}" 中没找到。检查大小写 / 多余空格;或带更多上下文重试。`,
  patchMany: (path: string, count: number) =>
    `old 在 "${path}" 中匹配 ${count} 处,不唯一。请带更多上下文使其唯一,或加 \`replace_all: true\` 全部替换。`,
  searchQuery: "query 必填且非空",
  deletePaths: "paths 必填且非空数组",
  deleteMissing: "path 不存在",
  renameNewName: "new_name 必填且非空",
  renameTaken: (path: string) => `"${path}" 已有同名项,未改名。请换一个名字,或先处理已有的那一项。`,
  renameSeparator: "new_name 不能含路径分隔符 / 或 \\(改名只改最后一段)",
  openBrowser:
    "本工具仅桌面客户端可用 — Web 浏览器不能启动系统应用打开本地文件。请改用 fs_read 读取文件内容,或建议用户在桌面客户端打开。",
  openFolder: (path: string) => `path "${path}" 是文件夹,无法用应用打开。请用 fs_list 列内容。`,
  openFailed: (path: string) => `没能用默认应用打开 "${path}":本机可能没有能打开这类文件的程序。请告诉用户,或改用 fs_read / fs_parse 读内容。`,
  deleteStopped: "用户中止了本轮对话,删除在此停下;notRun 里的路径没有删除。",
  targetPathRequired: "target_path 必填",
  targetNoSegments: "target_path 解析不出任何段",
  copyStopped: (path: string) => `用户中止了本轮对话;已完成的复制 "${path}" 已撤回,没有留下副本。`,
  targetTaken: (path: string) => `target_path "${path}" 已有同名文件或文件夹,未执行。请换一个目标名,或先处理已有的那一个。`,
  targetBlocked: (path: string) => `target_path 经过的 "${path}" 是文件而不是文件夹,未执行。`,
  targetInsideSource: (path: string) => `target_path "${path}" 在源文件夹里面,文件夹不能放进它自己,未执行。`,
  moveNotUndone: (error: string, undo: string, path: string) =>
    `移动后改名失败(${error}),移回原处也失败(${undo}):它现在在 "${path}" 所在的文件夹里,名字未改。`,
  sourceMissing: (path: string, where: string) => `源路径 "${path}" 在${where}不存在。可先用 fs_search 定位。`,
  currentWorkspace: "当前空间",
  currentWorkspaceLabel: "(当前空间)",
  annotateNothing: "至少传 description 或 tags 之一,否则无事可做",
  annotateTypes: "description 须是文本,tags 须是文本列表;未改动任何描述或标签",
  overviewMissing: (path: string) => `路径不存在: "${path}"。请检查拼写或先 fs_list 看根目录。`,
  statsBrowser:
    "本工具仅桌面客户端可用 — fs_stats 依赖 SQLite 索引层做高性能 GROUP BY,Web 路径未实装。请改用 fs_search 列特定类型/名称的文件,或建议用户在桌面客户端打开。",
  statsGroupRequired: "group_by 必填(kind / lifecycle / month / extension)",
  statsGroupInvalid: (value: string) => `group_by 非法:"${value}"。可选值:kind / lifecycle / month / extension`,
  parseBrowser:
    "fs_parse 暂只在桌面客户端可用 — Web 端 backend 解析管道留给 v0.7.1 补齐。当前 Web 端如读 .md / .txt / .csv / .html 等纯文本格式可改用 fs_read;.docx / .xlsx / .pdf / .pptx 类二进制建议 fs_open 让用户在桌面端处理。",
  parseFolder: (path: string) => `path "${path}" 是文件夹,fs_parse 只能解析文件;改用 fs_overview 看文件夹清单`,
  sectionCut: "…(已截断)",
  organizePaths: "paths 必填且为非空字符串数组",
  organizeElement: "paths 中每个元素必须是非空字符串",
  organizeTooMany: (count: number) => `paths 数量 ${count} 超出单次最大值 50;请分批处理(如先整理前 50 个,再 organize 剩余)。`,
  organizeBrowser:
    "fs_organize 暂只在桌面客户端可用(依赖 docparse 提取内容预览)。Web 端请用 fs_metadata 单文件读 description / summary 后逐个判断。",
  organizeResolveFailed: (message: string) => `resolvePath 失败: ${message}`,
  organizeFolder: "fs_organize 只整理文件,文件夹请展开后传子文件",
  organizeCollectFailed: (message: string) => `素材收集失败: ${message}`,
  organizeTargetMissing: (path: string) => `target_folder "${path}" 不存在`,
  organizeTargetFile: (path: string) => `target_folder "${path}" 是文件,不是文件夹`,
  organizeHint:
    '请基于以上素材给用户提出归类方案(每个文件 → 建议目标文件夹),等用户确认后再调 fs_move 落实。如需新建文件夹,先调 fs_write("xxx/", description: "...")。',
};

/** What each file-system tool tells the model. */
export const fsDescriptions = {
  fs_list:
    "列出工作空间里某个文件夹的子项(路径相对空间根目录,用 / 分隔;空字符串或 / 表示根目录)。指向文件时返回该文件的大小和修改时间。recursive=true 返回整棵子树(最多 5000 项;超过 1000 项时慎用,优先用 fs_overview 或 fs_search)。",
  fs_read:
    "读取文本文件,返回带行号的内容,每行格式「行号|内容」。默认从第 1 行读 500 行;大文件用 offset(从 1 开始)和 limit(最多 2000)翻页,返回 nextOffset 时还有后续。不能读二进制、图片或 Office 文件(.docx / .xlsx / .pptx / .pdf):图片用 vision_describe,文档用 fs_parse。",
  fs_write:
    "创建或覆盖文件,或创建文件夹(path 以 / 结尾)。缺少的父文件夹会自动创建;文件名没有扩展名时自动补 .md。只写 UTF-8 文本,不能写二进制或 Office 文件。新建文件夹时请给 description(2 到 15 个字,说明这个文件夹放什么),AI 归档决策会读取它。",
  fs_patch:
    "在文件里把 old 精确替换为 new(字面匹配,区分大小写,不是正则)。old 必须在文件中恰好出现一次,否则请带更多上下文;要替换全部出现处时设 replace_all=true。new 为空字符串表示删除 old。",
  fs_search:
    "在当前工作空间里按关键词搜索文件和文件夹:匹配名称、用户描述和 AI 摘要(全文索引;3 个字符及以上的查询走索引,更短的查询走较慢的模糊匹配)。每个结果带路径、类型、描述和摘要。默认返回 30 条,最多 200 条。",
  fs_delete:
    "删除文件或文件夹(文件夹连同其下全部内容一起删除)。只在用户明确要求删除时调用,不要主动清理。逐个路径报告删除成功或失败。",
  fs_rename:
    "重命名文件或文件夹:只改路径的最后一段,new_name 不能含 / 或 \\。同一文件夹下不能有重名。要移动到别的文件夹请用 fs_move。",
  fs_open: "用系统默认应用打开文件(例如用 Word 打开 .docx),不返回文件内容;要读内容请用 fs_read 或 fs_parse。",
  fs_copy:
    "复制文件或文件夹到 target_path(源保留)。target_path 的最后一段是副本的名字,前面的文件夹不存在时自动创建。可跨空间:用 source_workspace_name / target_workspace_name 指定空间名,不填表示当前空间。",
  fs_move:
    "移动文件或文件夹到 target_path(源消失,id 不变;最后一段与原名不同时同时改名)。前面的文件夹不存在时自动创建。可跨空间:用 source_workspace_name / target_workspace_name 指定空间名,不填表示当前空间。",
  fs_annotate:
    "设置文件或文件夹的描述(description)和标签(tags),覆盖原值:传空字符串或空数组表示清空,不传表示保持不变。",
  fs_overview:
    "查看文件夹概览:每个子项的名称、类型、用户描述、AI 摘要和生命周期(草稿 / 记录 / 归档 / 临时)。path 为空表示根目录;limit 默认 200,范围 1 到 500。了解一个文件夹放了什么时比逐个 fs_read 省得多。",
  fs_stats:
    "统计当前空间的资源:按 kind(文件 / 文件夹)、lifecycle(生命周期)、month(修改月份 YYYY-MM)或 extension(扩展名)分组计数,可加 filter 限定(kind、lifecycle、extension、path_prefix、since、until)。结果按数量从多到少排列。",
  fs_parse:
    "解析文档,返回标题、章节(层级 + 标题 + 正文)、纯文本和元数据。支持 docx、xlsx、pdf、pptx、csv、txt、html、md;不支持 .doc、.rtf、.epub 和图片;扫描版 PDF 会尝试 OCR。纯文本默认截取 8000 字符(max_chars 范围 500 到 50000),章节最多 50 个。可用 workspace_name 读别的空间。",
  fs_organize:
    "为整理归档收集素材:对给定的文件(最多 50 个)返回名称、大小、描述、AI 摘要和内容预览;给 target_folder 时一并返回该文件夹下的子文件夹及其描述,以及用户过去的归档纠正记录。本工具从不移动任何文件:由你提出归类方案,用户确认后再用 fs_move 执行。",
};
