/** Which model a workspace's conversation talks to, and what the picker offers. */
import { isSignedIn } from "../../account";
import {
  type AiModelConfig,
  type AiVendorConfig,
  findCatalogEntry,
  getActiveModels,
  getModelForScenario,
  getOfficialModelIdForScenario,
  hostedModel,
  listVendors,
  PLATFORM_VENDOR_TYPE,
  platformVendor,
} from "../../ai";
import type { ModelOverride } from "../store/types";
import { modelDisplayName } from "./format";
import { texts } from "./texts";

export interface ChosenModel {
  vendor: AiVendorConfig;
  model: AiModelConfig;
  /** Chosen by the conversation's own override. */
  isOverride: boolean;
}

const usable = (vendor: AiVendorConfig): boolean => vendor.enabled && (vendor.apiKey !== "" || vendor.vendorType === "ollama");

function platformChatModel(): { vendor: AiVendorConfig; model: AiModelConfig } | null {
  if (!isSignedIn()) return null;
  const id = getOfficialModelIdForScenario("chat");
  if (id === null) return null;
  const model = hostedModel(id, "chat");
  const capabilities = [...new Set([...model.capabilities, "tool-calling" as const, "chat" as const])];
  return { vendor: platformVendor(), model: { ...model, capabilities } };
}

function resolveOverride(override: ModelOverride): { vendor: AiVendorConfig; model: AiModelConfig } | null {
  if (override.vendorId === PLATFORM_VENDOR_TYPE) {
    const platform = platformChatModel();
    if (platform === null) return null;
    const model = platform.model.id === override.modelId ? platform.model : hostedModel(override.modelId, "chat");
    return { vendor: platform.vendor, model };
  }
  const vendor = listVendors().find((v) => v.id === override.vendorId && v.enabled);
  const model = vendor?.models.find((m) => m.id === override.modelId && m.enabled);
  return vendor !== undefined && model !== undefined ? { vendor, model } : null;
}

export function chooseModel(override: ModelOverride | null | undefined): ChosenModel | null {
  if (override !== null && override !== undefined) {
    const chosen = resolveOverride(override);
    if (chosen !== null) return { ...chosen, isOverride: true };
  }
  const routed = getModelForScenario("chat");
  if (routed !== null) return { vendor: routed.vendor, model: routed.model, isOverride: false };
  for (const vendor of listVendors()) {
    if (!usable(vendor)) continue;
    const model = vendor.models.find((m) => m.enabled && (m.category === "chat" || m.capabilities.includes("chat")));
    if (model !== undefined) return { vendor, model, isOverride: false };
  }
  return null;
}

/**
 * A vendor that needs a key and has none: without a keyring the key lives
 * only until the program ends, so after a restart the setup stays but the
 * key is gone, and a request would go out unsigned.
 */
export const keyMissing = (vendor: AiVendorConfig): boolean =>
  vendor.vendorType !== PLATFORM_VENDOR_TYPE && (findCatalogEntry(vendor.vendorType)?.requiresApiKey ?? true) && vendor.apiKey.trim() === "";

export const vendorLabel = (vendor: AiVendorConfig): string =>
  vendor.vendorType === PLATFORM_VENDOR_TYPE ? texts.platformLabel : vendor.label;

export const modelName = (model: AiModelConfig): string => model.displayName ?? modelDisplayName(model.id);

export const supportsTools = (model: AiModelConfig): boolean => model.capabilities.includes("tool-calling");

export interface PickerGroup {
  vendor: AiVendorConfig;
  models: AiModelConfig[];
}

const NOT_TEXT = new Set(["embedding", "image", "tts", "asr", "ocr", "video-understanding"]);

/** Every model the picker offers, grouped by vendor in order of first appearance. */
export function pickerCandidates(): PickerGroup[] {
  const groups: PickerGroup[] = [];
  const platform = platformChatModel();
  if (platform !== null) groups.push({ vendor: platform.vendor, models: [platform.model] });
  for (const vendor of listVendors()) {
    if (!usable(vendor)) continue;
    const models = vendor.models.filter((m) => m.enabled && !NOT_TEXT.has(m.category) && supportsTools(m));
    if (models.length === 0) continue;
    const existing = groups.find((g) => g.vendor.id === vendor.id);
    if (existing !== undefined) existing.models.push(...models);
    else groups.push({ vendor, models });
  }
  return groups;
}

/** A search matching a vendor keeps its whole group, else only the matching models. */
export function filterCandidates(groups: PickerGroup[], search: string): PickerGroup[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") return groups;
  const has = (value: string | undefined) => value !== undefined && value.toLowerCase().includes(needle);
  return groups.flatMap((group) => {
    if (has(vendorLabel(group.vendor)) || has(group.vendor.vendorType)) return [group];
    const models = group.models.filter((m) => has(m.id) || has(m.label) || has(m.displayName));
    return models.length > 0 ? [{ vendor: group.vendor, models }] : [];
  });
}

/** The globally active chat model, which the picker marks as the default. */
export function isDefaultModel(vendorId: string, modelId: string): boolean {
  const active = getActiveModels().chat;
  return active !== undefined && active.vendorId === vendorId && active.modelId === modelId;
}
