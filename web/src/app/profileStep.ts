/**
 * The profile step that follows every sign-in: switch to the account's
 * profile, offer once to bind data left by an older version, and ask about
 * AI settings that came from outside the account before any is used.
 */
import type { UserInfo } from "../account";
import { confirmDialog } from "../dialogs/dialogs";
import { adoptHeld, dropHeld, heldFor, heldSource, heldVendors } from "../profile/heldAi";
import { activateUserProfile, bindLegacyToCurrentUser, profileKeyOf } from "../profile/profile";
import { texts } from "./texts";

export const legacyQuestion = (loginName: string) =>
  `检测到本机有较早版本留下的文件。\n\n是否将这些文件绑定到当前账户「${loginName}」？\n\n（仅可执行一次）`;

/** Held AI settings are used only once the person has seen where they send requests, and said yes. */
async function askAboutHeldAi(userId: string): Promise<void> {
  const held = heldFor(profileKeyOf(userId));
  if (held.length === 0) return;
  const adopt = await confirmDialog(texts.heldAiQuestion(heldVendors(held), heldSource(held)), {
    title: texts.heldAiTitle,
    kind: "warning",
  });
  if (adopt) adoptHeld(held);
  else dropHeld(held);
}

export async function runProfileStep(user: UserInfo): Promise<void> {
  const { pendingLegacyAvailable } = await activateUserProfile(user.userId);
  await askAboutHeldAi(user.userId);
  if (!pendingLegacyAvailable) return;
  const bind = await confirmDialog(legacyQuestion(user.loginName), { title: "绑定本机已有文件", kind: "info" });
  if (bind) await bindLegacyToCurrentUser(user.userId);
}
