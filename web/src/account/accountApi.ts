/** The account calls to the platform server, and what sign-in and sign-out change locally. */
import { deactivateUserProfile } from "../profile/profile";
import { platformCall, platformRequest } from "../platform/request";
import { getDeviceId } from "../platform/identity";
import { forceRegister } from "./aiSession";
import {
  clearSession,
  getUserToken,
  storeSession,
  toUserInfo,
  type SessionData,
  type StoredSession,
  type UserInfo,
} from "./session";
import { texts } from "./texts";

export interface Captcha {
  captchaId: string;
  image: string;
}

export async function fetchCaptcha(): Promise<Captcha> {
  return (await platformCall<Captcha>("/api/v1/auth/captcha", {}, texts.captchaFailed, true)) as Captcha;
}

export async function sendSmsCode(phone: string, captchaId: string, captchaCode: string): Promise<void> {
  await platformCall("/api/v1/auth/sms/send", { body: { phone, captchaId, captchaCode } }, texts.smsSendFailed, false);
}

export async function verifySmsCode(phone: string, smsCode: string): Promise<void> {
  await platformCall("/api/v1/auth/sms/verify", { body: { phone, smsCode } }, texts.smsVerifyFailed, false);
}

async function bindDeviceSession(): Promise<void> {
  try {
    await forceRegister();
  } catch (error) {
    console.warn("[accountAuth] AI device session rebind failed:", error);
  }
}

async function startSession(path: string, body: Record<string, unknown>, fallback: string): Promise<StoredSession> {
  const data = (await platformCall<SessionData>(path, { body }, fallback, true)) as SessionData;
  const session = storeSession(data);
  await bindDeviceSession();
  return session;
}

export interface Registration {
  loginName: string;
  password: string;
  email: string | null;
  phonenumber: string;
  smsCode: string;
}

export function registerAccount(form: Registration): Promise<StoredSession> {
  const body: Record<string, unknown> = {
    loginName: form.loginName,
    password: form.password,
    phonenumber: form.phonenumber,
    smsCode: form.smsCode,
    deviceId: getDeviceId(),
  };
  if (form.email !== null && form.email.trim() !== "") body.email = form.email;
  return startSession("/api/v1/auth/register", body, texts.registerFailed);
}

export function loginWithPassword(loginName: string, password: string): Promise<StoredSession> {
  return startSession("/api/v1/auth/login", { loginName, password, deviceId: getDeviceId() }, texts.loginFailed);
}

export async function fetchCurrentUser(): Promise<UserInfo | null> {
  const token = getUserToken();
  if (token === null) return null;
  try {
    const reply = await platformRequest<unknown>("/api/v1/auth/me", { token });
    return reply.code === 0 ? toUserInfo(reply.data) : null;
  } catch {
    return null;
  }
}

/** Ends the session on the server (failures ignored) and always locally. */
export async function logoutAccount(): Promise<void> {
  const token = getUserToken();
  if (token !== null) {
    try {
      await platformRequest("/api/v1/auth/logout", { method: "POST", body: {}, token });
    } catch {
      // The local session goes in any case.
    }
  }
  clearSession();
  await deactivateUserProfile();
}
