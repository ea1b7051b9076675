/**
 * What each feature does when the page changes profile. The profile switch
 * sits below the features and knows none of them, so the shell registers
 * them, once, at start-up; the order here is the order they run in.
 */
import { logoutAiSession } from "../account";
import { activateConversationStore } from "../agent";
import { loadKeysOfActiveProfile } from "../ai";
import { forgetSavedDrafts, takeHandOvers } from "../editor";
import { onProfileActivated, onProfileDeactivated, onProfileReplaced, onProfileScoped } from "../profile/profile";
import { resetWorkspaceService } from "../workspaces";

export function installProfileHooks(): void {
  onProfileScoped(activateConversationStore);
  onProfileActivated(loadKeysOfActiveProfile);
  // Not awaited: the profile's start does not wait for files to be read. Text a tab handed over from the
  // program's earlier run becomes a draft first, so that it is offered when its file opens.
  onProfileActivated(() => void takeHandOvers().finally(() => void forgetSavedDrafts()));
  onProfileDeactivated(logoutAiSession);
  onProfileReplaced(resetWorkspaceService);
}
