/**
 * The measured paths of the AI client (bundled and run by ai.bench.mjs).
 */
import { classifyAiError } from "../../web/src/ai/errors";
import { applyByteBudget } from "../../web/src/ai/inference/budget";
import { PlatformChunkAssembler, readCompanionStream, readPlatformStream } from "../../web/src/ai/inference/streams";
import type { ChatMessage } from "../../web/src/ai/inference/types";

const EVENTS = 50_000;
const piece = "流式内容 stream piece ".repeat(8).slice(0, 180);
const recording = new TextEncoder().encode(
  Array.from({ length: EVENTS }, () => `data: ${JSON.stringify({ type: "content", data: piece })}\n\n`).join("") +
    'data: {"type":"done"}\n\n',
);

const platformRecording = new TextEncoder().encode(
  Array.from({ length: EVENTS }, () => `data: ${JSON.stringify({ choices: [{ delta: { content: piece } }] })}\n\n`).join("") +
    "data: [DONE]\n\n",
);

// One event of 10 MB, as a long tool call would come.
const bigPiece = "长".repeat(1_000_000) + "x".repeat(7_000_000);
const bigCompanion = new TextEncoder().encode(
  `data: ${JSON.stringify({ type: "content", data: bigPiece })}\n\ndata: {"type":"done"}\n\n`,
);
const bigPlatform = new TextEncoder().encode(
  `data: ${JSON.stringify({ choices: [{ delta: { content: bigPiece } }] })}\n\ndata: [DONE]\n\n`,
);

/** A recording handed over in network-sized chunks of 16 KiB. */
function body(recording: Uint8Array): ReadableStream<Uint8Array> {
  let at = 0;
  return new ReadableStream({
    pull(controller) {
      if (at >= recording.length) return controller.close();
      controller.enqueue(recording.subarray(at, at + 16_384));
      at += 16_384;
    },
  });
}

const failureText = `vendor HTTP 400: ${"model invalid context ".repeat(50_000)}`.slice(0, 1_000_000);

/** `unit` repeated to `chars` characters. */
const filled = (unit: string, chars: number) => unit.repeat(Math.ceil(chars / unit.length)).slice(0, chars);

/**
 * Failure texts built to be slow: a page whose status comes last; every rule's
 * first word again and again (on one line or on many) with the words that
 * would end it only on the next line; a context overflow whose digits never
 * end in "tokens".
 */
const hostileFailures = (chars: number) => [
  { label: "page, then 429", text: `${filled("<div class=\"row\"><p>服务繁忙 busy</p></div>\n", chars)}429 Too Many Requests`, code: "ai:vendor-rate-limit" },
  {
    label: "first words, ends on the next line",
    text: `${filled("context invalid api account blocked tool_call not free tier credit balance authorization 未收到 function.arguments 404 127.0.0.1 ", chars)}\nexceed key token in good standing content JSON exhausted low 参数 授权 function found 503`,
    code: "ai:vendor-unknown",
  },
  {
    label: "first words on every line, ends on the last",
    text: `${filled("context invalid api account blocked tool_call not free tier credit balance authorization 未收到 function.arguments 404 127.0.0.1\n", chars)}\nexceed key token in good standing content JSON exhausted low 参数 授权 function found 503`,
    code: "ai:vendor-unknown",
  },
  { label: "overflow, digits without tokens", text: `maximum context length ${filled("1,000 ", chars)}`, code: "ai:context-overflow" },
];

const classifyCases = [1_000_000, 10_000_000].flatMap((chars) =>
  hostileFailures(chars).map(({ label, text, code }) => ({
    name: `classifyAiError: ${chars / 1e6} MB, ${label}`,
    aimMs: chars / 20_000,
    run: () => {
      const found = classifyAiError(text).errorCode;
      if (found !== code) throw new Error(`classified as ${found}`);
    },
  })),
);

/** 50 MiB of one word that begins a rule, decoded from bytes as a reply body would be: one flat string. */
function oneWordText(): string {
  const unit = new TextEncoder().encode("context ");
  const bytes = new Uint8Array(50 * 1024 * 1024);
  bytes.set(unit);
  for (let filled = unit.length; filled < bytes.length; filled *= 2) bytes.copyWithin(filled, 0, filled);
  return new TextDecoder().decode(bytes);
}
const oneWord = oneWordText();

const messages: ChatMessage[] = Array.from({ length: 2000 }, (_, i) => ({
  role: i % 2 === 0 ? "user" : "assistant",
  content: `${i}:${"内容 text ".repeat(1250)}`,
}));

export interface Case {
  name: string;
  aimMs: number;
  run: () => unknown;
}

export const cases: Case[] = [
  {
    name: `readCompanionStream: ${(recording.length / 1e6).toFixed(1)} MB in ${EVENTS} events`,
    aimMs: 1000,
    run: async () => {
      let deltas = 0;
      await readCompanionStream(body(recording), { onContentDelta: () => deltas++ });
      if (deltas !== EVENTS) throw new Error(`saw ${deltas} deltas`);
    },
  },
  {
    name: `readPlatformStream: ${(platformRecording.length / 1e6).toFixed(1)} MB in ${EVENTS} chunks`,
    aimMs: 1000,
    run: async () => {
      let deltas = 0;
      const assembler = new PlatformChunkAssembler({ onContentDelta: () => deltas++ });
      for await (const item of readPlatformStream(body(platformRecording))) {
        if (item.kind === "chunk") assembler.add(item.chunk);
        else break;
      }
      if (deltas !== EVENTS) throw new Error(`saw ${deltas} deltas`);
    },
  },
  {
    name: `readCompanionStream: one event of ${(bigCompanion.length / 1e6).toFixed(1)} MB`,
    aimMs: 1000,
    run: async () => {
      const { content } = await readCompanionStream(body(bigCompanion), {});
      if (content.length !== bigPiece.length) throw new Error("lost content");
    },
  },
  {
    name: `readPlatformStream: one chunk of ${(bigPlatform.length / 1e6).toFixed(1)} MB`,
    aimMs: 1000,
    run: async () => {
      const assembler = new PlatformChunkAssembler({});
      for await (const item of readPlatformStream(body(bigPlatform))) {
        if (item.kind === "chunk") assembler.add(item.chunk);
        else break;
      }
      if (assembler.finish(undefined).content.length !== bigPiece.length) throw new Error("lost content");
    },
  },
  { name: "classifyAiError: 1 MB failure text", aimMs: 50, run: () => classifyAiError(failureText) },
  ...classifyCases,
  {
    name: "classifyAiError: 50 MB, one word again and again",
    aimMs: Math.round(oneWord.length / 20_000),
    run: () => {
      const found = classifyAiError(oneWord).errorCode;
      if (found !== "ai:vendor-unknown") throw new Error(`classified as ${found}`);
    },
  },
  {
    name: "applyByteBudget: 2,000 messages, 20 MB (qwen, 6 MiB gateway)",
    aimMs: 200,
    run: () => applyByteBudget(messages, "qwen"),
  },
];
