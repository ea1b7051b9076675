/**
 * Native command transport: the one way the UI reaches the desktop shell.
 *
 * Invariants:
 *   1. The mode is decided at every call, never cached, so a service can take
 *      its HTTP route whenever the page runs without the shell.
 *   2. Outside the shell nothing is attempted: the calls fail before touching
 *      the network or a bridge.
 *   3. Answers and native error texts pass through unchanged; callers decide
 *      what the user sees. A call that never reached the program fails with
 *      `PROGRAM_UNREACHABLE`, whatever the browser's words for it.
 */
import type { CommandArgs, KestrelBridge, NativeEventHandler, Unlisten } from "./bridge";

export const DESKTOP_SHELL_NAME = "Kestrelwin";

/** The error text of a call that never reached the program (it stopped, or the connection to it is gone). */
export const PROGRAM_UNREACHABLE = "the program cannot be reached";

export function isDesktopShell(): boolean {
  if (typeof window === "undefined") {
    return false;
  }
  return window.__kestrel !== undefined || window.__kestrelPage !== undefined;
}

/** Whether the host can show its own dialogs, such as the folder picker. */
export function hasNativeDialogs(): boolean {
  return isDesktopShell() && window.__kestrel?.nativeDialogs !== false;
}

function outsideShellError(what: string): Error {
  return new Error(`${what} called outside ${DESKTOP_SHELL_NAME}`);
}

function requireBridge(what: string): KestrelBridge {
  const bridge = isDesktopShell() ? window.__kestrel : undefined;
  if (bridge === undefined) {
    throw outsideShellError(what);
  }
  return bridge;
}

/**
 * The result type is the caller's claim about the command's record; the
 * native side is the authority on its shape.
 */
export async function invokeCommand<T = unknown>(name: string, args?: CommandArgs): Promise<T> {
  const bridge = requireBridge(`invokeCommand('${name}')`);
  return (await bridge.invoke(name, args)) as T;
}

export async function listenNative<T = unknown>(
  eventName: string,
  handler: NativeEventHandler<T>,
): Promise<Unlisten> {
  const bridge = requireBridge(`listenNative('${eventName}')`);
  return bridge.listen(eventName, handler as NativeEventHandler);
}

/** What the window's close button awaits first; nothing where the page has no window of its own. */
export function setWindowCloseGuard(guard: (() => Promise<boolean>) | null): void {
  if (isDesktopShell()) window.__kestrel?.setCloseGuard?.(guard);
}

export function toAssetUrl(path: string): string {
  return requireBridge("toAssetUrl").convertFileSrc(path, "asset");
}
