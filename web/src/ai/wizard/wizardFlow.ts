/**
 * The wizard's steps without React: which vendors it offers and in what
 * order, which models qualify for a scenario and which one it recommends,
 * the merge of a fetched model list, and testing and binding a model.
 */
import { AI_VENDOR_CATALOG, findCatalogEntry, MODEL_CAPABILITIES, type AiVendorType } from "../catalog";
import { listModelsFromVendor } from "../inference/client";
import { isModelCapableForScenario, requiredGroups, setScenarioBinding, type ScenarioBinding, type ScenarioId } from "../scenarios";
import { inferCapabilitiesForModelId, guessModelCategory, runScenarioTest, type ScenarioTestOutcome } from "../testers";
import { flushVendorKeys } from "../vendorKeys";
import {
  addModel,
  addVendor,
  isLightModel,
  listVendors,
  SCENARIOS_KEY,
  setActiveModel,
  updateModel,
  updateVendor,
  type AiModelConfig,
  type AiVendorConfig,
  VENDORS_KEY,
} from "../vendors";
import { BUS, dispatchBus, isRecord } from "../../lib/bus";
import { storedSetting } from "../../profile/pageStore";
import { parsedJson, scopedKey } from "../../profile/storage";
import { wizardTexts } from "./texts";

export type Region = "国内" | "海外" | "本地";

export const VENDOR_REGION: Partial<Record<AiVendorType, Region>> = {
  deepseek: "国内",
  qwen: "国内",
  zhipu: "国内",
  moonshot: "国内",
  baidu: "国内",
  openai: "海外",
  anthropic: "海外",
  google: "海外",
  ollama: "本地",
};

export const VENDOR_ICON: Partial<Record<string, string>> = {
  deepseek: "🐋",
  qwen: "🌟",
  zhipu: "🔮",
  moonshot: "🌙",
  baidu: "🔍",
  openai: "🤖",
  anthropic: "🎯",
  google: "✨",
  ollama: "💻",
};
export const vendorIcon = (type: string): string => VENDOR_ICON[type] ?? "⚙️";

export const SCENARIO_ICON: Record<ScenarioId, string> = {
  chat: "💬",
  summary: "📝",
  vision: "🖼️",
  image: "🎨",
  tts: "🔈",
  asr: "🎙️",
  video: "🎞️",
  ocr: "📄",
  "video-generation": "🎥",
  music: "🎵",
};

export const CAPABILITY_LABELS: Record<string, string> = {
  chat: "对话",
  "tool-calling": "工具调用",
  "vision-understanding": "视觉理解",
  "multimodal-input": "多模态输入",
  "video-input": "视频输入",
  ocr: "OCR",
  "image-generation": "图像生成",
  tts: "语音合成",
  asr: "语音识别",
  embedding: "向量嵌入",
  "video-generation": "视频生成",
};
export const capabilityLabel = (id: string): string => CAPABILITY_LABELS[id] ?? id;

const REGION_ORDER: Region[] = ["国内", "海外", "本地"];

/** Every catalogue type but custom, domestic first, then overseas, then local. */
export function vendorChoices(): AiVendorType[] {
  const types = AI_VENDOR_CATALOG.map((e) => e.type).filter((t) => t !== "custom");
  return REGION_ORDER.flatMap((region) => types.filter((t) => VENDOR_REGION[t] === region));
}

/** Ids the wizard never offers: video tools of one family that are no models of their own. */
export const HIDDEN_MODEL_IDS = ["happyhorse-1.0-t2v", "happyhorse-1.0-i2v", "happyhorse-1.0-r2v", "happyhorse-1.0-video-edit"];

export function candidateModels(vendor: AiVendorConfig, scenario: ScenarioId): AiModelConfig[] {
  return vendor.models.filter((m) => m.enabled && !HIDDEN_MODEL_IDS.includes(m.id) && isModelCapableForScenario(m, scenario));
}

export function recommendedModel(candidates: AiModelConfig[]): AiModelConfig | undefined {
  return candidates.find((m) => isLightModel(m.id, m.label, /flash|mini|haiku|fast|lite|small/i)) ?? candidates[0];
}

/** "需要:" followed by the groups: alternatives joined by " 或 ", groups by " + ". */
export function requirementText(scenario: ScenarioId): string {
  return requiredGroups(scenario)
    .map((group) => group.map((id) => MODEL_CAPABILITIES.find((c) => c.id === id)?.label ?? id).join(" 或 "))
    .join(" + ");
}

/** Takes the type's existing instance, else creates one. */
export function chooseVendor(type: string): AiVendorConfig {
  const { vendors, createdId } = addVendor(type);
  const vendor = vendors.find((v) => v.id === createdId);
  if (!vendor) throw new Error(`unknown vendor type: ${type}`);
  return vendor;
}

export const needsKey = (vendor: AiVendorConfig): boolean => findCatalogEntry(vendor.vendorType)?.requiresApiKey ?? true;

/**
 * Fetches the vendor's model list and merges it with the catalogue's:
 * answers how many models came back, or null when the fetch failed (the
 * catalogue's models are then still offered).
 */
export async function fetchAndMergeModels(vendorId: string): Promise<number | null> {
  const vendor = listVendors().find((v) => v.id === vendorId);
  if (!vendor) return null;
  let fetched: string[] | null = null;
  try {
    fetched = (await listModelsFromVendor(vendor)).map((m) => m.id).filter((id) => !HIDDEN_MODEL_IDS.includes(id));
  } catch (failure) {
    console.warn("[AiSetupWizard] listModels 失败,使用 catalog seed:", failure);
  }
  const has = (id: string, category: string) =>
    listVendors()
      .find((v) => v.id === vendorId)
      ?.models.some((m) => m.id === id && m.category === category) ?? false;
  const tryAdd = (model: Parameters<typeof addModel>[1]) => {
    try {
      if (!has(model.id, model.category)) addModel(vendorId, model);
    } catch {
      // One model that cannot be added does not stop the others.
    }
  };
  for (const seed of findCatalogEntry(vendor.vendorType)?.defaultModels ?? []) {
    tryAdd({ id: seed.id, category: seed.category, capabilities: seed.capabilities });
  }
  for (const id of fetched ?? []) {
    if (listVendors().find((v) => v.id === vendorId)?.models.some((m) => m.id === id)) continue;
    const category = guessModelCategory(id);
    tryAdd({ id, category, capabilities: inferCapabilitiesForModelId(vendor.vendorType, id, category) });
  }
  return fetched === null ? null : fetched.length;
}

/** Saves a typed key that differs from the stored one; answers the error text, if any. */
export async function saveTypedKey(vendor: AiVendorConfig, typed: string): Promise<void> {
  if (!needsKey(vendor) || typed.trim() === "" || typed === vendor.apiKey) return;
  updateVendor(vendor.id, { apiKey: typed });
  await flushVendorKeys();
}

/** Tests the model on the scenario and, when it passes, binds it. */
export async function testAndBind(vendorId: string, modelId: string, scenario: ScenarioId): Promise<ScenarioTestOutcome> {
  try {
    const vendor = listVendors().find((v) => v.id === vendorId);
    const model = vendor?.models.find((m) => m.id === modelId);
    if (!vendor || !model) throw new Error(wizardTexts.modelMissing);
    const outcome = await runScenarioTest(vendor, model, scenario);
    if (outcome.ok) {
      const capabilities = [...model.capabilities, ...outcome.hitCapabilities.filter((c) => !model.capabilities.includes(c as never))];
      updateModel(vendorId, { id: model.id, category: model.category }, { capabilities });
      setScenarioBinding(scenario, { vendorId, modelId: model.id, category: model.category });
      setActiveModel(model.category, vendorId, model.id);
      dispatchBus(BUS.aiConfigChanged);
    }
    return outcome;
  } catch (failure) {
    return { ok: false, hitCapabilities: [], details: [], summary: failure instanceof Error ? failure.message : String(failure) };
  }
}

export function passTitle(outcome: ScenarioTestOutcome, label: string): string {
  return /跳过真测|直接启用/.test(outcome.summary) ? wizardTexts.enabledTitle(label) : wizardTexts.passTitle(label);
}

export function rechargeHint(outcome: ScenarioTestOutcome): boolean {
  return outcome.details.some((d) => /额度不足|欠费|免费额度/.test(d.message));
}

const storedJson = (name: string): unknown => parsedJson<unknown>(storedSetting(scopedKey(name)), null);

/**
 * Whether the program's store holds a scenario's binding, its vendor and that vendor's model: only
 * then is it shown as configured. A binding made while its write failed (a full disk) lives in the
 * page alone until the write lands, and a restart meanwhile loses it.
 */
export function bindingKept(scenario: ScenarioId, binding: ScenarioBinding): boolean {
  const bindings = storedJson(SCENARIOS_KEY);
  const kept = isRecord(bindings) ? bindings[scenario] : null;
  if (!isRecord(kept) || kept.vendorId !== binding.vendorId || kept.modelId !== binding.modelId) return false;
  const vendors = storedJson(VENDORS_KEY);
  return (
    Array.isArray(vendors) &&
    vendors.some(
      (vendor) =>
        isRecord(vendor) &&
        vendor.id === binding.vendorId &&
        Array.isArray(vendor.models) &&
        vendor.models.some((model) => isRecord(model) && model.id === binding.modelId),
    )
  );
}
