/**
 * The platform server's base address: one setting for every caller, and
 * only ever the one the program gave. The page asks the native side once at
 * start (`get_platform_base`), which answers the base with the run's secret
 * of a server the program started (empty for a base elsewhere): that server
 * answers nothing without it, since any process on the machine can reach
 * its port and write any Origin, so every request there carries it
 * (`platformHeaders`). Passwords, tokens and device ids go to that
 * address alone: without an answer (no program behind the page, a page
 * without a valid token, a program that started no platform server) there
 * is no base, nothing is sent, and no address is ever guessed; nor is one
 * that a former run gave kept once the serve host refuses the page's token
 * or the page takes a new one. Nothing the page keeps, nor anything in the
 * browser's storage, replaces the program's answer: a test reaches a
 * platform server of its own through the program (KESTRELWIN_PLATFORM_BASE).
 */
import { BUS, listenBus } from "../lib/bus";
import { isRecord } from "../lib/isRecord";
import { invokeCommand, isDesktopShell, PROGRAM_UNREACHABLE } from "../native/shell";
import { ServeTokenRefused } from "../native/serveBridge";
import { texts } from "./texts";

/**
 * What the program said: a base; that it reached no program ("unreached":
 * none behind the page, or a token the program refuses); or the program's
 * own reason for having none.
 */
export type PlatformBaseAnswer =
  | { kind: "given"; base: string; secret: string }
  | { kind: "unreached" }
  | { kind: "refused"; reason: string };

const UNREACHED: PlatformBaseAnswer = { kind: "unreached" };

/** The header the platform server the program started reads the run's secret from. */
export const PLATFORM_SECRET_HEADER = "X-Kestrelwin-Secret";

let answer: PlatformBaseAnswer | null = null;
let asking: Promise<PlatformBaseAnswer> | null = null;

function withoutSlash(base: string): string {
  return base.endsWith("/") ? base.slice(0, -1) : base;
}

function refusal(error: unknown): PlatformBaseAnswer {
  if (error instanceof ServeTokenRefused) return UNREACHED;
  const reason = error instanceof Error ? error.message : String(error);
  return reason === PROGRAM_UNREACHABLE ? UNREACHED : { kind: "refused", reason };
}

async function askNative(): Promise<PlatformBaseAnswer> {
  if (!isDesktopShell()) return UNREACHED;
  try {
    const given = await invokeCommand<unknown>("get_platform_base");
    if (!isRecord(given) || typeof given.base !== "string" || given.base.trim() === "") return UNREACHED;
    const secret = typeof given.secret === "string" ? given.secret : "";
    return { kind: "given", base: withoutSlash(given.base.trim()), secret };
  } catch (error) {
    return refusal(error);
  }
}

function nativeAnswered(): Promise<PlatformBaseAnswer> {
  if (asking === null) {
    // An answer that comes after the question was dropped (a new token) is not kept.
    const current: Promise<PlatformBaseAnswer> = askNative().then((given) => {
      if (asking === current) answer = given;
      return given;
    });
    asking = current;
  }
  return asking;
}

// A refused token leaves the page no program; a new one may belong to a new
// run with a base of its own, so it is asked again.
listenBus(BUS.serveTokenRefused, () => {
  answer = UNREACHED;
  asking = Promise.resolve(UNREACHED);
});
listenBus(BUS.serveTokenChanged, () => {
  answer = null;
  asking = null;
  void nativeAnswered();
});

/** Asks the native side for its base once, however many callers wait for it. */
export async function loadNativePlatformBase(): Promise<void> {
  await nativeAnswered();
}

/** What the program answered; "unreached" until it has. */
export function platformBaseAnswer(): PlatformBaseAnswer {
  return answer ?? UNREACHED;
}

/** The base once the program gave one; null before and without. */
export function getPlatformBase(): string | null {
  const given = platformBaseAnswer();
  return given.kind === "given" ? given.base : null;
}

/** What every request to the platform carries: the run's secret of a server the program started. */
export function platformHeaders(): Record<string, string> {
  const given = platformBaseAnswer();
  return given.kind === "given" && given.secret !== "" ? { [PLATFORM_SECRET_HEADER]: given.secret } : {};
}

/** The base, for a caller that cannot wait for it: fails when the program gave none. */
export function requirePlatformBase(): string {
  const base = getPlatformBase();
  if (base === null) throw new Error(texts.noBase);
  return base;
}

/** The base once the native side has answered; null when it gave none. */
export async function answeredPlatformBase(): Promise<string | null> {
  await nativeAnswered();
  return getPlatformBase();
}

export function resetPlatformBaseForTests(): void {
  answer = null;
  asking = null;
}
