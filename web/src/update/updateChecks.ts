/**
 * Version checks: the silent one every six hours and the one a person starts
 * from the settings. Both announce a newer version on the bus; the dialog
 * that offers it listens there.
 */
import { BUS, dispatchBus } from "../app/bus";
import { reportError } from "../errors/errorReporter";
import { invokeCommand, isDesktopShell } from "../native/shell";
import { getPlatformBase } from "../platform/base";
import { readItem, writeItem } from "../profile/storage";
import { CURRENT_APP_VERSION, getDeviceId, getPlatformId, getUpdateTags } from "./identity";

export const SKIPPED_KEY = "kestrelwin.update.skipped";
export const CHECK_INTERVAL_MS = 21_600_000;

export interface VersionCheck {
  hasUpdate: boolean;
  latestVersion?: string | null;
  decision?: string | null;
  isForce?: boolean | null;
  [field: string]: unknown;
}

export const resolveNativeUpdateServerBase = (): string => getPlatformBase();

function skippedVersions(): string[] {
  return (readItem(SKIPPED_KEY) ?? "")
    .split(",")
    .map((v) => v.trim())
    .filter((v) => v !== "");
}

export const isVersionSkipped = (version: string): boolean => skippedVersions().includes(version);

export function skipVersion(version: string): void {
  const list = skippedVersions();
  if (version === "" || list.includes(version)) return;
  writeItem(SKIPPED_KEY, [...list, version].join(","));
}

export async function updaterPost(path: string, body: unknown): Promise<unknown> {
  const response = await fetch(resolveNativeUpdateServerBase() + path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`HTTP ${response.status} ${response.statusText} for ${path}`);
  return response.json();
}

export async function checkForUpdate(): Promise<VersionCheck> {
  const request = {
    platform: await getPlatformId(),
    currentVersion: CURRENT_APP_VERSION,
    deviceId: getDeviceId(),
    channel: "stable",
    tags: getUpdateTags(),
  };
  if (isDesktopShell()) {
    return invokeCommand<VersionCheck>("check_for_update", {
      req: { serverBase: resolveNativeUpdateServerBase(), ...request },
    });
  }
  const reply = (await updaterPost("/api/v1/version/check", request)) as { code?: number; msg?: string; data?: VersionCheck };
  if (reply.code !== 0) throw new Error(reply.msg || `版本检查失败 code=${String(reply.code)}`);
  return reply.data ?? { hasUpdate: false };
}

export function shouldPromptUpdate(check: VersionCheck): boolean {
  if (check.decision === "force" || check.isForce === true) return true;
  if (check.latestVersion) return !isVersionSkipped(check.latestVersion);
  return false;
}

export async function runCheckOnly(): Promise<VersionCheck | null> {
  try {
    const check = await checkForUpdate();
    console.info(
      `[updater] check ok hasUpdate=${String(check.hasUpdate)} latest=${String(check.latestVersion)} decision=${String(check.decision)}`,
    );
    if (check.hasUpdate && check.latestVersion && shouldPromptUpdate(check)) dispatchBus(BUS.updateAvailable, check);
    return check;
  } catch (error) {
    console.warn("[updater] check swallow error:", error);
    void reportError("updater-check", error, { errorCode: "up:check-network-fail" });
    return null;
  }
}

export async function runManualCheck(): Promise<VersionCheck> {
  const check = await checkForUpdate();
  if (check.hasUpdate && check.latestVersion) dispatchBus(BUS.updateAvailable, check);
  return check;
}
