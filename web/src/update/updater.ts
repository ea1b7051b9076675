/**
 * The update service: when to look for a newer build, whether to offer it,
 * and the way from a person's click to the installer's hand-over. It holds
 * no React and no globals of its own: the clock, the native bridge, fetch,
 * the storage and the bus are handed in, so tests drive every path.
 *
 * Invariants:
 *   1. Silent checks never throw; what fails is logged and reported.
 *   2. Only the `path` that `download_installer` answered in this flow is
 *      handed to `launch_installer`.
 *   3. The native progress listener is removed on every path once the
 *      download call has ended.
 *   4. Install reports never throw and never hold the flow up.
 *   5. Nothing is downloaded that the platform cannot install: the flow
 *      asks the native side which installer types it hands over first.
 *   6. A cancelled flow ends quietly: no error, no report, no hand-over.
 *      Its download is named, so a cancel reaches it even when it comes
 *      before the native side has started it; a flow cancelled before it
 *      asked for the download does not ask.
 */
import {
  CURRENT_APP_VERSION,
  getDeviceId,
  getPlatformId,
  getUpdateTags,
  isVersionSkipped,
  newDeviceId,
  skipVersion,
  type KeyValueStore,
  type NativeBridge,
} from "../platform/identity";
import { texts } from "./texts";
import { isRecord } from "../lib/isRecord";

export const UPDATE_AVAILABLE_EVENT = "torva-update-available";
export const UPDATE_PROGRESS_EVENT = "torva-update-progress";
export const DOWNLOAD_PROGRESS_EVENT = "kw-update-download-progress";
export const FIRST_CHECK_DELAY_MS = 5_000;
export const CHECK_INTERVAL_MS = 21_600_000;
/** "之后再试" promises a new prompt five minutes later. */
export const RETRY_LATER_MS = 300_000;

export interface VersionCheckResponse {
  hasUpdate: boolean;
  latestVersion?: string;
  downloadUrl?: string;
  fileSize?: number;
  fileSha256?: string;
  fileSignature?: string;
  installerKind?: string;
  releaseNotes?: string;
  decision?: string;
  isForce?: boolean;
}

export type UpdatePhase = "downloading" | "verifying" | "launching" | "done" | "error";

export interface UpdateProgress {
  phase: UpdatePhase;
  message?: string;
  percent?: number;
  bytes?: number;
  total?: number;
  errorMsg?: string;
}

export interface DownloadInstallerResult {
  path: string;
  bytes: number;
  sha256: string;
}

export interface InstallReport {
  deviceId?: string;
  platform?: string;
  fromVer?: string;
  toVer?: string;
  result: "success" | "failed" | string;
  errorMsg?: string;
  errorCode?: string;
  installerLog?: string;
  wrapperLog?: string;
  appVersion?: string;
}

export interface CheckOptions {
  platform?: string;
  currentVersion?: string;
  deviceId?: string;
  channel?: string;
  tags?: string[];
}

export interface Clock {
  setTimeout(run: () => void, ms: number): void;
  setInterval(run: () => void, ms: number): void;
}

export interface UpdaterEnv {
  clock: Clock;
  bridge: NativeBridge;
  fetch: typeof fetch;
  storage: KeyValueStore;
  /** The platform server's base address, read at each call so a changed setting holds at once; throws when there is none. */
  serverBase: () => string;
  /** What each request to that server carries beside its own headers (the run's secret of a server the program started). */
  serverHeaders?: () => Record<string, string>;
  dispatch: (event: string, detail: unknown) => void;
  reportError: (category: string, error: unknown, errorCode: string) => void;
}

const messageOf = (error: unknown): string => (error instanceof Error ? error.message : String(error));

/**
 * A reply as the page may trust it: each field of the wrong kind counts as
 * absent, so a malformed reply can neither crash the dialog nor reach a
 * native call.
 */
export function readVersionCheck(value: unknown): VersionCheckResponse {
  if (!isRecord(value)) return { hasUpdate: false };
  const out: VersionCheckResponse = { hasUpdate: value.hasUpdate === true };
  for (const key of ["latestVersion", "downloadUrl", "fileSha256", "fileSignature", "installerKind", "releaseNotes", "decision"] as const) {
    const field = value[key];
    if (typeof field === "string") out[key] = field;
  }
  if (typeof value.fileSize === "number" && Number.isSafeInteger(value.fileSize) && value.fileSize >= 0) out.fileSize = value.fileSize;
  if (typeof value.isForce === "boolean") out.isForce = value.isForce;
  return out;
}

/** The byte counts and percentage of a progress record that are real numbers; the rest are left out. */
export function countsOf(value: unknown): Pick<UpdateProgress, "percent" | "bytes" | "total"> {
  const out: Pick<UpdateProgress, "percent" | "bytes" | "total"> = {};
  if (!isRecord(value)) return out;
  for (const key of ["percent", "bytes", "total"] as const) {
    const field = value[key];
    if (typeof field === "number" && Number.isFinite(field) && field >= 0) out[key] = field;
  }
  return out;
}

const PHASES: readonly UpdatePhase[] = ["downloading", "verifying", "launching", "done", "error"];

/** A progress event's detail as the dialog may trust it, or null when it names no phase. */
export function readProgress(value: unknown): UpdateProgress | null {
  if (!isRecord(value) || !PHASES.includes(value.phase as UpdatePhase)) return null;
  const out: UpdateProgress = { phase: value.phase as UpdatePhase, ...countsOf(value) };
  if (typeof value.message === "string") out.message = value.message;
  if (typeof value.errorMsg === "string") out.errorMsg = value.errorMsg;
  return out;
}

export const isForced = (response: VersionCheckResponse): boolean => response.decision === "force" || response.isForce === true;

/**
 * Why this platform cannot install the offered file, or null when it can
 * (or when the types are unknown, and the flow will ask again itself).
 */
export function installBlocker(response: VersionCheckResponse, types: readonly string[] | null): string | null {
  if (types === null || !response.downloadUrl) return null;
  let name: string;
  try {
    name = fileNameFromUrl(response.downloadUrl);
  } catch {
    return null;
  }
  const dot = name.lastIndexOf(".");
  const type = dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
  return types.includes(type) ? null : texts.cannotInstall(name);
}

/** The file name at the end of a download address: no query, no fragment, never "..". */
export function fileNameFromUrl(url: string): string {
  const pieces = url.split(/[/\\]/).filter((piece) => piece !== "");
  const name = (pieces[pieces.length - 1] ?? "").split("?")[0]?.split("#")[0] ?? "";
  if (name === "" || name.includes("..")) throw new Error(texts.badFileName(url));
  return name;
}

export function formatInstallerSize(bytes: number | undefined): string {
  if (bytes === undefined || !Number.isFinite(bytes) || bytes <= 0) return "";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

/** One run of the update flow; its id names its download. */
interface Flow {
  id: string;
  cancelled: boolean;
}

export function createUpdater(env: UpdaterEnv) {
  const { bridge, storage } = env;
  const progress = (detail: UpdateProgress) => env.dispatch(UPDATE_PROGRESS_EVENT, detail);
  /** The flow whose download is running, so that a cancel reaches it. */
  let running: Flow | null = null;

  async function updaterPost(path: string, body: unknown): Promise<unknown> {
    const response = await env.fetch(env.serverBase() + path, {
      method: "POST",
      headers: { ...env.serverHeaders?.(), "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`HTTP ${response.status} ${response.statusText} for ${path}`);
    return response.json();
  }

  async function checkForUpdate(options: CheckOptions = {}): Promise<VersionCheckResponse> {
    const request = {
      platform: options.platform ?? (await getPlatformId(bridge)),
      currentVersion: options.currentVersion ?? CURRENT_APP_VERSION,
      deviceId: options.deviceId ?? getDeviceId(storage),
      channel: options.channel ?? "stable",
      tags: options.tags ?? getUpdateTags(storage),
    };
    if (bridge.isDesktop()) {
      return readVersionCheck(await bridge.invoke("check_for_update", { req: { serverBase: env.serverBase(), ...request } }));
    }
    const reply = await updaterPost("/api/v1/version/check", request);
    const envelope = isRecord(reply) ? reply : {};
    if (envelope.code !== 0) {
      const msg = typeof envelope.msg === "string" ? envelope.msg : "";
      throw new Error(msg !== "" ? msg : texts.checkFailedCode(envelope.code));
    }
    return envelope.data === undefined || envelope.data === null ? { hasUpdate: false } : readVersionCheck(envelope.data);
  }

  function shouldPromptUpdate(response: VersionCheckResponse): boolean {
    if (isForced(response)) return true;
    if (response.latestVersion) return !isVersionSkipped(response.latestVersion, storage);
    return false;
  }

  async function runCheckOnly(): Promise<VersionCheckResponse | null> {
    try {
      const response = await checkForUpdate();
      console.info(
        `[updater] check ok hasUpdate=${String(response.hasUpdate)} latest=${String(response.latestVersion)} decision=${String(response.decision)}`,
      );
      if (response.hasUpdate && response.latestVersion && shouldPromptUpdate(response)) env.dispatch(UPDATE_AVAILABLE_EVENT, response);
      return response;
    } catch (error) {
      console.warn("[updater] check swallow error:", error);
      env.reportError("updater-check", error, "up:check-network-fail");
      return null;
    }
  }

  async function runManualCheck(): Promise<VersionCheckResponse> {
    const response = await checkForUpdate();
    if (response.hasUpdate && response.latestVersion) env.dispatch(UPDATE_AVAILABLE_EVENT, response);
    return response;
  }

  /** The first silent check 5 s after start, then one every 6 hours. */
  function scheduleChecks(): void {
    env.clock.setTimeout(() => {
      void runCheckOnly();
      env.clock.setInterval(() => void runCheckOnly(), CHECK_INTERVAL_MS);
    }, FIRST_CHECK_DELAY_MS);
  }

  /** One more silent check five minutes from now. */
  function checkAgainLater(): void {
    env.clock.setTimeout(() => void runCheckOnly(), RETRY_LATER_MS);
  }

  /** `downloadId` names the download for a cancel (`cancelDownload`). */
  async function downloadAndVerify(response: VersionCheckResponse, downloadId?: string): Promise<DownloadInstallerResult> {
    if (!bridge.isDesktop()) throw new Error(texts.downloadNeedsDesktop);
    const { downloadUrl, fileSha256 } = response;
    if (!downloadUrl || !fileSha256) throw new Error(texts.missingDownloadFields);
    const answer = await bridge.invoke("download_installer", {
      url: downloadUrl,
      expectedSha256: fileSha256,
      expectedSize: response.fileSize ?? 0,
      filename: fileNameFromUrl(downloadUrl),
      ...(downloadId === undefined ? {} : { downloadId }),
    });
    if (!isRecord(answer) || typeof answer.path !== "string" || answer.path === "") throw new Error(texts.badDownloadAnswer);
    return { path: answer.path, bytes: Number(answer.bytes) || 0, sha256: String(answer.sha256 ?? "") };
  }

  async function launchInstaller(path: string, reportCtx: Record<string, string> | null): Promise<void> {
    if (!bridge.isDesktop()) throw new Error(texts.launchNeedsDesktop);
    await bridge.invoke("launch_installer", { path, reportCtx });
  }

  /** The installer types the native side hands over; null outside the desktop shell, none when it cannot say. */
  async function installerTypes(): Promise<string[] | null> {
    if (!bridge.isDesktop()) return null;
    try {
      const answer = await bridge.invoke("installer_types");
      return Array.isArray(answer) ? answer.filter((type): type is string => typeof type === "string") : [];
    } catch (error) {
      console.warn("[updater] installer types unknown:", error);
      return [];
    }
  }

  /** Ends the running download; its flow then stops without an error. */
  async function cancelDownload(): Promise<void> {
    const flow = running;
    if (flow !== null) flow.cancelled = true;
    if (bridge.isDesktop()) await bridge.invoke("cancel_installer_download", flow === null ? {} : { downloadId: flow.id });
  }

  async function openUpdatesDir(): Promise<void> {
    if (!bridge.isDesktop()) throw new Error(texts.openNeedsDesktop);
    await bridge.invoke("open_updates_dir");
  }

  async function reportInstallResult(report: InstallReport): Promise<void> {
    try {
      const body: Record<string, string> = {};
      const fields: Array<[string, string | undefined]> = [
        ["deviceId", report.deviceId ?? getDeviceId(storage)],
        ["platform", report.platform ?? (await getPlatformId(bridge))],
        ["fromVer", report.fromVer],
        ["toVer", report.toVer],
        ["result", report.result],
        ["errorMsg", report.errorMsg],
        ["errorCode", report.errorCode],
        ["installerLog", report.installerLog],
        ["wrapperLog", report.wrapperLog],
        ["appVersion", report.appVersion ?? CURRENT_APP_VERSION],
      ];
      for (const [key, value] of fields) if (value !== undefined && value !== "") body[key] = value;
      const reply = await updaterPost("/api/v1/version/install-report", body);
      if (isRecord(reply) && reply.code !== 0) {
        console.warn(`[updater] install-report code=${String(reply.code)} msg=${String(reply.msg)}`);
      }
    } catch (error) {
      console.warn("[updater] install-report swallow error:", error);
    }
  }

  /** The download with its native progress re-sent on the bus; the listener goes once the call has ended. */
  async function downloadWithProgress(response: VersionCheckResponse, toVer: string, flow: Flow): Promise<DownloadInstallerResult | null> {
    let unlisten: (() => void) | null = null;
    if (bridge.isDesktop()) {
      try {
        unlisten = await bridge.listen(DOWNLOAD_PROGRESS_EVENT, (payload) => progress({ phase: "downloading", ...countsOf(payload) }));
      } catch (error) {
        console.warn("[updater] listen download progress failed:", error);
      }
    }
    progress({ phase: "downloading", message: texts.downloadingVersion(toVer), percent: 0, bytes: 0, total: response.fileSize ?? 0 });
    try {
      return flow.cancelled ? null : await downloadAndVerify(response, flow.id);
    } finally {
      try {
        unlisten?.();
      } catch (error) {
        console.warn("[updater] unlisten download progress failed:", error);
      }
    }
  }

  async function runUpdateFlow(response: VersionCheckResponse): Promise<void> {
    const fromVer = CURRENT_APP_VERSION;
    const toVer = response.latestVersion || "unknown";
    const fail = (error: unknown): never => {
      progress({ phase: "error", errorMsg: messageOf(error) });
      void reportInstallResult({ fromVer, toVer, result: "failed", errorMsg: messageOf(error) });
      throw error;
    };

    const flow: Flow = { id: newDeviceId(), cancelled: false };
    running = flow;
    let downloaded: DownloadInstallerResult | null = null;
    let failure: unknown = null;
    try {
      const blocker = installBlocker(response, await installerTypes());
      if (blocker !== null) failure = new Error(blocker);
      else if (!flow.cancelled) downloaded = await downloadWithProgress(response, toVer, flow);
    } catch (error) {
      failure = error;
    } finally {
      if (running === flow) running = null;
    }
    if (flow.cancelled) return;
    if (downloaded === null) return fail(failure);
    progress({ phase: "verifying", message: texts.verified });
    progress({ phase: "launching", message: texts.launching });
    try {
      const reportCtx = {
        reportBase: env.serverBase(),
        deviceId: getDeviceId(storage),
        platform: await getPlatformId(bridge),
        fromVer,
        toVer,
      };
      await launchInstaller(downloaded.path, reportCtx);
    } catch (error) {
      return fail(error);
    }
    progress({ phase: "done", message: texts.launched });
    void reportInstallResult({ fromVer, toVer, result: "success" });
  }

  return {
    getCurrentVersion: () => CURRENT_APP_VERSION,
    getDeviceId: () => getDeviceId(storage),
    getPlatformId: () => getPlatformId(bridge),
    getUpdateTags: () => getUpdateTags(storage),
    isVersionSkipped: (version: string) => isVersionSkipped(version, storage),
    skipVersion: (version: string) => skipVersion(version, storage),
    resolveNativeUpdateServerBase: () => env.serverBase(),
    updaterPost,
    checkForUpdate,
    shouldPromptUpdate,
    runCheckOnly,
    runManualCheck,
    scheduleChecks,
    checkAgainLater,
    downloadAndVerify,
    installerTypes,
    cancelDownload,
    launchInstaller,
    openUpdatesDir,
    reportInstallResult,
    runUpdateFlow,
  };
}

export type Updater = ReturnType<typeof createUpdater>;
