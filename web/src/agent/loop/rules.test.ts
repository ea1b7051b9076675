import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../../ai/inference/types";
import { isFakeCompletion, isSmallTalk, needsApproval, repeatedSignature } from "./rules";
import { toolCall } from "../../test/testModel";

const user = (content: ChatMessage["content"]): ChatMessage => ({ role: "user", content });

describe("isSmallTalk", () => {
  it.each([
    { text: "你好", small: true },
    { text: "Hello!", small: true },
    { text: "谢谢!!~", small: true },
    { text: "你是谁呀,能做啥", small: true },
    { text: "帮我找合同", small: false },
    { text: "hello world", small: false },
    { text: "你好,帮我打开文件", small: false },
    { text: "你能做什么?能整理文件吗", small: false },
    { text: "   ", small: false },
  ])("「$text」 → $small", ({ text, small }) => {
    expect(isSmallTalk([user(text)])).toBe(small);
  });

  it("is never small talk with a tool result, without a user message, or with a non-text message", () => {
    expect(isSmallTalk([user("你好"), { role: "tool", tool_call_id: "1", content: "{}" }])).toBe(false);
    expect(isSmallTalk([{ role: "assistant", content: "你好" }])).toBe(false);
    expect(isSmallTalk([user([{ type: "text", text: "你好" }])])).toBe(false);
  });
});

describe("needsApproval", () => {
  const modes = ["auto_all", "ask_each", "auto_safe"] as const;
  it.each([
    { name: "canvas_create", asks: [true, true, true] },
    { name: "fs_read", asks: [false, true, false] },
    { name: "asr_transcribe", asks: [false, true, false] },
    { name: "fs_write", asks: [false, true, true] },
    { name: "export_resources", asks: [false, true, true] },
    { name: "fs_open", asks: [false, true, true] },
  ])("$name asks under auto_all / ask_each / other: $asks", ({ name, asks }) => {
    expect(modes.map((mode) => needsApproval(toolCall(name), mode))).toEqual(asks);
  });

  it.each([
    { name: "image_generate", args: { prompt: "猫", save_path: "新目录/合同.docx" }, asks: [false, true, true] },
    { name: "tts_speak", args: { text: "你好", save_path: "项目计划.md" }, asks: [false, true, true] },
    { name: "image_generate", args: { prompt: "猫" }, asks: [false, true, false] },
    { name: "tts_speak", args: { text: "你好", save_path: "  " }, asks: [false, true, false] },
    { name: "vision_describe", args: { image_path: "a.png", save_path: "b.png" }, asks: [false, true, false] },
  ])("$name $args asks under auto_all / ask_each / other: $asks", ({ name, args, asks }) => {
    expect(modes.map((mode) => needsApproval(toolCall(name, args), mode))).toEqual(asks);
  });

  it("asks about forgetting a whole workspace in every mode, and only then", () => {
    const whole = toolCall("memory_forget", { workspace_id: "w", confirm_full_workspace: true });
    const one = toolCall("memory_forget", { workspace_id: "w", resource_id: "r", confirm_full_workspace: "true" });
    expect(modes.map((mode) => needsApproval(whole, mode))).toEqual([true, true, true]);
    expect(modes.map((mode) => needsApproval(one, mode))).toEqual([false, true, true]);
  });
});

describe("isFakeCompletion", () => {
  const system: ChatMessage = { role: "system", content: "当前空间 X" };
  it.each([
    { text: "好的,我马上帮你列出文件", messages: [], fake: true },
    { text: "稍等,让我看看", messages: [system], fake: true },
    { text: "稍等", messages: [], fake: false },
    { text: "好的,已创建", messages: [system], fake: false },
    { text: "好的,我来:\n- 合同.docx", messages: [system], fake: false },
    { text: "好的,我来:\n1. 合同.docx", messages: [system], fake: false },
    { text: "我来看看,共有 3 个文件", messages: [system], fake: false },
    { text: "没找到,我来换个词", messages: [system], fake: false },
    { text: "这里是答案", messages: [system], fake: false },
  ])("「$text」 → $fake", ({ text, messages, fake }) => {
    expect(isFakeCompletion(text, messages, 0)).toBe(fake);
  });

  it("nudges once at most", () => {
    expect(isFakeCompletion("好的,我马上帮你列出文件", [], 1)).toBe(false);
  });
});

describe("repeatedSignature", () => {
  it.each([
    { window: ["a", "a"], found: null },
    { window: ["a", "b", "a", "b", "a"], found: "a" },
    { window: ["b", "a", "a", "b", "b", "a"], found: "b" },
    { window: ["a", "b", "c", "d"], found: null },
  ])("$window → $found", ({ window, found }) => {
    expect(repeatedSignature(window)).toBe(found);
  });
});
