/** The token account of the signed-in user: balance, ledger, orders, vouchers. */
import { getPlatformBase } from "../platform/base";
import { platformRequest } from "../platform/request";
import { getUserToken } from "./session";
import { texts } from "./texts";

const AUTH_REQUIRED = "kw-auth-required";
export const SESSION_EXPIRED = "登录会话已过期，请注销后重新登录";

export interface Balance {
  tokenBalance: number;
}
export interface LedgerEntry {
  id: string | number;
  createdAt: string;
  source: string;
  remark?: string | null;
  delta: number;
}
export interface Invite {
  code: string;
  inviteLink?: string;
  rewardInvitee: number;
  rewardOwner: number;
}
export interface Tier {
  id: string | number;
  priceCents: number;
  tokenAmount: number;
  bonusTokens: number;
}
export interface Order {
  orderNo: string;
  payStatus: string;
  mockPaid?: boolean;
  code_url?: string;
}
export interface UserCapability {
  code: string;
  name: string;
  groupName: string;
  enabled: boolean;
}

export function requireUserToken(): string {
  const token = getUserToken();
  if (token === null || token === "") throw new Error(texts.notSignedIn);
  return token;
}

async function call<T>(
  path: string,
  fallback: string,
  options: { body?: unknown; needsData?: boolean; anonymous?: boolean } = {},
): Promise<T> {
  const token = options.anonymous === true ? null : requireUserToken();
  let reply;
  try {
    reply = await platformRequest<T>(path, {
      token,
      ...(options.body === undefined ? {} : { method: "POST", body: options.body }),
    });
  } catch (error) {
    // A refused token may come back as a failed status carrying the same msg.
    if (error instanceof Error && error.message === AUTH_REQUIRED) throw new Error(SESSION_EXPIRED);
    throw error;
  }
  if (reply.code !== 0) {
    throw new Error(reply.msg === AUTH_REQUIRED ? SESSION_EXPIRED : reply.msg || fallback);
  }
  if (options.needsData === true && reply.data === undefined) throw new Error(reply.msg || fallback);
  return reply.data as T;
}

export const getTokenBalance = () => call<Balance>("/api/ai/token/balance", "获取余额失败", { needsData: true });
export const getTokenLedger = (limit = 10) =>
  call<LedgerEntry[]>(`/api/ai/token/ledger?limit=${limit}`, "获取流水失败", { needsData: true });
export const getInviteCode = () => call<Invite>("/api/ai/invite/code", "获取邀请码失败", { needsData: true });
export const getOrderTiers = () => call<Tier[]>("/api/ai/order/tiers", "获取价格档位失败", { anonymous: true });
export const createPayOrder = (tierId: Tier["id"], payChannel: string) =>
  call<Order>("/api/ai/order/create", "创建订单失败", { body: { tierId, payChannel } });
export const getOrderStatus = (orderNo: string) =>
  call<Order>(`/api/ai/order/status?orderNo=${encodeURIComponent(orderNo)}`, "查询订单状态失败");
export const redeemVoucher = (code: string) => call<unknown>("/api/ai/voucher/redeem", "兑换码核销失败", { body: { code } });
export const getUserCapabilities = () => call<UserCapability[]>("/api/ai/user/capabilities", "获取能力配置失败");
export const saveUserCapabilities = (switches: Record<string, boolean>) =>
  call<unknown>("/api/ai/user/capabilities", "保存能力配置失败", { body: switches });

/** An invite's own link, else the platform server's invite page for its code. */
export function inviteLinkOf(invite: Invite | null): string {
  if (invite === null) return "";
  const base = getPlatformBase();
  return invite.inviteLink || (base === null ? "" : `${base}/invite/${invite.code}`);
}
