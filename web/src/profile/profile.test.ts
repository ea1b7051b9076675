import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installProfileHooks } from "../app/profileHooks";
import {
  appendMessage,
  conversationsLoaded,
  getConversation,
  setConversationTextStore,
  subscribeConversations,
} from "../agent/store/conversations";
import type { TextStore } from "../agent/store/persistence";
import { FakeBridge, removeBridges } from "../test/fakeBridge";
import {
  activateUserProfile,
  bindLegacyToCurrentUser,
  deactivateUserProfile,
  onProfileActivated,
  onProfileDeactivated,
  onProfileReplaced,
  onProfileScoped,
  PROFILE_CHANGED_EVENT,
} from "./profile";
import { getStorageScope, LOCAL_SCOPE, setStorageScope } from "./storage";

const at = "2026-01-01T00:00:00.000Z";

beforeEach(() => {
  window.localStorage.clear();
  installProfileHooks();
});

afterEach(() => {
  setStorageScope(LOCAL_SCOPE);
  setConversationTextStore(null);
});

describe("activating a profile", () => {
  it("shows the profile without waiting for its conversations, which arrive afterwards", async () => {
    let open!: () => void;
    const gate = new Promise<void>((resolve) => (open = resolve));
    const earlier = { id: "u1", role: "user", createdAt: at, content: "早先的问题", attachments: [] };
    const stored = JSON.stringify({ ws: { workspaceId: "ws", messages: [earlier], createdAt: at, updatedAt: at } });
    const writes: string[] = [];
    const disk: TextStore = {
      async read(keys) {
        await gate;
        return keys.map((key) => (key.endsWith("torva.conversations.v1") ? stored : undefined));
      },
      async write(put) {
        for (const [, text] of put) writes.push(text);
      },
      async update(keys, decide) {
        const plan = decide(await this.read(keys));
        if (plan !== null) await this.write(plan.put);
      },
    };
    setConversationTextStore(disk);
    const shown = vi.fn();
    window.addEventListener(PROFILE_CHANGED_EVENT, shown);
    const heard: string[] = [];
    const stop = subscribeConversations((id) => heard.push(id));

    let activated = false;
    void activateUserProfile("7").then(() => (activated = true));
    // Well before any wait for the read would end: the read is held until the profile is shown.
    await vi.waitFor(() => expect(activated).toBe(true), { timeout: 1000 });
    expect(shown).toHaveBeenCalledTimes(1);
    expect(conversationsLoaded()).toBe(false);
    expect(getConversation("ws").messages).toEqual([]);
    appendMessage("ws", { id: "u2", role: "user", createdAt: at, content: "新问题", attachments: [] });

    open();
    await vi.waitFor(() => expect(conversationsLoaded()).toBe(true));
    expect(getConversation("ws").messages.map((m) => m.content)).toEqual(["早先的问题", "新问题"]);
    expect(heard).toContain("ws");
    await vi.waitFor(() => expect(writes.some((text) => text.includes("早先的问题") || text.includes("新问题"))).toBe(true));
    stop();
    window.removeEventListener(PROFILE_CHANGED_EVENT, shown);
  });
});

describe("the steps of a profile switch", () => {
  const steps: string[] = [];
  const note = (step: string) => () => void steps.push(step);

  beforeAll(() => {
    onProfileScoped(() => void steps.push(`scoped to ${getStorageScope()}`));
    onProfileActivated(async () => {
      await new Promise((resolve) => setTimeout(resolve, 5));
      steps.push("activated");
    });
    onProfileDeactivated(() => {
      steps.push("deactivated");
      throw new Error("a feature failed to let go");
    });
    onProfileReplaced(note("replaced"));
  });

  const changed = note("changed");
  afterEach(() => {
    removeBridges();
    window.removeEventListener(PROFILE_CHANGED_EVENT, changed);
  });

  const cases: Array<{ name: string; run: () => Promise<unknown>; expected: string[] }> = [
    {
      name: "activation: the hooks in the scope, the native switch, then awaited",
      run: () => activateUserProfile("7"),
      expected: ["scoped to user-7", "native switch_data_profile", "activated", "replaced", "changed"],
    },
    {
      name: "binding old data: the features reset once it moved",
      run: () => bindLegacyToCurrentUser("7"),
      expected: ["native bind_pending_legacy", "replaced", "changed"],
    },
    {
      name: "sign-out: a failing hook does not stop it",
      run: () => deactivateUserProfile(),
      expected: ["native unload_data_profile", "deactivated", "replaced", "changed"],
    },
  ];

  it.each(cases)("$name", async ({ run, expected }) => {
    steps.length = 0;
    const answer = (name: string, reply: unknown) => () => {
      steps.push(`native ${name}`);
      return Promise.resolve(reply);
    };
    new FakeBridge({
      switch_data_profile: answer("switch_data_profile", { pendingLegacyAvailable: false }),
      bind_pending_legacy: answer("bind_pending_legacy", { moved: true }),
      unload_data_profile: answer("unload_data_profile", null),
    }).install();
    window.addEventListener(PROFILE_CHANGED_EVENT, changed);
    await run();
    expect(steps).toEqual(expected);
  });
});
