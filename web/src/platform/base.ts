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
let nativeAnswer: Promise<boolean> | null = null;

function withoutSlash(base: string): string {
  return base.endsWith("/") ? base.slice(0, -1) : base;
}

function configuredBase(): string | null {
  const configured = readItem(PLATFORM_BASE_KEY)?.trim() ?? "";
  return configured === "" ? null : withoutSlash(configured);
}

/** True when the native side gave a base, or when there is no native side to ask. */
async function askNative(): Promise<boolean> {
  if (!isDesktopShell()) return true;
  try {
    const base = await invokeCommand<unknown>("get_platform_base");
    if (typeof base !== "string" || base.trim() === "") return false;
    nativeBase = withoutSlash(base.trim());
    return true;
  } catch {
    return false;
  }
}

function nativeAnswered(): Promise<boolean> {
  nativeAnswer ??= askNative();
  return nativeAnswer;
}

/**
 * Asks the native side for its base once, however many callers wait for it;
 * a failure keeps the default for getPlatformBase.
 */
export async function loadNativePlatformBase(): Promise<void> {
  await nativeAnswered();
}

export function getPlatformBase(): string {
  return configuredBase() ?? nativeBase ?? DEFAULT_PLATFORM_BASE;
}

/**
 * The base once the native side has answered; null inside the shell when it
 * gave none. For what must never go to the default address on a guess
 * (whatever else listens there would receive it).
 */
export async function answeredPlatformBase(): Promise<string | null> {
  const given = await nativeAnswered();
  return configuredBase() ?? (given ? getPlatformBase() : null);
}

export function resetPlatformBaseForTests(): void {
  nativeBase = null;
  nativeAnswer = null;
}
