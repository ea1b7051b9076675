import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installProfileHooks } from "../app/profileHooks";
import { appendMessage, conversationsLoaded, getConversation, setConversationTextStore, subscribeConversations } from "../agent/store/conversations";
import type { TextStore } from "../agent/store/persistence";
import { activateUserProfile, PROFILE_CHANGED_EVENT } from "./profile";
import { LOCAL_SCOPE, setStorageScope } from "./storage";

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
