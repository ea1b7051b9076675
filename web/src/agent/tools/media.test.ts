import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CommandArgs } from "../../native/bridge";
import { removeBridges, type FakeBridge } from "../../test/fakeBridge";
import { FakeResourceTree } from "../../test/fakeResourceTree";
import type { ToolArgs, ToolContext, ToolResult } from "./types";

const inference = vi.hoisted(() => ({
  generateImageForScenario: vi.fn(),
  synthesizeSpeechForScenario: vi.fn(),
  transcribeAudioForScenario: vi.fn(),
  ocrImageForScenario: vi.fn(),
  ocrFileForScenario: vi.fn(),
  generateVideoForScenario: vi.fn(),
  generateMusicForScenario: vi.fn(),
  chatWithModelRaw: vi.fn(),
}));
const setup = vi.hoisted(() => ({
  model: { id: "m-1" } as { id: string } | null,
  allowed: true,
}));

vi.mock("../../ai/inference/client", async (original) => ({ ...(await original<object>()), ...inference }));
vi.mock("../../ai/capabilities", () => ({ requireCapabilityOrConfirm: vi.fn(async () => setup.allowed) }));
vi.mock("../../ai/scenarios", () => ({
  getModelForScenario: vi.fn((scenario: string) =>
    setup.model === null
      ? null
      : { scenario, vendor: { label: "厂家", vendorType: "openai" }, model: setup.model, source: "binding" },
  ),
}));

const { defaultMediaName, extensionForMime, mediaTools, numberedPath, readResourceBytes } = await import("./media");
const { toolMessageContent } = await import("../loop/toolMessage");

type Answer = (args: CommandArgs | undefined) => Promise<unknown>;

const ctx: ToolContext = { workspaceId: "w1", currentFolderId: null };

function run(name: string, args: ToolArgs, context: ToolContext = ctx): Promise<ToolResult> {
  const tool = mediaTools.find((t) => t.definition.function.name === name);
  if (tool === undefined) throw new Error(`no tool ${name}`);
  return tool.handler(args, context);
}

const dataOf = (result: ToolResult): Record<string, unknown> => {
  expect(result.error).toBeUndefined();
  return result.data as Record<string, unknown>;
};

let tree: FakeResourceTree;
let bridge: FakeBridge;
/** Files imported through import_resources: name, parent and bytes as the native side gets them. */
let imported: Array<{ parentId: unknown; fileName: string; mimeType: unknown; bytes: number[] }>;

const importAnswer: Answer = async (args) => {
  const params = (args?.params ?? {}) as { parentId: string | null; files: Array<{ fileName: string; mimeType: unknown; bytes: number[] }> };
  return params.files.map((file) => {
    imported.push({ parentId: params.parentId, fileName: file.fileName, mimeType: file.mimeType, bytes: file.bytes });
    return tree.toResourceNode(tree.create("w1", params.parentId, file.fileName, "file"));
  });
};

const previewAnswer: Answer = async (args) => {
  const node = tree.nodes.find((n) => n.id === args?.resourceId);
  return node === undefined ? null : { resourceId: node.id, mimeType: node.description ?? "", previewKind: "image", previewPath: `/blobs/${node.id}` };
};

function install(extra: Record<string, Answer> = {}) {
  bridge = tree.install({ import_resources: importAnswer, get_resource_preview: previewAnswer, ...extra });
}
const commandNames = () => bridge.calls.map((c) => c.name);

/** A fetch that serves stored files by their asset address, and other addresses from a table. */
function serve(table: Record<string, Response> = {}) {
  const fetchMock = vi.fn(async (input: RequestInfo | URL) => {
    const url = String(input);
    const fixed = table[url];
    if (fixed !== undefined) return fixed;
    const id = decodeURIComponent(url).split("/blobs/")[1];
    const node = tree.nodes.find((n) => n.id === id);
    return node === undefined ? new Response("", { status: 404 }) : new Response(node.content);
  });
  vi.stubGlobal("fetch", fetchMock);
  return fetchMock;
}

const b64 = (text: string) => btoa(text);

beforeEach(() => {
  tree = new FakeResourceTree();
  imported = [];
  setup.model = { id: "m-1" };
  setup.allowed = true;
  for (const fn of Object.values(inference)) fn.mockReset();
});
afterEach(() => {
  removeBridges();
  vi.useRealTimers();
});

describe("names of saved media", () => {
  it.each([
    ["image/png", "png"],
    ["IMAGE/JPEG", "jpg"],
    ["image/jpg", "jpg"],
    ["image/webp", "webp"],
    ["image/gif", "gif"],
    ["audio/mpeg", "mp3"],
    ["audio/mp3", "mp3"],
    ["audio/wav", "wav"],
    ["audio/ogg; codecs=opus", "ogg"],
    ["video/mp4", "mp4"],
    ["video/webm", "webm"],
    ["application/x-whatever", "bin"],
    ["", "bin"],
  ])("%s → .%s", (mime, extension) => {
    expect(extensionForMime(mime)).toBe(extension);
  });

  it("numbers later files before the last dot of the name", () => {
    expect(["图/猫.png", "图/猫.png", "a.b/海报", "v1.2/x.tar.gz"].map((p, i) => numberedPath(p, i))).toEqual([
      "图/猫.png",
      "图/猫-2.png",
      "a.b/海报-3",
      "v1.2/x.tar-4.gz",
    ]);
  });

  it("builds the default name from local time", () => {
    expect(defaultMediaName("tts", "audio/mpeg", new Date(2026, 0, 2, 3, 4, 5))).toBe("tts-20260102-030405.mp3");
  });
});

describe("image_generate", () => {
  it("saves two images as 图/猫.png and 图/猫-2.png, making the folder, and names path and MIME beside the bytes", async () => {
    install();
    inference.generateImageForScenario.mockResolvedValue({ images: [{ b64_json: b64("one") }, { b64_json: b64("two"), revised_prompt: "猫" }] });
    const data = dataOf(await run("image_generate", { prompt: "一只猫", count: 2, size: "512x512", save_path: "图/猫.png" }));
    const folder = tree.find("图");
    expect(inference.generateImageForScenario).toHaveBeenCalledWith("一只猫", { size: "512x512", count: 2 });
    expect(imported.map((f) => [f.parentId, f.fileName, f.mimeType, String.fromCharCode(...f.bytes)])).toEqual([
      [folder?.id, "猫.png", "image/png", "one"],
      [folder?.id, "猫-2.png", "image/png", "two"],
    ]);
    expect(data).toEqual({
      images: [
        { b64_json: b64("one"), mime: "image/png", savedPath: "图/猫.png" },
        { b64_json: b64("two"), revised_prompt: "猫", mime: "image/png", savedPath: "图/猫-2.png" },
      ],
      modelUsed: "厂家/m-1",
      savedFiles: [
        { savedPath: "图/猫.png", nodeId: tree.find("图/猫.png")?.id },
        { savedPath: "图/猫-2.png", nodeId: tree.find("图/猫-2.png")?.id },
      ],
    });
  });

  it("leaves the model a note of MIME type, size and saved path in place of the bytes", async () => {
    install();
    inference.generateImageForScenario.mockResolvedValue({ images: [{ b64_json: b64("x".repeat(3000)) }] });
    inference.synthesizeSpeechForScenario.mockResolvedValue({ audio_b64: b64("y".repeat(3000)), mime: "audio/wav" });
    const image = toolMessageContent(await run("image_generate", { prompt: "p", save_path: "图/猫" }));
    const speech = toolMessageContent(await run("tts_speak", { text: "t", save_path: "读.wav" }));
    expect(JSON.parse(image).data.images[0].b64_json).toMatch(/image\/png.*已保存到 图\/猫\.png/);
    expect(JSON.parse(speech).data.audio_b64).toMatch(/audio\/wav.*已保存到 读\.wav/);
    expect(image + speech).not.toContain(b64("x".repeat(3000)).slice(0, 40));
  });

  it("gives a save path without extension one from the MIME type", async () => {
    install();
    inference.generateImageForScenario.mockResolvedValue({ images: [{ b64_json: b64("x") }] });
    const data = dataOf(await run("image_generate", { prompt: "海报", save_path: "海报" }));
    expect(data.savedFiles).toEqual([{ savedPath: "海报.png", nodeId: tree.find("海报.png")?.id }]);
  });

  it("saves into the folder being browsed by default, and downloads an image given by address", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 4, 18, 9, 8, 7));
    const browsing = tree.add("素材/");
    install();
    serve({ "https://cdn/a": new Response("jpegbytes", { headers: { "content-type": "image/jpeg; charset=binary" } }) });
    inference.generateImageForScenario.mockResolvedValue({ images: [{ url: "https://cdn/a" }] });
    const data = dataOf(await run("image_generate", { prompt: "p" }, { workspaceId: "w1", currentFolderId: browsing.id }));
    expect(imported).toMatchObject([{ parentId: browsing.id, fileName: "image-20260518-090807.png", mimeType: "image/jpeg" }]);
    expect(data.savedFiles).toEqual([{ savedPath: "image-20260518-090807.png", nodeId: expect.any(String) }]);
  });

  it("reports each file that could not be saved and still succeeds", async () => {
    tree.add("图");
    install();
    serve({ "https://cdn/b": new Response("", { status: 403 }) });
    inference.generateImageForScenario.mockResolvedValue({ images: [{ url: "https://cdn/b" }, {}, { b64_json: b64("z") }] });
    const result = await run("image_generate", { prompt: "p", save_path: "海报", count: 3 });
    expect(result.ok).toBe(true);
    expect((result.data as Record<string, unknown>).savedFiles).toEqual([
      { savedPath: "海报.png", error: "下载图失败:HTTP 403" },
      { savedPath: "海报-2.png", error: "image 既无 b64_json 也无 url,无法保存" },
      { savedPath: "海报-3.png", nodeId: expect.any(String) },
    ]);
    expect((result.data as { images: unknown[] }).images).toEqual([
      { url: "https://cdn/b", mime: "image/png" },
      { mime: "image/png" },
      { b64_json: b64("z"), mime: "image/png", savedPath: "海报-3.png" },
    ]);
  });

  it.each([
    { save_path: "图/猫", error: 'save_path 经过的 "图" 是文件而不是文件夹,未生成也未保存。' },
    { save_path: "图", error: 'save_path 要写的 "图.png" 已有同名文件或文件夹,未生成也未保存。请换一个 save_path。' },
    { save_path: "../外面.png", error: "path 不能含 .. 或 . 段:../外面.png" },
  ])("refuses the save path $save_path before the paid request", async ({ save_path, error }) => {
    tree.add("图.png");
    tree.add("图");
    install();
    inference.generateImageForScenario.mockResolvedValue({ images: [{ b64_json: b64("z") }] });
    expect(await run("image_generate", { prompt: "p", save_path })).toEqual({ ok: false, error });
    expect(inference.generateImageForScenario).not.toHaveBeenCalled();
    expect(imported).toEqual([]);
  });

  it.each([
    [() => undefined, { prompt: " " }, "prompt 必填"],
    [() => void (setup.allowed = false), { prompt: "p" }, "图片生成能力已关闭。开启后重试即可。"],
    [
      () => void (setup.model = null),
      { prompt: "p" },
      "image 场景未配模型。请去 AI 设置 → 给 image 场景绑定一个文生图模型(DALL-E 3 / 通义万相 / SDXL 等),再试。",
    ],
  ])("stops before any request: %#", async (arrange, args, error) => {
    install();
    arrange();
    expect(await run("image_generate", args)).toEqual({ ok: false, error });
    expect(inference.generateImageForScenario).not.toHaveBeenCalled();
  });

  it("passes an inference failure on as the error", async () => {
    install();
    inference.generateImageForScenario.mockRejectedValue(new Error("厂家余额不足"));
    expect(await run("image_generate", { prompt: "p" })).toEqual({ ok: false, error: "厂家余额不足" });
  });
});

describe("speech and music", () => {
  it("saves synthesized speech under the name its card showed, an unknown MIME type as .bin", async () => {
    install();
    inference.synthesizeSpeechForScenario.mockResolvedValue({ audio_b64: b64("pcm"), mime: "audio/x-custom" });
    const data = dataOf(await run("tts_speak", { text: "你好", voice: "alloy", save_path: "录音/问候.bin" }));
    expect(inference.synthesizeSpeechForScenario).toHaveBeenCalledWith("你好", { voice: "alloy" });
    const saved = tree.find("录音/问候.bin");
    expect(data).toEqual({
      audio_b64: b64("pcm"),
      mime: "audio/x-custom",
      modelUsed: "厂家/m-1",
      savedFile: { savedPath: "录音/问候.bin", nodeId: saved?.id },
      savedPath: "录音/问候.bin",
    });
    const unnamed = dataOf(await run("tts_speak", { text: "你好" }));
    expect(unnamed.savedPath).toMatch(/^tts-\d{8}-\d{6}\.bin$/);
  });

  it("saves nothing when the reply's type would give the file another name than its card showed", async () => {
    install();
    inference.synthesizeSpeechForScenario.mockResolvedValue({ audio_b64: b64("riff"), mime: "audio/wav" });
    const data = dataOf(await run("tts_speak", { text: "你好", save_path: "播报" }));
    expect(data.savedFile).toEqual({
      savedPath: "播报.mp3",
      error: '厂家返回的是 audio/wav,存成 "播报.mp3" 之外的名字会与用户批准的不符,未保存。如要保存,请用带对应扩展名的 save_path 再调用。',
    });
    expect(imported).toEqual([]);
  });

  it("defaults speech to audio/mpeg and saves nothing when no audio came back", async () => {
    install();
    inference.synthesizeSpeechForScenario.mockResolvedValue({ audio_b64: "" });
    expect(dataOf(await run("tts_speak", { text: "你好" }))).toEqual({ audio_b64: "", mime: "audio/mpeg", modelUsed: "厂家/m-1" });
    expect(imported).toEqual([]);
  });

  it("generates music with the given options and names the model the reply names", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 4, 18, 9, 8, 7));
    install();
    inference.generateMusicForScenario.mockResolvedValue({ audioB64: b64("song"), mime: "audio/mpeg", lengthMs: 30_000, model: "music-2.6-free" });
    const data = dataOf(await run("music_generate", { prompt: "轻快钢琴", lyrics: "啦啦", refer_voice: " " }));
    expect(inference.generateMusicForScenario).toHaveBeenCalledWith("轻快钢琴", { lyrics: "啦啦", isInstrumental: false });
    expect(data).toEqual({
      audioB64: b64("song"),
      mime: "audio/mpeg",
      lengthMs: 30_000,
      modelUsed: "厂家/music-2.6-free",
      savedFile: { savedPath: "music-20260518-090807.mp3", nodeId: expect.any(String) },
      savedPath: "music-20260518-090807.mp3",
    });
    expect((await run("music_generate", {})).error).toBe("prompt 必填");
  });
});

describe("reading workspace files", () => {
  it("takes a 36-character UUID as a resource id without a path look-up", async () => {
    const node = tree.create("w1", null, "ignored", "file");
    node.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    node.content = "bytes";
    node.description = "image/png";
    install();
    serve();
    const file = await readResourceBytes("w1", node.id);
    expect(commandNames()).toEqual(["get_resource_preview"]);
    expect(file).toMatchObject({ base64: b64("bytes"), mime: "image/png", nodeId: node.id, name: "" });
  });

  it("looks a path up, and falls back to the reference as an id when it is not found", async () => {
    const node = tree.add("图片/a.png", { content: "png", description: "image/png" });
    install();
    serve();
    expect(await readResourceBytes("w1", "图片/a.png")).toMatchObject({ nodeId: node.id, name: "a.png", mime: "image/png" });
    expect(commandNames()).toEqual(["list_resource_children", "list_resource_children", "get_resource_preview"]);
    await expect(readResourceBytes("w1", "图片/b.png")).rejects.toThrow('资源 "图片/b.png" 没法读取字节(可能不存在 / 不是 file)');
  });

  it("names a failed fetch and defaults the MIME type", async () => {
    tree.add("a.bin", { content: "x", description: "" });
    install();
    serve();
    expect((await readResourceBytes("w1", "a.bin")).mime).toBe("application/octet-stream");
    vi.stubGlobal("fetch", vi.fn(async () => new Response("", { status: 500 })));
    await expect(readResourceBytes("w1", "a.bin")).rejects.toThrow("资源读取失败: HTTP 500");
  });
});

describe("recognition tools", () => {
  it.each([
    ["合同.PDF", "application/pdf"],
    ["合同.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"],
    ["报表.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"],
  ])("treats %s as a document, sent whole as a file, and asks for markdown", async (name, type) => {
    tree.add(name, { content: "%PDF", description: type });
    install();
    serve();
    inference.ocrFileForScenario.mockResolvedValue({ text: "# 合同" });
    const data = dataOf(await run("ocr_image", { image_path: name, task: "table" }));
    expect(inference.ocrFileForScenario).toHaveBeenCalledWith(b64("%PDF"), name, { task: "table", outputFormat: "markdown" });
    expect(data).toEqual({ text: "# 合同", modelUsed: "厂家/m-1", fileType: "document" });
  });

  it("OCRs an image as text unless markdown is asked for", async () => {
    tree.add("扫描.png", { content: "img", description: "image/png" });
    install();
    serve();
    inference.ocrImageForScenario.mockResolvedValue({ text: "文字" });
    expect(dataOf(await run("ocr_image", { image_path: "扫描.png" })).fileType).toBe("image");
    await run("ocr_image", { image_path: "扫描.png", output_format: "markdown" });
    expect(inference.ocrImageForScenario.mock.calls).toEqual([
      [b64("img"), {}],
      [b64("img"), { outputFormat: "markdown" }],
    ]);
  });

  it("describes an image with one user message of text and image", async () => {
    tree.add("a.png", { content: "img", description: "image/png" });
    install();
    serve();
    inference.chatWithModelRaw.mockResolvedValue({ content: "一只猫" });
    const data = dataOf(await run("vision_describe", { image_path: "a.png" }));
    expect(inference.chatWithModelRaw.mock.calls[0]?.slice(1)).toEqual([
      "m-1",
      [{ role: "user", content: [{ type: "text", text: "请描述这张图片" }, { type: "image_url", image_url: { url: `data:image/png;base64,${b64("img")}` } }] }],
      undefined,
    ]);
    expect(data).toEqual({ description: "一只猫", modelUsed: "厂家/m-1", imageResized: false });
  });

  it("describes a video with a video part and names it", async () => {
    tree.add("v/会议.mp4", { content: "mp4", description: "video/mp4" });
    install();
    serve();
    inference.chatWithModelRaw.mockResolvedValue({ content: null });
    const data = dataOf(await run("video_understand", { video_path: "v/会议.mp4", question: "谁在发言?" }));
    expect(inference.chatWithModelRaw.mock.calls[0]?.[2]).toEqual([
      { role: "user", content: [{ type: "text", text: "谁在发言?" }, { type: "video_url", video_url: { url: `data:video/mp4;base64,${b64("mp4")}` } }] },
    ]);
    expect(data).toEqual({ description: "", modelUsed: "厂家/m-1", videoName: "会议.mp4" });
    expect((await run("video_understand", {})).error).toBe("video_path 必填");
  });

  it("transcribes audio with its name, MIME type and language", async () => {
    tree.add("录音.m4a", { content: "aac", description: "audio/mp4" });
    install();
    serve();
    inference.transcribeAudioForScenario.mockResolvedValue({ text: "你好" });
    expect(dataOf(await run("asr_transcribe", { audio_path: "录音.m4a", language: "zh" }))).toEqual({ text: "你好", modelUsed: "厂家/m-1" });
    const [bytes, name, mime, options] = inference.transcribeAudioForScenario.mock.calls[0] ?? [];
    expect([String.fromCharCode(...(bytes as Uint8Array)), name, mime, options]).toEqual(["aac", "录音.m4a", "audio/mp4", { language: "zh" }]);
  });
});

describe("video_generate", () => {
  it("refuses reference and edit modes on other models before any upload", async () => {
    tree.add("src.mp4", { content: "v", description: "video/mp4" });
    install();
    const fetchMock = serve();
    setup.model = { id: "wan2.6-t2v" };
    expect((await run("video_generate", { prompt: "p", video_path: "src.mp4" })).error).toBe(
      '当前绑定的视频模型 wan2.6-t2v 不支持"参考生视频 / 视频编辑"模式。请让用户去 AI 设置 → video-generation 场景绑 happyhorse-1.0(快乐马四合一),或调整为文生视频 / 图生视频请求。',
    );
    expect(commandNames()).toEqual([]);
    expect(fetchMock).not.toHaveBeenCalled();
    expect(inference.generateVideoForScenario).not.toHaveBeenCalled();
  });

  it.each([
    [{}, "happyhorse-1.0-t2v"],
    [{ image_path: "f.png" }, "happyhorse-1.0-i2v"],
    [{ image_path: "f.png", ref_video_path: "r.mp4" }, "happyhorse-1.0-r2v"],
    [{ ref_video_path: "r.mp4", video_path: "s.mp4" }, "happyhorse-1.0-video-edit"],
  ])("lets the all-in-one model pick its sub-model for %j", async (paths, subModel) => {
    tree.add("f.png", { content: "f", description: "image/png" });
    tree.add("r.mp4", { content: "r", description: "video/mp4" });
    tree.add("s.mp4", { content: "s", description: "video/mp4" });
    install();
    serve({ "https://v/out.mp4": new Response("movie", { headers: { "content-type": "video/mp4" } }) });
    setup.model = { id: "happyhorse-1.0" };
    inference.generateVideoForScenario.mockResolvedValue({ videoUrl: "https://v/out.mp4", posterUrl: "https://v/p.jpg" });
    const data = dataOf(await run("video_generate", { prompt: "p", ...paths, duration: 8, save_path: "视频/片" }));
    const options = inference.generateVideoForScenario.mock.calls[0]?.[1] as Record<string, unknown>;
    expect(options.modelIdOverride).toBe(subModel);
    expect(options.duration).toBe(8);
    if ("image_path" in paths) expect(options.imageUrl).toBe(`data:image/png;base64,${b64("f")}`);
    if ("video_path" in paths) expect(options.sourceVideoUrl).toBe(`data:video/mp4;base64,${b64("s")}`);
    expect(data).toEqual({
      videoUrl: "https://v/out.mp4",
      posterUrl: "https://v/p.jpg",
      modelUsed: `厂家/${subModel}`,
      savedFile: { savedPath: "视频/片.mp4", nodeId: tree.find("视频/片.mp4")?.id },
    });
  });

  it("reports a failed download of the video in the saved-file entry", async () => {
    install();
    serve({ "https://v/out.mp4": new Response("", { status: 404 }) });
    inference.generateVideoForScenario.mockResolvedValue({ videoUrl: "https://v/out.mp4" });
    const data = dataOf(await run("video_generate", { prompt: "p", save_path: "片" }));
    expect(data.savedFile).toEqual({ savedPath: "片.mp4", error: "下载视频失败:HTTP 404" });
    expect(data.posterUrl).toBeNull();
  });
});

describe("saving", () => {
  it("refuses a save path with only slashes per file, and one with a .. segment before the request", async () => {
    install();
    inference.synthesizeSpeechForScenario.mockResolvedValue({ audio_b64: b64("a"), mime: "audio/mpeg" });
    const refused = dataOf(await run("tts_speak", { text: "t", save_path: "//" }));
    expect(refused.savedFile).toEqual({ savedPath: "//", error: "save_path 解析不出任何段" });
    expect(refused.savedPath).toBeUndefined();
    expect(await run("tts_speak", { text: "t", save_path: "../外面.mp3" })).toEqual({ ok: false, error: "path 不能含 .. 或 . 段:../外面.mp3" });
    expect(imported).toEqual([]);
  });
});
