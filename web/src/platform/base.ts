import { readItem } from "../profile/storage";

export const DEFAULT_PLATFORM_BASE = "http://127.0.0.1:3002";

/** Points every platform caller at another server (a test server, a remote one). */
export const PLATFORM_BASE_KEY = "kestrelwin.platform.base";

export function getPlatformBase(): string {
  const configured = readItem(PLATFORM_BASE_KEY)?.trim() ?? "";
  const base = configured === "" ? DEFAULT_PLATFORM_BASE : configured;
  return base.endsWith("/") ? base.slice(0, -1) : base;
}
