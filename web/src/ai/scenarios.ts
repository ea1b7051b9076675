/**
 * Every AI use names a scenario; this module decides which vendor and model
 * serve it: the hosted models (AI source "official") or the user's own
 * vendors (source "byok") through a per-scenario binding, else the active
 * model of the scenario's category. Routing never throws: a scenario that
 * resolves to nothing answers null and the caller raises its own text.
 */
import { getCachedPlatformCatalog, type PlatformCatalog } from "../account";
import { readItem, readJson, readProfileJson, writeItem, writeProfileJson } from "../profile/storage";
import {
  CATEGORY_TO_CAPABILITY,
  isModelCategory,
  PLATFORM_VENDOR_TYPE,
  type ModelCapability,
  type ModelCategory,
} from "./catalog";
import { getActiveModels, listVendors, SCENARIOS_KEY, type AiModelConfig, type AiVendorConfig } from "./vendors";
import { isRecord } from "../lib/isRecord";

export const AI_SOURCE_KEY = "kestrelwin.ai.source";
export const SCENE_OVERRIDES_KEY = "kestrelwin.ai.sceneOverrides";

export type ScenarioGroup = "foundation" | "recognition" | "generation" | "none";

export interface BusinessScenario {
  id: string;
  label: string;
  defaultCategory: ModelCategory;
  group: ScenarioGroup;
  hidden?: boolean;
  /** Groups of alternatives: a model needs one capability of every group. */
  required: ModelCapability[][];
  optional: ModelCapability[];
  fileExtensions: string[];
  description: string;
}

export const BUSINESS_SCENARIOS = [
  {
    id: "chat",
    label: "基础场景(对话+摘要)",
    defaultCategory: "chat",
    group: "foundation",
    required: [["chat"], ["tool-calling"]],
    optional: [],
    fileExtensions: [],
    description:
      "所有文本生成的入口:对话助手、文件夹命名、编辑器 AI、智能建议、文档摘要、识别结果的后处理。要求支持工具调用,不支持的模型会被过滤掉。",
  },
  {
    id: "summary",
    label: "文档摘要(知识引擎)",
    defaultCategory: "chat",
    group: "none",
    hidden: true,
    required: [["chat"]],
    optional: [],
    fileExtensions: [],
    description: "文件摘要专用场景,可绑定更便宜的模型;未绑定时回落到基础对话场景。",
  },
  {
    id: "vision",
    label: "视觉理解",
    defaultCategory: "chat",
    group: "recognition",
    required: [["vision-understanding"]],
    optional: ["ocr", "multimodal-input"],
    fileExtensions: [".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".tiff"],
    description: "看图描述、视觉问答:打开图片时由它描述画面内容。",
  },
  {
    id: "image",
    label: "图片生成",
    defaultCategory: "image",
    group: "generation",
    required: [["image-generation"]],
    optional: [],
    fileExtensions: [],
    description: "文生图 / 图生图(预留)。",
  },
  {
    id: "tts",
    label: "语音合成",
    defaultCategory: "tts",
    group: "generation",
    required: [["tts"]],
    optional: [],
    fileExtensions: [],
    description: "把文字合成为语音(预留)。",
  },
  {
    id: "asr",
    label: "语音识别",
    defaultCategory: "asr",
    group: "recognition",
    required: [["asr", "audio-understanding"]],
    optional: ["chat"],
    fileExtensions: [".mp3", ".wav", ".m4a", ".flac", ".ogg", ".aac", ".wma"],
    description: "把语音转写为文字:打开音频或给音频做摘要时使用。",
  },
  {
    id: "ocr",
    label: "OCR 文字识别",
    defaultCategory: "chat",
    group: "recognition",
    required: [["ocr", "vision-understanding"]],
    optional: ["multimodal-input"],
    fileExtensions: [],
    description: "识别图片与扫描件中的文字:没有文本层的扫描版 PDF 由它兜底。",
  },
  {
    id: "video",
    label: "视频识别",
    defaultCategory: "chat",
    group: "recognition",
    required: [["video-input"], ["vision-understanding"]],
    optional: ["ocr"],
    fileExtensions: [".mp4", ".mov", ".avi", ".mkv", ".webm"],
    description: "抽取关键帧描述视频内容:打开视频时使用。",
  },
  {
    id: "video-generation",
    label: "视频生成",
    defaultCategory: "video",
    group: "generation",
    required: [["video-generation"]],
    optional: [],
    fileExtensions: [],
    description: "文生视频 / 图生视频,需要视频类模型。",
  },
  {
    id: "music",
    label: "音乐生成",
    defaultCategory: "music",
    group: "generation",
    required: [["music-generation"]],
    optional: [],
    fileExtensions: [],
    description: "文字生成音乐;未配置时回落到官方默认模型。",
  },
] as const satisfies readonly BusinessScenario[];

export type ScenarioId = (typeof BUSINESS_SCENARIOS)[number]["id"];

export const SCENARIO_GROUPS = {
  foundation: { title: "基础模型", hint: "进文字 → 出文字(对话 / 推理 / 工具调用)" },
  recognition: { title: "识别模型", hint: "进多模态 → 出文字(图 / 音 / 视频 → 描述)" },
  generation: { title: "生成模型", hint: "进文字 → 出多模态(文 → 图 / 音 / 视频)" },
} as const;

export const OFFICIAL_DEFAULT_MODELS: Partial<Record<ScenarioId, string>> = {
  chat: "kw-auto",
  summary: "kw-deepseek-v4",
  vision: "kw-minicpm-o",
  image: "kw-zimage-turbo",
  tts: "kw-qwen-tts",
  asr: "kw-qwen-asr",
  ocr: "kw-paddleocr",
  video: "kw-qwen36-flash",
  "video-generation": "kw-wan-video",
};

const LEGACY_SCENARIOS: Record<string, ScenarioId> = {
  "chat-assistant": "chat",
  "system-suggest": "chat",
  "folder-create": "chat",
  "summary-text": "chat",
  "text-generate": "chat",
  "text-recognize": "chat",
  "summary-image": "vision",
  "image-generate": "image",
  "audio-generate": "tts",
  "audio-recognize": "asr",
  "video-recognize": "video",
};

export interface ScenarioBinding {
  vendorId: string;
  modelId: string;
  category: ModelCategory;
}
export type ScenarioMap = Partial<Record<ScenarioId, ScenarioBinding>>;

export interface ResolvedModel {
  scenario: ScenarioId;
  vendor: AiVendorConfig;
  model: AiModelConfig;
  source: "binding" | "active";
}

export type AiSource = "byok" | "official";

export function isBusinessScenario(value: unknown): value is ScenarioId {
  return typeof value === "string" && BUSINESS_SCENARIOS.some((s) => s.id === value);
}

export function scenarioOf(id: ScenarioId): BusinessScenario {
  return BUSINESS_SCENARIOS.find((s) => s.id === id) as BusinessScenario;
}

/** The required groups, or the category's own capability when a scenario lists none. */
export function requiredGroups(id: ScenarioId): ModelCapability[][] {
  const scenario = scenarioOf(id);
  return scenario.required.length > 0 ? scenario.required : [[CATEGORY_TO_CAPABILITY[scenario.defaultCategory]]];
}

function readRawMap(): Record<string, unknown> {
  const stored = readProfileJson<unknown>(SCENARIOS_KEY, {});
  if (!isRecord(stored)) return {};
  let moved = false;
  for (const [legacy, current] of Object.entries(LEGACY_SCENARIOS)) {
    if (!(legacy in stored)) continue;
    if (!(current in stored)) stored[current] = stored[legacy];
    delete stored[legacy];
    moved = true;
  }
  if (moved) writeProfileJson(SCENARIOS_KEY, stored);
  return stored;
}

export function getScenarioMap(): ScenarioMap {
  const map: ScenarioMap = {};
  for (const [key, value] of Object.entries(readRawMap())) {
    if (!isBusinessScenario(key) || !isRecord(value)) continue;
    if (typeof value.vendorId === "string" && typeof value.modelId === "string" && isModelCategory(value.category)) {
      map[key] = { vendorId: value.vendorId, modelId: value.modelId, category: value.category };
    }
  }
  return map;
}

export function setScenarioBinding(scenario: string, binding: ScenarioBinding): ScenarioMap {
  if (!isBusinessScenario(scenario)) throw new Error(`unknown scenario: ${scenario}`);
  const map = { ...getScenarioMap(), [scenario]: { ...binding } };
  writeProfileJson(SCENARIOS_KEY, map);
  return map;
}

export function clearScenarioBinding(scenario: string): ScenarioMap {
  const map = getScenarioMap();
  if (!isBusinessScenario(scenario)) return map;
  delete map[scenario];
  writeProfileJson(SCENARIOS_KEY, map);
  return map;
}

export function getAiSource(): AiSource {
  return readItem(AI_SOURCE_KEY) === "byok" ? "byok" : "official";
}

export function setAiSource(source: AiSource): void {
  writeItem(AI_SOURCE_KEY, source);
}

export function getSceneOverride(scenario: string): string | null {
  const overrides = readJson<unknown>(SCENE_OVERRIDES_KEY, {});
  const value = isRecord(overrides) ? overrides[scenario] : undefined;
  return typeof value === "string" && value !== "" ? value : null;
}

export function getOfficialDefaultModelId(scenario: string, catalog: PlatformCatalog | null): string | null {
  const value = catalog !== null && isRecord(catalog.defaults) ? catalog.defaults[scenario] : undefined;
  return typeof value === "string" && value !== "" ? value : null;
}

export function getOfficialModelIdForScenario(scenario: ScenarioId): string | null {
  return (
    getSceneOverride(scenario) ??
    getOfficialDefaultModelId(scenario, getCachedPlatformCatalog()) ??
    OFFICIAL_DEFAULT_MODELS[scenario] ??
    null
  );
}

export const isOfficialModelId = (id: string): boolean => id.startsWith("kw-");

export function platformVendor(): AiVendorConfig {
  return {
    id: PLATFORM_VENDOR_TYPE,
    vendorType: PLATFORM_VENDOR_TYPE,
    label: "Kestrelwin",
    apiKey: "",
    baseUrl: "",
    models: [],
    enabled: true,
    createdAt: "",
    updatedAt: "",
  };
}

/** A hosted model as routing describes it, with the catalogue's facts when cached. */
export function hostedModel(id: string, fallbackCategory: ModelCategory): AiModelConfig {
  const entry = getCachedPlatformCatalog()?.models.find((m) => m.id === id);
  const capabilities = (entry?.capabilities ?? []).filter((c): c is ModelCapability => typeof c === "string");
  return {
    id,
    displayName: entry?.displayName || id,
    category: isModelCategory(entry?.category) ? entry.category : fallbackCategory,
    capabilities: capabilities.length > 0 ? capabilities : ["tool-calling", "chat"],
    enabled: true,
  };
}

function resolveCandidate(vendors: AiVendorConfig[], vendorId: string, modelId: string) {
  const vendor = vendors.find((v) => v.id === vendorId && v.enabled);
  const model = vendor?.models.find((m) => m.id === modelId && m.enabled);
  return vendor && model ? { vendor, model } : null;
}

export function getModelForScenario(scenario: string): ResolvedModel | null {
  if (!isBusinessScenario(scenario)) return null;
  const { defaultCategory } = scenarioOf(scenario);
  if (getAiSource() === "official") {
    const id = getOfficialModelIdForScenario(scenario);
    if (id === null) return null;
    return { scenario, vendor: platformVendor(), model: hostedModel(id, defaultCategory), source: "active" };
  }
  const vendors = listVendors();
  const binding = getScenarioMap()[scenario];
  const bound = binding ? resolveCandidate(vendors, binding.vendorId, binding.modelId) : null;
  if (bound) return { scenario, ...bound, source: "binding" };
  const active = getActiveModels()[defaultCategory];
  const fallback = active ? resolveCandidate(vendors, active.vendorId, active.modelId) : null;
  return fallback ? { scenario, ...fallback, source: "active" } : null;
}

export function isModelCapableForScenario(model: Pick<AiModelConfig, "capabilities">, scenario: ScenarioId): boolean {
  return requiredGroups(scenario).every((group) => group.some((c) => model.capabilities.includes(c)));
}

export function findCapableModelsForScenario(scenario: ScenarioId): Array<{ vendor: AiVendorConfig; model: AiModelConfig }> {
  return listVendors()
    .filter((v) => v.enabled)
    .flatMap((vendor) =>
      vendor.models.filter((m) => m.enabled && isModelCapableForScenario(m, scenario)).map((model) => ({ vendor, model })),
    );
}

export function getScenarioForFileExtension(nameOrExtension: string): ScenarioId | null {
  const dot = nameOrExtension.lastIndexOf(".");
  const ext = (dot >= 0 ? nameOrExtension.slice(dot) : `.${nameOrExtension}`).toLowerCase().trim();
  if (!/^\.[a-z0-9]+$/.test(ext)) return null;
  const found = BUSINESS_SCENARIOS.find((s) => (s.fileExtensions as readonly string[]).includes(ext));
  return found ? found.id : null;
}

export function getModelForFile(name: string): ResolvedModel | null {
  const scenario = getScenarioForFileExtension(name);
  return scenario === null ? null : getModelForScenario(scenario);
}
