import { afterEach, describe, expect, it, vi } from "vitest";
import { stubPlatform } from "../test/platformFetch";
import { AI_SESSION_KEYS, clampUsageDays, ensureAiSession, formatTokenCount, loadPlatformUsage } from "./aiSession";

afterEach(() => {
  localStorage.clear();
  vi.useRealTimers();
});

const session = (token: string) => ({ code: 0, msg: "", data: { accessToken: token, refreshToken: `r-${token}`, expiresIn: 3600 } });

function storeSession(expiresInMs: number) {
  localStorage.setItem(AI_SESSION_KEYS.accessToken, "old");
  localStorage.setItem(AI_SESSION_KEYS.refreshToken, "r-old");
  localStorage.setItem(AI_SESSION_KEYS.expiresAt, String(Date.now() + expiresInMs));
}

describe("AI device session", () => {
  it("reuses a session that is valid for more than a minute", async () => {
    const { requests } = stubPlatform({});
    storeSession(120_000);
    expect((await ensureAiSession())?.accessToken).toBe("old");
    expect(requests).toHaveLength(0);
  });

  it("refreshes a session expiring in 59 seconds", async () => {
    const { requests } = stubPlatform({ "/api/v1/ai/device/refresh": { body: session("fresh") } });
    storeSession(59_000);
    expect((await ensureAiSession())?.accessToken).toBe("fresh");
    expect(requests[0]?.body).toEqual({ refreshToken: "r-old" });
    expect(localStorage.getItem(AI_SESSION_KEYS.accessToken)).toBe("fresh");
  });

  it("registers anew in the same call when the refresh fails, with the account token", async () => {
    const { requests } = stubPlatform({
      "/api/v1/ai/device/refresh": { status: 500 },
      "/api/v1/ai/device/register": { body: session("registered") },
    });
    storeSession(-1000);
    localStorage.setItem("kestrelwin.user.accessToken", "user-token");
    expect((await ensureAiSession())?.accessToken).toBe("registered");
    const register = requests[1];
    expect(register?.headers["x-user-token"]).toBe("user-token");
    expect(register?.body).toMatchObject({ appVersion: "0.16.0", platform: "desktop-windows-x64", tags: [] });
  });

  it("answers null instead of failing when the server is down", async () => {
    stubPlatform({});
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    expect(await ensureAiSession()).toBeNull();
  });

  it.each([
    [0, 1],
    [30, 30],
    [365, 90],
  ])("asks usage for %i days as %i", async (days, asked) => {
    const { requests } = stubPlatform({ "/api/v1/ai/usage": { body: { code: 0, msg: "", data: {} } } });
    storeSession(3_600_000);
    await loadPlatformUsage(days);
    expect(requests[0]?.url).toContain(`days=${asked}`);
    expect(clampUsageDays(days)).toBe(asked);
  });

  it.each([
    [999, "999"],
    [1000, "1.0K"],
    [50_000, "50.0K"],
    [1_234_567, "1.23M"],
  ])("formats %i tokens as %s", (value, text) => {
    expect(formatTokenCount(value)).toBe(text);
  });
});
