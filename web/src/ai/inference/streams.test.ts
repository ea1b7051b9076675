import { describe, expect, it, vi } from "vitest";
import { PlatformChunkAssembler, readCompanionStream, readPlatformStream, STREAM_EOF_TEXT, StreamFailure } from "./streams";

const encoder = new TextEncoder();

/** A body that hands over the bytes in the given pieces. */
function body(bytes: Uint8Array, cuts: number[]): ReadableStream<Uint8Array> {
  const edges = [0, ...cuts, bytes.length];
  let i = 0;
  return new ReadableStream({
    pull(controller) {
      if (i >= edges.length - 1) return controller.close();
      controller.enqueue(bytes.slice(edges[i], edges[i + 1]));
      i++;
    },
  });
}

/** A body whose bytes the test hands over while the reader runs. */
function heldBody() {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const stream = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
  return { stream, push: (text: string) => controller.enqueue(encoder.encode(text)), close: () => controller.close() };
}

/** A callback and a promise of its first call. */
function firstCall() {
  let seen!: (piece: string) => void;
  const called = new Promise<string>((resolve) => (seen = resolve));
  return { called, callback: (piece: string) => seen(piece) };
}

const event = (type: string, data: unknown) => `data: ${JSON.stringify({ type, data })}\n\n`;
const RECORDING =
  event("reasoning", "想一想") +
  event("content", "你好,") +
  ": a comment line\n\n" +
  "data: {not json}\n\n" +
  event("content", "世界 🌍") +
  event("tool_calls", [{ id: "c1", type: "function", function: { name: "add", arguments: "{}" } }]) +
  event("done", null) +
  event("content", "after done");

describe("the companion's event stream", () => {
  it("reads the same result whatever byte the body is cut at", async () => {
    const bytes = encoder.encode(RECORDING);
    for (let cut = 1; cut < bytes.length; cut++) {
      const deltas: string[] = [];
      const result = await readCompanionStream(body(bytes, [cut]), { onContentDelta: (d) => deltas.push(d) });
      expect(result.content).toBe("你好,世界 🌍");
      expect(deltas).toEqual(["你好,", "世界 🌍"]);
      expect(result.reasoning_content).toBe("想一想");
      expect(result.tool_calls?.[0]?.function.name).toBe("add");
    }
  });

  it("reads a body handed over one byte at a time, joining data lines of one event", async () => {
    const text = 'data: {"type":"content",\ndata:  "data":"a"}\n\n' + event("done", null);
    const bytes = encoder.encode(text);
    const result = await readCompanionStream(body(bytes, Array.from({ length: bytes.length - 1 }, (_, i) => i + 1)), {});
    expect(result.content).toBe("a");
  });

  it("fails when the body ends without done, after passing the deltas on", async () => {
    const onContentDelta = vi.fn();
    const read = readCompanionStream(body(encoder.encode(event("content", "半句")), []), { onContentDelta });
    await expect(read).rejects.toThrow(STREAM_EOF_TEXT);
    await expect(read).rejects.toMatchObject({ phase: "sse-eof" });
    expect(onContentDelta).toHaveBeenCalledWith("半句");
  });

  it("hands each delta on while the rest of the body is still on its way", async () => {
    const held = heldBody();
    const delta = firstCall();
    const read = readCompanionStream(held.stream, { onContentDelta: delta.callback });
    held.push(event("content", "先到"));
    expect(await delta.called).toBe("先到");
    held.push(event("content", "后到") + event("done", null));
    held.close();
    expect((await read).content).toBe("先到后到");
  });

  it("reads a last event that lacks its blank line", async () => {
    const result = await readCompanionStream(body(encoder.encode(event("content", "x") + 'data: {"type":"done"}'), []), {});
    expect(result.content).toBe("x");
  });

  it.each([
    [event("error", "vendor HTTP 401: bad key"), "vendor HTTP 401: bad key", "sse-event"],
    [event("terminated", ""), "AI 厂家强制终止了响应流", "sse-terminated"],
    [event("content", "半") + 'data: {"type":"content","da', STREAM_EOF_TEXT, "sse-eof"],
  ])("fails on %j", async (text, message, phase) => {
    const failure = await readCompanionStream(body(encoder.encode(text), []), {}).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(StreamFailure);
    expect(failure).toMatchObject({ message, phase });
  });

  it("stops with kind aborted when the signal is aborted", async () => {
    const controller = new AbortController();
    controller.abort();
    await expect(readCompanionStream(body(encoder.encode(RECORDING), []), {}, controller.signal)).rejects.toMatchObject({
      kind: "aborted",
      message: "aborted",
    });
  });
});

describe("the platform's chunk stream", () => {
  const chunk = (delta: unknown, extra: Record<string, unknown> = {}) =>
    `data: ${JSON.stringify({ choices: [{ delta }], ...extra })}\n`;

  async function collect(text: string, cuts = [7, 30]) {
    const calls: unknown[] = [];
    const assembler = new PlatformChunkAssembler({ onToolCalls: (c) => calls.push(c) });
    for await (const item of readPlatformStream(body(encoder.encode(text), cuts))) {
      if (item.kind === "chunk") assembler.add(item.chunk);
      else if (item.kind === "done") return { result: assembler.finish(item.usage), calls };
      else return { error: item, calls };
    }
    throw new Error("no end");
  }

  it("assembles tool-call pieces by index and leaves an empty slot out", async () => {
    const { result, calls } = await collect(
      chunk({ content: "好" }) +
        chunk({ tool_calls: [{ index: 1, id: "c9", function: { name: "add", arguments: '{"a":' } }] }) +
        chunk({ tool_calls: [{ index: 1, function: { arguments: "1}" } }] }, { usage: { prompt_tokens: 3, completion_tokens: 4 } }) +
        "data: [DONE]\n",
    );
    expect(result?.tool_calls).toEqual([{ id: "c9", type: "function", function: { name: "add", arguments: '{"a":1}' } }]);
    expect(calls).toHaveLength(1);
    expect(result?.usage).toEqual({ prompt_tokens: 3, completion_tokens: 4 });
    expect(result?.content).toBe("好");
  });

  it("reads the same result whatever byte the body is cut at", async () => {
    const text = chunk({ content: "你好 🌍" }) + "\n" + chunk({ tool_calls: [{ index: 0, id: "c1", function: { name: "add" } }] }) + "data: [DONE]\n";
    for (let cut = 1; cut < encoder.encode(text).length; cut++) {
      const { result } = await collect(text, [cut]);
      expect(result?.content).toBe("你好 🌍");
      expect(result?.tool_calls?.[0]?.function.name).toBe("add");
    }
  });

  it("hands each chunk on while the rest of the body is still on its way", async () => {
    const held = heldBody();
    const delta = firstCall();
    const assembler = new PlatformChunkAssembler({ onContentDelta: delta.callback });
    const read = (async () => {
      for await (const item of readPlatformStream(held.stream)) {
        if (item.kind === "chunk") assembler.add(item.chunk);
        else if (item.kind === "done") return assembler.finish(item.usage);
      }
      return null;
    })();
    held.push(chunk({ content: "先到" }));
    expect(await delta.called).toBe("先到");
    held.push(chunk({ content: "后到" }) + "data: [DONE]\n");
    held.close();
    expect((await read)?.content).toBe("先到后到");
  });

  it("gives an empty arguments text as {} and ends at the body's end without [DONE]", async () => {
    const { result } = await collect(chunk({ tool_calls: [{ id: "c1", function: { name: "now" } }] }));
    expect(result?.tool_calls?.[0]?.function.arguments).toBe("{}");
  });

  it("ends with the first error item", async () => {
    const { error } = await collect(`data: {"error_code":"auth:balance-exhausted","message":"没钱了"}\n` + chunk({ content: "x" }));
    expect(error).toEqual({ kind: "error", errorCode: "auth:balance-exhausted", message: "没钱了" });
  });
});
