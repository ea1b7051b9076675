/**
 * The user's switches of hosted AI capabilities, and the check a feature runs
 * before it starts: a switched-off capability is turned on after asking, or
 * refused. The table is empty until a catalogue is loaded, and an unknown
 * capability is always allowed, so a missing or stale catalogue never blocks
 * a feature.
 */
import { saveUserCapabilities } from "../account";
import { confirmWithCheckbox } from "../dialogs/dialogs";
import { aiTexts } from "./texts";
import { isRecord } from "../lib/isRecord";
import { itemKeys, readItem, removeItem, writeItem } from "../profile/storage";

export const SKIP_PROMPT_PREFIX = "capability-skip-prompt.";

export interface CapabilityFacts {
  isCore: boolean;
  scenarioGroup: string;
  scenarioId: string;
  groupName: string;
  displayName: string;
  sortOrder: number;
}

export interface CapabilityView extends CapabilityFacts {
  code: string;
  name: string;
  enabled: boolean;
}

const states = new Map<string, boolean>();
const facts = new Map<string, CapabilityFacts>();

const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function setCapabilitiesFromCatalog(entries: unknown[], userStates?: unknown[]): void {
  states.clear();
  facts.clear();
  const saved = new Map<string, unknown>();
  for (const s of userStates ?? []) if (isRecord(s) && typeof s.code === "string") saved.set(s.code, s.enabled);
  for (const entry of entries) {
    if (!isRecord(entry) || typeof entry.code !== "string" || entry.code === "") continue;
    const isCore = entry.isCore === true;
    const stored = saved.get(entry.code);
    states.set(entry.code, isCore ? true : typeof stored === "boolean" ? stored : entry.defaultEnabled === true);
    facts.set(entry.code, {
      isCore,
      scenarioGroup: str(entry.scenarioGroup),
      scenarioId: str(entry.scenarioId),
      groupName: str(entry.groupName),
      displayName: str(entry.displayName) || str(entry.name),
      sortOrder: typeof entry.sortOrder === "number" ? entry.sortOrder : 0,
    });
  }
}

export function upsertCapability(code: string, enabled: boolean): void {
  if (!enabled && facts.get(code)?.isCore) return;
  states.set(code, enabled);
}

export const getCapabilitiesAsRecord = (): Record<string, boolean> => Object.fromEntries(states);
export const isCapabilityEnabled = (code: string): boolean | null => states.get(code) ?? null;
export const getIsCore = (code: string): boolean => facts.get(code)?.isCore === true;

export function getCapabilitiesByGroup(): Record<string, CapabilityView[]> {
  const groups: Record<string, CapabilityView[]> = {};
  for (const [code, enabled] of states) {
    const f = facts.get(code);
    if (!f) continue;
    const key = f.scenarioGroup || "other";
    (groups[key] ??= []).push({ code, name: f.displayName, enabled, ...f });
  }
  for (const list of Object.values(groups)) list.sort((a, b) => a.sortOrder - b.sortOrder);
  return groups;
}

export function clearCapabilitiesCache(): void {
  states.clear();
  facts.clear();
}

export function resetAllSkipPrompts(): void {
  for (const key of itemKeys()) if (key.startsWith(SKIP_PROMPT_PREFIX)) removeItem(key);
}

function skipMarkSet(code: string): boolean {
  return readItem(SKIP_PROMPT_PREFIX + code) === "1";
}

function setSkipMark(code: string): void {
  // Refused, the question simply comes again next time.
  writeItem(SKIP_PROMPT_PREFIX + code, "1");
}

async function enableOnPlatform(code: string): Promise<void> {
  await saveUserCapabilities({ ...getCapabilitiesAsRecord(), [code]: true });
  states.set(code, true);
}

/** Whether the feature may run; asks to switch an off capability on. */
export async function requireCapabilityOrConfirm(
  code: string,
  displayName: string,
  enable: (code: string) => Promise<void> = enableOnPlatform,
): Promise<boolean> {
  if (getIsCore(code)) return true;
  const enabled = isCapabilityEnabled(code);
  if (enabled === null || enabled) return true;
  if (skipMarkSet(code)) return false;
  const t = aiTexts.capabilities;
  const answer = await confirmWithCheckbox(t.askMessage(displayName), {
    title: t.askTitle,
    kind: "info",
    checkbox: { label: t.skipLabel, defaultChecked: false },
  });
  if (!answer.confirmed) return false;
  if (answer.checkboxChecked) setSkipMark(code);
  try {
    await enable(code);
    states.set(code, true);
    return true;
  } catch {
    return false;
  }
}
