import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setStorageScope } from "../../profile/storage";
import { FakeBridge, removeBridges } from "../../test/fakeBridge";
import { resetVendorKeysForTests, vendorKeySecretName } from "../vendorKeys";
import { getScenarioMap } from "../scenarios";
import { addVendor, getActiveModels, listVendors, resetVendorStoreForTests, type AiModelConfig } from "../vendors";
import { candidateModels, fetchAndMergeModels, recommendedModel, requirementText, saveTypedKey, testAndBind, vendorChoices } from "./wizardFlow";

vi.mock("../../errors/errorReporter", () => ({ reportError: async () => undefined }));

beforeEach(() => {
  localStorage.clear();
  setStorageScope("user-1");
  resetVendorStoreForTests();
  resetVendorKeysForTests();
});
afterEach(() => removeBridges());

const chat = (id: string, label?: string): AiModelConfig =>
  ({ id, category: "chat", capabilities: ["chat"], enabled: true, ...(label ? { label } : {}) }) as AiModelConfig;

describe("choices", () => {
  it("orders vendors domestic, overseas, local and leaves custom out", () => {
    expect(vendorChoices()).toEqual(["deepseek", "qwen", "zhipu", "moonshot", "baidu", "openai", "anthropic", "google", "ollama"]);
  });

  it.each([
    [[chat("qwen-max"), chat("qwen3.6-flash")], "qwen3.6-flash"],
    [[chat("gemini-flash-thinking"), chat("glm-4.5-flash")], "glm-4.5-flash"],
    [[chat("m-lite", "Lite preview"), chat("m-small")], "m-small"],
    [[chat("x-mini-exp"), chat("y-mini")], "y-mini"],
    [[chat("a-thinking"), chat("b")], "a-thinking"],
  ])("recommends a light model that is no thinking or preview variant (%#)", (models, id) => {
    expect(recommendedModel(models)?.id).toBe(id);
  });

  it("offers only the models that meet the scenario, and says what is needed", () => {
    const { createdId } = addVendor("deepseek");
    const vendor = listVendors().find((v) => v.id === createdId)!;
    expect(candidateModels(vendor, "vision")).toEqual([]);
    expect(requirementText("video")).toBe("视频输入 + 视觉理解");
    expect(requirementText("asr")).toBe("语音识别 或 音频理解");
  });
});

describe("model lists", () => {
  it("keeps the catalogue models when the fetch fails, and merges fetched ones by guessed category", async () => {
    const { createdId } = addVendor("ollama");
    vi.stubGlobal("fetch", vi.fn(async () => {
      throw new TypeError("Failed to fetch");
    }));
    const warned = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(await fetchAndMergeModels(createdId)).toBeNull();
    expect(warned).toHaveBeenCalledWith(expect.stringContaining("listModels"), expect.anything());
    const before = listVendors()[0]?.models.length ?? 0;
    expect(before).toBeGreaterThan(0);
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => new Response(JSON.stringify({ models: [{ id: "bge-m3" }, { id: "qwen3:8b" }, { id: "happyhorse-1.0-t2v" }] }), {
        headers: { "Content-Type": "application/json" },
      })),
    );
    expect(await fetchAndMergeModels(createdId)).toBe(2);
    const models = listVendors()[0]?.models ?? [];
    expect(models).toHaveLength(before + 1);
    expect(models.find((m) => m.id === "bge-m3")).toMatchObject({ category: "embedding", capabilities: ["embedding"] });
  });
});

describe("testing and binding", () => {
  it("binds a passing model, adds its hit capabilities and makes it active", async () => {
    const { createdId } = addVendor("deepseek");
    vi.stubGlobal(
      "fetch",
      vi.fn(async (_u: RequestInfo | URL, init?: RequestInit) => {
        const body = JSON.parse(String(init?.body)) as Record<string, unknown>;
        const calls = body.tools ? [{ id: "c", type: "function", function: { name: "add", arguments: "{}" } }] : undefined;
        return new Response(JSON.stringify({ content: "你好", ...(calls ? { tool_calls: calls } : {}) }), {
          headers: { "Content-Type": "application/json" },
        });
      }),
    );
    const outcome = await testAndBind(createdId, "deepseek-v4-flash", "chat");
    expect(outcome.ok).toBe(true);
    expect(getScenarioMap().chat).toEqual({ vendorId: createdId, modelId: "deepseek-v4-flash", category: "chat" });
    expect(getActiveModels().chat).toEqual({ vendorId: createdId, modelId: "deepseek-v4-flash" });
  });

  it("leaves the bindings alone when the test fails", async () => {
    const { createdId } = addVendor("deepseek");
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ error: "vendor HTTP 401: bad key" }), { status: 401 })));
    const outcome = await testAndBind(createdId, "deepseek-v4-flash", "chat");
    expect(outcome.ok).toBe(false);
    expect(getScenarioMap()).toEqual({});
  });

  it("saves a typed key over a stored one in the secret store before the test, and ignores a blank one", async () => {
    const secrets = new Map<string, string>();
    new FakeBridge({
      // The store answers late, as the native side may: the save must still be done when the test starts.
      secret_set: (args) => new Promise((resolve) => setTimeout(() => resolve(void secrets.set(String(args?.key), String(args?.value))), 20)),
      secret_delete: async (args) => void secrets.delete(String(args?.key)),
    }).install();
    const { createdId } = addVendor("deepseek");
    const vendor = () => listVendors().find((v) => v.id === createdId)!;
    const stored = () => secrets.get(vendorKeySecretName(createdId));
    await saveTypedKey(vendor(), "sk-first-key-001");
    expect([vendor().apiKey, stored()]).toEqual(["sk-first-key-001", "sk-first-key-001"]);
    await saveTypedKey(vendor(), "   ");
    expect([vendor().apiKey, stored()]).toEqual(["sk-first-key-001", "sk-first-key-001"]);
    await saveTypedKey(vendor(), "sk-second-key-02");
    expect([vendor().apiKey, stored()]).toEqual(["sk-second-key-02", "sk-second-key-02"]);
    expect(JSON.stringify({ ...localStorage })).not.toContain("sk-second-key-02");
  });

  it("says a key the program could not write is not saved, keeps the stored one, and writes it when saved again", async () => {
    const secrets = new Map<string, string>();
    let full = false;
    new FakeBridge({
      secret_set: async (args) => {
        if (full) throw new Error("secrets: No space left on device");
        secrets.set(String(args?.key), String(args?.value));
      },
    }).install();
    const { createdId } = addVendor("deepseek");
    const vendor = () => listVendors().find((v) => v.id === createdId)!;
    const stored = () => secrets.get(vendorKeySecretName(createdId));
    await saveTypedKey(vendor(), "sk-first-key-001");
    full = true;
    await expect(saveTypedKey(vendor(), "sk-second-key-02")).rejects.toThrow("API Key 没能写入本机存储(磁盘可能已满),没有保存。");
    expect([vendor().apiKey, stored()]).toEqual(["sk-first-key-001", "sk-first-key-001"]);
    full = false;
    await saveTypedKey(vendor(), "sk-second-key-02");
    expect([vendor().apiKey, stored()]).toEqual(["sk-second-key-02", "sk-second-key-02"]);
  });
});
