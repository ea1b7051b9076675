import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { scopedKey, setStorageScope } from "../profile/storage";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import { stubPlatform } from "../test/platformFetch";
import App, { SIDEBAR_KEY } from "./App";

afterEach(() => {
  localStorage.clear();
  removeBridges();
  setStorageScope("local");
});

function signIn(userId = "42") {
  localStorage.setItem("kestrelwin.user.accessToken", "a");
  localStorage.setItem("kestrelwin.user.refreshToken", "r");
  localStorage.setItem("kestrelwin.user.info", JSON.stringify({ userId, loginName: "alice" }));
}

function native(workspaces: unknown[] = [{ id: "w1", name: "默认空间", type: "personal", icon: "folder", children: [] }]) {
  return new FakeBridge({
    switch_data_profile: () => Promise.resolve({ ok: true, pendingLegacyAvailable: false }),
    list_workspaces: () => Promise.resolve(workspaces),
  }).install();
}

describe("root", () => {
  it("shows the sign-in gate and no data while nobody is signed in", async () => {
    const bridge = native();
    stubPlatform({});
    render(<App />);
    expect(await screen.findByTestId("login-gate")).toBeTruthy();
    expect(bridge.calls).toEqual([]);
  });

  it("switches to the account's profile at a cold start and shows the main view", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    signIn("42");
    const bridge = native();
    stubPlatform({});
    render(<App />);
    const main = await screen.findByTestId("main-view");
    expect(main.dataset.activeWorkspace).toBe("w1");
    expect(bridge.calls[0]).toEqual({ name: "switch_data_profile", args: { req: { profileKey: "user-42" } } });
  });

  it("keeps the gate when the profile switch fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    signIn();
    new FakeBridge({ switch_data_profile: () => Promise.reject("profile locked") }).install();
    stubPlatform({});
    render(<App />);
    expect(await screen.findByTestId("login-gate")).toBeTruthy();
  });

  it("stores the sidebar's expansion for the signed-in profile", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    signIn("7");
    native();
    stubPlatform({});
    render(<App />);
    const sidebar = await screen.findByTestId("module-sidebar");
    expect(sidebar.dataset.expanded).toBe("false");
    await act(async () => fireEvent.click(screen.getByLabelText("展开")));
    expect(sidebar.dataset.expanded).toBe("true");
    expect(localStorage.getItem(scopedKey(SIDEBAR_KEY, "user-7"))).toBe("1");
  });
});
