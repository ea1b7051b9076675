import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentLoopOptions, AgentLoopUpdate, AgentMessage } from "../loop/types";
import * as store from "../../test/fakeConversationStore";

vi.mock("../store/conversations", () => import("../../test/fakeConversationStore"));
vi.mock("../loop/runAgentLoop", () => ({ runAgentLoop: vi.fn() }));
// The run's snapshot of the workspace lists its root through the backend; the
// loop is scripted here, so the snapshot needs no listing.
vi.mock("../prompt/workspaceContext", () => ({ buildWorkspaceContext: async () => "" }));
vi.mock("../../editor/bridge", () => ({ appendWrite: vi.fn(), finishWrite: vi.fn(() => false) }));

const { runAgentLoop } = await import("../loop/runAgentLoop");
const { ChatRun, THINKING_THROTTLE_MS, appendUserTurn, dropLastAnswer, endInterruptedCalls, pinnedLabels } = await import("./chatRun");
const { runSources } = await import("./mirror");
const { needsApproval } = await import("../loop/rules");
const { buildFocusSection } = await import("../prompt/systemPrompt");

const loop = vi.mocked(runAgentLoop);
const bridge = await import("../../editor/bridge");
const WS = "ws-1";
const chosen = {
  vendor: { id: "v", vendorType: "openai", label: "V", apiKey: "k", baseUrl: "", models: [], enabled: true, createdAt: "", updatedAt: "" },
  model: { id: "m-1", category: "chat" as const, capabilities: ["chat" as const, "tool-calling" as const], enabled: true },
  isOverride: false,
};

const call = (id: string, name: string, args: Record<string, unknown>) => ({
  id,
  type: "function" as const,
  function: { name, arguments: JSON.stringify(args) },
});
const assistant = (content: string, calls?: ReturnType<typeof call>[]): AgentMessage => ({
  role: "assistant",
  content,
  ...(calls ? { tool_calls: calls } : {}),
});
const tool = (id: string, value: unknown): AgentMessage => ({ role: "tool", tool_call_id: id, content: JSON.stringify(value) });
const system: AgentMessage = { role: "system", content: "sys" };

function callbacks() {
  return { onError: vi.fn(), onRetry: vi.fn(), onPendingChange: vi.fn(), onReview: vi.fn() };
}

function startRun(cb = callbacks()) {
  const run = new ChatRun({ workspaceId: WS, workspaceName: "空间", currentFolderId: null, chosen, callbacks: cb });
  return { run, cb, done: run.run() };
}

beforeEach(() => {
  store.resetFakeStore();
  loop.mockReset();
});
afterEach(() => vi.useRealTimers());

describe("sending", () => {
  it("sends attachments alone with the stand-in text and ignores empty input", () => {
    expect(appendUserTurn(WS, "   ", [])).toBe(false);
    expect(store.getConversation(WS).messages).toHaveLength(0);
    const file = { id: "r1", kind: "file" as const, name: "合同.docx" };
    expect(appendUserTurn(WS, "  ", [file])).toBe(true);
    expect(store.getConversation(WS).messages[0]).toMatchObject({
      role: "user",
      content: "(附件已就绪,请基于附件进行操作)",
      attachments: [file],
    });
    appendUserTurn(WS, "  看看 ", []);
    expect(store.getConversation(WS).messages[1]?.content).toBe("看看");
  });

  it("labels pinned ids with the names of the attachments that carry them", () => {
    appendUserTurn(WS, "a", [
      { id: "r1", kind: "file", name: "甲.pdf" },
      { id: "r2", kind: "file", name: "乙.pdf" },
    ]);
    const conversation = { ...store.getConversation(WS), pinnedFileIds: ["gone", "r2"] };
    expect(pinnedLabels(conversation)).toEqual(["", "乙.pdf"]);
    // The focus section names each pinned id by its own label, not its neighbour's.
    expect(buildFocusSection(conversation.pinnedFileIds, pinnedLabels(conversation))).toContain("- `id=gone`\n- `乙.pdf`");
  });
});

describe("mirroring a run into the store", () => {
  it("stores the run's assistant and tool messages under ids derived from the placeholder", async () => {
    appendUserTurn(WS, "读一下", []);
    loop.mockImplementation(async (options: AgentLoopOptions) => {
      const base = [system, ...options.initialMessages];
      const read = call("c1", "fs_read", { path: "a/b.md" });
      const failed = call("c2", "fs_read", { path: "x.md" });
      const steps: AgentMessage[][] = [
        [assistant("", [read, failed])],
        [assistant("", [read, failed]), tool("c1", { ok: true, data: "正文" }), tool("c2", { ok: false, error: "没有" })],
        [
          assistant("", [read, failed]),
          tool("c1", { ok: true, data: "正文" }),
          tool("c2", { ok: false, error: "没有" }),
          { role: "user", content: "nudge" },
          assistant("答复"),
        ],
      ];
      for (const run of steps) options.onUpdate?.({ messages: [...base, ...run], iteration: 1, status: "tool_running" });
      const final: AgentLoopUpdate = { messages: [...base, ...(steps[2] ?? [])], iteration: 2, status: "done", finalContent: "答复" };
      return final;
    });
    const { done, cb } = startRun();
    await done;
    const messages = store.getConversation(WS).messages;
    const placeholder = messages[1]?.id ?? "";
    expect(placeholder).toMatch(/^asst_pending_/);
    expect(messages.map((m) => [m.role, m.id])).toEqual([
      ["user", messages[0]?.id],
      ["assistant", placeholder],
      ["tool", `${placeholder}__1`],
      ["tool", `${placeholder}__2`],
      ["assistant", `${placeholder}__4`],
    ]);
    const first = messages[1];
    expect(first?.role === "assistant" && first.toolCalls).toMatchObject([
      { id: "c1", ok: true, result: JSON.stringify({ ok: true, data: "正文" }) },
      { id: "c2", ok: false, error: "没有" },
    ]);
    const last = messages[4];
    expect(last?.role === "assistant" && last.sources).toEqual(["a/b.md"]);
    expect(cb.onError).not.toHaveBeenCalled();
  });

  it("throttles thinking updates to one store write per 50 ms and applies the last one, while the screen follows each", async () => {
    vi.useFakeTimers();
    appendUserTurn(WS, "写", []);
    let writes = 0;
    store.subscribeConversations(() => writes++);
    let finish: (u: AgentLoopUpdate) => void = () => undefined;
    let options: AgentLoopOptions | undefined;
    loop.mockImplementation(
      (given) =>
        new Promise((resolve) => {
          options = given;
          finish = resolve;
        }),
    );
    const { run, done } = startRun();
    await vi.waitFor(() => expect(options).toBeDefined());
    const base = [system, ...(options?.initialMessages ?? [])];
    let shown = 0;
    run.live.subscribe(() => shown++);
    writes = 0;
    let text = "";
    for (let i = 0; i < 20; i++) {
      text += "字";
      options?.onUpdate?.({ messages: [...base, assistant(text)], iteration: 1, status: "thinking" });
    }
    expect(writes).toBe(0);
    // The screen has the newest text ahead of the store, for the stored answer, and hears of it once a frame.
    expect(run.live.get()).toEqual({ id: store.getConversation(WS).messages[1]?.id, content: text, reasoning: "" });
    expect(shown).toBe(0);
    vi.advanceTimersByTime(50);
    expect(shown).toBe(1);
    expect(writes).toBe(1);
    expect(store.getConversation(WS).messages[1]?.content).toBe(text);
    finish({ messages: [...base, assistant(`${text}完`)], iteration: 1, status: "done" });
    await done;
    expect(store.getConversation(WS).messages[1]?.content).toBe(`${text}完`);
    // Once the turn ends the stored answer is what shows.
    expect(run.live.get()).toBeNull();
  });

  it("reads sources only from successful fs_read calls, without repeats", () => {
    const a = call("1", "fs_read", { path: "a.md" });
    const again = call("2", "fs_read", { path: "a.md" });
    const list = call("3", "fs_list", { path: "b" });
    const bad = call("4", "fs_read", { path: "c.md" });
    expect(
      runSources([
        assistant("", [a, again, list, bad]),
        tool("1", { ok: true }),
        tool("2", { ok: true }),
        tool("3", { ok: true }),
        { role: "tool", tool_call_id: "4", content: "not json" },
      ]),
    ).toEqual(["a.md"]);
  });
});

describe("run outcomes", () => {
  it.each([
    [{ status: "error", error: "aborted" }, "已中止本轮对话"],
    [{ status: "error", error: "repeat_loop_detected: fs_search:{\"q\":1}" }, "AI 反复调用「fs_search」陷入死循环,已自动中止。建议换一种问法或关闭工具自动审批。"],
    [{ status: "error", error: "repeat_loop_detected" }, "AI 反复调用「工具」陷入死循环,已自动中止。建议换一种问法或关闭工具自动审批。"],
    [{ status: "error", error: "" }, "对话出错"],
    [{ status: "error", error: "401 key" }, "401 key"],
    [{ status: "max_iterations" }, "达到最大迭代次数,请尝试更具体的指令。"],
  ] as const)("%o → %s", async (outcome, text) => {
    appendUserTurn(WS, "hi", []);
    loop.mockImplementation(async (o) => ({ messages: [system, ...o.initialMessages, assistant("x")], iteration: 1, ...outcome }));
    const { done, cb } = startRun();
    await done;
    expect(cb.onError).toHaveBeenCalledWith(text);
  });

  it("shows a throw's message and turns an empty reply into a notice kept from the model", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    appendUserTurn(WS, "hi", []);
    loop.mockRejectedValue(new Error("炸了"));
    const { done, cb } = startRun();
    await done;
    expect(cb.onError).toHaveBeenCalledWith("炸了");
    const notice = store.getConversation(WS).messages[1];
    expect(notice).toMatchObject({ role: "assistant", excludeFromLlm: true });
    expect(notice?.content).toContain("`m-1` 本轮未生成回复");
    expect(store.toModelMessages(store.getConversation(WS).messages)).toHaveLength(1);
  });
});

describe("approvals", () => {
  /** A run whose delete waits on its card; `answer()` is what the card was answered. */
  function waitingDelete() {
    appendUserTurn(WS, "删掉", []);
    const del = call("d1", "fs_delete", { path: "a.md" });
    let answer: string | undefined;
    loop.mockImplementation(async (o) => {
      const base = [system, ...o.initialMessages];
      o.onUpdate?.({ messages: [...base, assistant("", [del])], iteration: 1, status: "tool_running" });
      answer = await o.onToolApproval?.(del, { message: base.length, index: 0 });
      return { messages: [...base, assistant("", [del])], iteration: 1, status: "error", error: o.signal?.aborted ? "aborted" : "?" };
    });
    return { ...startRun(), answer: () => answer };
  }

  it("denies a waiting approval on abort, so the run ends as aborted", async () => {
    const { run, done, cb, answer: answered } = waitingDelete();
    await vi.waitFor(() => expect(run.pendingIds()).toHaveLength(1));
    const cardId = store.getConversation(WS).messages[1]?.id ?? "";
    expect(run.pendingIds()).toEqual([`${cardId}#0`]);
    const card = store.getConversation(WS).messages[1];
    expect(card?.role === "assistant" && card.toolCalls?.[0]?.approvalStatus).toBe("pending");
    run.abort();
    await done;
    expect(answered()).toBe("deny");
    const after = store.getConversation(WS).messages[1];
    expect(after?.role === "assistant" && after.toolCalls?.[0]?.approvalStatus).toBe("denied");
    expect(cb.onError).toHaveBeenCalledWith("已中止本轮对话");
    expect(cb.onPendingChange).toHaveBeenLastCalledWith([]);
  });

  it("ends a run whose card waits once the conversation is cleared, in this page or another, and writes nothing back", async () => {
    const { run, done, cb, answer } = waitingDelete();
    await vi.waitFor(() => expect(run.pendingIds()).toHaveLength(1));
    store.clearConversation(WS);
    await done;
    expect(answer()).toBe("deny");
    expect(run.controller.signal.aborted).toBe(true);
    expect(store.getConversation(WS).messages).toEqual([]);
    expect(cb.onError).toHaveBeenLastCalledWith("对话已清空,这一轮已停止");
  });

  it("marks an approved call and hands the answer to the loop", async () => {
    appendUserTurn(WS, "删掉", []);
    const del = call("d1", "fs_delete", { path: "a.md" });
    loop.mockImplementation(async (o) => {
      const base = [system, ...o.initialMessages];
      o.onUpdate?.({ messages: [...base, assistant("", [del])], iteration: 1, status: "tool_running" });
      const answer = await o.onToolApproval?.(del, { message: base.length, index: 0 });
      return { messages: [...base, assistant("", [del]), tool("d1", { ok: answer === "approve" }), assistant("好了")], iteration: 1, status: "done" };
    });
    const { run, done } = startRun();
    await vi.waitFor(() => expect(run.pendingIds()).toHaveLength(1));
    const cardId = store.getConversation(WS).messages[1]?.id ?? "";
    expect(run.pendingIds()).toEqual([`${cardId}#0`]);
    run.answer(cardId, 0, "approve");
    await done;
    const card = store.getConversation(WS).messages[1];
    expect(card?.role === "assistant" && card.toolCalls?.[0]).toMatchObject({ approvalStatus: "approved", ok: true });
  });
});

describe("writing into the open document", () => {
  it("writes only this run's answer, not the previous one, when the model is slow to start", async () => {
    appendUserTurn(WS, "旧问题", []);
    store.appendMessage(WS, { id: "a0", role: "assistant", createdAt: "", content: "旧的回答内容很长很长很长" });
    appendUserTurn(WS, "新问题", []);
    loop.mockImplementation(async (o) => {
      const base = [system, ...o.initialMessages];
      o.onUpdate?.({ messages: [...base], iteration: 1, status: "thinking" });
      // The model's first piece comes after the throttle applied the update above (a timer set later fires later).
      await new Promise((resolve) => setTimeout(resolve, THINKING_THROTTLE_MS * 2));
      o.onUpdate?.({ messages: [...base, assistant("新")], iteration: 1, status: "thinking" });
      return { messages: [...base, assistant("新的")], iteration: 1, status: "done", finalContent: "新的" };
    });
    const run = new ChatRun({ workspaceId: WS, workspaceName: "空间", currentFolderId: null, chosen, callbacks: callbacks(), writeToDocument: true });
    await run.run();
    expect(vi.mocked(bridge.appendWrite).mock.calls.map(([text]) => text).join("")).toBe("新的");
  });
});

describe("the approval mode", () => {
  it.each([
    { mode: undefined, asks: { fs_search: false, fs_write: true, fs_delete: true, fs_edit_office: true } },
    { mode: "auto_all", asks: { fs_search: false, fs_write: false, fs_delete: false, fs_edit_office: false } },
  ])("a conversation with mode $mode asks for $asks", async ({ mode, asks }) => {
    if (mode !== undefined) store.setApprovalMode(WS, mode);
    appendUserTurn(WS, "删掉", []);
    loop.mockImplementation(async (o) => ({ messages: [system, ...o.initialMessages, assistant("x")], iteration: 1, status: "done", approvalMode: o.approvalMode }));
    await startRun().done;
    const given = loop.mock.calls[0]?.[0].approvalMode ?? "auto_all";
    const asked = Object.fromEntries(Object.keys(asks).map((name) => [name, needsApproval(call("c", name, {}), given)]));
    expect(asked).toEqual(asks);
  });
});

describe("approvals of calls that share one id", () => {
  // Some models give every call the same id, across turns and within one.
  it("reaches each call by where it is, whatever its id", async () => {
    appendUserTurn(WS, "找合同", []);
    const search = (q: string) => call("same", "fs_search", { query: q });
    const answers: string[] = [];
    loop.mockImplementation(async (o) => {
      const messages: AgentMessage[] = [system, ...o.initialMessages];
      const turns = [[search("甲")], [search("乙"), search("丙")], [search("丁")]];
      for (const calls of turns) {
        messages.push(assistant("", calls));
        const at = messages.length - 1;
        o.onUpdate?.({ messages: [...messages], iteration: 1, status: "tool_running" });
        for (const [index, c] of calls.entries()) {
          const answer = (await o.onToolApproval?.(c, { message: at, index })) ?? "deny";
          answers.push(answer);
          messages.push(tool("same", { ok: answer === "approve", query: JSON.parse(c.function.arguments).query }));
          o.onUpdate?.({ messages: [...messages], iteration: 1, status: "tool_running" });
        }
      }
      messages.push(assistant("完"));
      return { messages, iteration: 3, status: "done" };
    });
    const { run, done, cb } = startRun();
    const cards = () => store.getConversation(WS).messages.flatMap((m) => (m.role === "assistant" ? (m.toolCalls ?? []).map((c) => ({ m, c })) : []));
    const waitingCard = async (n: number) => {
      await vi.waitFor(() => expect(cards()[n]?.c.approvalStatus).toBe("pending"));
      const { m } = cards()[n] ?? { m: { id: "" } };
      return { id: m.id, index: n === 2 ? 1 : 0 };
    };
    for (const [n, value] of (["approve", "deny", "approve", "approve"] as const).entries()) {
      const { id, index } = await waitingCard(n);
      expect(run.pendingIds()).toEqual([`${id}#${index}`]);
      run.answer(id, index, value);
    }
    await done;
    expect(answers).toEqual(["approve", "deny", "approve", "approve"]);
    expect(cards().map(({ c }) => [c.approvalStatus, c.ok, JSON.parse(c.result ?? "{}").query])).toEqual([
      ["approved", true, "甲"],
      ["denied", false, "乙"],
      ["approved", true, "丙"],
      ["approved", true, "丁"],
    ]);
    expect(cb.onPendingChange).toHaveBeenLastCalledWith([]);
  });
});

describe("calls the page left unanswered", () => {
  const NOT_RUN = "页面关闭或刷新时,此调用还在等待审批或排队,没有执行。";
  const MAYBE_RAN = "页面关闭或刷新时,此调用正在执行,结果未知;如需确认,请先查看相关文件。";
  const stored = (id: string, name: string, extra: Record<string, unknown> = {}) => ({
    id,
    name,
    arguments: "{}",
    accepted: true as const,
    executedAt: "",
    ...extra,
  });

  it.each([
    {
      name: "a card waiting for approval and a call queued behind it",
      calls: [stored("c1", "fs_rename", { approvalStatus: "approved", ok: true, result: '{"ok":true}' }), stored("c2", "fs_delete", { approvalStatus: "pending" }), stored("c3", "fs_list")],
      answered: ["c1"],
      ended: [null, NOT_RUN, NOT_RUN],
    },
    {
      name: "an allowed call that was running",
      calls: [stored("c1", "fs_write", { approvalStatus: "approved" }), stored("c2", "fs_list")],
      answered: [],
      ended: [MAYBE_RAN, NOT_RUN],
    },
    {
      name: "a safe call that was running",
      calls: [stored("c1", "fs_list")],
      answered: [],
      ended: [MAYBE_RAN],
    },
    {
      name: "calls that share one id",
      calls: [stored("same", "fs_rename", { approvalStatus: "approved", ok: true, result: '{"ok":true}' }), stored("same", "fs_delete", { approvalStatus: "pending" })],
      answered: ["same"],
      ended: [null, NOT_RUN],
    },
  ])("ends $name as interrupted, answers each, and the next request carries the answers", async ({ calls, answered, ended }) => {
    appendUserTurn(WS, "整理一下", []);
    store.appendMessage(WS, { id: "a1", role: "assistant", createdAt: "", content: "", toolCalls: calls });
    for (const [i, id] of answered.entries()) store.appendMessage(WS, { id: `t${i}`, role: "tool", createdAt: "", content: '{"ok":true}', toolCallId: id });
    // Sent after the reload.
    appendUserTurn(WS, "怎么样了", []);
    let sent: AgentMessage[] = [];
    loop.mockImplementation(async (o) => {
      sent = o.initialMessages;
      return { messages: [system, ...o.initialMessages, assistant("好")], iteration: 1, status: "done" };
    });
    await startRun().done;

    const turn = store.getConversation(WS).messages.find((m) => m.id === "a1");
    expect(turn?.role === "assistant" && turn.toolCalls?.map((c) => (c.interrupted === true ? c.error : null))).toEqual(ended);
    const results = sent.filter((m) => m.role === "tool").map((m) => JSON.parse(m.content as string));
    expect(results).toEqual([...answered.map(() => ({ ok: true })), ...ended.filter((e) => e !== null).map((error) => ({ ok: false, error }))]);
    // The answers follow their call and come before the question sent after the reload.
    expect(sent.map((m) => m.role)).toEqual(["user", "assistant", ...calls.map(() => "tool"), "user"]);
  });

  it("leaves the calls of a run still going as they are, though no panel holds it", async () => {
    appendUserTurn(WS, "删掉", []);
    const del = call("d1", "fs_delete", { path: "a.md" });
    const later = call("r1", "fs_rename", { path: "b.md", newName: "c.md" });
    loop.mockImplementation(async (o) => {
      const base = [system, ...o.initialMessages];
      o.onUpdate?.({ messages: [...base, assistant("", [del, later])], iteration: 1, status: "tool_running" });
      const answer = await o.onToolApproval?.(del, { message: base.length, index: 0 });
      return { messages: [...base, assistant("", [del, later]), tool("d1", { ok: answer === "approve" }), tool("r1", { ok: true }), assistant("好了")], iteration: 1, status: "done" };
    });
    const { run, done } = startRun();
    await vi.waitFor(() => expect(run.pendingIds()).toHaveLength(1));
    // The panel shown again holds no run: it asks to end what was left open.
    expect(await endInterruptedCalls(WS)).toBe(false);
    const card = store.getConversation(WS).messages[1];
    expect(card?.role === "assistant" && card.toolCalls?.map((c) => c.interrupted ?? false)).toEqual([false, false]);
    run.answer(card?.id ?? "", 0, "approve");
    await done;
    const answers = store.getConversation(WS).messages.filter((m) => m.role === "tool");
    expect(answers.map((m) => m.role === "tool" && m.toolCallId)).toEqual(["d1", "r1"]);
  });

  it("leaves calls that were answered, or hold their result, as they are", async () => {
    appendUserTurn(WS, "读", []);
    store.appendMessage(WS, { id: "a1", role: "assistant", createdAt: "", content: "", toolCalls: [stored("c1", "fs_read", { ok: true, result: "{}" })] });
    store.appendMessage(WS, { id: "t1", role: "tool", createdAt: "", content: "{}", toolCallId: "c1" });
    store.appendMessage(WS, { id: "a2", role: "assistant", createdAt: "", content: "", toolCalls: [stored("c2", "fs_search", { ok: true, result: "{}" })] });
    const before = store.getConversation(WS).messages;
    expect(await endInterruptedCalls(WS)).toBe(false);
    expect(store.getConversation(WS).messages).toBe(before);
  });
});

describe("a conversation another page runs", () => {
  /** The lock manager of a page whose conversation another page's run holds. */
  function heldElsewhere() {
    const request = vi.fn(async (_name: string, options: LockOptions, work: (lock: Lock | null) => Promise<unknown>) => {
      if (options.ifAvailable === true) return work(null);
      throw new DOMException("the lock stayed held", "TimeoutError");
    });
    vi.stubGlobal("navigator", { ...navigator, locks: { request } });
    return request;
  }

  it("runs nothing, changes nothing and ends no call: the question goes back to the person", async () => {
    const request = heldElsewhere();
    store.appendMessage(WS, { id: "a1", role: "assistant", createdAt: "", content: "", toolCalls: [{ id: "c1", name: "fs_delete", arguments: "{}", accepted: true, executedAt: "", approvalStatus: "pending" }] });
    const before = store.getConversation(WS).messages;
    const begin = vi.fn(() => appendUserTurn(WS, "在吗", []));
    const onBusy = vi.fn();
    const cb = callbacks();
    await new ChatRun({ workspaceId: WS, workspaceName: "空间", currentFolderId: null, chosen, callbacks: cb, begin, onBusy }).run();
    expect(await endInterruptedCalls(WS)).toBe(false);

    expect(request).toHaveBeenCalledTimes(2);
    expect(begin).not.toHaveBeenCalled();
    expect(loop).not.toHaveBeenCalled();
    expect(onBusy).toHaveBeenCalledOnce();
    expect(cb.onError).toHaveBeenCalledWith("这个对话正在另一个窗口中进行,请在那里继续,或等它结束后再发送。");
    expect(store.getConversation(WS).messages).toBe(before);
  });
});

describe("a send while this page waits to end calls another page left open", () => {
  /** Web Locks granted in the order asked, of a browser in which another page's run holds the conversation until `release`. */
  function locksHeldElsewhere() {
    let held = true;
    const queue: (() => void)[] = [];
    // The lock passes straight to the next page in line.
    const release = () => {
      const next = queue.shift();
      if (next === undefined) held = false;
      else next();
    };
    const request = vi.fn(async (_name: string, options: LockOptions, work: (lock: Lock | null) => Promise<unknown>) => {
      if (options.ifAvailable === true && held) return work(null);
      if (!held) held = true;
      else {
        await new Promise<void>((granted, refused) => {
          const grant = () => granted();
          queue.push(grant);
          options.signal?.addEventListener("abort", () => {
            queue.splice(queue.indexOf(grant), 1);
            refused(new DOMException("given up", "AbortError"));
          });
        });
      }
      try {
        return await work({ name: _name, mode: "exclusive" });
      } finally {
        release();
      }
    });
    vi.stubGlobal("navigator", { ...navigator, locks: { request } });
    return { release };
  }

  it("the send takes the conversation as the other run ends, not this page's look, and ends the calls itself", async () => {
    const locks = locksHeldElsewhere();
    store.appendMessage(WS, { id: "a1", role: "assistant", createdAt: "", content: "", toolCalls: [{ id: "c1", name: "fs_delete", arguments: "{}", accepted: true, executedAt: "", approvalStatus: "pending" }] });
    const looking = endInterruptedCalls(WS, new AbortController().signal);
    loop.mockImplementation(async (o) => ({ messages: [system, ...o.initialMessages, assistant("好")], iteration: 1, status: "done" }));
    const cb = callbacks();
    const sent = new ChatRun({ workspaceId: WS, workspaceName: "空间", currentFolderId: null, chosen, callbacks: cb, begin: () => appendUserTurn(WS, "在吗", []) }).run();
    locks.release();
    await sent;
    // The look was given up: it ended nothing.
    expect(await looking).toBe(false);

    expect(cb.onError).not.toHaveBeenCalledWith("这个对话正在另一个窗口中进行,请在那里继续,或等它结束后再发送。");
    expect(loop).toHaveBeenCalledOnce();
    const card = store.getConversation(WS).messages[0];
    expect(card?.role === "assistant" && card.toolCalls?.[0]?.interrupted).toBe(true);
    expect(store.getConversation(WS).messages.at(-1)?.content).toBe("好");
  });
});

describe("regenerate", () => {
  it("drops the last answer and its tool messages and keeps the question", () => {
    appendUserTurn(WS, "一", []);
    store.appendMessage(WS, { id: "a1", role: "assistant", createdAt: "", content: "答一" });
    appendUserTurn(WS, "二", []);
    store.appendMessage(WS, { id: "a2", role: "assistant", createdAt: "", content: "", toolCalls: [] });
    store.appendMessage(WS, { id: "t2", role: "tool", createdAt: "", content: "{}", toolCallId: "c" });
    store.appendMessage(WS, { id: "a3", role: "assistant", createdAt: "", content: "答二" });
    expect(dropLastAnswer(WS)).toBe(true);
    expect(store.getConversation(WS).messages.map((m) => m.content)).toEqual(["一", "答一", "二"]);
    expect(dropLastAnswer("empty")).toBe(false);
  });
});
