/** Texts of the media tools: what the model is told and what it is answered. */

export const mediaDescriptions = {
  image_generate: [
    "文生图:用 image 场景绑定的模型按 prompt 生成图片,并自动保存进空间。",
    "默认保存到用户正在浏览的文件夹;只有用户明确要求存到某处时才传 save_path(如「图/猫.png」,缺失的文件夹会自动创建)。",
    "count 张图依次保存为 {名}.png、{名}-2.png……",
  ].join("\n"),
  vision_describe: [
    "看图:用 vision 场景的多模态模型理解空间里的一张图片或用户附带的图片,回答 question(不传则描述图片)。",
    "image_path 为空间内路径或附件 id。",
  ].join("\n"),
  tts_speak: [
    "语音合成:把文本读成语音(tts 场景模型)。音频以 Base64 返回,对话里会显示播放器,并像图片一样保存进空间。",
    "text 最多约 1000 字;voice 为音色(可选)。",
  ].join("\n"),
  asr_transcribe: [
    "语音识别(听写):用 asr 场景模型把音频转成文字。",
    "audio_path 为空间内路径或附件 id;language 为 ISO 639-1 代码(如 zh、en),不传则自动识别。",
  ].join("\n"),
  ocr_image: [
    "OCR:只用于图片(JPG、PNG)和扫描件。带文字层的文档先用 fs_parse,只有解析结果为空或几乎为空时才用本工具。",
    "task 为 ocr(默认)、table、formula、chart、seal 之一,仅对图片有效;output_format 为 text(默认)或 markdown,文档始终输出 markdown。",
  ].join("\n"),
  video_generate: [
    "视频生成,按参数分四种模式:只给 prompt = 文生视频;给 image_path = 首帧图生视频;给 ref_video_path = 参考视频生成;给 video_path = 编辑源视频。",
    "绑定四合一模型 happyhorse-1.0 时它会自行选择子模型;其他模型只支持文生视频和图生视频。",
    "生成的视频像图片一样保存进空间(默认当前文件夹)。",
  ].join("\n"),
  video_understand: [
    "看视频:用 video 场景中支持视频输入的多模态模型描述已有视频(mp4、mov、avi、mkv、webm)的画面与声音,回答 question。",
    "只理解视频,从不生成视频(生成请用 video_generate)。",
  ].join("\n"),
  music_generate: [
    "音乐生成:生成纯音乐或歌曲,默认用平台托管的 music-2.6-free 模型。",
    "风格、情绪、乐器写进 prompt;lyrics 可选;is_instrumental=true 表示无人声。",
    "默认以 .mp3 保存到当前文件夹。",
  ].join("\n"),
} as const;

export const mediaParams = {
  prompt: "生成内容的描述",
  size: "尺寸",
  count: "生成张数,默认 1",
  savePath: "保存路径(空间内,可含文件夹;不传 = 当前文件夹 + 自动命名)",
  imagePath: "图片的空间内路径或附件 id",
  question: "要问模型的问题",
  text: "要朗读的文本(约 1000 字以内)",
  voice: "音色",
  audioPath: "音频的空间内路径或附件 id",
  language: "语言,ISO 639-1 代码",
  ocrTask: "识别任务",
  outputFormat: "输出格式",
  firstFrame: "首帧图片的空间内路径或附件 id",
  refVideo: "参考视频的空间内路径或附件 id",
  sourceVideo: "要编辑的源视频的空间内路径或附件 id",
  videoSize: "分辨率",
  duration: "时长(秒),默认 5",
  videoPath: "视频的空间内路径或附件 id",
  lyrics: "歌词(可选)",
  instrumental: "是否纯音乐(无人声),默认 false",
  referVoice: "参考人声(可选)",
  referInstrumental: "参考伴奏(可选)",
} as const;

export const mediaErrors = {
  required: (argument: string) => `${argument} 必填`,
  capabilityOff: (displayName: string) => `${displayName}能力已关闭。开启后重试即可。`,
  noModel: {
    image: "image 场景未配模型。请去 AI 设置 → 给 image 场景绑定一个文生图模型(DALL-E 3 / 通义万相 / SDXL 等),再试。",
    vision: "vision 场景未配模型。请去 AI 设置 → 给 vision 场景绑定 GPT-4o / Qwen-VL 等。",
    tts: "tts 场景未配模型。请去 AI 设置 → 给 tts 场景绑定 OpenAI tts-1 等。",
    asr: "asr 场景未配模型。请去 AI 设置 → 给 asr 场景绑定 OpenAI whisper-1 等。",
    ocr: "ocr 场景未配模型。请去 AI 设置 → 给 ocr 场景绑定 PaddleOCR-VL 等模型。",
    "video-generation":
      "video-generation 场景未配模型。请去 AI 设置 → 给 video-generation 场景绑定视频生成模型(万相 Wan2.6 / 快乐马 HappyHorse-1.0 等),再试。",
    video: "video 场景未配模型。请去 AI 设置 → 给 video 场景绑定一个支持视频输入的多模态模型(Gemini 2.5 / Qwen3.6-VL / Kimi-K2.6 / GPT-4o 等)。",
    music:
      "music 场景未配模型。默认由平台托管的 music-2.6-free 模型提供,请确认平台 AI 来源已开启(AI 设置 → 平台),或在 AI 设置里给 music 场景绑定自己的模型。",
  },
  unreadable: (reference: string) => `资源 "${reference}" 没法读取字节(可能不存在 / 不是 file)`,
  readFailed: (status: number) => `资源读取失败: HTTP ${status}`,
  noSegments: "save_path 解析不出任何段",
  saveTaken: (path: string) => `save_path 要写的 "${path}" 已有同名文件或文件夹,未生成也未保存。请换一个 save_path。`,
  saveBlocked: (path: string) => `save_path 经过的 "${path}" 是文件而不是文件夹,未生成也未保存。`,
  typeNotOnCard: (path: string, mime: string) =>
    `厂家返回的是 ${mime},存成 "${path}" 之外的名字会与用户批准的不符,未保存。如要保存,请用带对应扩展名的 save_path 再调用。`,
  imageDownload: (status: number) => `下载图失败:HTTP ${status}`,
  imageEmpty: "image 既无 b64_json 也无 url,无法保存",
  videoDownload: (status: number) => `下载视频失败:HTTP ${status}`,
  videoModeUnsupported: (model: string) =>
    `当前绑定的视频模型 ${model} 不支持"参考生视频 / 视频编辑"模式。请让用户去 AI 设置 → video-generation 场景绑 happyhorse-1.0(快乐马四合一),或调整为文生视频 / 图生视频请求。`,
} as const;

export const mediaDefaults = {
  visionQuestion: "请描述这张图片",
  videoQuestion: "请描述这个视频的内容(画面 + 声音)",
  audioName: "audio",
  documentName: "document.pdf",
} as const;
