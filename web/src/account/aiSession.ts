/**
 * The AI device session that every hosted-AI call carries, and the loaders
 * of the hosted-model catalogue, the usage summary and the capability
 * catalogue. None of them fails: a failure is logged and answers null, which
 * callers read as "hosted AI is not available right now".
 */
import { platformRequest } from "../platform/request";
import { hostKey, readItem, readJson, removeItem, writeItem, writeJson } from "../profile/storage";
import { CURRENT_APP_VERSION, getDeviceId, getPlatformId, getUpdateTags } from "../platform/identity";
import { getUserToken } from "./session";

export const AI_SESSION_KEYS = {
  accessToken: "kestrelwin.ai.accessToken",
  refreshToken: "kestrelwin.ai.refreshToken",
  expiresAt: "kestrelwin.ai.expiresAt",
} as const;
export const PLATFORM_CATALOG_KEY = "kestrelwin.ai.platformCatalog";
export const CAPABILITY_CATALOG_KEY = "kestrelwin.ai.capabilityCatalog";

/** A session this close to its expiry is refreshed before use. */
const EXPIRY_MARGIN_MS = 60_000;

export interface AiSession {
  accessToken: string;
  refreshToken: string;
  expiresAt: number;
}

interface DeviceSessionData {
  accessToken: string;
  refreshToken: string;
  expiresIn: number;
}

export interface PlatformCatalog {
  models: Array<{ id: string; displayName: string; category: string; capabilities: string[] }>;
  defaults: Record<string, string>;
}

export interface CapabilityCatalog {
  version: number;
  capabilities: Array<Record<string, unknown>>;
}

export interface UsageSummary {
  monthSummary?: {
    periodYyyymm: number;
    totalTokens: number;
    byRoute?: { official?: number; custom?: number };
    byScene?: Record<string, number>;
  };
  daily?: Array<{
    usageDate: string;
    modelId: string;
    scene: string;
    route: string;
    promptTokens: number;
    completionTokens: number;
    totalTokens: number;
  }>;
}

export function readStoredAiSession(): AiSession | null {
  const accessToken = readItem(hostKey(AI_SESSION_KEYS.accessToken));
  const refreshToken = readItem(hostKey(AI_SESSION_KEYS.refreshToken));
  const expiresAt = Number(readItem(hostKey(AI_SESSION_KEYS.expiresAt)) ?? "");
  if (accessToken === null || refreshToken === null || !Number.isFinite(expiresAt) || expiresAt === 0) return null;
  return { accessToken, refreshToken, expiresAt };
}

function isValid(session: AiSession, now: number): boolean {
  return now + EXPIRY_MARGIN_MS < session.expiresAt;
}

export function getAiAccessToken(now: number = Date.now()): string | null {
  const session = readStoredAiSession();
  return session !== null && isValid(session, now) ? session.accessToken : null;
}

function storeAiSession(data: DeviceSessionData): AiSession {
  const session = {
    accessToken: data.accessToken,
    refreshToken: data.refreshToken,
    expiresAt: Date.now() + Number(data.expiresIn) * 1000,
  };
  writeItem(hostKey(AI_SESSION_KEYS.accessToken), session.accessToken);
  writeItem(hostKey(AI_SESSION_KEYS.refreshToken), session.refreshToken);
  writeItem(hostKey(AI_SESSION_KEYS.expiresAt), String(session.expiresAt));
  return session;
}

function dropAiSession(): void {
  for (const key of Object.values(AI_SESSION_KEYS)) removeItem(hostKey(key));
  removeItem(PLATFORM_CATALOG_KEY);
}

async function refresh(refreshToken: string): Promise<AiSession | null> {
  try {
    const reply = await platformRequest<DeviceSessionData>("/api/v1/ai/device/refresh", {
      method: "POST",
      body: { refreshToken },
    });
    return reply.code === 0 && reply.data !== undefined ? storeAiSession(reply.data) : null;
  } catch {
    return null;
  }
}

async function register(): Promise<AiSession | null> {
  const userToken = getUserToken();
  const reply = await platformRequest<DeviceSessionData>("/api/v1/ai/device/register", {
    method: "POST",
    body: {
      deviceId: getDeviceId(),
      platform: await getPlatformId(),
      appVersion: CURRENT_APP_VERSION,
      tags: getUpdateTags(),
    },
    ...(userToken === null ? {} : { headers: { "X-User-Token": userToken } }),
  });
  if (reply.code === 0 && reply.data !== undefined) return storeAiSession(reply.data);
  console.warn("[aiAuth] register failed:", reply.msg);
  return null;
}

export async function ensureAiSession(): Promise<AiSession | null> {
  try {
    const stored = readStoredAiSession();
    if (stored !== null && isValid(stored, Date.now())) return stored;
    const refreshToken = readItem(hostKey(AI_SESSION_KEYS.refreshToken));
    if (refreshToken !== null && refreshToken !== "") {
      const refreshed = await refresh(refreshToken);
      if (refreshed !== null) return refreshed;
    }
    return await register();
  } catch (error) {
    console.warn("[aiAuth] ensureAiSession swallow:", error);
    return null;
  }
}

/** Binds the device to the account now signed in: a new registration. */
export async function forceRegister(): Promise<AiSession | null> {
  dropAiSession();
  return ensureAiSession();
}

export async function logoutAiSession(): Promise<void> {
  const token = readItem(hostKey(AI_SESSION_KEYS.accessToken));
  if (token !== null) {
    try {
      await platformRequest("/api/v1/ai/device/unregister", { method: "POST", body: {}, token });
    } catch (error) {
      console.warn("[aiAuth] unregister remote swallow:", error);
    }
  }
  dropAiSession();
}

function isPlatformCatalog(value: unknown): value is PlatformCatalog {
  return typeof value === "object" && value !== null && Array.isArray((value as PlatformCatalog).models);
}

export function getCachedPlatformCatalog(): PlatformCatalog | null {
  const cached = readJson<unknown>(PLATFORM_CATALOG_KEY, null);
  return isPlatformCatalog(cached) ? cached : null;
}

export async function loadPlatformCatalog(force = false): Promise<PlatformCatalog | null> {
  try {
    if (!force) {
      const cached = getCachedPlatformCatalog();
      if (cached !== null) return cached;
    }
    const session = await ensureAiSession();
    if (session === null) return null;
    const reply = await platformRequest<PlatformCatalog>("/api/v1/ai/catalog", { token: session.accessToken });
    if (reply.code !== 0 || reply.data === undefined) {
      console.warn("[platformCatalog] fetch failed:", reply.msg);
      return null;
    }
    writeJson(PLATFORM_CATALOG_KEY, reply.data);
    return reply.data;
  } catch (error) {
    console.warn("[platformCatalog] swallow:", error);
    return null;
  }
}

export function clampUsageDays(days: number): number {
  return Math.min(90, Math.max(1, Math.trunc(days) || 1));
}

export async function loadPlatformUsage(days = 30): Promise<UsageSummary | null> {
  try {
    const session = await ensureAiSession();
    if (session === null) return null;
    const reply = await platformRequest<UsageSummary>(`/api/v1/ai/usage?days=${clampUsageDays(days)}`, {
      token: session.accessToken,
    });
    if (reply.code !== 0 || reply.data === undefined) {
      console.warn("[platformUsage] fetch failed:", reply.msg);
      return null;
    }
    return reply.data;
  } catch (error) {
    console.warn("[platformUsage] swallow:", error);
    return null;
  }
}

function isCapabilityCatalog(value: unknown): value is CapabilityCatalog {
  if (typeof value !== "object" || value === null) return false;
  const record = value as Record<string, unknown>;
  return typeof record.version === "number" && Array.isArray(record.capabilities);
}

export async function loadCapabilityCatalog(force = false): Promise<CapabilityCatalog | null> {
  try {
    if (!force) {
      const cached = readJson<unknown>(CAPABILITY_CATALOG_KEY, null);
      if (isCapabilityCatalog(cached)) return cached;
    }
    const reply = await platformRequest<unknown>("/api/v1/ai/capability-catalog");
    if (reply.code !== 0 || reply.data === undefined) {
      console.warn("[capabilityCatalog] fetch failed:", reply.msg);
      return null;
    }
    if (!isCapabilityCatalog(reply.data)) {
      console.warn("[capabilityCatalog] invalid payload shape");
      return null;
    }
    writeJson(CAPABILITY_CATALOG_KEY, reply.data);
    return reply.data;
  } catch (error) {
    console.warn("[capabilityCatalog] swallow:", error);
    return null;
  }
}

/** 50,000 → "50.0K", 1,234,567 → "1.23M". */
export function formatTokenCount(value: number): string {
  if (value >= 1_000_000) return `${(value / 1_000_000).toFixed(2)}M`;
  if (value >= 1000) return `${(value / 1000).toFixed(1)}K`;
  return String(value);
}
