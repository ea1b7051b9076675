/** The AI's switches in the settings dialog, each under its own unscoped key. */
import { readItem, removeItem, writeItem } from "../profile/storage";

export const SETTING_KEYS = {
  readAfterSummarize: "torva.ai.summary.readAfterSummarize",
  manualHintDisabled: "torva.ai.summary.manualHintDisabled",
  rollupAuto: "torva.ai.metadata.rollup.auto",
  organizeMenu: "torva.ai.organize.menuEnabled",
  reindexOnStart: "torva.ai.hygiene.reindexOnStart",
} as const;

/** Missing gives the default; "1" or "true" (any case) is on; anything else off. */
export function readFlag(key: string, fallback: boolean): boolean {
  const value = readItem(key);
  if (value === null) return fallback;
  const lower = value.toLowerCase();
  return lower === "1" || lower === "true";
}

/** On unless it says "0" or "false" (any case). */
export function isReadAfterSummarizeEnabled(): boolean {
  const value = readItem(SETTING_KEYS.readAfterSummarize);
  if (value === null) return true;
  const lower = value.toLowerCase();
  return lower !== "0" && lower !== "false";
}

export function isManualHintDisabled(): boolean {
  return readItem(SETTING_KEYS.manualHintDisabled) === "1";
}

export function writeFlag(key: string, on: boolean): void {
  writeItem(key, on ? "1" : "0");
}

export function setManualHintDisabled(disabled: boolean): void {
  if (disabled) writeItem(SETTING_KEYS.manualHintDisabled, "1");
  else removeItem(SETTING_KEYS.manualHintDisabled);
}
