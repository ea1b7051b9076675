/**
 * The stored account session: four unscoped keys, one value per machine user
 * and host (`hostKey`): a sign-in belongs to the program that made it.
 * A stored session never lapses on the client: the expiry is kept, not
 * compared, and the refresh token is never sent.
 */
import { hostKey, readItem, readJson, removeItem, writeItem } from "../profile/storage";

export const SESSION_KEYS = {
  accessToken: "kestrelwin.user.accessToken",
  refreshToken: "kestrelwin.user.refreshToken",
  info: "kestrelwin.user.info",
  expiresAt: "kestrelwin.user.expiresAt",
} as const;

export interface UserInfo {
  userId: string;
  loginName: string;
  userName: string;
  email: string;
  phonenumber: string;
  avatar: string;
}

/** What sign-in and registration answer in `data`. */
export interface SessionData extends Partial<UserInfo> {
  accessToken: string;
  refreshToken: string;
  accessTokenExpiresIn: number;
}

export interface StoredSession {
  user: UserInfo;
  accessToken: string;
  refreshToken: string;
  expiresAt: number;
}

function text(value: unknown): string {
  if (typeof value === "string") return value;
  if (typeof value === "number") return String(value);
  return "";
}

export function toUserInfo(value: unknown): UserInfo | null {
  if (typeof value !== "object" || value === null) return null;
  const record = value as Record<string, unknown>;
  return {
    userId: text(record.userId),
    loginName: text(record.loginName),
    userName: text(record.userName),
    email: text(record.email),
    phonenumber: text(record.phonenumber),
    avatar: text(record.avatar),
  };
}

export function getCurrentUser(): UserInfo | null {
  return toUserInfo(readJson<unknown>(hostKey(SESSION_KEYS.info), null));
}

export function isSignedIn(): boolean {
  return (
    readItem(hostKey(SESSION_KEYS.accessToken)) !== null &&
    readItem(hostKey(SESSION_KEYS.refreshToken)) !== null &&
    getCurrentUser() !== null
  );
}

export function getUserToken(): string | null {
  return readItem(hostKey(SESSION_KEYS.accessToken));
}

export function storeSession(data: SessionData, now: number = Date.now()): StoredSession {
  const user = toUserInfo(data) as UserInfo;
  const expiresAt = now + (Number(data.accessTokenExpiresIn) - 60) * 1000;
  writeItem(hostKey(SESSION_KEYS.accessToken), data.accessToken);
  writeItem(hostKey(SESSION_KEYS.refreshToken), data.refreshToken);
  writeItem(hostKey(SESSION_KEYS.info), JSON.stringify(user));
  writeItem(hostKey(SESSION_KEYS.expiresAt), String(expiresAt));
  return { user, accessToken: data.accessToken, refreshToken: data.refreshToken, expiresAt };
}

export function clearSession(): void {
  for (const key of Object.values(SESSION_KEYS)) removeItem(hostKey(key));
}

export function displayName(user: UserInfo | null): string {
  if (user === null) return "";
  return user.userName || user.loginName;
}

export function userInitial(user: UserInfo | null): string {
  const first = displayName(user).trim().charAt(0);
  return first === "" ? "U" : first.toUpperCase();
}
