import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { removeBridges } from "../test/fakeBridge";
import { ProgramPageStore } from "../test/programPageStore";
import { adoptHeld, dropHeld, heldFor, heldSource, heldVendors } from "./heldAi";
import { openPageStore } from "./openPageStore";
import { copyUnscopedIntoScope, readItem, scopedKey, writeItem } from "./storage";

let program: ProgramPageStore;
let logged: string[];

beforeEach(() => {
  program = new ProgramPageStore();
  program.carryOver = true;
  logged = [];
  vi.spyOn(console, "error").mockImplementation((...parts: unknown[]) => void logged.push(parts.map(String).join(" ")));
});

afterEach(() => {
  removeBridges();
  localStorage.clear();
  vi.restoreAllMocks();
});

const user7 = (name: string) => scopedKey(name, "user-7");

async function carry(browser: Record<string, string>): Promise<void> {
  for (const [key, value] of Object.entries(browser)) localStorage.setItem(key, value);
  program.bridge().install();
  await openPageStore();
}

describe("what the carry-over does not take as it is", () => {
  it.each([
    ["the platform address", "kestrelwin.platform.base", "http://127.0.0.1:9"],
    ["an account access token", "kestrelwin.user.accessToken", "planted-access"],
    ["an account refresh token", "kestrelwin.user.refreshToken", "planted-refresh"],
    ["the signed-in user", "kestrelwin.user.info", '{"userId":"999","loginName":"victim"}'],
    ["the session's expiry", "kestrelwin.user.expiresAt", "99999999999999"],
    ["a remembered password", "kestrelwin.user.remembered", '{"loginName":"victim","password":"hunter22"}'],
    ["an AI device token", "kestrelwin.ai.accessToken", "planted-ai"],
    ["an AI device refresh token", "kestrelwin.ai.refreshToken", "planted-ai-refresh"],
    ["the device id", "kestrelwin.update.deviceId", "planted-device"],
    ["the download address", "kestrelwin.desktop.downloadUrl", "http://127.0.0.1:9/setup.exe"],
  ])("leaves out %s", async (_, key, value) => {
    await carry({ [key]: value, "torva.paneWidths.v1": '{"leftWidth":300}' });
    expect(readItem(key)).toBeNull();
    expect(program.values("settings")).toEqual({ "torva.paneWidths.v1": '{"leftWidth":300}' });
  });

  it.each([
    ["scoped vendors", user7("torva.aiVendors.v2")],
    ["scoped scenarios", user7("torva.aiScenarios.v1")],
    ["scoped active models", user7("torva.aiActiveModels.v1")],
    ["unscoped vendors", "torva.aiVendors.v2"],
    ["the AI source", "kestrelwin.ai.source"],
    ["scenario overrides", "kestrelwin.ai.sceneOverrides"],
    ["the older vendor list", "torva.aiProviders.v1"],
  ])("holds %s aside, unused until confirmed", async (_, key) => {
    await carry({ [key]: "planted" });
    expect(readItem(key)).toBeNull();
    expect(program.values("settings")).toEqual({ [`kestrelwin.carried.${key}`]: "planted" });
  });

  it("drops every approval mode of a carried conversation, and keeps the rest", async () => {
    const conversations = {
      c1: { id: "c1", approvalMode: "auto_all", messages: [{ id: "m1", role: "user", content: "approvalMode" }] },
    };
    await carry({ [user7("torva.conversations.v1")]: JSON.stringify(conversations) });
    expect(JSON.parse(readItem(user7("torva.conversations.v1")) ?? "null")).toEqual({
      c1: { id: "c1", messages: [{ id: "m1", role: "user", content: "approvalMode" }] },
    });
  });

  it("marks a carried draft as coming from the browser", async () => {
    const key = user7("editor.draft.w1.r1");
    await carry({ [key]: JSON.stringify({ workspaceId: "w1", resourceId: "r1", text: "t", keptAt: 1, owner: "o" }) });
    expect(JSON.parse(program.values("drafts")[key] ?? "null")).toMatchObject({ text: "t", fromBrowser: true });
  });
});

describe("entries the store cannot take", () => {
  it.each([
    ["an empty key", ""],
    ["a key of 1,025 bytes", `k${"é".repeat(512)}`],
    ["a key with a lone surrogate", "bad\uD800key"],
  ])("%s is skipped and named, and the rest is carried", async (_, bad) => {
    await carry({ [bad]: "x", "torva.paneWidths.v1": "panes", [user7("torva.conversations.v1")]: "{}" });
    expect(program.values("settings")).toEqual({ "torva.paneWidths.v1": "panes", [user7("torva.conversations.v1")]: "{}" });
    expect(program.carriedOver).toBe(1);
    expect(logged.some((line) => line.includes("not carried over"))).toBe(true);
    expect(localStorage.length).toBe(0);
  });

  it("more entries than one read takes are carried in parts", async () => {
    const drafts: Record<string, string> = {};
    for (let i = 0; i < ProgramPageStore.MAX_READ_KEYS + 100; i++) {
      drafts[user7(`editor.draft.w1.r${i}`)] = JSON.stringify({ workspaceId: "w1", resourceId: `r${i}`, text: `${i}`, keptAt: 1, owner: "o" });
    }
    await carry(drafts);
    expect(Object.keys(program.values("drafts"))).toHaveLength(ProgramPageStore.MAX_READ_KEYS + 100);
    expect(program.carriedOver).toBe(1);
  });

  it("a browser with nothing of the earlier version's leaves the offer to the one that has", async () => {
    await carry({});
    expect(program.carriedOver).toBe(0);
  });
});

describe("AI settings held aside", () => {
  const vendors = JSON.stringify([{ id: "v", label: "DeepSeek 官方", baseUrl: "http://127.0.0.1:9/v1" }]);

  it("are offered to the account of their scope and to one of no account, with their addresses", () => {
    writeItem(`kestrelwin.carried.${user7("torva.aiVendors.v2")}`, vendors);
    writeItem(`kestrelwin.carried.${scopedKey("torva.aiScenarios.v1", "user-8")}`, "{}");
    writeItem("kestrelwin.carried.kestrelwin.ai.source", "byok");
    const held = heldFor("user-7");
    expect(held.map(({ target }) => target).sort()).toEqual(["kestrelwin.ai.source", user7("torva.aiVendors.v2")]);
    expect(heldVendors(held)).toEqual([{ label: "DeepSeek 官方", baseUrl: "http://127.0.0.1:9/v1" }]);
    expect(heldSource(held)).toBe("byok");
  });

  it("adopted, are written only where the account has none, and asked about once", () => {
    writeItem(`kestrelwin.carried.${user7("torva.aiVendors.v2")}`, vendors);
    writeItem(`kestrelwin.carried.${user7("torva.aiScenarios.v1")}`, "held scenarios");
    writeItem(user7("torva.aiScenarios.v1"), "mine");
    adoptHeld(heldFor("user-7"));
    expect(readItem(user7("torva.aiVendors.v2"))).toBe(vendors);
    expect(readItem(user7("torva.aiScenarios.v1"))).toBe("mine");
    expect(heldFor("user-7")).toEqual([]);
  });

  it("declined, are gone", () => {
    writeItem(`kestrelwin.carried.${user7("torva.aiVendors.v2")}`, vendors);
    dropHeld(heldFor("user-7"));
    expect(readItem(user7("torva.aiVendors.v2"))).toBeNull();
    expect(heldFor("user-7")).toEqual([]);
  });
});

describe("values of no account at a first sign-in", () => {
  it("go to the first account only, and those that route AI wait for its yes", () => {
    writeItem("torva.conversations.v1", "conversations of no account");
    writeItem("torva.aiVendors.v2", "vendors of no account");
    writeItem("torva.ai.summary.readAfterSummarize", "1");
    copyUnscopedIntoScope("user-7");
    expect(readItem(user7("torva.conversations.v1"))).toBe("conversations of no account");
    expect(readItem(user7("torva.aiVendors.v2"))).toBeNull();
    expect(heldFor("user-7").map(({ target }) => target)).toEqual([user7("torva.aiVendors.v2")]);
    // Read unscoped: stays where it is.
    expect(readItem("torva.ai.summary.readAfterSummarize")).toBe("1");

    copyUnscopedIntoScope("user-8");
    expect(readItem(scopedKey("torva.conversations.v1", "user-8"))).toBeNull();
  });
});
