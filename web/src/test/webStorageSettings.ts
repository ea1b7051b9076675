import type { SettingsBackend } from "../profile/storage";

/**
 * The page's settings kept in the test DOM's web storage, so that a unit
 * test can plant and look at them there as it always has.
 */
export function webStorageSettings(): SettingsBackend {
  return {
    get: (key) => window.localStorage.getItem(key),
    set: (key, value) => window.localStorage.setItem(key, value),
    remove: (key) => window.localStorage.removeItem(key),
    keys: () => Object.keys(window.localStorage),
  };
}
