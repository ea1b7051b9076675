/**
 * Every account works on a data profile of its own: "user-" + its id. This
 * module switches the native side and the page's storage scope together.
 *
 * The features keep state of their own per profile. The switch knows none of
 * them: each registers what it does at a switch (the shell wires them at
 * start-up), and the switch runs the hooks at fixed points, in the order
 * they were registered:
 *   1. scoped:      the storage scope is the user's; not awaited, before the native side switches
 *   2. activated:   the native side holds the user's profile; awaited one after the other
 *   3. deactivated: the native side let the profile go; awaited, a failing one stops nothing
 *   4. replaced:    the data under the page changed hands (all three switches); just
 *                   before PROFILE_CHANGED_EVENT, so listeners see the features reset
 */
import { invokeCommand, isDesktopShell } from "../native/shell";
import { copyUnscopedIntoScope, LOCAL_SCOPE, setStorageScope } from "./storage";

type Hook = () => unknown;

// The page has one profile at a time, so one registry serves it. Sets keep the
// order of registration and make registering the same hook twice harmless.
const hooks = {
  scoped: new Set<Hook>(),
  activated: new Set<Hook>(),
  deactivated: new Set<Hook>(),
  replaced: new Set<Hook>(),
};

/** Runs once the storage scope is the new user's, while the switch goes on without it. */
export function onProfileScoped(hook: Hook): void {
  hooks.scoped.add(hook);
}

/** Runs, and is awaited, once the native side holds the user's profile. */
export function onProfileActivated(hook: Hook): void {
  hooks.activated.add(hook);
}

/** Runs, and is awaited, when the user signs out; signing out never depends on it. */
export function onProfileDeactivated(hook: Hook): void {
  hooks.deactivated.add(hook);
}

/** Runs whenever the data under the page changed hands: activation, binding old data, sign-out. */
export function onProfileReplaced(hook: () => void): void {
  hooks.replaced.add(hook);
}

function profileReplaced(): void {
  for (const hook of hooks.replaced) hook();
  dispatchProfileChanged();
}

export const PROFILE_CHANGED_EVENT = "kestrelwin-profile-changed";

export function profileKeyOf(userId: string): string {
  return `user-${userId}`;
}

export function dispatchProfileChanged(): void {
  window.dispatchEvent(new Event(PROFILE_CHANGED_EVENT));
}

export interface ActivatedProfile {
  pendingLegacyAvailable: boolean;
  profileKey: string;
}

export async function activateUserProfile(userId: string): Promise<ActivatedProfile> {
  const profileKey = profileKeyOf(userId);
  // Set first, so scoped writes made while the switch runs already belong to the user.
  setStorageScope(profileKey);
  copyUnscopedIntoScope(profileKey);
  // In the background: a store read from IndexedDB shows its data when it arrives, and a
  // change made meanwhile is made again on it, so nobody waits for the read here.
  for (const hook of hooks.scoped) void hook();
  let pendingLegacyAvailable = false;
  if (isDesktopShell()) {
    const result = await invokeCommand<{ pendingLegacyAvailable?: boolean }>("switch_data_profile", {
      req: { profileKey },
    });
    pendingLegacyAvailable = result?.pendingLegacyAvailable === true;
  }
  for (const hook of hooks.activated) await hook();
  profileReplaced();
  return { pendingLegacyAvailable, profileKey };
}

export async function bindLegacyToCurrentUser(userId: string): Promise<boolean> {
  if (!isDesktopShell()) return false;
  const result = await invokeCommand<{ moved?: boolean }>("bind_pending_legacy", {
    req: { profileKey: profileKeyOf(userId) },
  });
  const moved = result?.moved === true;
  if (moved) profileReplaced();
  return moved;
}

export async function deactivateUserProfile(): Promise<void> {
  setStorageScope(LOCAL_SCOPE);
  if (isDesktopShell()) await invokeCommand("unload_data_profile");
  for (const hook of hooks.deactivated) {
    try {
      await hook();
    } catch {
      // Signing out does not depend on a feature letting go of its state.
    }
  }
  profileReplaced();
}
