/**
 * The conversation store as the page runs it (bundled and driven in Chromium
 * by conversation_store.bench.mjs): a conversation seeded into the real
 * IndexedDB, then one more message and its write timed.
 */
import {
  activateConversationStore,
  appendMessage,
  flushConversationStore,
  getConversation,
  newMessageId,
} from "../../web/src/agent/store/conversations";
import type { ConversationMessage } from "../../web/src/agent/store/types";
import { setStorageScope } from "../../web/src/profile/storage";

const WORKSPACE = "ws-bench";
const at = new Date().toISOString();

/** A run's worth of messages: questions, answers with tool calls, tool results of a few KB. */
function message(i: number, resultBytes: number): ConversationMessage {
  switch (i % 4) {
    case 0:
      return { id: newMessageId("user"), role: "user", createdAt: at, content: `第 ${i} 个问题:把合同里的甲方名称改成新的公司名,并导出报告`, attachments: [] };
    case 1:
      return {
        id: newMessageId("asst"),
        role: "assistant",
        createdAt: at,
        content: "我先读取文件。",
        toolCalls: [
          { id: `call_${i}`, name: "fs_read", arguments: JSON.stringify({ path: `法务/合同-${i}.docx` }), accepted: true, executedAt: at, ok: true, result: "{\"ok\":true}" },
        ],
      };
    case 2:
      return { id: newMessageId("tool"), role: "tool", createdAt: at, toolCallId: `call_${i - 1}`, content: `{"ok":true,"data":"${"合同正文 contract text ".repeat(Math.ceil(resultBytes / 28)).slice(0, resultBytes)}"}` };
    default:
      return { id: newMessageId("asst"), role: "assistant", createdAt: at, content: `已完成第 ${i} 步。${"说明文字 ".repeat(40)}` };
  }
}

declare global {
  interface Window {
    storeBench: {
      seed(count: number, resultBytes: number): Promise<number>;
      writeOne(): Promise<{ appendMs: number; busyMs: number; writeMs: number; stringifyMs: number }>;
    };
  }
}

window.storeBench = {
  async seed(count, resultBytes) {
    setStorageScope("user-bench");
    await activateConversationStore();
    for (let i = 0; i < count; i++) appendMessage(WORKSPACE, message(i, resultBytes));
    await flushConversationStore();
    return JSON.stringify(getConversation(WORKSPACE)).length;
  },
  async writeOne() {
    const start = performance.now();
    appendMessage(WORKSPACE, message(3, 0));
    const appended = performance.now();
    // The page's next task runs once the write's own work on the main thread is done.
    const channel = new MessageChannel();
    const free = new Promise<number>((resolve) => (channel.port1.onmessage = () => resolve(performance.now())));
    const written = flushConversationStore();
    channel.port2.postMessage(null);
    const freeAt = await free;
    await written;
    const writeMs = performance.now() - appended;
    channel.port1.close();
    // The least a write of the whole object costs: one JSON.stringify of the conversation.
    const before = performance.now();
    JSON.stringify(getConversation(WORKSPACE));
    return { appendMs: appended - start, busyMs: freeAt - appended, writeMs, stringifyMs: performance.now() - before };
  },
};
