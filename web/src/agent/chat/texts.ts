/** What the chat panel says to the person. */

export const LOG = "[AiChatPanel]";

export const TOOL_LABELS: Record<string, string> = {
  fs_list: "查看目录",
  fs_read: "读取内容",
  fs_write: "新建/写入文件",
  fs_patch: "局部改写文件",
  fs_search: "搜索资源",
  fs_delete: "删除",
  fs_rename: "重命名",
  fs_open: "用默认应用打开",
  fs_metadata: "查看文件详情",
  fs_stats: "分类统计",
  image_generate: "生成图片",
  vision_describe: "看图描述",
  tts_speak: "文本转语音",
  asr_transcribe: "语音转文字",
  delegate_task: "并行子任务",
  export_resources: "导出到本地",
  fs_filter: "AI 检索",
  fs_find_similar: "找相似文件",
  memory_recall: "查看 AI 操作记录",
  memory_forget: "清空 AI 记忆",
  memory_export: "导出 AI 元数据",
  fs_organize: "AI 整理",
  fs_batch_metadata: "批量元数据",
  fs_apply_rollup: "文件夹 Roll-up",
};

export const MODEL_DISPLAY_NAMES: Record<string, string> = {
  "deepseek-chat": "DeepSeek-V4",
  "deepseek-v4": "DeepSeek-V4",
  auto: "智能路由(Auto)",
  "qwen3.6:latest": "Qwen3.6",
  "minicpm-o2.6": "MiniCPM-O 2.6",
  "zimage-turbo": "Z-Image-Turbo",
  "flux-dev": "Flux.1 Dev",
  "qwen3-asr-0.6b": "Qwen3-ASR",
  "qwen3-tts": "Qwen3-TTS",
  "paddleocr-vl-1.5": "PaddleOCR-VL",
};

export const QUICK_ACTIONS = [
  {
    id: "organize",
    title: "AI 整理",
    hint: "归类 + 改描述 + 更新索引",
    emphasised: true,
    template: "请帮我整理这些文件:按内容主题自动归类、改描述、生成元数据。文件清单:{names}",
  },
  {
    id: "summarize",
    title: "生成简介",
    hint: "看元数据 + 摘要(秒出)",
    emphasised: false,
    template: "请给我这几份文件写个简介:用元数据 + 摘要,不要全文读。文件清单:{names}",
  },
  {
    id: "extract",
    title: "提取关键",
    hint: "解析正文抽关键信息",
    emphasised: false,
    template: "请从这些文件中提取关键信息(主题 / 责任者 / 金额 / 日期 / 关键条款):文件清单:{names}",
  },
  {
    id: "similar",
    title: "找相关",
    hint: "按元数据多维找相似",
    emphasised: false,
    template: "请找与这些文件相似的其他文件(按类型 / 涉及方 / 金额多维匹配):锚点文件清单:{names}",
  },
] as const;

export type QuickActionId = (typeof QUICK_ACTIONS)[number]["id"];

export const texts = {
  noWorkspaceName: "未选择空间",
  title: (workspace: string) => `AI 对话 · ${workspace}`,
  noModel: "未配置 AI 模型。请先在顶部 A 字按钮配置厂家和模型。",
  attachmentsOnly: "(附件已就绪,请基于附件进行操作)",

  // Picker
  pickerNoModel: "未配置 AI 模型 — 请去顶部 A 字按钮添加",
  platformLabel: "Kestrelwin",
  noToolsBadge: "⚠ 无工具",
  noToolsBadgeTitle: "此模型不支持工具调用,文件操作请求会直接失败",
  noToolsButtonTitle: (name: string) =>
    `当前模型 "${name}" 不支持工具调用 — 在文件管理 / 文档操作场景下无法工作。点击切换到带"🔧 工具"标记的模型(如 qwen3.6-flash / kimi-k2.6 / claude-3-5-sonnet)。`,
  overrideBadge: "临时",
  overrideBadgeTitle: "本对话已临时切换 — 不影响默认对话模型",
  overrideButtonTitle: "已临时切换 — 点击更换或清除",
  pickerButtonTitle: "点击切换模型",
  pickerSearch: "搜索模型 / 厂家…",
  pickerEmpty: "没有可用的文本模型 — 请在顶部 A 字按钮里添加厂家、填 API Key 、启用至少一个模型",
  pickerNoMatch: (text: string) => `没有匹配“${text}”的模型`,
  pickerClear: "↶ 清除临时切换,回到默认",
  pickerClearTitle: "清除本对话的临时切换,回到默认对话模型",
  defaultBadge: "默认",
  defaultBadgeTitle: "AI 设置里设的默认对话模型(chat 类别全局活跃)",

  // Run
  gatewayRetry: (attempt: number, total: number) => `官方免费网关暂时不稳定,正在自动重试 (${attempt}/${total})…`,
  gatewayRetryHint: "建议切换到商用模型获得更稳定体验",
  aborted: "已中止本轮对话",
  repeatLoop: (tool: string) => `AI 反复调用「${tool}」陷入死循环,已自动中止。建议换一种问法或关闭工具自动审批。`,
  repeatLoopDefaultTool: "工具",
  runError: "对话出错",
  maxIterations: "达到最大迭代次数,请尝试更具体的指令。",
  threw: `${LOG} runAgentLoop 抛异常:`,
  emptyReplyLog: `${LOG} LLM 返空,显示错误提示`,
  emptyReply: (modelId: string | null) =>
    `_⚠ ${modelId === null ? "当前模型" : `\`${modelId}\``} 本轮未生成回复。可以重试,或在顶部下拉切换更强的模型(如 \`qwen3-max\` / \`glm-4.6\` / \`deepseek-chat\`)。_`,
  storeWriteFailed: "对话没能保存到本机存储,最近的消息在重启后可能丢失。",

  // Approvals
  pendingBar: (n: number) => `⏸️ 等待审批 · ${n} 个工具调用`,
  pendingBarHint: "↑ 在对话气泡里点 允许 / 拒绝",
  abort: "中止",
  abortTitle: "中止当前对话",
  abortAria: "中止生成",

  // Other actions
  regenerate: "重新生成",
  regenerateAria: "重新生成上一条回复",
  clear: "清空",
  clearTitle: "清空对话",
  clearConfirm: "清空当前空间的对话?此操作不可恢复。",
  focusBanner: (n: number) => `焦点:已锁定 ${n} 个文件,后续每轮 LLM 输入都会带上,继续精读这些文件`,
  focusClear: "解除全部",
  focusClearTitle: "解除全部焦点,改为全空间检索",
  closeError: "关闭错误提示",

  // Attachments
  dropHint: "📎 松手放到 AI 对话",
  pathLookupFailed: `${LOG} getPathByNodeId failed for`,
  attachmentKind: { workspace: "工作空间", folder: "文件夹", file: "文件" } as const,
  removeAttachment: (name: string) => `移除附件 ${name}`,
  quickTitle: (n: number) => `已附 ${n} 个文件 / 文件夹,想?`,
  quickFooter: "也可以直接打字问 AI,例如 \"这份讲啥\" / \"金额多少\"",
  quickClose: "关闭快捷操作",
  quickCloseTitle: "关闭(继续打字即可不走快捷)",
  namesNone: "(无)",
  namesMore: (n: number) => ` 等 ${n} 项`,

  // Input
  placeholder: "问 AI 在当前空间做点什么,或直接拖文件到这里... (Enter 发送,Shift+Enter 换行)",
  send: "发送",
  sendAria: "发送消息",

  // Write to document
  writeToDoc: "写入文档",
  writeAppend: "追加",
  writeReplace: "替换",
  reviewBar: "AI 已写入文档，请审阅修订内容",
  acceptAll: "全部接受",
  rejectAll: "全部拒绝",

  // Message list
  scrollToLatest: "滚动到最新消息",
  scrollToLatestTitle: "回到底部",
  emptyTitle: "开始跟 AI 对话吧",
  loadingConversation: "正在读取对话…",
  emptyHint: "试试:\"在根目录创建 合同、发票、方案 三个文件夹\"",
  noModelTitle: "还没配置 AI 模型",
  noModelBody: "选一个厂商,跟着向导真测一遍 → 自动绑定到对应场景。",
  noModelBody2: "无需手动填能力,不瞎猜。",
  noModelButton: "⚡ 立即配置(向导式)",
  reasoningStreaming: "思考中…",
  reasoningDone: "思考过程",
  reasoningSize: (chars: number, lines: number) => `${chars} 字 · ${lines} 行`,
  thinking: "思考中",
  tokens: (n: number) => `消耗 ${n} 代币`,
  tokensTitle: (prompt: number, completion: number) => `输入 ${prompt} / 输出 ${completion}`,
  copy: "复制",
  copied: "已复制",
  copyCode: "复制代码",
  sources: (n: number) => `来源(${n})`,

  // Opening paths
  notFound: "未找到该文件(可能已被删除或改名)",
  isFolder: "这是文件夹,无法用默认应用打开",
  browserMode: "浏览器无法直接打开本地文件,请在桌面客户端中查看或下载后用本机应用打开",
  openTitle: (path: string) => `点击用默认应用打开 ${path}`,
  openFailed: (message: string) => `打开失败:${message}`,
  sourceGone: "文件已不存在或被移走",
  sourceFolder: "这是文件夹,无法直接打开",

  // Tool cards
  toolFallback: (name: string) => `执行工具:${name}`,
  pendingSuffix: "(待审批)",
  deniedSuffix: "(已拒绝)",
  templateBadgeTitle: "8 任务模板之一",
  hitsBadge: (n: number) => `📊 ${n} 命中`,
  hitsBadgeTitle: "命中条数",
  tokenBadge: (n: number) => `🪙 ≈${n}`,
  tokenBadgeTitle: "结果 token 估算(字符数 / 4)",
  argsTitle: "调用参数",
  canvasArgsTitle: "AI 建议(画布参数)",
  approve: "✓ 允许执行",
  deny: "✕ 拒绝",
  approveHint: "提示:拒绝后 LLM 会看到\"用户拒绝\",可能换方案重试。要完全停下请点底部\"中止\"。",
  canvasApprove: "✓ 创建文档",
  canvasDeny: "▶ 直接执行",
  canvasHint:
    "AI 建议建一个 .md 画布跟踪此任务 — 复杂任务可点【创建文档】先和 AI 对齐计划再分批做;简单任务点【直接执行】让 AI 在对话里直接处理。",
  details: { args: "参数", result: "结果", error: "错误" },
  moreItems: (n: number) => ` 等 ${n} 项`,
  moreTasks: (n: number) => ` 等 ${n} 个`,
  taskCount: (n: number) => `${n} 个子任务`,
  imageAlt: (i: number) => `生成图 ${i}`,
  exportScope: (label: string) => `范围:${label}`,
  exportCopied: (n: number) => `已导出 ${n}`,
  exportSkipped: (n: number) => `跳过 ${n}`,
  exportRenamed: (n: number) => `重命名 ${n}`,
  exportFailed: (n: number) => `失败 ${n}`,
  reveal: "在文件夹中显示",
  revealTitle: "在系统文件管理器里打开此目录",
  delegateTitle: (done: number, total: number) => `并行子任务 · ${done}/${total}`,
  delegateRunning: (n: number) => `正在跑(${n})`,
  delegateFinished: (n: number) => `已完成(${n})`,
  subStatus: { completed: "完成", error: "失败", aborted: "已取消" } as const,
} as const;
