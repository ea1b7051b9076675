/** The common chat-completion shapes every model call speaks. */

export type ContentPart =
  | { type: "text"; text: string }
  | { type: "image_url"; image_url: { url: string } }
  | { type: "video_url"; video_url: { url: string } };

export interface ToolCall {
  id: string;
  type: "function";
  function: { name: string; arguments: string };
}

export interface ChatMessage {
  role: "system" | "user" | "assistant" | "tool";
  content: string | ContentPart[] | null;
  tool_calls?: ToolCall[];
  tool_call_id?: string;
  reasoning_content?: string;
}

export interface ToolDeclaration {
  type: "function";
  function: { name: string; description: string; parameters: Record<string, unknown> };
}

export interface ChatUsage {
  prompt_tokens: number;
  completion_tokens: number;
}

export interface ChatResult {
  content: string | null;
  tool_calls?: ToolCall[];
  reasoning_content?: string;
  usage?: ChatUsage;
}

export interface StreamCallbacks {
  onContentDelta?: (piece: string) => void;
  onReasoningDelta?: (piece: string) => void;
  onToolCalls?: (calls: ToolCall[]) => void;
  onDone?: () => void;
}

export interface ChatOptions {
  temperature?: number;
  maxTokens?: number;
  /** The conversation a request continues: its context budget keeps that conversation's summary. */
  conversationId?: string;
}
