/**
 * The page's settings, which never fail outward, and the profile-scoped keys.
 *
 * Invariants:
 *   1. A failing read gives the caller's default; a failing write is ignored.
 *   2. Scoped keys are "kestrelwin.profile." + scope + "." + name, where the
 *      scope is "local" until an account is active, then "user-" + its id.
 *   3. Nothing is read from or written to the browser's storage: the values
 *      live where the installed backend keeps them, which in a page of the
 *      program is the program's store (`pageStore.ts`), read once before the
 *      first render. Until one is installed they are kept in memory only.
 */

export const LOCAL_SCOPE = "local";

/** Where the settings live; reads are synchronous, so a backend holds them in memory. */
export interface SettingsBackend {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
  keys(): string[];
}

/** Settings held in memory for this page only. */
export function memorySettings(entries: Iterable<readonly [string, string]> = []): SettingsBackend {
  const values = new Map<string, string>(entries);
  return {
    get: (key) => values.get(key) ?? null,
    set: (key, value) => void values.set(key, value),
    remove: (key) => void values.delete(key),
    keys: () => [...values.keys()],
  };
}

let backend: SettingsBackend = memorySettings();

export function useSettingsBackend(next: SettingsBackend): void {
  backend = next;
}

let scope = LOCAL_SCOPE;

/** Which host's page this is: the window's, or a page `--serve` served (the default, as the less trusted). */
export type PageHostKind = "window" | "serve";
let host: PageHostKind = "serve";

export function setPageHost(next: PageHostKind): void {
  host = next;
}

/**
 * The key of a value that belongs to the program that made it: a sign-in,
 * the AI device session, remembered credentials. The window's page and a
 * served page on the same data folder keep theirs apart, so that one never
 * opens the other's account.
 */
export function hostKey(key: string): string {
  return host === "window" ? key.replace(/^kestrelwin\./, "kestrelwin.window.") : key;
}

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
    return backend.get(key);
  } catch {
    return null;
  }
}

export function writeItem(key: string, value: string): void {
  try {
    backend.set(key, value);
  } catch {
    // A refused write only loses a preference.
  }
}

/** As writeItem, for a caller that tells of a refused write: it throws. */
export function storeItem(key: string, value: string): void {
  backend.set(key, value);
}

export function removeItem(key: string): void {
  try {
    backend.remove(key);
  } catch {
    // See writeItem.
  }
}

/** Every key that holds a value. */
export function itemKeys(): string[] {
  try {
    return backend.keys();
  } catch {
    return [];
  }
}

/** A stored value's JSON, or `fallback` when there is none or it is not JSON. */
export function parsedJson<T>(text: string | null, fallback: T): T {
  if (text === null) return fallback;
  try {
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

export function readJson<T>(key: string, fallback: T): T {
  return parsedJson(readItem(key), fallback);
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

/** Profile-scoped names whose values say where AI requests go. */
export const SCOPED_AI_ROUTING: readonly string[] = ["torva.aiVendors.v2", "torva.aiActiveModels.v1", "torva.aiScenarios.v1"];

/** Read and written unscoped, so never moved into an account. */
const READ_UNSCOPED: readonly string[] = ["torva.ai.summary.readAfterSummarize", "torva.ai.summary.manualHintDisabled"];

/** Where a value that routes AI requests waits for the person to confirm it (`heldAi.ts`). */
export const heldKey = (key: string): string => `kestrelwin.carried.${key}`;

/**
 * Gives an account the machine-wide values it has no value of its own for.
 * Values written under the "local" scope are not copied: only unscoped keys.
 *
 * Values of no account were made by whoever used the program before
 * accounts, so they are moved into the first account that signs in, never
 * copied into every account. Those that route AI requests are held aside
 * for that account to confirm instead of being used.
 */
export function copyUnscopedIntoScope(target: string): void {
  for (const name of PROFILE_COPY_KEYS) {
    if (READ_UNSCOPED.includes(name)) continue;
    try {
      const unscoped = readItem(name);
      if (unscoped === null) continue;
      const moveTo = SCOPED_AI_ROUTING.includes(name) ? heldKey(name) : scopedKey(name, target);
      const existing = readItem(moveTo);
      if (existing === null || existing === "") writeItem(moveTo, unscoped);
      removeItem(name);
    } catch {
      // One key that cannot be moved does not stop the others.
    }
  }
}
