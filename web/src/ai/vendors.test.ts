import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import { scopedKey, setStorageScope } from "../profile/storage";
import {
  ACTIVE_MODELS_KEY,
  addModel,
  addVendor,
  CAPABILITY_LOG_KEY,
  CLEANUP_FLAGS,
  getActiveModels,
  getCapabilityLogs,
  LEGACY_ACTIVE_PROVIDER_KEY,
  LEGACY_PROVIDERS_KEY,
  listVendors,
  maskApiKey,
  removeModel,
  removeVendor,
  resetVendorStoreForTests,
  SCENARIOS_KEY,
  setActiveModel,
  updateModel,
  updateVendor,
  VENDORS_KEY,
} from "./vendors";
import { flushVendorKeys, loadVendorKeys, resetVendorKeysForTests, vendorKeySecretName } from "./vendorKeys";

const stored = (name: string): unknown => JSON.parse(localStorage.getItem(scopedKey(name)) ?? "null");
const store = (name: string, value: unknown) => localStorage.setItem(scopedKey(name), JSON.stringify(value));

/** A secret store in memory behind the native commands. */
function secretBridge() {
  const secrets = new Map<string, string>();
  const bridge = new FakeBridge({
    secret_get: async (args) => secrets.get(String(args?.key)) ?? null,
    secret_set: async (args) => void secrets.set(String(args?.key), String(args?.value)),
    secret_delete: async (args) => void secrets.delete(String(args?.key)),
  }).install();
  return { secrets, bridge };
}

beforeEach(() => {
  localStorage.clear();
  setStorageScope("user-1");
  resetVendorStoreForTests();
  resetVendorKeysForTests();
});
afterEach(() => removeBridges());

describe("reading the stored vendor list", () => {
  it("normalises capabilities against the category and drops invalid records", () => {
    store(VENDORS_KEY, [
      { id: "v1", vendorType: "custom", models: [{ id: "pic", category: "image", capabilities: ["ocr", "bogus"] }, { id: "", category: "chat" }] },
      { id: "v2", vendorType: "kestrelwin-platform" },
      { id: "v3", vendorType: "madeup" },
      { vendorType: "openai" },
      "not a vendor",
    ]);
    const vendors = listVendors();
    expect(vendors.map((v) => v.id)).toEqual(["v1"]);
    expect(vendors[0]?.models).toEqual([{ id: "pic", category: "image", capabilities: ["image-generation", "ocr"], enabled: true }]);
    expect(vendors[0]?.label).toBe("自定义 (OpenAI 兼容)");
  });

  it.each([
    ["not JSON", "{oops"],
    ["an object", JSON.stringify({ id: "v1" })],
    ["a number", "42"],
  ])("reads a stored value that is %s as an empty list and writes nothing", (_case, raw) => {
    localStorage.setItem(scopedKey(VENDORS_KEY), raw);
    expect(listVendors()).toEqual([]);
    expect(localStorage.getItem(scopedKey(VENDORS_KEY))).toBe(raw);
  });

  it("adds the catalogue's capabilities to a stored default model and logs the growth once", () => {
    store(VENDORS_KEY, [{ id: "q", vendorType: "qwen", models: [{ id: "qwen3.6-flash", category: "chat", capabilities: ["chat"] }] }]);
    const model = listVendors()[0]?.models[0];
    expect(model?.capabilities).toEqual(["chat", "tool-calling", "vision-understanding", "ocr", "multimodal-input", "video-input"]);
    expect(model?.runtime).toEqual({ enableThinking: false });
    listVendors();
    expect(getCapabilityLogs({ source: "catalog-seed" })).toHaveLength(1);
  });
});

describe("one-time steps", () => {
  it("moves legacy providers and their active model", () => {
    localStorage.setItem(
      LEGACY_PROVIDERS_KEY,
      JSON.stringify([{ id: "p1", providerType: "deepseek", model: "deepseek-chat" }, { id: "p2", providerType: "nope" }]),
    );
    localStorage.setItem(LEGACY_ACTIVE_PROVIDER_KEY, "p1");
    const vendors = listVendors();
    expect(vendors.map((v) => [v.id, v.vendorType, v.baseUrl])).toEqual([["p1", "deepseek", "https://api.deepseek.com/v1"]]);
    expect(getActiveModels()).toEqual({ chat: { vendorId: "p1", modelId: "deepseek-chat" } });
    expect(localStorage.getItem(LEGACY_PROVIDERS_KEY)).toBeNull();
    expect(localStorage.getItem(LEGACY_ACTIVE_PROVIDER_KEY)).toBeNull();
  });

  it("retires deepseek v3.2: the model is disabled and the active chat follows to v4-flash", () => {
    localStorage.setItem(CLEANUP_FLAGS.catalog, "1");
    store(VENDORS_KEY, [{ id: "d", vendorType: "deepseek", models: [{ id: "deepseek-v3.2", category: "chat" }] }]);
    store(ACTIVE_MODELS_KEY, { chat: { vendorId: "d", modelId: "deepseek-v3.2" } });
    expect(listVendors()[0]?.models[0]?.enabled).toBe(false);
    expect(getActiveModels().chat).toEqual({ vendorId: "d", modelId: "deepseek-v4-flash" });
    expect(localStorage.getItem(CLEANUP_FLAGS.deepseek)).toBe("1");
  });

  it("prunes stored models that left the catalogue, and removes the retired hosted vendor with its bindings", () => {
    store(VENDORS_KEY, [
      { id: "o", vendorType: "openai", models: [{ id: "gpt-3.5", category: "chat" }, { id: "gpt-4o", category: "chat" }] },
      { id: "free", vendorType: "kestrelwin-free" },
    ]);
    store(ACTIVE_MODELS_KEY, { chat: { vendorId: "free", modelId: "x" } });
    store(SCENARIOS_KEY, { chat: { vendorId: "free", modelId: "x", category: "chat" } });
    const notice = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(listVendors()[0]?.models.map((m) => m.id)).toEqual(["gpt-4o"]);
    expect(stored(VENDORS_KEY)).toHaveLength(1);
    expect(stored(ACTIVE_MODELS_KEY)).toEqual({});
    expect(stored(SCENARIOS_KEY)).toEqual({});
    expect(notice).toHaveBeenCalledOnce();
    expect(String(notice.mock.calls[0]?.[0])).toContain("removed 1 legacy");
    notice.mockRestore();
  });
});

describe("changing vendors and models", () => {
  it("adds openai once and numbers custom vendors", () => {
    const first = addVendor("openai");
    const second = addVendor("openai");
    expect(second.createdId).toBe(first.createdId);
    expect(second.vendors).toHaveLength(1);
    addVendor("custom");
    const { vendors } = addVendor("custom");
    expect(vendors.filter((v) => v.vendorType === "custom").map((v) => v.label)).toEqual(["自定义厂家 1", "自定义厂家 2"]);
    expect(first.vendors[0]?.id).toMatch(/^vendor-/);
  });

  it.each([
    [() => addVendor("acme"), "unknown vendor type: acme"],
    [() => addModel(addVendor("openai").createdId, { id: "  ", category: "chat" }), "模型 ID 不能为空"],
    [() => addModel(addVendor("openai").createdId, { id: "m", category: "poetry" }), "unknown category: poetry"],
    [() => addModel(addVendor("openai").createdId, { id: "gpt-4o", category: "chat" }), "该模型已存在于「chat」分类下"],
    [
      () => updateModel(addVendor("openai").createdId, { id: "gpt-4o", category: "chat" }, { newId: "gpt-5" }),
      "「chat」分类下已存在同名模型 gpt-5",
    ],
    [() => setActiveModel("poetry", "v", "m"), "unknown category: poetry"],
  ])("refuses bad changes with their texts (%#)", (change, text) => {
    expect(change).toThrow(text);
  });

  it("picks qwen3.6-flash as the chat model when the first key is entered", () => {
    const { createdId } = addVendor("qwen");
    updateVendor(createdId, { apiKey: "sk-qwen-123456" });
    expect(getActiveModels().chat).toEqual({ vendorId: createdId, modelId: "qwen3.6-flash" });
  });

  it("keeps a renamed active model active and clears it on removal", () => {
    const { createdId } = addVendor("openai");
    setActiveModel("chat", createdId, "gpt-4o");
    updateModel(createdId, { id: "gpt-4o", category: "chat" }, { newId: "gpt-4o-renamed" });
    expect(getActiveModels().chat?.modelId).toBe("gpt-4o-renamed");
    removeModel(createdId, { id: "gpt-4o-renamed", category: "chat" });
    expect(getActiveModels().chat).toBeUndefined();
  });

  it("removes a vendor's active entries with it", () => {
    const { createdId } = addVendor("openai");
    setActiveModel("chat", createdId, "gpt-4o");
    removeVendor(createdId);
    expect(getActiveModels()).toEqual({});
  });
});

describe("keys", () => {
  it.each([
    ["abcdefghij", "abcd••••••••ghij"],
    ["   ", "未设置"],
    ["", "未设置"],
    ["12345678", "••••••••"],
  ])("masks %j as %j", (key, masked) => {
    expect(maskApiKey(key)).toBe(masked);
  });

  it("keeps a typed key in the secret store only, and reads it back after activation", async () => {
    const { secrets } = secretBridge();
    const { createdId } = addVendor("openai");
    updateVendor(createdId, { apiKey: "sk-secret-value-1" });
    await flushVendorKeys();
    expect(secrets.get(vendorKeySecretName(createdId))).toBe("sk-secret-value-1");
    expect(JSON.stringify({ ...localStorage })).not.toContain("sk-secret-value-1");
    resetVendorKeysForTests();
    expect(listVendors()[0]?.apiKey).toBe("");
    await loadVendorKeys([createdId]);
    expect(listVendors()[0]?.apiKey).toBe("sk-secret-value-1");
    removeVendor(createdId);
    await flushVendorKeys();
    expect(secrets.size).toBe(0);
  });

  it("moves a key found in the stored list into the secret store", async () => {
    const { secrets } = secretBridge();
    store(VENDORS_KEY, [{ id: "v1", vendorType: "openai", apiKey: "sk-old-version-key", models: [] }]);
    expect(listVendors()[0]?.apiKey).toBe("sk-old-version-key");
    await flushVendorKeys();
    expect(JSON.stringify(stored(VENDORS_KEY))).not.toContain("sk-old-version-key");
    expect(secrets.get(vendorKeySecretName("v1"))).toBe("sk-old-version-key");
  });

  it("keeps the capability log within its bound", () => {
    store(CAPABILITY_LOG_KEY, Array.from({ length: 1000 }, (_, i) => ({ id: `l${i}`, source: "x" })));
    store(VENDORS_KEY, [{ id: "q", vendorType: "qwen", models: [{ id: "qwen-plus", category: "chat" }] }]);
    listVendors();
    const log = stored(CAPABILITY_LOG_KEY) as Array<{ id: string }>;
    expect(log).toHaveLength(1000);
    expect(log[0]?.id).toBe("l1");
  });
});
