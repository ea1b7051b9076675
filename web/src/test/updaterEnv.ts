import { vi } from "vitest";
import { dispatchBus } from "../lib/bus";
import type { KeyValueStore, NativeBridge } from "../platform/identity";
import { createUpdater, type UpdaterEnv, type VersionCheckResponse } from "../update/updater";

/** An offer as the platform server makes it for a build newer than this one. */
export const SAMPLE_OFFER: VersionCheckResponse = {
  hasUpdate: true,
  latestVersion: "0.17.0",
  downloadUrl: "http://platform.test/api/v1/version/download/Kestrelwin_0.17.0.msi",
  fileSize: 1536,
  fileSha256: "ab".repeat(32),
  decision: "recommend",
};

type Answer = (args: Record<string, unknown>) => unknown;

/** What a native side that hands installers over answers unless a test says otherwise. */
const WINDOWS_LIKE: Record<string, Answer> = {
  installer_types: () => ["msi", "exe"],
  cancel_installer_download: () => true,
};

/** A native download that runs until it is cancelled, then fails as the native side's does. */
export function downloadUntilCancelled(): Record<string, Answer> {
  let refuse: (error: Error) => void = () => undefined;
  return {
    download_installer: () => new Promise((_resolve, reject) => (refuse = reject)),
    cancel_installer_download: () => {
      refuse(new Error("下载已取消"));
      return true;
    },
  };
}

/**
 * The update service on stand-ins: a map for storage, a native side that
 * answers from a table and records its calls and listeners, fetch stubbed
 * by the test, timers from vitest, events on the real window bus.
 */
export function updaterOn(answers: Record<string, Answer> = {}, options: { desktop?: boolean; fetch?: typeof fetch; listenFails?: boolean } = {}) {
  const stored = new Map<string, string>();
  const storage: KeyValueStore = {
    read: (key) => stored.get(key) ?? null,
    write: (key, value) => void stored.set(key, value),
    remove: (key) => void stored.delete(key),
  };
  const calls: Array<{ name: string; args: Record<string, unknown> | undefined }> = [];
  const listeners = new Map<string, (payload: unknown) => void>();
  const removed: string[] = [];
  const bridge: NativeBridge = {
    isDesktop: () => options.desktop ?? true,
    invoke: async (name, args) => {
      calls.push({ name, args: args as Record<string, unknown> | undefined });
      const answer = answers[name] ?? WINDOWS_LIKE[name];
      if (answer === undefined) throw new Error(`unknown command ${name}`);
      return answer((args ?? {}) as Record<string, unknown>);
    },
    listen: async (event, handler) => {
      if (options.listenFails === true) throw new Error("stream closed");
      listeners.set(event, handler);
      return () => {
        listeners.delete(event);
        removed.push(event);
      };
    },
  };
  const events: Array<{ event: string; detail: unknown }> = [];
  const errors: Array<{ category: string; error: unknown; code: string }> = [];
  const fetchMock = vi.fn(options.fetch ?? (async () => new Response(JSON.stringify({ code: 0, msg: "", data: { id: 1 } }))));
  const env: UpdaterEnv = {
    clock: { setTimeout: (run, ms) => void setTimeout(run, ms), setInterval: (run, ms) => void setInterval(run, ms) },
    bridge,
    fetch: fetchMock as unknown as typeof fetch,
    storage,
    serverBase: () => "http://platform.test",
    dispatch: (event, detail) => {
      events.push({ event, detail });
      dispatchBus(event, detail);
    },
    reportError: (category, error, code) => void errors.push({ category, error, code }),
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.(payload);
  return { updater: createUpdater(env), bridge, stored, calls, listeners, removed, events, errors, fetchMock, emit };
}
