/**
 * The platform server's base address: one setting for every caller. Inside
 * the desktop shell the native side holds it (and starts the local server
 * there), so the page asks once at start; a value stored under
 * PLATFORM_BASE_KEY overrides both.
 */
import { invokeCommand, isDesktopShell } from "../native/shell";
import { readItem } from "../profile/storage";

export const DEFAULT_PLATFORM_BASE = "http://127.0.0.1:3002";
export const PLATFORM_BASE_KEY = "kestrelwin.platform.base";

let nativeBase: string | null = null;

function withoutSlash(base: string): string {
  return base.endsWith("/") ? base.slice(0, -1) : base;
}

/** Asks the native side for its base; a failure keeps the default. */
export async function loadNativePlatformBase(): Promise<void> {
  if (!isDesktopShell()) return;
  try {
    const base = await invokeCommand<unknown>("get_platform_base");
    if (typeof base === "string" && base.trim() !== "") nativeBase = withoutSlash(base.trim());
  } catch {
    // An older native side without the command serves the default address.
  }
}

export function getPlatformBase(): string {
  const configured = readItem(PLATFORM_BASE_KEY)?.trim() ?? "";
  if (configured !== "") return withoutSlash(configured);
  return nativeBase ?? DEFAULT_PLATFORM_BASE;
}
