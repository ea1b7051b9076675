import { afterEach, describe, expect, it, vi } from "vitest";
import { createOffThread, PIECE } from "./offThread";
import { putTexts, sha256Hex, withoutLongTexts } from "./offThreadJobs";

/** Stands in for the page's worker: the test says when it runs, answers its jobs or makes it fail. */
class FakeWorker {
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: (() => void) | null = null;
  onmessageerror: (() => void) | null = null;
  /** What the worker was given: pieces of texts and jobs, in order. */
  readonly given: Record<string, unknown>[] = [];
  terminated = false;

  postMessage(message: Record<string, unknown>): void {
    // A worker is given a copy, as the browser makes it: what cannot be copied throws here.
    this.given.push(structuredClone(message));
  }
  get jobs(): Record<string, unknown>[] {
    return this.given.filter((message) => "job" in message);
  }
  terminate(): void {
    this.terminated = true;
  }
  say(data: unknown): void {
    this.onmessage?.(new MessageEvent("message", { data }));
  }
  fail(): void {
    this.onerror?.();
  }
}

/** SHA-256 of the texts' UTF-8 bytes, as another implementation computes them. */
const DIGESTS: Record<string, string> = {
  "": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
  "中文段落\n": "35ca952470c7ac4ef91569e5b5fa8432204b1f9ec7558a7c7bbb5652557d745d",
  "😀 ⚠️ 𠀋 text\r\n": "985de1f311bdf5306e69b3d33442b2c3aedccb5b27c2bacfa9862bd6b3747f7a",
  ["第 1 章 changelog ✅\n".repeat(20_000)]: "44abbe1cb81de02ec5b22e7e6a8f47811e8a9d6235760c96b533786ffcf2efc6",
  x: "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881",
  text: "982d9e3eb996f559e633f4d194def3761d909f5a3b647d1a851fead67c32c9d1",
  a: "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb",
  "😀": "f0443a342c5ef54783a111b51ba56c938e474c32324d90c3a60c9c8e3a37e2d9",
};
const hexOf = (text: string): string => DIGESTS[text] ?? "not in the table";

function offThreadWithWorker() {
  const worker = new FakeWorker();
  const fetchMock = vi.fn<typeof fetch>(() => Promise.resolve(new Response('{"ok":1}', { status: 200 })));
  const offThread = createOffThread(() => worker as unknown as Worker, fetchMock);
  return { worker, fetchMock, offThread };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("digest of a text", () => {
  it.each([
    ["empty", ""],
    ["CJK", "中文段落\n"],
    ["astral characters and a variation selector", "😀 ⚠️ 𠀋 text\r\n"],
    ["a long text", "第 1 章 changelog ✅\n".repeat(20_000)],
  ])("%s: the SHA-256 of its UTF-8 bytes, as the native side computes it over the file", async (_name, text) => {
    expect(await sha256Hex(text)).toBe(hexOf(text));
    expect(await createOffThread(() => null).sha256(text)).toBe(hexOf(text));
  });
});

describe("off-thread jobs", () => {
  it("are done on the main thread until the worker says it runs, then in the worker", async () => {
    const { worker, fetchMock, offThread } = offThreadWithWorker();
    expect(await offThread.postJson("/a", { content: "early" })).toMatchObject({ status: 200, text: '{"ok":1}' });
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(fetchMock.mock.calls[0]?.[1]?.body).toBe('{"content":"early"}');
    expect(worker.jobs).toEqual([]);

    worker.say({ running: true });
    const posted = offThread.postJson("/b", { content: "late" });
    const digest = offThread.sha256("中文");
    await vi.waitFor(() => expect(worker.jobs).toHaveLength(2));
    expect(worker.jobs).toEqual([
      { id: 0, job: { kind: "postJson", url: "/b", value: { content: "late" } }, texts: [] },
      { id: 1, job: { kind: "sha256", text: "中文" }, texts: [] },
    ]);
    worker.say({ id: 1, outcome: { digest: "d1" } });
    const another = offThread.sha256("a");
    await vi.waitFor(() => expect(worker.jobs).toHaveLength(3));
    // A worker that cannot make a digest: it is made here.
    worker.say({ id: 2, outcome: { error: "crypto.subtle is undefined" } });
    expect(await another).toBe(hexOf("a"));
    worker.say({ id: 0, outcome: { reply: { status: 200, text: '{"ok":2}', url: "/b" } } });
    expect(await posted).toEqual({ status: 200, text: '{"ok":2}', url: "/b" });
    expect(await digest).toBe("d1");
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it("a worker that fails before it runs has begun nothing: its jobs and all later ones are done on the main thread", async () => {
    const { worker, fetchMock, offThread } = offThreadWithWorker();
    await offThread.postJson("/a", {});
    worker.fail();
    expect(worker.terminated).toBe(true);
    worker.say({ running: true });
    expect(await offThread.postJson("/b", { n: 1 })).toMatchObject({ status: 200 });
    expect(await offThread.sha256("x")).toBe(hexOf("x"));
    expect(fetchMock.mock.calls.map(([url]) => url)).toEqual(["/a", "/b"]);
    expect(worker.jobs).toEqual([]);
  });

  it("a worker that fails once running: a request it was given ends unanswered, never sent twice; a digest is made again here", async () => {
    const { worker, fetchMock, offThread } = offThreadWithWorker();
    await offThread.postJson("/first", {});
    worker.say({ running: true });
    const posted = offThread.postJson("/save", { content: "text" });
    const digest = offThread.sha256("text");
    await vi.waitFor(() => expect(worker.jobs).toHaveLength(2));
    worker.fail();
    expect(await posted).toBeNull();
    expect(await digest).toBe(hexOf("text"));
    expect(fetchMock.mock.calls.map(([url]) => url)).toEqual(["/first"]);
    // Later jobs are done here.
    await offThread.postJson("/after", {});
    expect(fetchMock.mock.calls.map(([url]) => url)).toEqual(["/first", "/after"]);
  });

  it("hands a long text over in pieces, a task each, and the job after them; failing meanwhile, the job is done here", async () => {
    const { worker, fetchMock, offThread } = offThreadWithWorker();
    await offThread.postJson("/a", {});
    worker.say({ running: true });
    const long = "字😀".repeat(PIECE);
    const posted = offThread.postJson("/save", { workspaceId: "w", puts: [{ key: "k", content: long }] });
    await vi.waitFor(() => expect(worker.given).toHaveLength(1));
    // One piece per task: the next comes only after the tasks waiting.
    expect(worker.given).toEqual([{ id: 0, piece: long.slice(0, PIECE) }]);
    await vi.waitFor(() => expect(worker.given).toHaveLength(4));
    expect(worker.given.slice(1)).toEqual([
      { id: 0, piece: long.slice(PIECE, 2 * PIECE) },
      { id: 0, piece: long.slice(2 * PIECE) },
      { id: 0, job: { kind: "postJson", url: "/save", value: { workspaceId: "w", puts: [{ key: "k", content: "" }] } }, texts: [{ path: ["value", "puts", 0, "content"], pieces: 3 }] },
    ]);
    worker.say({ id: 0, outcome: { reply: { status: 200, text: "{}", url: "/save" } } });
    expect(await posted).toMatchObject({ status: 200 });

    // A worker that fails before it has the job itself has begun nothing of it.
    const again = offThread.postJson("/save", { content: long });
    await vi.waitFor(() => expect(worker.given).toHaveLength(5));
    worker.fail();
    expect(await again).toMatchObject({ status: 200, text: '{"ok":1}' });
    expect(fetchMock.mock.calls.at(-1)?.[1]?.body).toBe(JSON.stringify({ content: long }));
  });

  it("as the page goes, jobs the worker does not have yet are done on the main thread at once", async () => {
    const { worker, fetchMock, offThread } = offThreadWithWorker();
    await offThread.postJson("/a", {});
    worker.say({ running: true });
    const long = "x".repeat(3 * PIECE);
    const save = offThread.postJson("/save", { content: long });
    const draft = offThread.postJson("/draft", { content: "small" });
    await vi.waitFor(() => expect(worker.given).toHaveLength(1));
    window.dispatchEvent(new Event("pagehide"));
    expect(fetchMock.mock.calls.map(([url]) => url)).toEqual(["/a", "/save", "/draft"]);
    expect(await save).toMatchObject({ status: 200 });
    expect(await draft).toMatchObject({ status: 200 });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(worker.jobs).toEqual([]);
    offThread.close();
  });

  it.each([
    { case: "no worker in this page", start: () => null },
    {
      case: "a worker that cannot be made",
      start: () => {
        throw new Error("refused by the page's policy");
      },
    },
  ])("$case: every job is done on the main thread", async ({ start }) => {
    const fetchMock = vi.fn<typeof fetch>(() => Promise.resolve(new Response("{}", { status: 201 })));
    const offThread = createOffThread(start, fetchMock);
    expect(await offThread.postJson("/a", { a: 1 })).toMatchObject({ status: 201, text: "{}" });
    expect(await offThread.sha256("a")).toBe(hexOf("a"));
  });

  it("arguments a worker cannot be given a copy of are sent from the main thread, as JSON leaves them", async () => {
    const { worker, fetchMock, offThread } = offThreadWithWorker();
    await offThread.postJson("/a", {});
    worker.say({ running: true });
    await offThread.postJson("/b", { keep: 1, drop: () => undefined });
    expect(fetchMock.mock.calls.at(-1)?.[1]?.body).toBe('{"keep":1}');
    expect(worker.jobs).toEqual([]);
  });

  it.each([
    { case: "no answer at all", fetchImpl: () => Promise.reject(new TypeError("Failed to fetch")), expected: null },
    { case: "an error status, answered as such", fetchImpl: () => Promise.resolve(new Response("no", { status: 500 })), expected: { status: 500, text: "no" } },
  ])("a request that got $case", async ({ fetchImpl, expected }) => {
    const offThread = createOffThread(() => null, vi.fn<typeof fetch>(fetchImpl));
    const reply = await offThread.postJson("/a", {});
    if (expected === null) expect(reply).toBeNull();
    else expect(reply).toMatchObject(expected);
  });

  it("arguments that are no JSON reject the call, and nothing is sent", async () => {
    const fetchMock = vi.fn<typeof fetch>();
    const offThread = createOffThread(() => null, fetchMock);
    await expect(offThread.postJson("/a", { big: 1n })).rejects.toThrow(/BigInt/);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("closed, the worker ends and later jobs are done on the main thread", async () => {
    const { worker, fetchMock, offThread } = offThreadWithWorker();
    await offThread.postJson("/a", {});
    worker.say({ running: true });
    offThread.close();
    expect(worker.terminated).toBe(true);
    await offThread.postJson("/b", {});
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });
});

describe("the worker", () => {
  it("says it runs, then answers each job with its outcome", async () => {
    const scope: { onmessage: ((event: MessageEvent) => void) | null; postMessage: ReturnType<typeof vi.fn> } = {
      onmessage: null,
      postMessage: vi.fn(),
    };
    vi.stubGlobal("self", scope);
    vi.stubGlobal("fetch", vi.fn<typeof fetch>(() => Promise.resolve(new Response('{"ok":true}', { status: 200 }))));
    vi.resetModules();
    await import("./offThread.worker");
    expect(scope.postMessage).toHaveBeenCalledWith({ running: true });
    const give = (data: unknown) => scope.onmessage?.(new MessageEvent("message", { data }));
    // A text in pieces, whose halves of a surrogate pair came apart.
    give({ id: 7, piece: "\ud83d" });
    give({ id: 7, piece: "\ude00" });
    give({ id: 7, job: { kind: "sha256", text: "" }, texts: [{ path: ["text"], pieces: 2 }] });
    give({ id: 8, job: { kind: "postJson", url: "/x", value: { a: "b" } }, texts: [] });
    await vi.waitFor(() => expect(scope.postMessage).toHaveBeenCalledTimes(3));
    expect(scope.postMessage).toHaveBeenCalledWith({ id: 7, outcome: { digest: hexOf("😀") } });
    expect(scope.postMessage).toHaveBeenCalledWith({ id: 8, outcome: { reply: expect.objectContaining({ status: 200, text: '{"ok":true}' }) as unknown } });
    expect(vi.mocked(fetch).mock.calls[0]?.[1]?.body).toBe('{"a":"b"}');
  });
});

describe("long texts of a job", () => {
  it("are left out of a copy with their places, and put back where they were", () => {
    const value = { a: "x".repeat(5), list: [{ content: "y".repeat(6) }, "four", 3, null], nested: { deep: ["z".repeat(7)] }, when: new Date(0) };
    const { value: without, texts } = withoutLongTexts(value, 4);
    expect(without).toEqual({ a: "", list: [{ content: "" }, "four", 3, null], nested: { deep: [""] }, when: new Date(0) });
    expect(texts.map(({ path }) => path)).toEqual([["a"], ["list", 0, "content"], ["nested", "deep", 0]]);
    expect(value.a).toBe("xxxxx");
    expect(putTexts(without, texts)).toEqual(value);
  });
});
