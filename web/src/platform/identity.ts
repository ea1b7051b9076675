/**
 * Who and what this installation is: the version, the device id, the
 * platform, the update tags and the skipped versions that version checks,
 * sign-in, device registration and error reports all read.
 *
 * Every function takes its storage and bridge, defaulting to the page's
 * own, so the update service can run on stand-ins in tests.
 */
import type { CommandArgs } from "../native/bridge";
import { invokeCommand, isDesktopShell, listenNative } from "../native/shell";
import { readItem, removeItem, writeItem } from "../profile/storage";

/** The build's version, shared with the native side through one build constant. */
export const CURRENT_APP_VERSION: string = __KW_APP_VERSION__;

export const DEVICE_ID_KEY = "kestrelwin.update.deviceId";
export const SKIPPED_VERSIONS_KEY = "kestrelwin.update.skipped";
export const UPDATE_TAGS_KEY = "kestrelwin.update.tags";
export const FALLBACK_PLATFORM_ID = "desktop-windows-x64";

/** Plain-text storage that never throws: a failed read gives null, a failed write is lost. */
export interface KeyValueStore {
  read(key: string): string | null;
  write(key: string, value: string): void;
  remove(key: string): void;
}

export const localStore: KeyValueStore = { read: readItem, write: writeItem, remove: removeItem };

/** The native side as the update service sees it. */
export interface NativeBridge {
  isDesktop(): boolean;
  invoke(name: string, args?: CommandArgs): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

export const shellBridge: NativeBridge = {
  isDesktop: isDesktopShell,
  invoke: (name, args) => invokeCommand(name, args),
  listen: (event, handler) => listenNative(event, (message) => handler(message.payload)),
};

function hex(digits: number): string {
  let out = "";
  while (out.length < digits) {
    out += Math.floor(Math.random() * 0x100000000)
      .toString(16)
      .padStart(8, "0");
  }
  return out.slice(0, digits);
}

const pageUuid = (): (() => string) | null =>
  typeof crypto !== "undefined" && typeof crypto.randomUUID === "function" ? () => crypto.randomUUID() : null;

/** A random UUID, or one of the same shape where the page has no UUID function (null). */
export function newDeviceId(randomUUID: (() => string) | null = pageUuid()): string {
  if (randomUUID !== null) return randomUUID();
  return `${hex(8)}-${hex(4)}-4${hex(3)}-a${hex(3)}-${hex(12)}`;
}

export function getDeviceId(store: KeyValueStore = localStore): string {
  const stored = store.read(DEVICE_ID_KEY);
  if (stored !== null && stored !== "") return stored;
  const created = newDeviceId();
  store.write(DEVICE_ID_KEY, created);
  return created;
}

export async function getPlatformId(bridge: NativeBridge = shellBridge): Promise<string> {
  if (!bridge.isDesktop()) return FALLBACK_PLATFORM_ID;
  try {
    const id = await bridge.invoke("get_platform_id");
    return typeof id === "string" && id !== "" ? id : FALLBACK_PLATFORM_ID;
  } catch {
    return FALLBACK_PLATFORM_ID;
  }
}

/** A stored comma-separated list: pieces trimmed, empty ones dropped. */
export function splitList(stored: string | null): string[] {
  return (stored ?? "")
    .split(",")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

export function getUpdateTags(store: KeyValueStore = localStore): string[] {
  return splitList(store.read(UPDATE_TAGS_KEY));
}

/** Writes the tags comma-separated; an empty list removes the key. */
export function setUpdateTags(tags: readonly string[], store: KeyValueStore = localStore): void {
  if (tags.length === 0) store.remove(UPDATE_TAGS_KEY);
  else store.write(UPDATE_TAGS_KEY, tags.join(","));
}

export function isVersionSkipped(version: string, store: KeyValueStore = localStore): boolean {
  return splitList(store.read(SKIPPED_VERSIONS_KEY)).includes(version);
}

export function skipVersion(version: string, store: KeyValueStore = localStore): void {
  const list = splitList(store.read(SKIPPED_VERSIONS_KEY));
  if (version === "" || list.includes(version)) return;
  store.write(SKIPPED_VERSIONS_KEY, [...list, version].join(","));
}
