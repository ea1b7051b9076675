/**
 * The profile step that follows every sign-in: switch to the account's
 * profile, then offer once to bind data left by an older version.
 */
import type { UserInfo } from "../account";
import { confirmDialog } from "../dialogs/dialogs";
import { activateUserProfile, bindLegacyToCurrentUser } from "../profile/profile";

export const legacyQuestion = (loginName: string) =>
  `检测到本机有较早版本留下的文件。\n\n是否将这些文件绑定到当前账户「${loginName}」？\n\n（仅可执行一次）`;

export async function runProfileStep(user: UserInfo): Promise<void> {
  const { pendingLegacyAvailable } = await activateUserProfile(user.userId);
  if (!pendingLegacyAvailable) return;
  const bind = await confirmDialog(legacyQuestion(user.loginName), { title: "绑定本机已有文件", kind: "info" });
  if (bind) await bindLegacyToCurrentUser(user.userId);
}
