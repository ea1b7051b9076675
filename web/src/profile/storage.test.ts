import { afterEach, describe, expect, it, vi } from "vitest";
import { copyUnscopedIntoScope, readJson, readProfileItem, scopedKey, setStorageScope, writeItem, writeProfileItem } from "./storage";

afterEach(() => {
  localStorage.clear();
  setStorageScope("local");
});

describe("profile-scoped storage", () => {
  it("writes under the active scope", () => {
    setStorageScope("user-42");
    writeProfileItem("torva.conversations.v1", "{}");
    expect(localStorage.getItem("kestrelwin.profile.user-42.torva.conversations.v1")).toBe("{}");
    setStorageScope("local");
    expect(readProfileItem("torva.conversations.v1")).toBeNull();
  });

  it("copies unscoped values only into an account's empty keys", () => {
    writeItem("torva.paneWidths.v1", "unscoped-panes");
    writeItem("torva.aiVendors.v2", "unscoped-vendors");
    writeItem("kestrelwin.newUserWelcomed", "");
    localStorage.setItem(scopedKey("torva.aiVendors.v2", "user-1"), "mine");
    localStorage.setItem(scopedKey("torva.moduleSidebar.expanded", "local"), "1");
    copyUnscopedIntoScope("user-1");
    expect(localStorage.getItem(scopedKey("torva.paneWidths.v1", "user-1"))).toBe("unscoped-panes");
    expect(localStorage.getItem(scopedKey("torva.aiVendors.v2", "user-1"))).toBe("mine");
    expect(localStorage.getItem(scopedKey("kestrelwin.newUserWelcomed", "user-1"))).toBe("");
    // Values written before any sign-in stay in the local scope.
    expect(localStorage.getItem(scopedKey("torva.moduleSidebar.expanded", "user-1"))).toBeNull();
  });

  it("answers the default when storage fails or holds junk", () => {
    localStorage.setItem("k", "{not json");
    expect(readJson("k", 5)).toBe(5);
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readJson("k", 6)).toBe(6);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    expect(() => writeItem("k", "v")).not.toThrow();
  });
});
