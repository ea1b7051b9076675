/**
 * Local storage that never fails outward, and the profile-scoped keys.
 *
 * Invariants:
 *   1. A failing read gives the caller's default; a failing write is ignored.
 *   2. Scoped keys are "kestrelwin.profile." + scope + "." + name, where the
 *      scope is "local" until an account is active, then "user-" + its id.
 */

export const LOCAL_SCOPE = "local";

let scope = LOCAL_SCOPE;

export function getStorageScope(): string {
  return scope;
}

export function setStorageScope(next: string): void {
  scope = next;
}

export function scopedKey(name: string, forScope: string = scope): string {
  return `kestrelwin.profile.${forScope}.${name}`;
}

export function readItem(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeItem(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A full or unavailable storage only loses a preference.
  }
}

export function removeItem(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // See writeItem.
  }
}

export function readJson<T>(key: string, fallback: T): T {
  const text = readItem(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

export function writeJson(key: string, value: unknown): void {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  writeItem(key, text);
}

export const readProfileItem = (name: string): string | null => readItem(scopedKey(name));
export const writeProfileItem = (name: string, value: string): void => writeItem(scopedKey(name), value);
export const removeProfileItem = (name: string): void => removeItem(scopedKey(name));
export const readProfileJson = <T>(name: string, fallback: T): T => readJson(scopedKey(name), fallback);
export const writeProfileJson = (name: string, value: unknown): void => writeJson(scopedKey(name), value);
export const removeProfileJson = (name: string): void => removeItem(scopedKey(name));

/** Profile-scoped keys in the order the first sign-in of an account copies them. */
export const PROFILE_COPY_KEYS = [
  "torva.conversations.v1",
  "torva.conversationEvents.v1",
  "torva.aiVendors.v2",
  "torva.aiActiveModels.v1",
  "torva.aiScenarios.v1",
  "torva.aiAgentLoopConfig",
  "torva.ai.summary.readAfterSummarize",
  "torva.ai.summary.manualHintDisabled",
  "torva.aiCapabilityLog.v1",
  "kestrelwin.newUserWelcomed",
  "torva.paneWidths.v1",
  "torva.moduleSidebar.expanded",
] as const;

/**
 * Gives an account the machine-wide values it has no value of its own for.
 * Values written under the "local" scope are not copied: only unscoped keys.
 */
export function copyUnscopedIntoScope(target: string): void {
  for (const name of PROFILE_COPY_KEYS) {
    try {
      const existing = readItem(scopedKey(name, target));
      if (existing !== null && existing !== "") continue;
      const unscoped = readItem(name);
      if (unscoped !== null) writeItem(scopedKey(name, target), unscoped);
    } catch {
      // One key that cannot be copied does not stop the others.
    }
  }
}
