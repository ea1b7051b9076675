import { beforeEach, describe, expect, it } from "vitest";
import { PLATFORM_CATALOG_KEY } from "../account/aiSession";
import { scopedKey, setStorageScope } from "../profile/storage";
import {
  AI_SOURCE_KEY,
  findCapableModelsForScenario,
  getModelForScenario,
  getScenarioForFileExtension,
  getScenarioMap,
  SCENE_OVERRIDES_KEY,
  setScenarioBinding,
} from "./scenarios";
import { addVendor, resetVendorStoreForTests, SCENARIOS_KEY, setActiveModel, updateModel } from "./vendors";

beforeEach(() => {
  localStorage.clear();
  setStorageScope("user-1");
  resetVendorStoreForTests();
});

describe("official routing", () => {
  it("serves chat with kw-auto and no music without a catalogue", () => {
    expect(getModelForScenario("chat")).toMatchObject({
      vendor: { vendorType: "kestrelwin-platform", label: "Kestrelwin" },
      model: { id: "kw-auto", displayName: "kw-auto", category: "chat", capabilities: ["tool-calling", "chat"] },
      source: "active",
    });
    expect(getModelForScenario("music")).toBeNull();
    expect(getModelForScenario("poetry")).toBeNull();
  });

  it("takes an override first, then the catalogue's default and facts", () => {
    localStorage.setItem(
      PLATFORM_CATALOG_KEY,
      JSON.stringify({ models: [{ id: "kw-x", displayName: "X 模型", category: "chat", capabilities: ["chat"] }], defaults: { chat: "kw-x" } }),
    );
    expect(getModelForScenario("chat")?.model).toMatchObject({ id: "kw-x", displayName: "X 模型", capabilities: ["chat"] });
    localStorage.setItem(SCENE_OVERRIDES_KEY, JSON.stringify({ chat: "kw-y" }));
    expect(getModelForScenario("chat")?.model.id).toBe("kw-y");
  });
});

describe("own vendors", () => {
  beforeEach(() => localStorage.setItem(AI_SOURCE_KEY, "byok"));

  it("falls through a disabled binding to the category's active model, and ignores a removed vendor", () => {
    const { createdId } = addVendor("openai");
    setScenarioBinding("summary", { vendorId: createdId, modelId: "gpt-4o-mini", category: "chat" });
    setActiveModel("chat", createdId, "gpt-4o");
    expect(getModelForScenario("summary")).toMatchObject({ model: { id: "gpt-4o-mini" }, source: "binding" });
    updateModel(createdId, { id: "gpt-4o-mini", category: "chat" }, { enabled: false });
    expect(getModelForScenario("summary")).toMatchObject({ model: { id: "gpt-4o" }, source: "active" });
    setScenarioBinding("vision", { vendorId: "gone", modelId: "gpt-4o", category: "chat" });
    expect(getModelForScenario("vision")?.source).toBe("active");
  });

  it("answers nothing when neither a binding nor an active model resolves", () => {
    addVendor("openai");
    expect(getModelForScenario("chat")).toBeNull();
  });

  it("rewrites legacy scenario ids, keeping the current key's value", () => {
    localStorage.setItem(
      scopedKey(SCENARIOS_KEY),
      JSON.stringify({
        "summary-text": { vendorId: "a", modelId: "old", category: "chat" },
        chat: { vendorId: "a", modelId: "new", category: "chat" },
        "summary-image": { vendorId: "a", modelId: "eye", category: "chat" },
      }),
    );
    const map = getScenarioMap();
    expect(map.chat?.modelId).toBe("new");
    expect(map.vision?.modelId).toBe("eye");
    expect(Object.keys(JSON.parse(localStorage.getItem(scopedKey(SCENARIOS_KEY)) ?? "{}")).sort()).toEqual(["chat", "vision"]);
  });

  it("lists only models that meet every required group", () => {
    addVendor("deepseek");
    expect(findCapableModelsForScenario("chat").map((c) => c.model.id)).toEqual(["deepseek-v4-pro", "deepseek-v4-flash", "deepseek-chat"]);
    expect(findCapableModelsForScenario("vision")).toEqual([]);
  });

  it("refuses an unknown scenario binding", () => {
    expect(() => setScenarioBinding("poetry", { vendorId: "a", modelId: "b", category: "chat" })).toThrow("unknown scenario: poetry");
  });
});

describe("file extensions", () => {
  it.each([
    ["report.PDF", null],
    ["photo.JPG", "vision"],
    ["wav", "asr"],
    ["backup.tar.gz", null],
    ["clip.webm", "video"],
    ["odd.", null],
    ["name.j-pg", null],
  ])("%s → %s", (name, scenario) => {
    expect(getScenarioForFileExtension(name)).toBe(scenario);
  });
});
