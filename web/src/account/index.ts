/**
 * What the rest of the page uses of the account feature: the sign-in state, the AI session, the
 * token account and the account's dialogs.
 * Outside this folder, import only from here.
 */
export { AccountDialog } from "./AccountDialog";
export { AccountMenu, type AccountMenuRequests } from "./AccountMenu";
export { AuthForm, type AuthMode } from "./AuthForm";
export { LoginGate } from "./LoginGate";
export { RechargeDialog } from "./RechargeDialog";
export { BalanceExhaustedDialog, VoucherDialog } from "./VoucherDialog";
export { WelcomeDialog } from "./WelcomeDialog";
export {
  ensureAiSession,
  getAiAccessToken,
  getCachedPlatformCatalog,
  loadCapabilityCatalog,
  loadPlatformCatalog,
  loadPlatformUsage,
  logoutAiSession,
  type PlatformCatalog,
} from "./aiSession";
export { displayName, getCurrentUser, isSignedIn, type StoredSession, type UserInfo, userInitial } from "./session";
export {
  getInviteCode,
  getTokenBalance,
  getUserCapabilities,
  type Invite,
  inviteLinkOf,
  saveUserCapabilities,
} from "./tokenAccount";
