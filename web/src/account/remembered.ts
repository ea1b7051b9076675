/**
 * Remembered sign-in: the login name in local storage, the password only in
 * protected storage. An older entry that still holds the password in plain
 * text is moved to the protected form the first time it is read.
 */
import { hostKey, readJson, removeItem, writeJson } from "../profile/storage";
import { deleteSecret, getSecret, setSecret } from "../secrets/secrets";

export const REMEMBERED_KEY = "kestrelwin.user.remembered";
const PASSWORD_SECRET = "kestrelwin.user.remembered.password";

export interface Remembered {
  loginName: string;
  password: string;
}

export async function readRemembered(): Promise<Remembered | null> {
  const stored = readJson<unknown>(hostKey(REMEMBERED_KEY), null);
  if (typeof stored !== "object" || stored === null) return null;
  const record = stored as Record<string, unknown>;
  if (typeof record.loginName !== "string") return null;
  if (typeof record.password === "string") {
    await rememberCredentials(record.loginName, record.password);
    return { loginName: record.loginName, password: record.password };
  }
  const password = await getSecret(hostKey(PASSWORD_SECRET));
  // An entry whose password cannot be read back is no use: drop it.
  if (password === null) {
    removeItem(hostKey(REMEMBERED_KEY));
    return null;
  }
  return { loginName: record.loginName, password };
}

export async function rememberCredentials(loginName: string, password: string): Promise<void> {
  if (await setSecret(hostKey(PASSWORD_SECRET), password)) {
    writeJson(hostKey(REMEMBERED_KEY), { loginName });
  } else {
    removeItem(hostKey(REMEMBERED_KEY));
  }
}

export async function forgetCredentials(): Promise<void> {
  removeItem(hostKey(REMEMBERED_KEY));
  await deleteSecret(hostKey(PASSWORD_SECRET));
}
