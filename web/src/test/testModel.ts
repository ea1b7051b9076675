/**
 * A scripted chat model for the loop's tests: each request takes the next
 * scripted step, which answers with a reply or fails. Streamed replies arrive
 * in two content deltas.
 */
import type {
  AiVendorConfig,
  ChatMessage,
  ChatOptions,
  ChatResult,
  StreamCallbacks,
  ToolCall,
  ToolDeclaration,
} from "../ai";

export interface SentRequest {
  messages: ChatMessage[];
  tools: ToolDeclaration[] | undefined;
  streamed: boolean;
  platform: boolean;
  options?: ChatOptions;
}

export type Step = ChatResult | Error | ((request: SentRequest) => ChatResult | Error | Promise<ChatResult | Error>);

export class ScriptedModel {
  readonly requests: SentRequest[] = [];
  private readonly steps: Step[] = [];

  script(...steps: Step[]): this {
    this.steps.push(...steps);
    return this;
  }

  reset(): void {
    this.requests.length = 0;
    this.steps.length = 0;
  }

  async answer(request: SentRequest, callbacks?: StreamCallbacks): Promise<ChatResult> {
    // A copy: the loop hands over its live list and keeps growing it.
    this.requests.push({ ...request, messages: request.messages.map((m) => ({ ...m })) });
    const step = this.steps.shift();
    if (step === undefined) throw new Error("scripted model: no step left");
    const outcome = typeof step === "function" ? await step(request) : step;
    if (outcome instanceof Error) throw outcome;
    const content = outcome.content ?? "";
    if (callbacks && content !== "") {
      const half = Math.ceil(content.length / 2);
      callbacks.onContentDelta?.(content.slice(0, half));
      callbacks.onContentDelta?.(content.slice(half));
    }
    if (callbacks && outcome.reasoning_content) callbacks.onReasoningDelta?.(outcome.reasoning_content);
    if (callbacks && outcome.tool_calls) callbacks.onToolCalls?.(outcome.tool_calls);
    return outcome;
  }
}

export const say = (content: string): ChatResult => ({ content });

let nextId = 0;
export const toolCall = (name: string, args: unknown = {}): ToolCall => ({
  id: `call_${++nextId}`,
  type: "function",
  function: { name, arguments: typeof args === "string" ? args : JSON.stringify(args) },
});
export const calls = (...list: ToolCall[]): ChatResult => ({ content: "", tool_calls: list });

export const testVendor: AiVendorConfig = {
  id: "v1",
  vendorType: "openai",
  label: "test",
  apiKey: "",
  baseUrl: "http://127.0.0.1:1",
  models: [],
  enabled: true,
  createdAt: "",
  updatedAt: "",
};

/** Definitions for every named tool, as the table would give them. */
export const declarations = (names: readonly string[]): ToolDeclaration[] =>
  names.map((name) => ({ type: "function", function: { name, description: name, parameters: { type: "object", properties: {} } } }));
