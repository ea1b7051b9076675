/**
 * AI settings that came from outside the account (an earlier version's
 * browser storage, or values of no account), held aside until the person
 * confirms them.
 *
 * Such settings say where requests go: a vendor's base address, which
 * vendor a scenario uses, the AI source. Whoever could write the browser's
 * storage could have written them, so they are kept under a key of their
 * own that nothing reads, and used only once the person has seen the
 * addresses and said yes.
 *
 * Invariants:
 *   1. A held value is kept as "kestrelwin.carried." + the key it came
 *      under; nothing reads that key but this module.
 *   2. Adopting writes a held value only where the account has none, then
 *      removes it; declining removes it. Either way it is asked about once.
 *   3. A held value of no account goes to the one account that decides on
 *      it first; one of another account's scope is never offered.
 */
import { heldKey, itemKeys, readItem, removeItem, SCOPED_AI_ROUTING as SCOPED_ROUTING, scopedKey, writeItem } from "./storage";

const HELD_PREFIX = heldKey("");
/** Unscoped names whose values route AI requests. */
const UNSCOPED_ROUTING = ["kestrelwin.ai.source", "kestrelwin.ai.sceneOverrides", "torva.aiProviders.v1", "torva.aiProviders.activeId.v1"];

const SCOPED_KEY = /^kestrelwin\.profile\.[^.]+\.(.*)$/;

/** The name a key stands for, its profile scope taken off. */
const nameOf = (key: string): string => SCOPED_KEY.exec(key)?.[1] ?? key;

/** Whether a value under `key` routes AI requests, so is held rather than used. */
export function routesAi(key: string): boolean {
  const scoped = SCOPED_KEY.test(key);
  const name = nameOf(key);
  return SCOPED_ROUTING.includes(name) || (!scoped && UNSCOPED_ROUTING.includes(name));
}

export interface HeldSetting {
  held: string;
  /** The key it is written under once adopted. */
  target: string;
  value: string;
}

/** The held values the account of `scope` may adopt: its own, and those of no account. */
export function heldFor(scope: string): HeldSetting[] {
  const found: HeldSetting[] = [];
  for (const held of itemKeys()) {
    if (!held.startsWith(HELD_PREFIX)) continue;
    const key = held.slice(HELD_PREFIX.length);
    const value = readItem(held);
    if (value === null) continue;
    if (key.startsWith(scopedKey("", scope))) found.push({ held, target: key, value });
    else if (!SCOPED_KEY.test(key) && SCOPED_ROUTING.includes(key)) found.push({ held, target: scopedKey(key, scope), value });
    else if (!SCOPED_KEY.test(key) && UNSCOPED_ROUTING.includes(key)) found.push({ held, target: key, value });
  }
  return found;
}

export interface HeldVendor {
  label: string;
  baseUrl: string;
}

const textOf = (record: Record<string, unknown>, names: readonly string[]): string => {
  for (const name of names) {
    const value = record[name];
    if (typeof value === "string" && value.trim() !== "") return value;
  }
  return "";
};

/** The vendors the held values name, each with where it sends requests (an empty address: the vendor's default). */
export function heldVendors(held: readonly HeldSetting[]): HeldVendor[] {
  const vendors: HeldVendor[] = [];
  for (const { target, value } of held) {
    const name = nameOf(target);
    if (name !== "torva.aiVendors.v2" && name !== "torva.aiProviders.v1") continue;
    let parsed: unknown;
    try {
      parsed = JSON.parse(value);
    } catch {
      continue;
    }
    if (!Array.isArray(parsed)) continue;
    for (const item of parsed) {
      if (typeof item !== "object" || item === null) continue;
      const record = item as Record<string, unknown>;
      vendors.push({
        label: textOf(record, ["label", "name", "id", "vendorType", "providerType"]),
        baseUrl: textOf(record, ["baseUrl", "baseURL", "apiBase", "endpoint"]),
      });
    }
  }
  return vendors;
}

/** The held AI source ("byok" or "official"), if one is held. */
export function heldSource(held: readonly HeldSetting[]): string | null {
  return held.find(({ target }) => target === "kestrelwin.ai.source")?.value ?? null;
}

/** The person said yes: each held value goes where the account has none (invariant 2). */
export function adoptHeld(held: readonly HeldSetting[]): void {
  for (const { held: key, target, value } of held) {
    const existing = readItem(target);
    if (existing === null || existing === "") writeItem(target, value);
    removeItem(key);
  }
}

/** The person said no: the held values go. */
export function dropHeld(held: readonly HeldSetting[]): void {
  for (const { held: key } of held) removeItem(key);
}
