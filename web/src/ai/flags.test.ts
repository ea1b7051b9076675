import { afterEach, describe, expect, it } from "vitest";
import { isReadAfterSummarizeEnabled, readFlag, SETTING_KEYS } from "./flags";

afterEach(() => localStorage.clear());

describe("settings flags", () => {
  it.each([
    { stored: null, expected: true },
    { stored: "FALSE", expected: false },
    { stored: "0", expected: false },
    { stored: "yes", expected: true },
  ])("read-after-summarize stored as $stored", ({ stored, expected }) => {
    if (stored !== null) localStorage.setItem(SETTING_KEYS.readAfterSummarize, stored);
    expect(isReadAfterSummarizeEnabled()).toBe(expected);
  });

  it.each([
    { stored: null, expected: false },
    { stored: "TRUE", expected: true },
    { stored: "1", expected: true },
    { stored: "yes", expected: false },
  ])("organise menu stored as $stored", ({ stored, expected }) => {
    if (stored !== null) localStorage.setItem(SETTING_KEYS.organizeMenu, stored);
    expect(readFlag(SETTING_KEYS.organizeMenu, false)).toBe(expected);
  });
});
