/**
 * Who and what this installation is: the version, the device id, the
 * platform and the update tags that version checks, sign-in, device
 * registration and error reports all send.
 */
import { invokeCommand, isDesktopShell } from "../native/shell";
import { readItem, removeItem, writeItem } from "../profile/storage";

/** Must equal the native application's version: the update check sends it. */
export const CURRENT_APP_VERSION = "0.16.0";

export const DEVICE_ID_KEY = "kestrelwin.update.deviceId";
export const UPDATE_TAGS_KEY = "kestrelwin.update.tags";
export const FALLBACK_PLATFORM_ID = "desktop-windows-x64";

function hex(digits: number): string {
  let out = "";
  while (out.length < digits) {
    out += Math.floor(Math.random() * 0x100000000)
      .toString(16)
      .padStart(8, "0");
  }
  return out.slice(0, digits);
}

function newDeviceId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") {
    return crypto.randomUUID();
  }
  return `${hex(8)}-${hex(4)}-4${hex(3)}-a${hex(3)}-${hex(12)}`;
}

export function getDeviceId(): string {
  const stored = readItem(DEVICE_ID_KEY);
  if (stored !== null && stored !== "") return stored;
  const created = newDeviceId();
  writeItem(DEVICE_ID_KEY, created);
  return created;
}

export async function getPlatformId(): Promise<string> {
  if (!isDesktopShell()) return FALLBACK_PLATFORM_ID;
  try {
    const id = await invokeCommand<unknown>("get_platform_id");
    return typeof id === "string" && id !== "" ? id : FALLBACK_PLATFORM_ID;
  } catch {
    return FALLBACK_PLATFORM_ID;
  }
}

export function getUpdateTags(): string[] {
  const stored = readItem(UPDATE_TAGS_KEY) ?? "";
  return stored
    .split(",")
    .map((tag) => tag.trim())
    .filter((tag) => tag !== "");
}

/** Writes the tags comma-separated; an empty list removes the key. */
export function setUpdateTags(tags: readonly string[]): void {
  if (tags.length === 0) removeItem(UPDATE_TAGS_KEY);
  else writeItem(UPDATE_TAGS_KEY, tags.join(","));
}
