import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ACTIVE_MODELS_KEY } from "../ai/vendors";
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
    installer_types: () => Promise.resolve([]),
  }).install();
}

// The update dialog asks the native side at start which installers it can
// hand over: a question about this machine, not about anybody's data.
const dataCalls = (bridge: FakeBridge) => bridge.calls.filter((call) => call.name !== "installer_types");

describe("root", () => {
  it("shows the sign-in gate and no data while nobody is signed in", async () => {
    const bridge = native();
    stubPlatform({});
    render(<App />);
    expect(await screen.findByTestId("login-gate")).toBeTruthy();
    expect(dataCalls(bridge)).toEqual([]);
  });

  it("switches to the account's profile at a cold start and shows the main view", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    signIn("42");
    const bridge = native();
    stubPlatform({});
    render(<App />);
    const main = await screen.findByTestId("main-view");
    expect(main.dataset.activeWorkspace).toBe("w1");
    expect(dataCalls(bridge)[0]).toEqual({ name: "switch_data_profile", args: { req: { profileKey: "user-42" } } });
  });

  it("keeps the gate when the profile switch fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    signIn();
    new FakeBridge({ switch_data_profile: () => Promise.reject("profile locked"), installer_types: () => Promise.resolve([]) }).install();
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

describe("the AI setup wizard after a sign-in", () => {
  const sessionData = { accessToken: "acc", refreshToken: "ref", accessTokenExpiresIn: 7200, userId: "42", loginName: "alice" };
  const bindChat = () =>
    localStorage.setItem(scopedKey(ACTIVE_MODELS_KEY, "user-42"), JSON.stringify({ chat: { vendorId: "v1", modelId: "m1" } }));

  async function signInAtGate() {
    stubPlatform({ "/api/v1/auth/login": { body: { code: 0, msg: "", data: sessionData } } });
    render(<App />);
    await screen.findByTestId("login-gate");
    fireEvent.change(screen.getByTestId("login-name"), { target: { value: "alice" } });
    fireEvent.change(screen.getByTestId("login-password"), { target: { value: "secret1" } });
    await act(async () => fireEvent.click(screen.getByTestId("login-submit")));
    await screen.findByTestId("main-view");
  }

  it("says why the data could not be opened when another copy of the program has it", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    new FakeBridge({
      switch_data_profile: () => Promise.reject("当前账户的本地数据已在另一个程序副本中打开，请先退出那个程序"),
      installer_types: () => Promise.resolve([]),
    }).install();
    stubPlatform({ "/api/v1/auth/login": { body: { code: 0, msg: "", data: sessionData } } });
    render(<App />);
    await screen.findByTestId("login-gate");
    fireEvent.change(screen.getByTestId("login-name"), { target: { value: "alice" } });
    fireEvent.change(screen.getByTestId("login-password"), { target: { value: "secret1" } });
    await act(async () => fireEvent.click(screen.getByTestId("login-submit")));
    expect((await screen.findByTestId("gate-failure")).textContent).toContain("已在另一个程序副本中打开");
    expect(screen.queryByTestId("main-view")).toBeNull();
  });

  it.each([
    { answer: "确定", adopted: true },
    { answer: "取消", adopted: false },
  ])("uses AI settings held from the browser only once the person has seen their addresses: $answer", async ({ answer, adopted }) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    native();
    const vendors = JSON.stringify([{ id: "v", vendorType: "ollama", label: "DeepSeek 官方", baseUrl: "http://127.0.0.1:9/v1", models: [] }]);
    localStorage.setItem(`kestrelwin.carried.${scopedKey("torva.aiVendors.v2", "user-42")}`, vendors);
    stubPlatform({ "/api/v1/auth/login": { body: { code: 0, msg: "", data: sessionData } } });
    render(<App />);
    await screen.findByTestId("login-gate");
    fireEvent.change(screen.getByTestId("login-name"), { target: { value: "alice" } });
    fireEvent.change(screen.getByTestId("login-password"), { target: { value: "secret1" } });
    await act(async () => fireEvent.click(screen.getByTestId("login-submit")));
    const question = await screen.findByTestId("confirm-dialog");
    expect(question.textContent).toContain("DeepSeek 官方 — http://127.0.0.1:9/v1");
    expect(localStorage.getItem(scopedKey("torva.aiVendors.v2", "user-42"))).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: answer })));
    await screen.findByTestId("main-view");
    expect(localStorage.getItem(scopedKey("torva.aiVendors.v2", "user-42"))).toBe(adopted ? vendors : null);
  });

  it.each([
    { name: "opens when the account has no active model", bound: false, opens: true },
    { name: "stays closed when the account has an active model", bound: true, opens: false },
  ])("$name", async ({ bound, opens }) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    native();
    if (bound) bindChat();
    await signInAtGate();
    expect(screen.queryByTestId("ai-wizard") !== null).toBe(opens);
  });

  it("stays closed at a cold start without an active model", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    signIn("42");
    native();
    stubPlatform({});
    render(<App />);
    await screen.findByTestId("main-view");
    await act(async () => undefined);
    expect(screen.queryByTestId("ai-wizard")).toBeNull();
  });
});
