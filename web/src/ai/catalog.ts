/**
 * The fixed vocabulary of AI configuration: model categories, model
 * capabilities, what every vendor type supports and the vendor catalogue
 * with its default models. Nothing here reads or writes storage.
 */

export const MODEL_CATEGORIES = [
  { id: "chat", label: "对话/文本", icon: "💬", description: "Chat / Completion · 主流文本生成" },
  { id: "embedding", label: "向量化", icon: "📐", description: "Embeddings · 向量检索 / RAG" },
  { id: "image", label: "图像生成", icon: "🎨", description: "Text-to-Image / Image-to-Image" },
  { id: "ocr", label: "OCR", icon: "📄", description: "图像 / PDF 文字识别" },
  { id: "video", label: "视频生成", icon: "🎬", description: "Text-to-Video" },
  {
    id: "video-understanding",
    label: "视频识别",
    icon: "🎥",
    description: "多模态看画面 + 听声音 · 需 vision + asr/audio 能力组合",
  },
  { id: "asr", label: "语音识别", icon: "🎙️", description: "ASR · Speech-to-Text" },
  { id: "tts", label: "语音合成", icon: "🔈", description: "TTS · Text-to-Speech" },
  { id: "music", label: "音乐生成", icon: "🎵", description: "Text-to-Music · miniMax music-2.6-free 等" },
] as const;

export type ModelCategory = (typeof MODEL_CATEGORIES)[number]["id"];

export const MODEL_CAPABILITIES = [
  { id: "chat", label: "对话", group: "text", description: "文本生成 / 对话补全" },
  { id: "embedding", label: "向量化", group: "text", description: "文本向量化(RAG / 语义搜索)" },
  { id: "rerank", label: "重排", group: "text", description: "RAG 二阶段重排(可选)" },
  { id: "tool-calling", label: "工具调用", group: "text", description: "函数调用 / Agent 必备" },
  {
    id: "vision-understanding",
    label: "视觉理解",
    group: "multimodal",
    description: "看图描述 / 视觉问答 / 物体定位(Qwen3.6 / Qwen3-VL / GPT-4o / Claude-3.5 原生)",
  },
  {
    id: "ocr",
    label: "OCR",
    group: "multimodal",
    description: "识别图中文字 / 文档解析(Qwen3.6 / Qwen3-VL / qwen-vl-ocr 专用;vision 模型通常也具备)",
  },
  {
    id: "audio-understanding",
    label: "音频理解",
    group: "multimodal",
    description:
      "chat 模型直接听音频（**仅 Qwen3-Omni / Gemini / GPT-4o-audio**）—— qwen3.6-27b 不支持,请勿对普通 chat 模型勾选",
  },
  { id: "multimodal-input", label: "多模态输入", group: "multimodal", description: "接受图片 / 视频混合输入(vision 系家族普遍具备)" },
  {
    id: "video-input",
    label: "视频输入",
    group: "multimodal",
    description: "native 接收视频帧序列(看视频 — Qwen3.6 / Qwen3-VL / Gemini)",
  },
  { id: "image-generation", label: "图像生成", group: "media", description: "文生图 / 图生图(万相 / DALL-E / FLUX)" },
  { id: "video-generation", label: "视频生成", group: "media", description: "文生视频 / 图生视频(万相 Wan / Veo)" },
  {
    id: "asr",
    label: "语音识别",
    group: "media",
    description: "专用 ASR 模型(Paraformer / Whisper / Sensevoice)—— 走 /audio/transcriptions 端点,不要给 chat 模型勾这一项",
  },
  { id: "tts", label: "语音合成", group: "media", description: "Text-to-Speech(CosyVoice / Qwen3-TTS / OpenAI tts)" },
  { id: "music-generation", label: "音乐生成", group: "media", description: "Text-to-Music(miniMax music-2.6-free 等)" },
] as const;

export type ModelCapability = (typeof MODEL_CAPABILITIES)[number]["id"];

export const CATEGORY_TO_CAPABILITY: Record<ModelCategory, ModelCapability> = {
  chat: "chat",
  embedding: "embedding",
  image: "image-generation",
  "video-understanding": "vision-understanding",
  ocr: "ocr",
  video: "video-generation",
  asr: "asr",
  tts: "tts",
  music: "music-generation",
};

export const CAPABILITY_TO_CATEGORY: Record<ModelCapability, ModelCategory> = {
  chat: "chat",
  embedding: "embedding",
  rerank: "embedding",
  "tool-calling": "chat",
  "vision-understanding": "ocr",
  ocr: "ocr",
  "audio-understanding": "asr",
  "multimodal-input": "chat",
  "video-input": "video-understanding",
  "image-generation": "image",
  "video-generation": "video",
  asr: "asr",
  tts: "tts",
  "music-generation": "music",
};

export const AI_VENDOR_TYPES = [
  "openai",
  "anthropic",
  "google",
  "deepseek",
  "qwen",
  "zhipu",
  "moonshot",
  "baidu",
  "ollama",
  "custom",
] as const;

export type AiVendorType = (typeof AI_VENDOR_TYPES)[number];
/** The hosted vendor: never stored, never in the catalogue. */
export const PLATFORM_VENDOR_TYPE = "kestrelwin-platform";
export type AnyVendorType = AiVendorType | typeof PLATFORM_VENDOR_TYPE;

export const SUPPORTED_CATEGORIES_BY_VENDOR: Record<AnyVendorType, readonly ModelCategory[]> = {
  openai: ["chat", "embedding", "image", "asr", "tts", "video-understanding"],
  deepseek: ["chat", "embedding"],
  qwen: ["chat", "embedding", "image", "video-understanding"],
  zhipu: ["chat", "embedding", "video-understanding"],
  moonshot: ["chat", "video-understanding"],
  baidu: ["chat", "embedding", "video-understanding"],
  ollama: ["chat", "embedding"],
  custom: ["chat", "embedding", "image", "ocr", "asr", "tts", "video", "video-understanding"],
  [PLATFORM_VENDOR_TYPE]: ["chat", "ocr"],
  anthropic: ["chat"],
  google: ["chat", "embedding", "image", "video", "video-understanding"],
};

export interface ModelRuntime {
  enableThinking?: boolean;
  preserveThinking?: boolean;
}

export interface CatalogModel {
  id: string;
  category: ModelCategory;
  releasedAt: string;
  capabilities: ModelCapability[];
  runtime?: ModelRuntime;
}

export interface VendorCatalogEntry {
  type: AiVendorType;
  label: string;
  subtitle: string;
  defaultBaseUrl: string;
  defaultModels: CatalogModel[];
  modelSuggestions: Partial<Record<ModelCategory, string[]>>;
  docsUrl: string;
  requiresApiKey: boolean;
}

const SETS: Record<string, { category: ModelCategory; capabilities: ModelCapability[] }> = {
  A: { category: "chat", capabilities: ["chat", "tool-calling", "vision-understanding", "ocr", "multimodal-input", "audio-understanding"] },
  B: { category: "chat", capabilities: ["chat", "tool-calling", "vision-understanding", "multimodal-input"] },
  C: { category: "chat", capabilities: ["chat", "tool-calling"] },
  D: { category: "chat", capabilities: ["chat", "tool-calling", "vision-understanding"] },
  E: { category: "chat", capabilities: ["chat", "tool-calling", "multimodal-input", "audio-understanding", "asr", "tts"] },
  F: { category: "embedding", capabilities: ["embedding"] },
  G: { category: "image", capabilities: ["image-generation"] },
  H: { category: "asr", capabilities: ["asr"] },
  I: { category: "tts", capabilities: ["tts"] },
  J: { category: "chat", capabilities: ["chat", "tool-calling", "vision-understanding", "ocr", "multimodal-input"] },
  K: {
    category: "chat",
    capabilities: ["chat", "tool-calling", "vision-understanding", "ocr", "multimodal-input", "video-input", "audio-understanding"],
  },
  L: {
    category: "chat",
    capabilities: ["chat", "tool-calling", "vision-understanding", "multimodal-input", "video-input", "audio-understanding", "asr", "tts"],
  },
  M: {
    category: "chat",
    capabilities: ["chat", "tool-calling", "vision-understanding", "multimodal-input", "video-input", "audio-understanding"],
  },
  N: { category: "embedding", capabilities: ["embedding", "multimodal-input"] },
  O: { category: "video", capabilities: ["video-generation"] },
  P: { category: "chat", capabilities: ["chat"] },
  Q: { category: "chat", capabilities: ["chat", "tool-calling", "vision-understanding", "ocr", "multimodal-input", "video-input"] },
  R: { category: "chat", capabilities: ["chat", "vision-understanding", "ocr", "multimodal-input", "video-input"] },
  S: { category: "chat", capabilities: ["chat", "vision-understanding", "ocr", "multimodal-input"] },
  T: {
    category: "chat",
    capabilities: ["chat", "vision-understanding", "multimodal-input", "video-input", "audio-understanding", "asr", "tts"],
  },
  U: { category: "ocr", capabilities: ["ocr"] },
  V: { category: "chat", capabilities: ["chat", "tool-calling", "vision-understanding", "multimodal-input", "video-input"] },
};

/**
 * "id SET[/th|/nt]" entries: the letter names a capability set, /th turns
 * thinking on (and keeps it across turns), /nt turns it off.
 */
function models(releasedAt: string, list: string): CatalogModel[] {
  return list
    .trim()
    .split(/\s*,\s*/)
    .map((entry) => {
      const [id = "", code = ""] = entry.split(" ");
      const [letter = "", flag] = code.split("/");
      const set = SETS[letter];
      if (set === undefined) throw new Error(`catalogue: no capability set ${letter}`);
      const model: CatalogModel = { id, category: set.category, releasedAt, capabilities: [...set.capabilities] };
      if (flag === "th") model.runtime = { enableThinking: true, preserveThinking: true };
      if (flag === "nt") model.runtime = { enableThinking: false };
      return model;
    });
}

export const AI_VENDOR_CATALOG: readonly VendorCatalogEntry[] = [
  {
    type: "openai",
    label: "OpenAI",
    subtitle: "GPT-5.5 / 5.5 Pro · GPT-5 / 4o · gpt-image-2 · gpt-realtime · o4 推理 · Whisper / TTS",
    defaultBaseUrl: "https://api.openai.com/v1",
    defaultModels: models(
      "2026-04",
      `gpt-5.5-pro A, gpt-5.5 A, gpt-5.5-instant B, gpt-5 A, gpt-5-mini B, gpt-5-codex C, o4-mini D, o3 D, gpt-realtime E,
       gpt-4o A, gpt-4o-mini B, text-embedding-3-large F, text-embedding-3-small F, gpt-image-2 G, gpt-image-1 G, whisper-1 H,
       tts-1-hd I, tts-1 I`,
    ),
    modelSuggestions: { chat: ["gpt-4.1", "gpt-4.1-mini"] },
    docsUrl: "https://platform.openai.com/api-keys",
    requiresApiKey: true,
  },
  {
    type: "anthropic",
    label: "Anthropic Claude",
    subtitle: "Claude Opus 4.7 / Sonnet 4.6 / Haiku 4.5 · 200K context · 视觉 + 工具调用 + 多文件推理",
    defaultBaseUrl: "https://api.anthropic.com/v1",
    defaultModels: models(
      "2026-03",
      `claude-opus-4-7 J, claude-sonnet-4-6 J, claude-haiku-4-5 B, claude-opus-4-6 J, claude-sonnet-4-5 J,
       claude-3-5-sonnet-latest J, claude-3-5-haiku-latest C`,
    ),
    modelSuggestions: {},
    docsUrl: "https://console.anthropic.com/settings/keys",
    requiresApiKey: true,
  },
  {
    type: "google",
    label: "Google Gemini",
    subtitle: "Gemini 3.1 / 3 Pro · Flash · Embedding 2 多模态 · Imagen 4 · Veo 3.1",
    defaultBaseUrl: "https://generativelanguage.googleapis.com/v1beta",
    defaultModels: models(
      "2026-03",
      `gemini-3.1-pro K, gemini-3.1-flash K, gemini-3-pro K, gemini-3-flash K, gemini-2.5-pro K, gemini-2.5-flash K,
       gemini-live-2.5-flash-native-audio L, gemini-2.0-flash M, gemini-1.5-pro-latest K, gemini-embedding-2 N,
       gemini-embedding-001 F, text-embedding-004 F, imagen-4 G, imagen-4-fast G, gemini-3-flash-image G, veo-3.1 O, veo-3 O`,
    ),
    modelSuggestions: {},
    docsUrl: "https://aistudio.google.com/app/apikey",
    requiresApiKey: true,
  },
  {
    type: "deepseek",
    label: "DeepSeek",
    subtitle: "DeepSeek-V4 Pro / Flash · V3.2 · 1M context · 混合推理",
    defaultBaseUrl: "https://api.deepseek.com/v1",
    defaultModels: models("2026-04", "deepseek-v4-pro C, deepseek-v4-flash C, deepseek-chat C, deepseek-reasoner P"),
    modelSuggestions: {},
    docsUrl: "https://platform.deepseek.com/api_keys",
    requiresApiKey: true,
  },
  {
    type: "qwen",
    label: "通义千问 / 百炼",
    subtitle: "Qwen3.6-Max / Plus · Wan2.6 视频 · CosyVoice v3 · Paraformer · 全模态",
    defaultBaseUrl: "https://dashscope.aliyuncs.com/compatible-mode/v1",
    defaultModels: models(
      "2026-04",
      `qwen3-max-2026-01-23 C/th, qwen3-max C/th, qwen3.6-flash Q/nt, qwen3.6-27b Q/th, qwen3-plus C/th, qwen-flash C,
       qwen-plus C, qwen-max C, qwen3-vl-plus Q, qwen3-vl-flash R, qwen-vl-max S, qwen3.5-omni L/th, qwen3-omni-turbo T/th,
       qwen-omni-turbo T, text-embedding-v3 F, multimodal-embedding-v1 N, qwen-vl-ocr-latest U, wan2.7-image-pro G,
       qwen-image-2.0-pro G, z-image-turbo G, wan2.6-t2v O, wan2.2-s2v O, happyhorse-1.0 O, qwen3-asr-flash H,
       qwen3-asr-flash-2026-02-10 H, qwen3-asr-flash-2025-09-08 H, paraformer-v2 H, fun-asr H, sensevoice-v1 H,
       cosyvoice-v3-plus I, cosyvoice-v3-flash I, cosyvoice-v2 I`,
    ),
    modelSuggestions: {},
    docsUrl: "https://bailian.console.aliyun.com/?apiKey=1",
    requiresApiKey: true,
  },
  {
    type: "zhipu",
    label: "智谱 GLM",
    subtitle: "GLM-5.1 / 5 · 4.6V · CogView-4 · CogVideoX-3 · 国内开源旗舰",
    defaultBaseUrl: "https://open.bigmodel.cn/api/paas/v4",
    defaultModels: models(
      "2026-03",
      `glm-5.1 C, glm-5.1-flash C, glm-5 C, glm-5-flash C, glm-4.6 C, glm-4.5 C, glm-4.7-flash C, glm-4-plus C, glm-4.6v Q,
       glm-4.6v-flash Q, glm-4v-plus S, embedding-3 F, cogview-4 G, cogview-3-plus G, cogvideox-3 O, cogvideox-flash O`,
    ),
    modelSuggestions: {},
    docsUrl: "https://open.bigmodel.cn/usercenter/apikeys",
    requiresApiKey: true,
  },
  {
    type: "moonshot",
    label: "月之暗面 Kimi",
    subtitle: "Kimi K2.6 / K2.5 · 256K context · 多模态 + 思考 + agent · 长上下文",
    defaultBaseUrl: "https://api.moonshot.cn/v1",
    defaultModels: models(
      "2026-04",
      "kimi-k2.6 V, kimi-k2.5 J, kimi-k2 C, kimi-latest Q, moonshot-v1-128k C, moonshot-v1-32k C, moonshot-v1-8k C",
    ),
    modelSuggestions: {},
    docsUrl: "https://platform.moonshot.cn/console/api-keys",
    requiresApiKey: true,
  },
  {
    type: "baidu",
    label: "百度千帆 / 文心",
    subtitle: "ERNIE 5.0 / 4.5-VL-424B · X1.1 推理 · 多模态 + OCR 强项",
    defaultBaseUrl: "https://qianfan.baidubce.com/v2",
    defaultModels: models(
      "2026-02",
      `ernie-5.0 K, ernie-5.0-turbo J, ernie-4.5-vl-424b-a47b Q, ernie-4.5-21b-a3b C, ernie-4.5-vl-28b-a3b Q,
       ernie-4.5-turbo-128k B, ernie-4.5-turbo-32k B, ernie-4.5-8k C, ernie-x1.1 C, ernie-x1-turbo-32k C, ernie-x1-32k C,
       ernie-speed-pro-128k C, ernie-speed-128k C, ernie-lite-8k P, ernie-3.5-128k C, embedding-v1 F, tao-8k F`,
    ),
    modelSuggestions: {},
    docsUrl: "https://console.bce.baidu.com/iam/#/iam/apikey/list",
    requiresApiKey: true,
  },
  {
    type: "ollama",
    label: "本地 Ollama",
    subtitle: "Llama 4 / Qwen 3 / DeepSeek-R1 / Gemma 3 / Phi-4 / Kimi-K2.5 / GLM-5 · 100% 本地",
    defaultBaseUrl: "http://localhost:11434/v1",
    defaultModels: models(
      "2026-04",
      `llama4:scout B, llama4:maverick B, qwen3:30b-a3b C, qwen3:8b C, qwen3-coder C, deepseek-r1:14b P, deepseek-r1:32b P,
       deepseek-r1:70b P, gemma4:e4b B, gemma4:26b B, gemma4:31b B, gemma3:12b B, gemma3:27b B, phi4:14b P,
       mistral-small3.1:24b D, kimi-k2.5 B, glm-5 C, llama3.3:70b C, llama3.1 P, nomic-embed-text F, mxbai-embed-large F`,
    ),
    modelSuggestions: {},
    docsUrl: "https://ollama.com/download",
    requiresApiKey: false,
  },
  {
    type: "custom",
    label: "自定义 (OpenAI 兼容)",
    subtitle: "自建网关 / 第三方代理 / vLLM / 火山方舟 / 百度千帆 / 腾讯混元 等",
    defaultBaseUrl: "https://your-gateway.example.com/v1",
    defaultModels: [],
    modelSuggestions: {},
    docsUrl: "",
    requiresApiKey: true,
  },
];

export function findCatalogEntry(type: unknown): VendorCatalogEntry | undefined {
  return AI_VENDOR_CATALOG.find((entry) => entry.type === type);
}

export const isAiVendorType = (value: unknown): value is AiVendorType =>
  typeof value === "string" && (AI_VENDOR_TYPES as readonly string[]).includes(value);
export const isModelCategory = (value: unknown): value is ModelCategory =>
  typeof value === "string" && MODEL_CATEGORIES.some((c) => c.id === value);
export const isModelCapability = (value: unknown): value is ModelCapability =>
  typeof value === "string" && MODEL_CAPABILITIES.some((c) => c.id === value);

export function isCategorySupported(vendorType: string, category: string): boolean {
  const list = SUPPORTED_CATEGORIES_BY_VENDOR[vendorType as AnyVendorType] as readonly string[] | undefined;
  return list?.includes(category) ?? false;
}

/** Known ids once each, in order, with the category's own capability first when it was missing. */
export function normalizeCapabilities(list: unknown, category: ModelCategory): ModelCapability[] {
  const out: ModelCapability[] = [];
  if (Array.isArray(list)) {
    for (const item of list) if (isModelCapability(item) && !out.includes(item)) out.push(item);
  }
  const own = CATEGORY_TO_CAPABILITY[category];
  return out.includes(own) ? out : [own, ...out];
}
