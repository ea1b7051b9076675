/**
 * Secrets (a remembered password, vendor API keys) live in the operating
 * system's protected storage behind the native secret commands, never in
 * local storage. Without the desktop shell nothing is kept.
 */
import { invokeCommand, isDesktopShell } from "../native/shell";

export async function getSecret(key: string): Promise<string | null> {
  if (!isDesktopShell()) return null;
  try {
    const value = await invokeCommand<unknown>("secret_get", { key });
    return typeof value === "string" ? value : null;
  } catch {
    return null;
  }
}

/** Answers whether the value was kept. */
export async function setSecret(key: string, value: string): Promise<boolean> {
  if (!isDesktopShell()) return false;
  try {
    await invokeCommand("secret_set", { key, value });
    return true;
  } catch {
    return false;
  }
}

export async function deleteSecret(key: string): Promise<void> {
  if (!isDesktopShell()) return;
  try {
    await invokeCommand("secret_delete", { key });
  } catch {
    // Nothing left to protect when the store cannot be reached.
  }
}
