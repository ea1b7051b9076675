/**
 * Every account works on a data profile of its own: "user-" + its id. This
 * module switches the native side and the page's storage scope together.
 */
import { logoutAiSession } from "../account/aiSession";
import { activateConversationStore } from "../agent/store/conversations";
import { loadKeysOfActiveProfile } from "../ai/vendors";
import { invokeCommand, isDesktopShell } from "../native/shell";
import { resetWorkspaceService } from "../workspaces/workspaceService";
import { copyUnscopedIntoScope, LOCAL_SCOPE, setStorageScope } from "./storage";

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
  // Read in the background: the panel shows the conversations when they arrive, and a
  // change made meanwhile is made again on them, so nobody waits for IndexedDB here.
  void activateConversationStore();
  let pendingLegacyAvailable = false;
  if (isDesktopShell()) {
    const result = await invokeCommand<{ pendingLegacyAvailable?: boolean }>("switch_data_profile", {
      req: { profileKey },
    });
    pendingLegacyAvailable = result?.pendingLegacyAvailable === true;
  }
  await loadKeysOfActiveProfile();
  resetWorkspaceService();
  dispatchProfileChanged();
  return { pendingLegacyAvailable, profileKey };
}

export async function bindLegacyToCurrentUser(userId: string): Promise<boolean> {
  if (!isDesktopShell()) return false;
  const result = await invokeCommand<{ moved?: boolean }>("bind_pending_legacy", {
    req: { profileKey: profileKeyOf(userId) },
  });
  const moved = result?.moved === true;
  if (moved) {
    resetWorkspaceService();
    dispatchProfileChanged();
  }
  return moved;
}

export async function deactivateUserProfile(): Promise<void> {
  setStorageScope(LOCAL_SCOPE);
  if (isDesktopShell()) await invokeCommand("unload_data_profile");
  try {
    await logoutAiSession();
  } catch {
    // Signing out does not depend on the AI session.
  }
  resetWorkspaceService();
  dispatchProfileChanged();
}
