// A turn sent while the profile's stored conversation is still being read,
// against the real conversation store.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { scopedKey, setStorageScope } from "../../profile/storage";
import type { AgentLoopOptions } from "../loop/types";
import { activateConversationStore, CONVERSATIONS_KEY, getConversation, setConversationTextStore } from "../store/conversations";
import { MemoryTextStore } from "../../test/memoryTextStore";
import type { Conversation } from "../store/types";

vi.mock("../loop/runAgentLoop", () => ({ runAgentLoop: vi.fn() }));
vi.mock("../prompt/workspaceContext", () => ({ buildWorkspaceContext: async () => "" }));
const { runAgentLoop } = await import("../loop/runAgentLoop");
const { ChatRun, appendUserTurn } = await import("./chatRun");
const loop = vi.mocked(runAgentLoop);

const WS = "ws-early";
const at = "2026-01-01T00:00:00.000Z";
const chosen = {
  vendor: { id: "v", vendorType: "openai", label: "V", apiKey: "k", baseUrl: "", models: [], enabled: true, createdAt: "", updatedAt: "" },
  model: { id: "m-1", category: "chat" as const, capabilities: ["chat" as const, "tool-calling" as const], enabled: true },
  isOverride: false,
};

beforeEach(() => {
  window.localStorage.clear();
  setStorageScope("user-34");
  loop.mockReset();
});
afterEach(() => setConversationTextStore(null));

describe("a turn sent before the stored conversation is read", () => {
  it("asks the model with the whole stored conversation and the new message", async () => {
    const disk = new MemoryTextStore();
    let release!: () => void;
    disk.gate = new Promise((resolve) => (release = resolve));
    const earlier: Conversation = {
      workspaceId: WS,
      createdAt: at,
      updatedAt: at,
      messages: [
        { id: "u1", role: "user", createdAt: at, content: "上次的问题" },
        { id: "a1", role: "assistant", createdAt: at, content: "上次的回答" },
      ],
    };
    disk.values.set(scopedKey(CONVERSATIONS_KEY, "user-34"), JSON.stringify({ [WS]: earlier }));
    setConversationTextStore(disk);
    const loaded = activateConversationStore();

    let sent: AgentLoopOptions | undefined;
    loop.mockImplementation(async (options) => {
      sent = options;
      return { messages: [...options.initialMessages, { role: "assistant", content: "好" }], iteration: 1, status: "done", finalContent: "好" };
    });
    appendUserTurn(WS, "接着说", []);
    const run = new ChatRun({
      workspaceId: WS,
      workspaceName: "空间",
      currentFolderId: null,
      chosen,
      callbacks: { onError: vi.fn(), onRetry: vi.fn(), onPendingChange: vi.fn() },
    });
    const done = run.run();
    await new Promise((resolve) => setTimeout(resolve, 20));
    release();
    await loaded;
    await done;

    expect(sent?.initialMessages.map((m) => [m.role, m.content])).toEqual([
      ["user", "上次的问题"],
      ["assistant", "上次的回答"],
      ["user", "接着说"],
    ]);
    expect(getConversation(WS).messages.map((m) => m.content)).toEqual(["上次的问题", "上次的回答", "接着说", "好"]);
  });
});
