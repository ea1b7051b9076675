import { afterEach, describe, expect, it } from "vitest";
import { stubPlatform } from "../test/platformFetch";
import { getOrderStatus, getOrderTiers, getTokenBalance, getTokenLedger, redeemVoucher } from "./tokenAccount";

afterEach(() => localStorage.clear());

describe("token account calls", () => {
  it("refuse with 未登录 before sending anything when nobody is signed in", async () => {
    const { requests } = stubPlatform({});
    await expect(getTokenBalance()).rejects.toThrow("未登录");
    await expect(redeemVoucher("X")).rejects.toThrow("未登录");
    expect(requests).toHaveLength(0);
  });

  it("read the tiers without an account", async () => {
    stubPlatform({ "/api/ai/order/tiers": { body: { code: 0, msg: "", data: [{ id: 1 }] } } });
    expect(await getOrderTiers()).toEqual([{ id: 1 }]);
  });

  it.each([
    { case: "envelope", reply: { body: { code: 401, msg: "kw-auth-required" } } },
    { case: "failed status", reply: { status: 401, body: { code: 401, msg: "kw-auth-required" } } },
  ])("turn a refused token into the expired-session text: $case", async ({ reply }) => {
    localStorage.setItem("kestrelwin.user.accessToken", "t");
    stubPlatform({ "/api/ai/token/balance": reply });
    await expect(getTokenBalance()).rejects.toThrow("登录会话已过期，请注销后重新登录");
  });

  it("fall back to the call's text and need data where the call says so", async () => {
    localStorage.setItem("kestrelwin.user.accessToken", "t");
    stubPlatform({ "/api/ai/token/ledger": { body: { code: 0, msg: "" } } });
    await expect(getTokenLedger()).rejects.toThrow("获取流水失败");
  });

  it("encodes the order number and sends the token", async () => {
    localStorage.setItem("kestrelwin.user.accessToken", "t");
    const { requests } = stubPlatform({ "/api/ai/order/status": { body: { code: 0, msg: "", data: { payStatus: "paid" } } } });
    await getOrderStatus("a b&c");
    expect(requests[0]?.url).toContain("orderNo=a%20b%26c");
    expect(requests[0]?.headers.authorization).toBe("Bearer t");
  });
});
