/**
 * Vendor API keys: one protected secret per profile and vendor, never in the
 * stored vendor list, local storage or a log.
 *
 * Invariants:
 *   1. The cache holds the keys of the active profile only; it is filled at
 *      profile activation (`loadVendorKeys`) so that reading the vendor list
 *      stays synchronous.
 *   2. Every change goes to the cache at once and to the secret store in the
 *      background; `flushVendorKeys` waits until those writes are done, and
 *      fails when the program refused one (a full disk): the cache then holds
 *      what the store holds again, so the key is sent again when saved again.
 */
import { isDesktopShell } from "../native/shell";
import { deleteSecret, getSecret, setSecret } from "../secrets/secrets";
import { getStorageScope } from "../profile/storage";
import { aiTexts } from "./texts";

const cache = new Map<string, string>();
let cacheScope: string | null = null;
const pending = new Set<Promise<unknown>>();
/** Whether the program refused a key write since the last flush. */
let refused = false;

export function vendorKeySecretName(vendorId: string, scope: string = getStorageScope()): string {
  return `ai-vendor-key.${scope}.${vendorId}`;
}

function ensureScope(): void {
  const scope = getStorageScope();
  if (cacheScope !== scope) {
    cache.clear();
    cacheScope = scope;
  }
}

function track(work: Promise<unknown>): void {
  pending.add(work);
  void work.finally(() => pending.delete(work));
}

export function getVendorKey(vendorId: string): string {
  ensureScope();
  return cache.get(vendorId) ?? "";
}

export function putVendorKey(vendorId: string, key: string): void {
  ensureScope();
  const name = vendorKeySecretName(vendorId);
  if (key === "") {
    cache.delete(vendorId);
    track(deleteSecret(name));
  } else {
    const before = cache.get(vendorId);
    const scope = cacheScope;
    cache.set(vendorId, key);
    track(
      setSecret(name, key).then((kept) => {
        // Without the program nothing is kept anywhere, and the key lives in the page as it should.
        if (kept || !isDesktopShell()) return;
        refused = true;
        if (cacheScope !== scope || cache.get(vendorId) !== key) return;
        if (before === undefined) cache.delete(vendorId);
        else cache.set(vendorId, before);
      }),
    );
  }
}

export function dropVendorKey(vendorId: string): void {
  putVendorKey(vendorId, "");
}

/** Reads the keys of the given vendors for the active profile into the cache. */
export async function loadVendorKeys(vendorIds: readonly string[]): Promise<void> {
  const scope = getStorageScope();
  const read = await Promise.all(vendorIds.map(async (id) => [id, await getSecret(vendorKeySecretName(id, scope))] as const));
  if (getStorageScope() !== scope) return;
  cache.clear();
  cacheScope = scope;
  for (const [id, key] of read) if (typeof key === "string" && key !== "") cache.set(id, key);
}

export async function flushVendorKeys(): Promise<void> {
  while (pending.size > 0) await Promise.allSettled([...pending]);
  if (!refused) return;
  refused = false;
  throw new Error(aiTexts.keyNotKept);
}

export function resetVendorKeysForTests(): void {
  cache.clear();
  cacheScope = null;
  pending.clear();
  refused = false;
}
