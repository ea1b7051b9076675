import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { compressorStateOf } from "../budget/compressor";
import { memorySettings, scopedKey, setStorageScope, useSettingsBackend } from "../../profile/storage";
import { installPageStore } from "../../profile/pageStore";
import { ProgramPageStore } from "../../test/programPageStore";
import { removeBridges } from "../../test/fakeBridge";
import {
  activateConversationStore,
  appendMessage,
  clearConversation,
  clearPinnedFiles,
  conversationsLoaded,
  CONVERSATIONS_KEY,
  flushConversationStore,
  fromModelAssistant,
  getConversation,
  getStoreFailure,
  newMessageId,
  newUserMessage,
  setApprovalMode,
  setModelOverride,
  readConversationEvents,
  recordConversationEvent,
  setConversationTextStore,
  subscribeConversations,
  subscribeStoreFailures,
  toModelMessages,
  truncateFrom,
  updateMessage,
  updateToolCall,
  WRITE_INTERVAL_MS,
} from "./conversations";
import { MemoryTextStore } from "../../test/memoryTextStore";
import type { AssistantMessage, Conversation, ConversationMessage, StoreWriteFailure } from "./types";

const KEY = scopedKey(CONVERSATIONS_KEY, "user-7");
const at = "2026-01-01T00:00:00.000Z";
const user = (id: string, content = "问题"): ConversationMessage => ({ id, role: "user", createdAt: at, content });
const conversation = (workspaceId: string, updatedAt: string, messages: ConversationMessage[]): Conversation => ({
  workspaceId,
  messages,
  createdAt: at,
  updatedAt,
});
/** The conversations on disk: the whole object with the journal's changes on top. */
function storedIn(store: MemoryTextStore, key = KEY): Record<string, Conversation> {
  const whole: Record<string, Conversation> = JSON.parse(store.values.get(key) ?? "{}");
  const journal: Record<string, { from: number; conversation: Conversation }> = JSON.parse(store.values.get(`${key}.journal`) ?? "{}");
  for (const [id, { from, conversation }] of Object.entries(journal)) {
    whole[id] = { ...conversation, messages: [...(whole[id]?.messages.slice(0, from) ?? []), ...conversation.messages] };
  }
  return whole;
}

let disk: MemoryTextStore;

beforeEach(() => {
  window.localStorage.clear();
  setStorageScope("user-7");
  disk = new MemoryTextStore();
  setConversationTextStore(disk);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  setConversationTextStore(null);
  setStorageScope("local");
});

describe("conversations in memory", () => {
  it("gives an unknown workspace an empty conversation and stores nothing", async () => {
    await activateConversationStore();
    const fresh = getConversation("ws-new");
    expect(fresh).toMatchObject({ workspaceId: "ws-new", messages: [] });
    expect(fresh.createdAt).toBe(fresh.updatedAt);
    await flushConversationStore();
    expect(disk.puts).toBe(0);
    expect(window.localStorage.getItem(KEY)).toBeNull();
  });

  it("appends, patches and truncates, notifying each change and keeping roles", async () => {
    await activateConversationStore();
    const seen: string[] = [];
    const stop = subscribeConversations((id) => seen.push(id));
    appendMessage("ws", user("u1"));
    const asst: AssistantMessage = {
      id: "a1",
      role: "assistant",
      createdAt: at,
      content: "",
      toolCalls: [{ id: "c1", name: "fs_read", arguments: "{}", accepted: true, executedAt: at }],
    };
    const before = appendMessage("ws", asst);
    updateMessage("ws", "a1", { role: "user", content: "答" } as never);
    updateToolCall("ws", "a1", "c1", { ok: true, result: "内容" });
    updateToolCall("ws", "a1", "missing", { ok: false });
    appendMessage("ws", user("u2"));
    const after = getConversation("ws");
    expect(after.messages.map((m) => m.role)).toEqual(["user", "assistant", "user"]);
    expect(after.messages[1]).toMatchObject({ content: "答", toolCalls: [{ id: "c1", ok: true, result: "内容" }] });
    // The snapshot handed out before stays as it was.
    expect(before.messages[1]).toMatchObject({ content: "", toolCalls: [{ id: "c1" }] });
    expect((before.messages[1] as AssistantMessage).toolCalls?.[0]?.ok).toBeUndefined();

    expect(updateMessage("ws", "nope", { content: "x" })).toBe(after);
    expect(console.warn).toHaveBeenCalledWith("[conversations.store] updateMessage: nope not found");
    expect(updateMessage("other", "u1", { content: "x" })).toBeNull();

    truncateFrom("ws", "a1");
    expect(getConversation("ws").messages.map((m) => m.id)).toEqual(["u1"]);
    const createdAt = getConversation("ws").createdAt;
    clearConversation("ws");
    expect(getConversation("ws")).toMatchObject({ messages: [], createdAt });
    expect(seen).toEqual(["ws", "ws", "ws", "ws", "ws", "ws", "ws"]);
    stop();
  });

  it("keeps notifying the others when a listener throws", async () => {
    await activateConversationStore();
    const seen: string[] = [];
    const stops = [
      subscribeConversations(() => {
        throw new Error("boom");
      }),
      subscribeConversations((id) => seen.push(id)),
    ];
    appendMessage("ws", user("u1"));
    expect(seen).toEqual(["ws"]);
    expect(console.error).toHaveBeenCalledWith("[conversations.store] listener threw:", expect.any(Error));
    stops.forEach((stop) => stop());
  });

  it("forgets the compressor's summary of a cleared conversation", async () => {
    await activateConversationStore();
    appendMessage("ws", user("u1"));
    compressorStateOf("ws").previousSummary = "## 目标\n旧的";
    clearConversation("ws");
    expect(compressorStateOf("ws").previousSummary).toBeNull();
  });

  it("makes ids of the prefix, the time and eight random characters", () => {
    expect(newMessageId("asst")).toMatch(/^asst_[0-9a-z]+_[0-9a-z]{8}$/);
    expect(newMessageId()).toMatch(/^msg_/);
    expect(newMessageId("evt")).not.toBe(newMessageId("evt"));
  });
});

describe("model messages", () => {
  it("adds the attachment block, with an id where no path is known", () => {
    const message = newUserMessage("把 X 改成 Y", [
      { id: "r1", kind: "file", name: "合同.docx", pathHint: "法务/合同.docx" },
      { id: "r2", kind: "folder", name: "报价" },
    ]);
    const [model] = toModelMessages([message]);
    const text = model?.content as string;
    expect(text.startsWith("把 X 改成 Y\n\n[用户附加的资源 — ")).toBe(true);
    expect(text).toContain("\n- 文件 path=`法务/合同.docx`(名字:合同.docx)\n");
    expect(text).toContain('\n- 文件夹 "报价" id=r2(没有 path,如需文件系统操作先用 fs_search 按名字找 path)\n');
    expect(text.endsWith("fs_patch / fs_parse 等工具操作。")).toBe(true);
  });

  it("leaves out system messages and notices meant only for the person", () => {
    const messages: ConversationMessage[] = [
      { id: "s", role: "system", createdAt: at, content: "系统" },
      user("u1", "你好"),
      { id: "n", role: "assistant", createdAt: at, content: "已中止本轮对话", excludeFromLlm: true },
      {
        id: "a",
        role: "assistant",
        createdAt: at,
        content: "",
        reasoningContent: "想想",
        toolCalls: [{ id: "c1", name: "fs_list", arguments: '{"path":"/"}', accepted: true, executedAt: at }],
      },
      { id: "t", role: "tool", createdAt: at, content: '{"ok":true}', toolCallId: "c1" },
    ];
    expect(toModelMessages(messages)).toEqual([
      { role: "user", content: "你好" },
      {
        role: "assistant",
        content: "",
        reasoning_content: "想想",
        tool_calls: [{ id: "c1", type: "function", function: { name: "fs_list", arguments: '{"path":"/"}' } }],
      },
      { role: "tool", tool_call_id: "c1", content: '{"ok":true}' },
    ]);
  });

  it("takes the model's assistant message with its calls and usage", () => {
    const message = fromModelAssistant({
      role: "assistant",
      content: null,
      tool_calls: [{ id: "c1", type: "function", function: { name: "fs_read", arguments: "{}" } }],
      usage: { prompt_tokens: 10, completion_tokens: 3 },
    });
    expect(message).toMatchObject({
      role: "assistant",
      content: "",
      toolCalls: [{ id: "c1", name: "fs_read", arguments: "{}", accepted: true }],
      usage: { promptTokens: 10, completionTokens: 3 },
    });
    expect(message.id).toMatch(/^asst_/);
  });
});

describe("the event log", () => {
  it("keeps the newest 5000 events", () => {
    const key = scopedKey("torva.conversationEvents.v1", "user-7");
    const old = Array.from({ length: 5000 }, (_, i) => ({ id: `evt_${i}` }));
    window.localStorage.setItem(key, JSON.stringify(old));
    recordConversationEvent("ws", "pinned_file_added", "r1", undefined, 2, "合同.docx");
    const events = readConversationEvents();
    expect(events).toHaveLength(5000);
    expect(events[0]?.id).toBe("evt_1");
    expect(events[4999]).toMatchObject({
      conversationId: "ws",
      workspaceId: "ws",
      type: "pinned_file_added",
      resourceId: "r1",
      reverted: false,
      source: "user",
      metadata: { total_pinned: 2, resource_name: "合同.docx" },
    });
  });

  it("records the clearing of pinned files", async () => {
    await activateConversationStore();
    clearPinnedFiles("ws");
    expect(readConversationEvents()).toEqual([]);
    appendMessage("ws", user("u1"));
    updateMessage("ws", "u1", {});
    const stored = getConversation("ws");
    // Pinned ids arrive with the conversation read from disk.
    disk.values.set(KEY, JSON.stringify({ ws: { ...stored, pinnedFileIds: ["r1", "r2"] } }));
    setConversationTextStore(disk);
    await activateConversationStore();
    clearPinnedFiles("ws");
    expect(getConversation("ws").pinnedFileIds).toEqual([]);
    expect(readConversationEvents()).toMatchObject([{ type: "pinned_file_cleared", resourceId: "", metadata: { total_pinned: 0 } }]);
  });
});

describe("keeping conversations on disk", () => {
  it("writes a burst of changes once, after the interval", async () => {
    vi.useFakeTimers();
    try {
      await activateConversationStore();
      for (let i = 0; i < 20; i++) appendMessage("ws", user(`u${i}`));
      await vi.advanceTimersByTimeAsync(WRITE_INTERVAL_MS - 1);
      expect(disk.puts).toBe(0);
      await vi.advanceTimersByTimeAsync(1);
      await flushConversationStore();
      expect(disk.puts).toBe(1);
      expect(storedIn(disk).ws?.messages).toHaveLength(20);
    } finally {
      vi.useRealTimers();
    }
  });

  it("writes the same object the page holds, after any mix of changes", async () => {
    await activateConversationStore();
    appendMessage("a", user("a1"));
    appendMessage("b", { id: "b1", role: "assistant", createdAt: at, content: "", toolCalls: [{ id: "c", name: "n", arguments: "{}", accepted: true, executedAt: at }] });
    await flushConversationStore();
    updateToolCall("b", "b1", "c", { result: "引号\"和\\n" });
    setModelOverride("a", { vendorId: "v", modelId: "m" });
    appendMessage("a", user("a2"));
    updateMessage("a", "a1", { content: "改过" });
    clearConversation("c");
    await flushConversationStore();
    const held = Object.fromEntries(["a", "b"].map((id) => [id, getConversation(id)]));
    expect(storedIn(disk)).toEqual(held);
  });

  it("writes what changed since the whole object, which it rewrites once the journal grows long", async () => {
    await activateConversationStore();
    const big = (i: number) => user(`u${i}`, "长".repeat(10_000));
    for (let i = 0; i < 60; i++) appendMessage("ws", big(i));
    appendMessage("other", user("o1"));
    await flushConversationStore();
    // Over the journal's limit: the whole object, no journal.
    expect(disk.values.has(`${KEY}.journal`)).toBe(false);
    const whole = disk.values.get(KEY);
    expect(JSON.parse(whole ?? "{}").ws.messages).toHaveLength(60);

    appendMessage("ws", user("u60", "短"));
    await flushConversationStore();
    expect(disk.values.get(KEY)).toBe(whole);
    const journal = disk.values.get(`${KEY}.journal`) ?? "";
    expect(journal.length).toBeLessThan(500);
    expect(JSON.parse(journal)).toMatchObject({ ws: { from: 60, conversation: { messages: [{ id: "u60" }] } } });

    updateMessage("ws", "u58", { content: "改" });
    setModelOverride("other", { vendorId: "v", modelId: "m" });
    await flushConversationStore();
    expect(JSON.parse(disk.values.get(`${KEY}.journal`) ?? "{}")).toMatchObject({
      ws: { from: 58, conversation: { messages: [{ id: "u58", content: "改" }, { id: "u59" }, { id: "u60" }] } },
      other: { from: 1, conversation: { messages: [], modelOverride: { vendorId: "v", modelId: "m" } } },
    });
    const held = { ws: getConversation("ws"), other: getConversation("other") };
    expect(storedIn(disk)).toEqual(held);

    // The next start reads the whole object and the journal back.
    setConversationTextStore(disk);
    await activateConversationStore();
    expect(getConversation("ws")).toEqual(held.ws);
    expect(getConversation("other")).toEqual(held.other);
    truncateFrom("ws", "u2");
    await flushConversationStore();
    expect(storedIn(disk).ws?.messages.map((m) => m.id)).toEqual(["u0", "u1"]);
  });

  it("moves a value left in web storage into IndexedDB once", async () => {
    const legacy = { ws: conversation("ws", at, [user("u1", "旧的")]) };
    window.localStorage.setItem(KEY, JSON.stringify(legacy));
    await activateConversationStore();
    expect(getConversation("ws").messages).toHaveLength(1);
    await flushConversationStore();
    expect(storedIn(disk)).toEqual(legacy);
    expect(window.localStorage.getItem(KEY)).toBeNull();

    appendMessage("ws", user("u2", "新的"));
    await flushConversationStore();
    // The same old value copied back in (a sign-in copies machine-wide values) never replaces the newer one.
    window.localStorage.setItem(KEY, JSON.stringify(legacy));
    setConversationTextStore(disk);
    await activateConversationStore();
    expect(getConversation("ws").messages.map((m) => m.content)).toEqual(["旧的", "新的"]);
    await flushConversationStore();
    expect(window.localStorage.getItem(KEY)).toBeNull();
    expect(storedIn(disk).ws?.messages).toHaveLength(2);
  });

  it("makes the changes of the time the stored value was being read again on it, so none replaces it", async () => {
    disk.values.set(
      KEY,
      JSON.stringify({
        a: conversation("a", at, [user("a1")]),
        b: { ...conversation("b", at, [user("b1"), user("b2")]), pinnedFileIds: ["r1"] },
        c: conversation("c", at, [user("c1")]),
      }),
    );
    let open!: () => void;
    disk.gate = new Promise((resolve) => (open = resolve));
    const seen: string[] = [];
    const stop = subscribeConversations((id) => seen.push(id));
    const loading = activateConversationStore();
    expect(conversationsLoaded()).toBe(false);
    // What a person does in the first moments, before the read is done.
    appendMessage("b", user("b-new"));
    updateMessage("b", "b-new", { content: "改过" });
    setApprovalMode("b", "ask_each");
    appendMessage("d", user("d1"));
    clearConversation("c");
    const flushed = flushConversationStore();
    await new Promise((resolve) => setTimeout(resolve, WRITE_INTERVAL_MS * 2));
    expect(disk.puts).toBe(0);
    open();
    await loading;
    await flushed;
    expect(conversationsLoaded()).toBe(true);
    expect(getConversation("a").messages.map((m) => m.id)).toEqual(["a1"]);
    expect(getConversation("b").messages.map((m) => [m.id, m.content])).toEqual([
      ["b1", "问题"],
      ["b2", "问题"],
      ["b-new", "改过"],
    ]);
    expect(getConversation("b")).toMatchObject({ approvalMode: "ask_each", pinnedFileIds: ["r1"] });
    // Cleared before the read showed it: the person saw nothing to clear.
    expect(getConversation("c").messages.map((m) => m.id)).toEqual(["c1"]);
    expect(getConversation("d").messages.map((m) => m.id)).toEqual(["d1"]);
    expect(storedIn(disk)).toEqual(Object.fromEntries(["a", "b", "c", "d"].map((id) => [id, getConversation(id)])));
    expect(seen).toEqual(expect.arrayContaining(["a", "b", "c", "d"]));
    stop();
  });

  it("falls back to web storage, and reports a write both refuse", async () => {
    await activateConversationStore();
    const failures: Array<StoreWriteFailure | null> = [];
    const stop = subscribeStoreFailures((failure) => failures.push(failure));
    disk.failPut = true;
    appendMessage("ws", user("u1"));
    await flushConversationStore();
    expect(JSON.parse(window.localStorage.getItem(KEY) ?? "{}").ws.messages).toHaveLength(1);
    expect(failures).toEqual([]);

    const real = window.localStorage;
    const full: Pick<Storage, "getItem" | "setItem" | "removeItem"> = {
      getItem: (key) => real.getItem(key),
      removeItem: (key) => real.removeItem(key),
      setItem: () => {
        throw new Error("QuotaExceededError");
      },
    };
    const storage = vi.spyOn(window, "localStorage", "get").mockReturnValue(full as Storage);
    appendMessage("ws", user("u2"));
    appendMessage("ws", user("u3"));
    await flushConversationStore();
    expect(failures).toEqual([{ key: CONVERSATIONS_KEY, message: "QuotaExceededError" }]);
    expect(getStoreFailure()).not.toBeNull();
    expect(console.error).toHaveBeenCalledWith(`[conversations.store] localStorage write ${KEY} failed:`, expect.any(Error));
    // The change stays in the page.
    expect(getConversation("ws").messages).toHaveLength(3);

    storage.mockRestore();
    disk.failPut = false;
    appendMessage("ws", user("u4"));
    await flushConversationStore();
    expect(failures).toEqual([{ key: CONVERSATIONS_KEY, message: "QuotaExceededError" }, null]);
    expect(storedIn(disk).ws?.messages).toHaveLength(4);
    // IndexedDB has it all: the stand-in copy in web storage goes.
    expect(window.localStorage.getItem(KEY)).toBeNull();
    stop();
  });

  it("with the settings in the program's store on the same full disk, a write both refuse is reported", async () => {
    const program = new ProgramPageStore();
    program.bridge().install();
    installPageStore([]);
    try {
      await activateConversationStore();
      const failures: Array<StoreWriteFailure | null> = [];
      const stop = subscribeStoreFailures((failure) => failures.push(failure));
      disk.failPut = true;
      program.failWrites = true;
      appendMessage("ws", user("u1"));
      await flushConversationStore();
      expect(failures).toEqual([{ key: CONVERSATIONS_KEY, message: "page store: disk full" }]);
      expect(getStoreFailure()).not.toBeNull();
      stop();
    } finally {
      removeBridges();
      useSettingsBackend(memorySettings());
    }
  });

  it("never writes over a stored value it could not read", async () => {
    disk.values.set(KEY, "unread");
    disk.failGet = true;
    await activateConversationStore();
    appendMessage("ws", user("u1"));
    await flushConversationStore();
    expect(disk.values.get(KEY)).toBe("unread");
    expect(JSON.parse(window.localStorage.getItem(KEY) ?? "{}").ws.messages).toHaveLength(1);
  });

  it("keeps each profile's conversations under its own key", async () => {
    await activateConversationStore();
    appendMessage("ws", user("mine"));
    setStorageScope("user-8");
    expect(getConversation("ws").messages).toEqual([]);
    appendMessage("ws", user("theirs"));
    await flushConversationStore();
    await vi.waitFor(() => expect(storedIn(disk).ws?.messages.map((m) => m.id)).toEqual(["mine"]));
    expect(storedIn(disk, scopedKey(CONVERSATIONS_KEY, "user-8")).ws?.messages.map((m) => m.id)).toEqual(["theirs"]);
  });
});

describe("two pages of one profile", () => {
  type Page = typeof import("./conversations");

  /** A page of its own: the store's module as a second tab loads it, over the same IndexedDB. */
  async function openPage(): Promise<Page> {
    vi.resetModules();
    (await import("../../profile/storage")).setStorageScope("user-7");
    const page = await import("./conversations");
    page.setConversationTextStore(disk);
    await page.activateConversationStore();
    return page;
  }

  const asking: AssistantMessage = {
    id: "a1",
    role: "assistant",
    createdAt: at,
    content: "",
    toolCalls: [{ id: "c1", name: "fs_delete", arguments: '{"path":"注意.txt"}', accepted: true, executedAt: at, approvalStatus: "pending" }],
  };
  const ran = { approvalStatus: "approved", ok: true, result: '{"ok":true}' } as const;

  it("never lets one page's write replace what another wrote: its own changes are made again on that", async () => {
    const a = await openPage();
    a.appendMessage("ws", user("u1"));
    a.appendMessage("ws", asking);
    await a.flushConversationStore();
    const b = await openPage();
    expect(b.getConversation("ws").messages.map((m) => m.id)).toEqual(["u1", "a1"]);

    // The call runs in one page while the other, not yet told, changes its copy.
    a.updateToolCall("ws", "a1", "c1", ran);
    a.appendMessage("ws", { id: "t1", role: "tool", createdAt: at, content: '{"ok":true}', toolCallId: "c1" });
    await a.flushConversationStore();
    b.setApprovalMode("ws", "ask_each");
    b.appendMessage("other", user("o1"));
    await b.flushConversationStore();
    await a.refreshConversations();

    for (const conversations of [storedIn(disk), { ws: a.getConversation("ws"), other: a.getConversation("other") }, { ws: b.getConversation("ws"), other: b.getConversation("other") }]) {
      expect(conversations.ws).toMatchObject({ approvalMode: "ask_each", messages: [{ id: "u1" }, { id: "a1", toolCalls: [{ id: "c1", ...ran }] }, { id: "t1" }] });
      expect(conversations.ws?.messages).toHaveLength(3);
      expect(conversations.other?.messages.map((m) => m.id)).toEqual(["o1"]);
    }
  });

  it("hears of another page's write without asking", async () => {
    const a = await openPage();
    a.appendMessage("ws", asking);
    await a.flushConversationStore();
    const b = await openPage();
    const heard: string[] = [];
    b.subscribeConversations((id) => heard.push(id));
    a.updateToolCall("ws", "a1", "c1", ran);
    await a.flushConversationStore();
    await vi.waitFor(() => expect(b.getConversation("ws").messages[0]).toMatchObject({ toolCalls: [ran] }));
    expect(heard).toContain("ws");
  });

  it("reads the whole object again once another page rewrote it, and keeps both pages' changes", async () => {
    const a = await openPage();
    a.appendMessage("ws", user("u0"));
    await a.flushConversationStore();
    const b = await openPage();
    // Past the journal's limit: the whole object is written again.
    for (let i = 1; i < 60; i++) a.appendMessage("ws", user(`u${i}`, "长".repeat(10_000)));
    await a.flushConversationStore();
    expect(disk.values.has(`${KEY}.journal`)).toBe(false);
    b.appendMessage("ws", user("b1"));
    b.appendMessage("other", user("o1"));
    await b.flushConversationStore();
    await a.refreshConversations();
    const ids = [...Array.from({ length: 60 }, (_, i) => `u${i}`), "b1"];
    for (const page of [a, b]) {
      expect(page.getConversation("ws").messages.map((m) => m.id)).toEqual(ids);
      expect(page.getConversation("other").messages.map((m) => m.id)).toEqual(["o1"]);
    }
    expect(storedIn(disk).ws?.messages.map((m) => m.id)).toEqual(ids);
  });
});
