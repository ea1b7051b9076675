import { beforeEach, describe, expect, it, vi } from "vitest";
import { BUS } from "../lib/bus";
import type { CheckboxRequest } from "../dialogs/dialogs";
import {
  clearCapabilitiesCache,
  getCapabilitiesByGroup,
  isCapabilityEnabled,
  requireCapabilityOrConfirm,
  resetAllSkipPrompts,
  setCapabilitiesFromCatalog,
  SKIP_PROMPT_PREFIX,
  upsertCapability,
} from "./capabilities";

const CATALOG = [
  { code: "chat", name: "对话", isCore: true, defaultEnabled: false, scenarioGroup: "basic", sortOrder: 1 },
  { code: "ocr", name: "ocr", displayName: "文字识别", defaultEnabled: true, scenarioGroup: "recognition", sortOrder: 2 },
  { code: "image", name: "图片生成", defaultEnabled: false, scenarioGroup: "generation", sortOrder: 3 },
  { code: "asr", name: "语音识别", defaultEnabled: true, scenarioGroup: "recognition", sortOrder: 1 },
];

/** Answers the next checkbox question as the user would, and counts the questions. */
function answerQuestions(confirmed: boolean, checkboxChecked: boolean) {
  const asked: CheckboxRequest[] = [];
  const listener = (event: Event) => {
    const request = (event as CustomEvent<CheckboxRequest>).detail;
    asked.push(request);
    request.resolve({ confirmed, checkboxChecked });
  };
  window.addEventListener(BUS.confirmWithCheckbox, listener);
  return { asked, stop: () => window.removeEventListener(BUS.confirmWithCheckbox, listener) };
}

beforeEach(() => {
  clearCapabilitiesCache();
  localStorage.clear();
});

describe("the switch table", () => {
  it("answers true without a question before any catalogue", async () => {
    const { asked, stop } = answerQuestions(false, false);
    expect(isCapabilityEnabled("image")).toBeNull();
    await expect(requireCapabilityOrConfirm("image", "图片生成")).resolves.toBe(true);
    expect(asked).toHaveLength(0);
    stop();
  });

  it("keeps core capabilities on, and falls back to the default when a state has no enabled", () => {
    setCapabilitiesFromCatalog(CATALOG, [{ code: "chat", enabled: false }, { code: "ocr" }, { code: "image", enabled: true }]);
    expect(isCapabilityEnabled("chat")).toBe(true);
    expect(isCapabilityEnabled("ocr")).toBe(true);
    expect(isCapabilityEnabled("image")).toBe(true);
    upsertCapability("chat", false);
    expect(isCapabilityEnabled("chat")).toBe(true);
    expect(getCapabilitiesByGroup().recognition?.map((c) => [c.code, c.name])).toEqual([
      ["asr", "语音识别"],
      ["ocr", "文字识别"],
    ]);
  });
});

describe("requireCapabilityOrConfirm", () => {
  beforeEach(() => setCapabilitiesFromCatalog(CATALOG));

  it("switches on after a yes with 不再提示, then refuses silently once off again", async () => {
    const enable = vi.fn(async () => undefined);
    const first = answerQuestions(true, true);
    await expect(requireCapabilityOrConfirm("image", "图片生成", enable)).resolves.toBe(true);
    first.stop();
    expect(first.asked[0]?.message).toBe("「图片生成」能力当前为关闭状态。\n\n开启后将立即可用,关闭期间不会产生相关费用。是否现在打开?");
    expect(isCapabilityEnabled("image")).toBe(true);
    upsertCapability("image", false);
    const second = answerQuestions(true, false);
    await expect(requireCapabilityOrConfirm("image", "图片生成", enable)).resolves.toBe(false);
    expect(second.asked).toHaveLength(0);
    second.stop();
    resetAllSkipPrompts();
    expect(localStorage.getItem(`${SKIP_PROMPT_PREFIX}image`)).toBeNull();
  });

  it("sets no mark and nothing on when the user cancels", async () => {
    const { stop } = answerQuestions(false, true);
    await expect(requireCapabilityOrConfirm("image", "图片生成", async () => undefined)).resolves.toBe(false);
    stop();
    expect(localStorage.getItem(`${SKIP_PROMPT_PREFIX}image`)).toBeNull();
    expect(isCapabilityEnabled("image")).toBe(false);
  });

  it("refuses and keeps the capability off when saving fails", async () => {
    const { stop } = answerQuestions(true, false);
    await expect(requireCapabilityOrConfirm("image", "图片生成", () => Promise.reject(new Error("down")))).resolves.toBe(false);
    stop();
    expect(isCapabilityEnabled("image")).toBe(false);
  });
});
