/** The texts of the AI configuration, inference and summaries. */
export const aiTexts = {
  errors: {
    contextOverflowHead: "输入超出模型上下文窗口。",
    contextNumbers: (limit: string, request: string) => `模型上限 ${limit} tokens,本次请求 ${request} tokens。`,
    contextOverflowTail: "请减少对话历史 / 缩小选中文本范围,或换一个支持更大窗口的模型(如 Gemini 2.5 Pro 2M)。",
    payloadHead: "请求体超出厂家传输上限",
    payloadLimit: (mb: string) => `(厂家上限 ${mb} MB)`,
    payloadTail:
      "。这是字节维度的限制,常见原因:粘贴的文本 / 图片 base64 / 长工具结果太大。请缩小本次输入,或在 AI 配置 ⚙ 高级面板把上下文窗口调小让自动压缩更早触发。",
    authInvalid: "AI 厂家拒绝请求:API Key / 授权令牌无效或已过期。请到右上角齿轮 → AI 配置 中检查并重新填写 API Key。",
    rateLimit: "触发厂家速率限制(短时间请求过多)。请等待 10–30 秒后重试,或在 AI 配置中切换到其它厂家。",
    quota:
      "账户额度不足、欠费或免费额度已用尽。请到 AI 厂家控制台充值 / 检查账单 / 关闭「仅使用免费额度」开关,或切换到其它已配置厂家。",
    timeout: "AI 厂家接口响应超时。可能是网络抖动或厂家服务繁忙,请稍后重试。",
    network: "网络不通,无法连接到 AI 厂家。请检查网络 / 代理 / 防火墙设置。",
    gateway: "网关服务暂时不稳定(502/503/504),正在自动重试。如多次失败,建议切换到商用模型或稍后重试。",
    contentFilter: "内容被厂家安全策略拦截。请调整提问措辞,或换一个对内容限制较松的模型/厂家。",
    toolArgs:
      "模型在工具调用中输出了不合法的 JSON 参数,被厂家服务端拒绝。这是模型行为问题(常见于流式 tool_call 截断),建议:重新发起 / 减少工具数量 / 换一个工具调用更稳定的模型。",
    deepseekModel:
      "所选模型 ID 已不被 DeepSeek 官方 API 支持(当前仅 deepseek-v4-pro / deepseek-v4-flash,或别名 deepseek-chat / deepseek-reasoner)。请到 AI 配置 → 拉取模型列表 → 选用 V4 模型。",
    modelNotFound: "所选模型在该厂家不存在或已下线。请到 AI 配置中重新拉取模型列表并选择有效模型。",
    oldBackend: "官方 AI 本地代理版本过旧,未识别 kestrelwin-platform。请安装 0.10.4 及以上版本。",
    platformReset: "与 Kestrelwin 官方平台的连接被重置。可能是网络波动或代理干扰,请检查网络后重试。",
    platformGateway: "Kestrelwin 官方平台网关暂时不稳定(502/503/504),请稍后重试。",
    unknownPrefix: "AI 厂家返回错误:",
  },
  capabilities: {
    askTitle: "开启 AI 能力",
    askMessage: (name: string) =>
      `「${name}」能力当前为关闭状态。\n\n开启后将立即可用,关闭期间不会产生相关费用。是否现在打开?`,
    skipLabel: "不再提示(该能力关闭时直接拦截,不再询问)",
  },
  summary: {
    noConfig: "no-config: 请先在 AI 设置(右上角齿轮)里给「文档摘要」或「文本对话」场景绑定模型",
    unsupported: (ext: string) =>
      `${ext} 文件暂不支持 AI 摘要。当前已支持:.md / .docx / .xlsx / .pdf(走 docparse)、.mp3 / .wav / .m4a 等音频(走 ASR)、.jpg / .png / .bmp 等图片(走 OCR)。视频识别将在后续版本接入。`,
    brokenContract:
      "summarize: prepare_summary_input 返回了非缓存结果却缺少 messages 或 contentHash,与原生端的约定已被破坏",
    audioNoPreview: "summarize audio: 拿不到音频 preview URL,无法读取字节",
    imageNoPreview: "summarize image: 拿不到图片 preview URL,无法读取字节",
    audioEmpty: "summarize audio: ASR 返回空转录(可能音频过短或全是静默)",
    imageEmpty: "summarize image: OCR 返回空文本(可能图片无法识别或为纯图形)",
    audioPrompt: [
      "你是音频转录摘要助手。我会给你一段语音的文字转录(可能有口误 / 重复 / 背景噪声标注),",
      "请总结要点,客观陈述,100-300 字内。",
      '不要 markdown,不要前缀,不要"以下是摘要"等套话。',
    ].join(" "),
    imagePrompt: [
      "你是图片内容摘要助手。我会给你一张图片的 OCR 识别文字(可能含识别错误 / 格式混乱),",
      "请总结图片中的核心内容,客观陈述,100-300 字内。",
      "如果图片是合同/协议,提取关键条款(甲乙方/金额/期限/违约责任等)。",
      "如果图片是表格/数据,提炼关键数据与结论。",
      "如果图片是证件/票据,提取核心字段。",
      '不要 markdown,不要前缀,不要"以下是摘要"等套话。',
    ].join(" "),
    folderPrompt: [
      "你是文件夹内容聚合摘要助手。我会给你一份文件夹内所有子项的清单(含名称、类型、描述、已有 AI 摘要),",
      "请生成一段 100-300 字的文件夹级摘要,客观陈述该文件夹的整体内容、主题分类、关键信息。",
      '不要 markdown,不要前缀,不要"以下是摘要"等套话。',
    ].join(" "),
  },
  testers: {
    untestableRerank: "后端 IPC 暂未适配 rerank 真测(需要 reranker profile)",
    untestableVideoGeneration: "后端 IPC 暂未适配文 / 图生视频真测",
    untestableAudio:
      "chat 模型的音频输入真测尚未适配(需要 audio_url 多模态消息 schema 对齐)。如需测试专用 ASR 模型(paraformer / whisper 等),请勾 asr 能力。",
    chatEmpty: "连通成功(响应为空,可能模型在 thinking 模式;直接发对话即可)",
    toolQuestion: "请用 add 工具计算 1+2 的和。**必须**调用工具,不要自己心算。",
    toolMissing: "模型未发起 tool_calls。可能不支持函数调用,或厂商兼容层未透传 tools 参数。",
    visionQuestion: "这张图是什么颜色?一句话回答。",
    visionEmpty: "返回内容为空(模型可能不接受 image_url / vision 未真适配 / thinking 吃光 token)",
    videoQuestion: "下面是从一段视频里抽出的连续 3 帧画面。请用一句话告诉我视频的主体颜色,以及帧之间是否有变化。",
    videoEmpty: "返回内容为空(模型可能不接受多图序列输入 / video-input 未真适配 / thinking 吃光 token)",
    ocrQuestion: "图中有什么文字?只回答文字本身,不要其他说明。",
    ocrEmpty: "返回内容为空(OCR 模型未识别到任何文字 / 视觉未真适配)",
    videoGenerationSkipped: "视频生成场景跳过真测(成本过高),直接信任 catalog 配置",
    videoGenerationSummary: "✓ 视频生成能力已配置(跳过真测)",
  },
} as const;
