/**
 * The model requests one turn sends through the real inference client and
 * request budget: a turn under the budget asks the summariser nothing; over
 * it, every model request is preceded by one summary of the conversation's
 * middle.
 */
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setStorageScope } from "../../profile/storage";
import { addVendor, resetVendorStoreForTests, type AiVendorConfig } from "../../ai/vendors";
import { installContextBudget } from "../budget/contextBudget";
import { resetCompressor } from "../budget/compressor";
import { runAgentLoop } from "./runAgentLoop";
import type { AgentMessage } from "./types";

let vendor: AiVendorConfig;
beforeEach(() => {
  localStorage.clear();
  setStorageScope("user-1");
  resetVendorStoreForTests();
  resetCompressor("turn");
  const { createdId, vendors } = addVendor("openai");
  const added = vendors.find((v) => v.id === createdId)!;
  vendor = {
    ...added,
    apiKey: "sk-test-key-0001",
    models: [{ id: "small", category: "chat", capabilities: ["chat"], enabled: true, contextWindow: 16_384 }],
  };
  installContextBudget();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => vi.unstubAllGlobals());

const stream = (events: string) => new Response(`${events}data: {"type":"done"}\n\n`, { headers: { "Content-Type": "text/event-stream" } });
const callsFsList =
  'data: {"type":"tool_calls","data":[{"id":"c1","type":"function","function":{"name":"fs_list","arguments":"{}"}}]}\n\n';
const answers = 'data: {"type":"content","data":"找到了"}\n\n';

/** The companion's model routes, in the order the turn used them ("chat": the summariser; "chat-stream": the model). */
function companion(streams: string[]): string[] {
  const routes: string[] = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (input: RequestInfo | URL) => {
      const url = String(input);
      if (url.endsWith("/ai/chat")) {
        routes.push("chat");
        return Response.json({ content: "## 目标\n找合同" });
      }
      if (url.endsWith("/ai/chat-stream")) {
        routes.push("chat-stream");
        return stream(streams.shift() ?? answers);
      }
      return Response.json({ items: [], total: 0 });
    }),
  );
  return routes;
}

/** `count` earlier messages of `chars` characters each, then the person's question. */
function conversation(count: number, chars: number): AgentMessage[] {
  const earlier = Array.from({ length: count }, (_, i): AgentMessage => ({
    role: i % 2 === 0 ? "user" : "assistant",
    content: `${i} ${"字".repeat(chars)}`,
  }));
  return [...earlier, { role: "user", content: "帮我找合同" }];
}

describe("the model requests of one turn", () => {
  it.each([
    { case: "under the budget, a call and an answer", history: conversation(4, 100), routes: ["chat-stream", "chat-stream"] },
    { case: "over the budget, one answer", history: conversation(40, 2_000), streams: [answers], routes: ["chat", "chat-stream"] },
    {
      case: "over the budget, a call and an answer",
      history: conversation(40, 2_000),
      routes: ["chat", "chat-stream", "chat", "chat-stream"],
    },
  ])("$case", async ({ history, streams, routes }) => {
    const sent = companion(streams ?? [callsFsList, answers]);
    const final = await runAgentLoop({
      vendor,
      modelId: "small",
      initialMessages: history,
      ctx: { workspaceId: "ws1", currentFolderId: null },
      conversationId: "turn",
    });
    expect(final.status).toBe("done");
    expect(sent).toEqual(routes);
  });
});
