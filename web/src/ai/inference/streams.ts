/**
 * Readers of the two event streams a chat can arrive on: the companion
 * backend's page events ({type, data} per event) and the platform server's
 * chat-completion chunks. Bytes arrive cut anywhere, inside a character or a
 * "data:" prefix; a streaming decoder and a buffer of unfinished text make
 * the pieces whole before anything is read. Each delta is handed on as soon
 * as its event is complete.
 */
import { aborted } from "./aiError";
import type { ChatResult, ChatUsage, StreamCallbacks, ToolCall } from "./types";
import { isRecord } from "../../lib/isRecord";

export const STREAM_EOF_TEXT = "SSE 流意外结束,未收到 done";
export const STREAM_TERMINATED_TEXT = "AI 厂家强制终止了响应流";

/** A failure of the stream whose raw text the caller classifies in its phase. */
export class StreamFailure extends Error {
  readonly phase: string;
  constructor(raw: string, phase: string) {
    super(raw);
    this.name = "StreamFailure";
    this.phase = phase;
  }
}

function checkAbort(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw aborted();
}

/** The data of one event: its "data:" lines, leading blanks removed, joined. */
function eventData(block: string): string | null {
  let data: string | null = null;
  for (const rawLine of block.split("\n")) {
    const line = rawLine.endsWith("\r") ? rawLine.slice(0, -1) : rawLine;
    if (line.startsWith("data:")) data = (data ?? "") + line.slice(5).replace(/^\s+/, "");
  }
  return data;
}

function parsed(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const asText = (v: unknown): string => (typeof v === "string" ? v : v === undefined || v === null ? "" : JSON.stringify(v));

/** Reads the companion's page events up to done; a failure is a StreamFailure. */
export async function readCompanionStream(
  body: ReadableStream<Uint8Array>,
  callbacks: StreamCallbacks,
  signal?: AbortSignal,
): Promise<ChatResult> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  // The text of the unfinished event, in the pieces it came in: joined only
  // once an event's end arrives, as joining at every read would copy a large
  // event (a long tool call) over and over.
  let pieces: string[] = [];
  let lastChar = "";
  let content = "";
  let reasoning = "";
  let toolCalls: ToolCall[] | undefined;
  let done = false;

  /** Answers true when the event ends the stream. */
  const handle = (block: string): boolean => {
    const data = eventData(block);
    if (data === null) return false;
    const event = parsed(data);
    if (!isRecord(event)) return false;
    switch (event.type) {
      case "content": {
        const piece = asText(event.data);
        content += piece;
        callbacks.onContentDelta?.(piece);
        return false;
      }
      case "reasoning": {
        const piece = asText(event.data);
        reasoning += piece;
        callbacks.onReasoningDelta?.(piece);
        return false;
      }
      case "tool_calls":
        if (Array.isArray(event.data)) {
          toolCalls = event.data as ToolCall[];
          callbacks.onToolCalls?.(toolCalls);
        }
        return false;
      case "done":
        done = true;
        callbacks.onDone?.();
        return true;
      case "error":
        throw new StreamFailure(asText(event.data), "sse-event");
      case "terminated":
        throw new StreamFailure(asText(event.data) || STREAM_TERMINATED_TEXT, "sse-terminated");
      default:
        return false;
    }
  };

  try {
    reading: for (;;) {
      checkAbort(signal);
      const { value, done: ended } = await reader.read();
      if (ended) break;
      const text = decoder.decode(value, { stream: true });
      if ((lastChar + text).indexOf("\n\n") < 0) {
        pieces.push(text);
        lastChar = text === "" ? lastChar : text.slice(-1);
        continue;
      }
      const unfinished = pieces.join("");
      const buffer = unfinished + text;
      let start = 0;
      // The unfinished text held no event's end, but its last line feed may begin one.
      const scanFrom = Math.max(0, unfinished.length - 1);
      for (let end = buffer.indexOf("\n\n", scanFrom); end >= 0; end = buffer.indexOf("\n\n", start)) {
        const block = buffer.slice(start, end);
        start = end + 2;
        if (handle(block)) break reading;
      }
      const rest = buffer.slice(start);
      pieces = [rest];
      lastChar = rest.slice(-1);
    }
    if (!done) {
      const rest = pieces.join("") + decoder.decode();
      if (rest.trim() !== "") handle(rest);
      if (!done) throw new StreamFailure(STREAM_EOF_TEXT, "sse-eof");
    }
  } finally {
    reader.cancel().catch(() => undefined);
  }
  return { content, ...(toolCalls ? { tool_calls: toolCalls } : {}), ...(reasoning ? { reasoning_content: reasoning } : {}) };
}

// ---- the platform's chat-completion chunks --------------------------------

export type PlatformItem =
  | { kind: "chunk"; chunk: Record<string, unknown> }
  | { kind: "error"; errorCode: string; message: string }
  | { kind: "done"; usage?: ChatUsage };

function usageOf(value: unknown): ChatUsage | undefined {
  if (!isRecord(value)) return undefined;
  const { prompt_tokens: p, completion_tokens: c } = value;
  return typeof p === "number" && typeof c === "number" ? { prompt_tokens: p, completion_tokens: c } : undefined;
}

/** The platform stream as items: chunks, then one done or error item. */
export async function* readPlatformStream(body: ReadableStream<Uint8Array>): AsyncGenerator<PlatformItem> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  // The unfinished line in the pieces it came in, joined once its end arrives.
  let pieces: string[] = [];
  let usage: ChatUsage | undefined;
  const lineItem = (rawLine: string): PlatformItem | null => {
    const line = rawLine.trim();
    if (!line.startsWith("data:")) return null;
    const payload = line.slice(5).trim();
    if (payload === "") return null;
    if (payload === "[DONE]") return { kind: "done", ...(usage ? { usage } : {}) };
    const json = parsed(payload);
    if (!isRecord(json)) return null;
    if (typeof json.error_code === "string") {
      return { kind: "error", errorCode: json.error_code, message: typeof json.message === "string" ? json.message : "" };
    }
    usage = usageOf(json.usage) ?? usage;
    return { kind: "chunk", chunk: json };
  };
  try {
    for (;;) {
      const { value, done } = await reader.read();
      const text = done ? decoder.decode() : decoder.decode(value, { stream: true });
      if (!done && !text.includes("\n")) {
        pieces.push(text);
        continue;
      }
      const lines = (pieces.join("") + text).split("\n");
      pieces = done ? [] : [lines.pop() ?? ""];
      for (const line of lines) {
        const item = lineItem(line);
        if (item === null) continue;
        yield item;
        if (item.kind !== "chunk") return;
      }
      if (done) break;
    }
    yield { kind: "done", ...(usage ? { usage } : {}) };
  } finally {
    reader.cancel().catch(() => undefined);
  }
}

interface ToolSlot {
  id: string;
  type: string;
  function: { name: string; arguments: string };
}

/** Collects content, reasoning and tool-call pieces of the platform's chunks. */
export class PlatformChunkAssembler {
  content = "";
  reasoning = "";
  private slots: ToolSlot[] = [];
  private madeSlot = false;

  constructor(private readonly callbacks: StreamCallbacks) {}

  add(chunk: Record<string, unknown>): void {
    const choices = chunk.choices;
    const first = Array.isArray(choices) ? choices[0] : undefined;
    const delta = isRecord(first) ? first.delta : undefined;
    if (!isRecord(delta)) return;
    if (typeof delta.content === "string" && delta.content !== "") {
      this.content += delta.content;
      this.callbacks.onContentDelta?.(delta.content);
    }
    if (typeof delta.reasoning_content === "string" && delta.reasoning_content !== "") {
      this.reasoning += delta.reasoning_content;
      this.callbacks.onReasoningDelta?.(delta.reasoning_content);
    }
    if (Array.isArray(delta.tool_calls)) for (const piece of delta.tool_calls) this.addToolPiece(piece);
  }

  private addToolPiece(piece: unknown): void {
    if (!isRecord(piece)) return;
    const index = typeof piece.index === "number" && piece.index >= 0 ? Math.trunc(piece.index) : 0;
    this.madeSlot = true;
    const slot = (this.slots[index] ??= { id: "", type: "function", function: { name: "", arguments: "" } });
    if (typeof piece.id === "string" && piece.id !== "") slot.id = piece.id;
    if (typeof piece.type === "string" && piece.type !== "") slot.type = piece.type;
    const fn = isRecord(piece.function) ? piece.function : {};
    if (typeof fn.name === "string" && fn.name !== "") slot.function.name = fn.name;
    if (typeof fn.arguments === "string") slot.function.arguments += fn.arguments;
  }

  /** The complete calls (both id and name), announced once at the end. */
  finish(usage: ChatUsage | undefined): ChatResult {
    const complete: ToolCall[] = this.slots
      .filter((s): s is ToolSlot => s !== undefined && s.id !== "" && s.function.name !== "")
      .map((s) => ({
        id: s.id,
        type: "function",
        function: { name: s.function.name, arguments: s.function.arguments === "" ? "{}" : s.function.arguments },
      }));
    if (complete.length > 0) this.callbacks.onToolCalls?.(complete);
    this.callbacks.onDone?.();
    return {
      content: this.content,
      ...(this.madeSlot ? { tool_calls: complete } : {}),
      ...(this.reasoning ? { reasoning_content: this.reasoning } : {}),
      ...(usage ? { usage } : {}),
    };
  }
}
