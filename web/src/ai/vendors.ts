/**
 * The stored AI configuration of the active profile: the user's vendor
 * instances with their models, the active model of each category, and a log
 * of capability changes. Everything is synchronous over local storage; keys
 * live in the protected store (vendorKeys.ts) and are merged in on read.
 *
 * Invariants:
 *   1. A listed vendor has a non-empty id and a catalogue type; a listed
 *      model has a non-empty id, a known category and normalised capabilities.
 *   2. The stored list never holds a key: one found there (written by an
 *      older version) is moved to the protected store on read.
 *   3. Unreadable stored values read as their defaults; storage failures are
 *      ignored.
 */
import {
  findCatalogEntry,
  isAiVendorType,
  isModelCategory,
  MODEL_CATEGORIES,
  normalizeCapabilities,
  type AiVendorType,
  type ModelCapability,
  type ModelCategory,
  type ModelRuntime,
} from "./catalog";
import { readItem, readProfileJson, removeItem, writeItem, writeProfileJson } from "../profile/storage";
import { dropVendorKey, getVendorKey, loadVendorKeys, putVendorKey } from "./vendorKeys";

export const VENDORS_KEY = "torva.aiVendors.v2";
export const ACTIVE_MODELS_KEY = "torva.aiActiveModels.v1";
export const SCENARIOS_KEY = "torva.aiScenarios.v1";
export const CAPABILITY_LOG_KEY = "torva.aiCapabilityLog.v1";
export const ANONYMOUS_USER_KEY = "torva.anonymousUserId";
export const LEGACY_PROVIDERS_KEY = "torva.aiProviders.v1";
export const LEGACY_ACTIVE_PROVIDER_KEY = "torva.aiProviders.activeId.v1";
export const CLEANUP_FLAGS = {
  catalog: "torva.aiCleanupV3.applied",
  deepseek: "torva.aiCleanupDeepseekV4.applied",
  retiredHosted: "torva.aiCleanupKestrelwinFree.applied",
} as const;
const CAPABILITY_LOG_LIMIT = 1000;
const RETIRED_DEEPSEEK = ["deepseek-v3.2", "deepseek-v3.1-terminus"];

export interface AiModelConfig {
  id: string;
  category: ModelCategory;
  capabilities: ModelCapability[];
  label?: string;
  enabled: boolean;
  runtime?: ModelRuntime;
  contextWindow?: number;
  maxOutputTokens?: number;
  /** Hosted models only: the catalogue's name. */
  displayName?: string;
}

export interface AiVendorConfig {
  id: string;
  vendorType: string;
  label: string;
  apiKey: string;
  baseUrl: string;
  models: AiModelConfig[];
  enabled: boolean;
  createdAt: string;
  updatedAt: string;
}

export interface ActiveModel {
  vendorId: string;
  modelId: string;
}
export type ActiveModelMap = Partial<Record<ModelCategory, ActiveModel>>;

export interface CapabilityLogEntry {
  id: string;
  timestamp: string;
  anonymousUserId: string;
  vendorType: string;
  modelId: string;
  modelCategory: string;
  before: string[];
  after: string[];
  added: string[];
  removed: string[];
  source: string;
}

type Stored = Record<string, unknown>;
const isRecord = (v: unknown): v is Stored => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): v is string => typeof v === "string";
const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";
const now = () => new Date().toISOString();

export function createId(prefix = "aiv"): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  if (uuid) return `${prefix}-${uuid}`;
  const random = Array.from({ length: 8 }, () => Math.floor(Math.random() * 36).toString(36)).join("");
  return `${prefix}-${Date.now().toString(36)}-${random}`;
}

export function getAnonymousUserId(): string {
  const stored = readItem(ANONYMOUS_USER_KEY);
  if (stored) return stored;
  const id = createId("user");
  writeItem(ANONYMOUS_USER_KEY, id);
  return id;
}

// ---- one-time steps ------------------------------------------------------

let oneTimeStepsRan = false;

export function resetVendorStoreForTests(): void {
  oneTimeStepsRan = false;
}

function readStoredList(): unknown {
  return readProfileJson<unknown>(VENDORS_KEY, []);
}

function migrateLegacyProviders(): void {
  const raw = readItem(LEGACY_PROVIDERS_KEY);
  if (raw === null) return;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    parsed = null;
  }
  if (!Array.isArray(parsed)) {
    removeItem(LEGACY_PROVIDERS_KEY);
    return;
  }
  const stamp = now();
  const vendors: Stored[] = [];
  for (const p of parsed) {
    if (!isRecord(p) || !nonEmpty(p.id) || !isAiVendorType(p.providerType)) continue;
    const entry = findCatalogEntry(p.providerType);
    vendors.push({
      id: p.id,
      vendorType: p.providerType,
      label: text(p.label) ? p.label : (entry?.label ?? ""),
      apiKey: text(p.apiKey) ? p.apiKey : "",
      baseUrl: nonEmpty(p.baseUrl) ? p.baseUrl : (entry?.defaultBaseUrl ?? ""),
      models: nonEmpty(p.model) ? [{ id: p.model, category: "chat", capabilities: ["chat"], enabled: true }] : [],
      enabled: p.enabled !== false,
      createdAt: text(p.createdAt) ? p.createdAt : stamp,
      updatedAt: stamp,
    });
  }
  writeProfileJson(VENDORS_KEY, vendors);
  const activeId = readItem(LEGACY_ACTIVE_PROVIDER_KEY);
  const active = vendors.find((v) => v.id === activeId && Array.isArray(v.models) && v.models.length > 0);
  const first = active ? (active.models as Stored[])[0] : undefined;
  if (active && first) {
    writeProfileJson(ACTIVE_MODELS_KEY, { chat: { vendorId: active.id, modelId: first.id } });
  }
  removeItem(LEGACY_PROVIDERS_KEY);
  removeItem(LEGACY_ACTIVE_PROVIDER_KEY);
}

function runFlagged(flag: string, step: () => void): void {
  if (readItem(flag) !== null) return;
  step();
  writeItem(flag, "1");
}

function pruneToCatalogue(): void {
  const stored = readStoredList();
  if (!Array.isArray(stored)) return;
  let changed = false;
  for (const v of stored) {
    if (!isRecord(v) || v.vendorType === "custom" || !Array.isArray(v.models)) continue;
    const defaults = findCatalogEntry(v.vendorType)?.defaultModels ?? [];
    if (defaults.length === 0) continue;
    const kept = v.models.filter((m) => isRecord(m) && defaults.some((d) => d.id === m.id));
    if (kept.length !== v.models.length) {
      v.models = kept;
      v.updatedAt = now();
      changed = true;
    }
  }
  if (changed) writeProfileJson(VENDORS_KEY, stored);
}

function retireDeepseekModels(): void {
  const stored = readStoredList();
  if (Array.isArray(stored)) {
    let changed = false;
    for (const v of stored) {
      if (!isRecord(v) || v.vendorType !== "deepseek" || !Array.isArray(v.models)) continue;
      for (const m of v.models) {
        if (isRecord(m) && RETIRED_DEEPSEEK.includes(String(m.id)) && m.enabled !== false) {
          m.enabled = false;
          v.updatedAt = now();
          changed = true;
        }
      }
    }
    if (changed) writeProfileJson(VENDORS_KEY, stored);
  }
  const active = readProfileJson<unknown>(ACTIVE_MODELS_KEY, {});
  if (!isRecord(active)) return;
  let moved = false;
  for (const entry of Object.values(active)) {
    if (isRecord(entry) && RETIRED_DEEPSEEK.includes(String(entry.modelId))) {
      entry.modelId = "deepseek-v4-flash";
      moved = true;
    }
  }
  if (moved) writeProfileJson(ACTIVE_MODELS_KEY, active);
}

function dropEntriesOf(key: string, ids: Set<string>): void {
  const map = readProfileJson<unknown>(key, {});
  if (!isRecord(map)) return;
  let changed = false;
  for (const [name, entry] of Object.entries(map)) {
    if (isRecord(entry) && ids.has(String(entry.vendorId))) {
      delete map[name];
      changed = true;
    }
  }
  if (changed) writeProfileJson(key, map);
}

function removeRetiredHostedVendor(): void {
  const stored = readStoredList();
  if (!Array.isArray(stored)) return;
  const retired = stored.filter((v) => isRecord(v) && v.vendorType === "kestrelwin-free") as Stored[];
  if (retired.length === 0) return;
  const ids = new Set(retired.map((v) => String(v.id)));
  writeProfileJson(VENDORS_KEY, stored.filter((v) => !retired.includes(v as Stored)));
  dropEntriesOf(ACTIVE_MODELS_KEY, ids);
  dropEntriesOf(SCENARIOS_KEY, ids);
  console.warn(
    `[Kestrelwin v0.9.3] removed ${retired.length} legacy 'kestrelwin-free' vendor instance(s); please re-select an official or BYOK model from AiSetupWizard.`,
  );
}

function runOneTimeSteps(): void {
  if (oneTimeStepsRan) return;
  oneTimeStepsRan = true;
  migrateLegacyProviders();
  runFlagged(CLEANUP_FLAGS.catalog, pruneToCatalogue);
  runFlagged(CLEANUP_FLAGS.deepseek, retireDeepseekModels);
  runFlagged(CLEANUP_FLAGS.retiredHosted, removeRetiredHostedVendor);
}

// ---- reading -------------------------------------------------------------

function normalizeRuntime(value: unknown): ModelRuntime | undefined {
  if (!isRecord(value)) return undefined;
  const runtime: ModelRuntime = {};
  if (typeof value.enableThinking === "boolean") runtime.enableThinking = value.enableThinking;
  if (typeof value.preserveThinking === "boolean") runtime.preserveThinking = value.preserveThinking;
  return Object.keys(runtime).length > 0 ? runtime : undefined;
}

const positive = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v > 0;

function normalizeModel(value: unknown): AiModelConfig | null {
  if (!isRecord(value) || !nonEmpty(value.id) || !isModelCategory(value.category)) return null;
  const model: AiModelConfig = {
    id: value.id,
    category: value.category,
    capabilities: normalizeCapabilities(value.capabilities, value.category),
    enabled: value.enabled !== false,
  };
  if (nonEmpty(value.label)) model.label = value.label;
  const runtime = normalizeRuntime(value.runtime);
  if (runtime) model.runtime = runtime;
  if (positive(value.contextWindow)) model.contextWindow = value.contextWindow;
  if (positive(value.maxOutputTokens)) model.maxOutputTokens = value.maxOutputTokens;
  return model;
}

function alreadyLogged(vendorType: string, modelId: string, after: string[]): boolean {
  return readLog().some(
    (e) =>
      e.source === "catalog-seed" &&
      e.vendorType === vendorType &&
      e.modelId === modelId &&
      Array.isArray(e.after) &&
      e.after.join(",") === after.join(","),
  );
}

/** Overlays the catalogue's capabilities, runtime and label on the vendor's default models. */
function mergeCatalogue(vendor: AiVendorConfig): void {
  const defaults = findCatalogEntry(vendor.vendorType)?.defaultModels ?? [];
  for (const model of vendor.models) {
    const seed = defaults.find((d) => d.id === model.id);
    if (!seed) continue;
    const before = [...model.capabilities];
    const extra = normalizeCapabilities(seed.capabilities, model.category).filter((c) => !before.includes(c));
    model.capabilities = [...before, ...extra];
    if (seed.runtime || model.runtime) model.runtime = { ...seed.runtime, ...model.runtime };
    // The merge is saved only with the next write of the list, so the same
    // growth is seen on every read until then: it is logged once.
    if (extra.length > 0 && !alreadyLogged(vendor.vendorType, model.id, model.capabilities)) {
      logCapabilityChange({
        vendorType: vendor.vendorType,
        modelId: model.id,
        modelCategory: model.category,
        before,
        after: model.capabilities,
        source: "catalog-seed",
      });
    }
  }
}

function normalizeVendor(value: unknown): AiVendorConfig | null {
  if (!isRecord(value) || !nonEmpty(value.id) || !isAiVendorType(value.vendorType)) return null;
  const entry = findCatalogEntry(value.vendorType);
  const stamp = now();
  const vendor: AiVendorConfig = {
    id: value.id,
    vendorType: value.vendorType,
    label: text(value.label) ? value.label : (entry?.label ?? ""),
    apiKey: getVendorKey(value.id),
    baseUrl: nonEmpty(value.baseUrl) ? value.baseUrl : (entry?.defaultBaseUrl ?? ""),
    models: (Array.isArray(value.models) ? value.models : []).map(normalizeModel).filter((m) => m !== null),
    enabled: value.enabled !== false,
    createdAt: text(value.createdAt) ? value.createdAt : stamp,
    updatedAt: text(value.updatedAt) ? value.updatedAt : stamp,
  };
  mergeCatalogue(vendor);
  return vendor;
}

/** Keys that an older version left in the stored list go to the protected store. */
function moveStoredKeys(stored: unknown[]): void {
  let moved = false;
  for (const v of stored) {
    if (isRecord(v) && "apiKey" in v) {
      if (nonEmpty(v.id) && nonEmpty(v.apiKey)) putVendorKey(v.id, v.apiKey);
      delete v.apiKey;
      moved = true;
    }
  }
  if (moved) writeProfileJson(VENDORS_KEY, stored);
}

export function listVendors(): AiVendorConfig[] {
  runOneTimeSteps();
  const stored = readStoredList();
  if (!Array.isArray(stored)) return [];
  moveStoredKeys(stored);
  return stored.map(normalizeVendor).filter((v) => v !== null);
}

/** Reads the active profile's vendor keys, so that listing vendors can stay synchronous. */
export async function loadKeysOfActiveProfile(): Promise<void> {
  const stored = readStoredList();
  const ids = Array.isArray(stored) ? stored.filter(isRecord).map((v) => v.id).filter(nonEmpty) : [];
  await loadVendorKeys(ids);
  listVendors();
}

export function findVendorByType(type: string): AiVendorConfig | undefined {
  return listVendors().find((v) => v.vendorType === type);
}

function saveVendors(vendors: AiVendorConfig[]): AiVendorConfig[] {
  writeProfileJson(
    VENDORS_KEY,
    vendors.map(({ apiKey: _key, ...rest }) => rest),
  );
  return vendors;
}

// ---- changing ------------------------------------------------------------

export function addVendor(type: string, label?: string): { vendors: AiVendorConfig[]; createdId: string } {
  const entry = findCatalogEntry(type);
  if (!entry) throw new Error(`unknown vendor type: ${type}`);
  const vendors = listVendors();
  if (type !== "custom") {
    const existing = vendors.find((v) => v.vendorType === type);
    if (existing) return { vendors, createdId: existing.id };
  }
  const trimmed = label?.trim() ?? "";
  const customCount = vendors.filter((v) => v.vendorType === "custom").length;
  const stamp = now();
  const vendor: AiVendorConfig = {
    id: createId("vendor"),
    vendorType: type,
    label: trimmed !== "" ? trimmed : type === "custom" ? `自定义厂家 ${customCount + 1}` : entry.label || type,
    apiKey: "",
    baseUrl: entry.defaultBaseUrl,
    models: entry.defaultModels.map((m) => ({
      id: m.id,
      category: m.category,
      capabilities: normalizeCapabilities(m.capabilities, m.category),
      enabled: true,
      ...(m.runtime ? { runtime: { ...m.runtime } } : {}),
    })),
    enabled: true,
    createdAt: stamp,
    updatedAt: stamp,
  };
  return { vendors: saveVendors([...vendors, vendor]), createdId: vendor.id };
}

export interface VendorPatch {
  label?: string;
  apiKey?: string;
  baseUrl?: string;
  enabled?: boolean;
}

export function updateVendor(id: string, patch: VendorPatch): AiVendorConfig[] {
  const vendors = listVendors();
  const vendor = vendors.find((v) => v.id === id);
  if (!vendor) return vendors;
  const hadKey = vendor.apiKey.trim() !== "";
  if (patch.label !== undefined && patch.label.trim() !== "") vendor.label = patch.label.trim();
  if (patch.baseUrl !== undefined && patch.baseUrl.trim() !== "") vendor.baseUrl = patch.baseUrl.trim();
  if (patch.apiKey !== undefined) {
    vendor.apiKey = patch.apiKey;
    putVendorKey(id, patch.apiKey);
  }
  if (patch.enabled !== undefined) vendor.enabled = patch.enabled;
  vendor.updatedAt = now();
  saveVendors(vendors);
  if (patch.apiKey !== undefined && patch.apiKey.trim() !== "" && !hadKey) autoPickChatModel(id);
  return vendors;
}

/** A light model that is not a thinking or preview variant. */
export function isLightModel(id: string, label: string | undefined, lightWords: RegExp): boolean {
  const names = `${id} ${label ?? ""}`;
  return lightWords.test(id) && !/thinking|reasoner|preview|exp\b/i.test(names);
}

export function autoPickChatModel(vendorId: string): void {
  if (getActiveModels().chat) return;
  const vendor = listVendors().find((v) => v.id === vendorId);
  if (!vendor || !vendor.enabled) return;
  const candidates = vendor.models.filter(
    (m) => m.enabled && m.category === "chat" && m.capabilities.includes("tool-calling"),
  );
  if (candidates.length === 0) return;
  const pick = candidates.find((m) => isLightModel(m.id, m.label, /flash|mini|haiku|fast/i)) ?? candidates[0];
  if (pick) setActiveModel("chat", vendor.id, pick.id);
}

export function removeVendor(id: string): AiVendorConfig[] {
  const vendors = listVendors().filter((v) => v.id !== id);
  saveVendors(vendors);
  dropVendorKey(id);
  const active = getActiveModels();
  let changed = false;
  for (const category of Object.keys(active) as ModelCategory[]) {
    if (active[category]?.vendorId === id) {
      delete active[category];
      changed = true;
    }
  }
  if (changed) writeProfileJson(ACTIVE_MODELS_KEY, active);
  return vendors;
}

export interface NewModel {
  id: string;
  category: string;
  capabilities?: string[];
  label?: string;
  enabled?: boolean;
}

export function addModel(vendorId: string, model: NewModel): AiVendorConfig[] {
  const id = model.id.trim();
  if (id === "") throw new Error("模型 ID 不能为空");
  if (!isModelCategory(model.category)) throw new Error(`unknown category: ${model.category}`);
  const vendors = listVendors();
  const vendor = vendors.find((v) => v.id === vendorId);
  if (!vendor) return vendors;
  if (vendor.models.some((m) => m.id === id && m.category === model.category)) {
    throw new Error(`该模型已存在于「${model.category}」分类下`);
  }
  const label = model.label?.trim() ?? "";
  vendor.models.push({
    id,
    category: model.category,
    capabilities: normalizeCapabilities(model.capabilities ?? [], model.category),
    ...(label !== "" ? { label } : {}),
    enabled: model.enabled !== false,
  });
  vendor.updatedAt = now();
  return saveVendors(vendors);
}

export interface ModelPatch {
  newId?: string;
  label?: string;
  enabled?: boolean;
  capabilities?: string[];
  contextWindow?: number;
  maxOutputTokens?: number;
}

export function updateModel(vendorId: string, key: { id: string; category: string }, patch: ModelPatch): AiVendorConfig[] {
  const vendors = listVendors();
  const vendor = vendors.find((v) => v.id === vendorId);
  const model = vendor?.models.find((m) => m.id === key.id && m.category === key.category);
  if (!vendor || !model) return vendors;
  const newId = patch.newId?.trim() ?? "";
  if (newId !== "" && newId !== key.id && vendor.models.some((m) => m.id === newId && m.category === key.category)) {
    throw new Error(`「${key.category}」分类下已存在同名模型 ${newId}`);
  }
  if (newId !== "") model.id = newId;
  if (patch.label !== undefined) {
    const label = patch.label.trim();
    if (label !== "") model.label = label;
    else delete model.label;
  }
  if (patch.enabled !== undefined) model.enabled = patch.enabled;
  if (patch.capabilities !== undefined) model.capabilities = normalizeCapabilities(patch.capabilities, model.category);
  if ("contextWindow" in patch) model.contextWindow = patch.contextWindow;
  if ("maxOutputTokens" in patch) model.maxOutputTokens = patch.maxOutputTokens;
  vendor.updatedAt = now();
  saveVendors(vendors);
  const active = getActiveModels();
  const current = active[model.category];
  if (model.id !== key.id && current?.vendorId === vendorId && current.modelId === key.id) {
    setActiveModel(model.category, vendorId, model.id);
  }
  return vendors;
}

export function removeModel(vendorId: string, key: { id: string; category: string }): AiVendorConfig[] {
  const vendors = listVendors();
  const vendor = vendors.find((v) => v.id === vendorId);
  if (!vendor) return vendors;
  vendor.models = vendor.models.filter((m) => !(m.id === key.id && m.category === key.category));
  saveVendors(vendors);
  if (isModelCategory(key.category)) {
    const current = getActiveModels()[key.category];
    if (current?.vendorId === vendorId && current.modelId === key.id) clearActiveModel(key.category);
  }
  return vendors;
}

// ---- active models -------------------------------------------------------

export function getActiveModels(): ActiveModelMap {
  runOneTimeSteps();
  const stored = readProfileJson<unknown>(ACTIVE_MODELS_KEY, {});
  const map: ActiveModelMap = {};
  if (!isRecord(stored)) return map;
  for (const { id } of MODEL_CATEGORIES) {
    const entry = stored[id];
    if (isRecord(entry) && text(entry.vendorId) && text(entry.modelId)) {
      map[id] = { vendorId: entry.vendorId, modelId: entry.modelId };
    }
  }
  return map;
}

export function setActiveModel(category: string, vendorId: string, modelId: string): ActiveModelMap {
  if (!isModelCategory(category)) throw new Error(`unknown category: ${category}`);
  const map = { ...getActiveModels(), [category]: { vendorId, modelId } };
  writeProfileJson(ACTIVE_MODELS_KEY, map);
  return map;
}

export function clearActiveModel(category: string): ActiveModelMap {
  const map = getActiveModels();
  if (!isModelCategory(category)) return map;
  delete map[category];
  writeProfileJson(ACTIVE_MODELS_KEY, map);
  return map;
}

export function hasAnyActiveModel(): boolean {
  if (Object.keys(getActiveModels()).length > 0) return true;
  const scenarios = readProfileJson<unknown>(SCENARIOS_KEY, {});
  return isRecord(scenarios) && Object.keys(scenarios).length > 0;
}

export function maskApiKey(key: string): string {
  const trimmed = key.trim();
  if (trimmed === "") return "未设置";
  if (trimmed.length <= 8) return "••••••••";
  return `${trimmed.slice(0, 4)}••••••••${trimmed.slice(-4)}`;
}

// ---- capability log ------------------------------------------------------

function readLog(): CapabilityLogEntry[] {
  const stored = readProfileJson<unknown>(CAPABILITY_LOG_KEY, []);
  return Array.isArray(stored) ? (stored.filter(isRecord) as unknown as CapabilityLogEntry[]) : [];
}

export function logCapabilityChange(change: {
  vendorType: string;
  modelId: string;
  modelCategory: string;
  before: string[];
  after: string[];
  source: string;
}): CapabilityLogEntry | null {
  const added = change.after.filter((c) => !change.before.includes(c));
  const removed = change.before.filter((c) => !change.after.includes(c));
  if (added.length === 0 && removed.length === 0) return null;
  const entry: CapabilityLogEntry = {
    id: createId("log"),
    timestamp: now(),
    anonymousUserId: getAnonymousUserId(),
    vendorType: change.vendorType,
    modelId: change.modelId,
    modelCategory: change.modelCategory,
    before: [...change.before],
    after: [...change.after],
    added,
    removed,
    source: change.source,
  };
  writeProfileJson(CAPABILITY_LOG_KEY, [...readLog(), entry].slice(-CAPABILITY_LOG_LIMIT));
  return entry;
}

export function getCapabilityLogs(options: { source?: string; limit?: number } = {}): CapabilityLogEntry[] {
  const list = readLog()
    .filter((e) => options.source === undefined || e.source === options.source)
    .reverse();
  return options.limit === undefined ? list : list.slice(0, Math.max(0, options.limit));
}

export const clearCapabilityLogs = (): void => writeProfileJson(CAPABILITY_LOG_KEY, []);
export const getCapabilityLogCount = (): number => readLog().length;

export function exportCapabilityLogsAsJson(): string {
  const entries = readLog();
  return JSON.stringify(
    { schemaVersion: 1, anonymousUserId: getAnonymousUserId(), exportedAt: now(), entryCount: entries.length, entries },
    null,
    2,
  );
}

/** For the wizard: a vendor's key page when its catalogue entry names one. */
export function keyPageOf(vendorType: string): string {
  return findCatalogEntry(vendorType)?.docsUrl ?? "";
}

export type { AiVendorType };
