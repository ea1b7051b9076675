import { afterEach, describe, expect, it } from "vitest";
import { setPageHost } from "../profile/storage";
import { getCurrentUser, isSignedIn, SESSION_KEYS, storeSession, userInitial } from "./session";

afterEach(() => {
  localStorage.clear();
  setPageHost("serve");
});

describe("account session", () => {
  it("stores the expiry a minute early and never lets a stored session lapse", () => {
    storeSession({ accessToken: "a", refreshToken: "r", accessTokenExpiresIn: 3600, userId: "1", loginName: "alice" }, 1_000_000);
    expect(localStorage.getItem(SESSION_KEYS.expiresAt)).toBe(String(1_000_000 + 3540 * 1000));
    localStorage.setItem(SESSION_KEYS.expiresAt, "1");
    expect(isSignedIn()).toBe(true);
  });

  it.each([
    { info: null, signedIn: false },
    { info: "{broken", signedIn: false },
    { info: '{"userId":"1","loginName":"bob"}', signedIn: true },
  ])("counts as signed in only with parsable user info: $info", ({ info, signedIn }) => {
    localStorage.setItem(SESSION_KEYS.accessToken, "a");
    localStorage.setItem(SESSION_KEYS.refreshToken, "r");
    if (info !== null) localStorage.setItem(SESSION_KEYS.info, info);
    expect(isSignedIn()).toBe(signedIn);
  });

  it("belongs to the host whose page signed in: the window's and a served page's never open each other's", () => {
    setPageHost("serve");
    storeSession({ accessToken: "served", refreshToken: "r", accessTokenExpiresIn: 3600, userId: "2", loginName: "served" });
    setPageHost("window");
    expect(isSignedIn()).toBe(false);
    storeSession({ accessToken: "window", refreshToken: "r", accessTokenExpiresIn: 3600, userId: "1", loginName: "window" });
    expect(getCurrentUser()?.loginName).toBe("window");
    setPageHost("serve");
    expect(getCurrentUser()?.loginName).toBe("served");
  });

  it.each([
    [{ userName: " 张三", loginName: "zs" }, "张"],
    [{ userName: "", loginName: "bob" }, "B"],
    [{ userName: "", loginName: "" }, "U"],
  ])("initial of %j is %s", (user, initial) => {
    expect(userInitial({ userId: "", email: "", phonenumber: "", avatar: "", ...user })).toBe(initial);
  });
});
