/**
 * The page-facing bridge that every host of the desktop shell (window, serve)
 * installs as `window.__kestrel` before any page script runs. The UI relies on
 * these three operations only; how a host carries them is its own business.
 */

/** A command's argument object: camelCase argument names to JSON values. */
export type CommandArgs = Readonly<Record<string, unknown>>;

/** One delivery of a native event to one subscription. */
export interface NativeEvent<T = unknown> {
  event: string;
  /** The subscription id that this delivery belongs to. */
  id: number;
  payload: T;
}

export type NativeEventHandler<T = unknown> = (message: NativeEvent<T>) => void;

export type Unlisten = () => void;

export interface KestrelBridge {
  /** Resolves with the command's JSON result; rejects with the native error text. */
  invoke(name: string, args?: CommandArgs): Promise<unknown>;
  listen(event: string, handler: NativeEventHandler): Promise<Unlisten>;
  convertFileSrc(path: string, protocol?: string): string;
  /**
   * The window's close button awaits `guard` first and closes only when it
   * answers true; offered where the host has a window of its own.
   */
  setCloseGuard?(guard: (() => Promise<boolean>) | null): void;
  /** False where the host shows no native dialogs (a page served to a browser); absent means it does. */
  readonly nativeDialogs?: boolean;
}

declare global {
  interface Window {
    __kestrel?: KestrelBridge;
    /** Optional ready-made page interface; a host only offers it beside the bridge. */
    __kestrelPage?: unknown;
  }
}
