/**
 * The agent's media tools: image, speech, OCR, video and music through the
 * scenario models of the AI configuration; generated media is saved into the
 * workspace.
 *
 * Invariants:
 *   1. A switched-off capability or a scenario without a model stops a tool
 *      before any request.
 *   2. Saving never fails a tool: each file reports its own path or error,
 *      so bytes the person paid for are never thrown away for a save fault.
 *   3. Every record that carries media Base64 also names its MIME type and,
 *      once saved, its workspace path; the loop keeps only those in place of
 *      the bytes, and the chat shows the saved file.
 */
import { isRecord } from "../../lib/bus";
import {
  arrayBufferToBase64,
  chatWithModelRaw,
  type ContentPart,
  downscaleImageForVendor,
  errorText,
  generateImageForScenario,
  generateMusicForScenario,
  generateVideoForScenario,
  getModelForScenario,
  type MusicOptions,
  ocrFileForScenario,
  ocrImageForScenario,
  requireCapabilityOrConfirm,
  type ResolvedModel,
  synthesizeSpeechForScenario,
  transcribeAudioForScenario,
  type VideoOptions,
} from "../../ai";
import { resourceService } from "../../resources";
import { flooredArg, numberArg, textArg, trimmedArg } from "./args";
import { mediaDefaults, mediaDescriptions as d, mediaErrors as e, mediaParams as p } from "./mediaTexts";
import { ensureFolderPath, joinPath, listChildren, notifyTreeChanged, resolvePath, safeHandler, splitPath, success } from "./paths";
import { objectSchema, stringSchema } from "./schema";
import { localStamp } from "./stamp";
import { defineTool, type AgentTool, type ToolArgs, type ToolContext, type ToolResult } from "./types";

// ---- capability and model ------------------------------------------------------------------

interface Feature {
  code: string;
  displayName: string;
  scenario: keyof typeof e.noModel;
}

const FEATURES = {
  image: { code: "生成:图片生成", displayName: "图片生成", scenario: "image" },
  vision: { code: "识别:视觉理解", displayName: "视觉理解", scenario: "vision" },
  tts: { code: "生成:语音合成", displayName: "语音合成", scenario: "tts" },
  asr: { code: "识别:语音识别", displayName: "语音识别", scenario: "asr" },
  ocr: { code: "识别:OCR识别", displayName: "OCR 识别", scenario: "ocr" },
  videoGeneration: { code: "生成:视频生成", displayName: "视频生成", scenario: "video-generation" },
  video: { code: "识别:视频识别", displayName: "视频识别", scenario: "video" },
  music: { code: "生成:音乐生成", displayName: "音乐生成", scenario: "music" },
} as const satisfies Record<string, Feature>;

/** The scenario's model once the capability allows the feature; else throws the tool's text. */
async function modelFor(feature: Feature): Promise<ResolvedModel> {
  if (!(await requireCapabilityOrConfirm(feature.code, feature.displayName))) {
    throw new Error(e.capabilityOff(feature.displayName));
  }
  const resolved = getModelForScenario(feature.scenario);
  if (resolved === null) throw new Error(e.noModel[feature.scenario]);
  return resolved;
}

const modelUsed = (resolved: ResolvedModel, modelId: string = resolved.model.id): string =>
  `${resolved.vendor.label}/${modelId}`;

// ---- names -------------------------------------------------------------------------------

const MIME_EXTENSIONS: ReadonlyArray<readonly [string[], string]> = [
  [["png"], "png"],
  [["jpeg", "jpg"], "jpg"],
  [["webp"], "webp"],
  [["gif"], "gif"],
  [["mpeg", "mp3"], "mp3"],
  [["wav"], "wav"],
  [["ogg"], "ogg"],
  [["mp4"], "mp4"],
  [["webm"], "webm"],
];

/** The file extension for a MIME type: the first listed word it contains, else "bin". */
export function extensionForMime(mime: string): string {
  const lower = mime.toLowerCase();
  return MIME_EXTENSIONS.find(([words]) => words.some((word) => lower.includes(word)))?.[1] ?? "bin";
}

export const defaultMediaName = (prefix: string, mime: string, now: Date = new Date()): string =>
  `${prefix}-${localStamp(now)}.${extensionForMime(mime)}`;

const HAS_EXTENSION = /\.[A-Za-z0-9]{2,5}$/;

/** Where a save path puts a file: its folder segments and its name, given an extension when it has none. */
export function saveTarget(savePath: string, mime: string): { folders: string[]; name: string } {
  const segments = splitPath(savePath);
  const last = segments.at(-1);
  if (last === undefined) throw new Error(e.noSegments);
  const name = HAS_EXTENSION.test(last) ? last : `${last}.${extensionForMime(mime)}`;
  return { folders: segments.slice(0, -1), name };
}

/** Images one call makes at most. */
export const MAX_IMAGES = 10;

/** How many images a call asks for: its count, whole, from 1 to MAX_IMAGES. */
export const imageCount = (args: ToolArgs): number => flooredArg(args, "count", 1, MAX_IMAGES, 1);

/** The save path of the i-th (0-based) of several files: "-{i+1}" before the last dot of the name. */
export function numberedPath(base: string, index: number): string {
  if (index === 0) return base;
  const slash = base.lastIndexOf("/");
  const dot = base.lastIndexOf(".");
  const suffix = `-${index + 1}`;
  return dot > slash + 1 ? `${base.slice(0, dot)}${suffix}${base.slice(dot)}` : `${base}${suffix}`;
}

// ---- reading and saving workspace files -------------------------------------------------------

export interface ResourceBytes {
  base64: string;
  bytes: Uint8Array;
  mime: string;
  nodeId: string;
  name: string;
}

const ID_LIKE = /^[0-9a-fA-F-]{30,}$/;

/** The bytes of a workspace file named by path, or by id (attachments are resources too). */
export async function readResourceBytes(workspaceId: string, reference: string): Promise<ResourceBytes> {
  let nodeId = reference;
  let name = "";
  if (reference.includes("/") || !ID_LIKE.test(reference)) {
    const { node } = await resolvePath(workspaceId, reference);
    if (node !== null) {
      nodeId = node.id;
      name = node.name;
    }
  }
  const preview = await resourceService.getResourcePreview(workspaceId, nodeId);
  const url = preview?.previewUrl;
  if (url === undefined || url === "") throw new Error(e.unreadable(reference));
  const response = await fetch(url);
  if (!response.ok) throw new Error(e.readFailed(response.status));
  const bytes = new Uint8Array(await response.arrayBuffer());
  const mime = preview?.mimeType !== undefined && preview.mimeType !== "" ? preview.mimeType : "application/octet-stream";
  return { base64: arrayBufferToBase64(bytes), bytes, mime, nodeId, name };
}

const dataUrl = (file: ResourceBytes): string => `data:${file.mime};base64,${file.base64}`;

/** A saved file as results report it: its path and node, or its path and why it was not saved. */
export type SavedFile = { savedPath: string; nodeId: string } | { savedPath: string; error: string };

/** "name-2.ext", "name-3.ext", …: the first name no child of the folder has. */
async function freeName(workspaceId: string, parentId: string | null, name: string): Promise<string> {
  const taken = new Set((await listChildren(workspaceId, parentId)).map((child) => child.name));
  let free = name;
  for (let n = 2; taken.has(free); n++) free = numberedPath(name, n - 1);
  return free;
}

/**
 * Where a generated file goes: a save path the call names, from the
 * workspace root as the card shows it, or a name the tool picks, made unique
 * in the folder the person is browsing.
 */
export type SaveAt = { named: string } | { picked: string; folderId: string | null };

/** Imports generated bytes as one file at the place `at` names. */
export async function saveGeneratedFile(workspaceId: string, at: SaveAt, bytes: Uint8Array, mime: string): Promise<{ path: string; nodeId: string }> {
  const { folders, name } = saveTarget("named" in at ? at.named : at.picked, mime);
  const parentId = "named" in at ? (folders.length === 0 ? null : await ensureFolderPath(workspaceId, joinPath(folders))) : at.folderId;
  const fileName = "named" in at ? name : await freeName(workspaceId, parentId, name);
  const file = new File([bytes as Uint8Array<ArrayBuffer>], fileName, { type: mime });
  const [node] = await resourceService.importResources({ workspaceId, parentId, files: [file] });
  if (node === undefined) throw new Error(e.unreadable(fileName));
  notifyTreeChanged(workspaceId);
  return { path: joinPath([...folders, typeof node.name === "string" && node.name !== "" ? node.name : fileName]), nodeId: node.id };
}

/** The MIME type each saving tool assumes before the model answers; the card names a save path's file by it. */
export const SAVE_MIME: Readonly<Record<string, string>> = {
  image_generate: "image/png",
  tts_speak: "audio/mpeg",
  video_generate: "video/mp4",
  music_generate: "audio/mpeg",
};

/**
 * Refuses named save paths before the paid request: a file already there
 * would not be replaced but kept beside a renamed copy, so the card's name
 * would not be the file written.
 */
async function checkSavePaths(workspaceId: string, paths: readonly string[], mime: string): Promise<void> {
  for (const path of paths) {
    const target = intendedPath(path, mime);
    const there = await resolvePath(workspaceId, target);
    if (there.node !== null) throw new Error(e.saveTaken(target));
    if (there.blockedBy !== undefined) throw new Error(e.saveBlocked(joinPath(there.segments.slice(0, there.depth))));
  }
}

/** The path a save path really writes (an extension added); the path as given when it does not resolve. */
export function intendedPath(savePath: string, mime: string): string {
  try {
    const { folders, name } = saveTarget(savePath, mime);
    return joinPath([...folders, name]);
  } catch {
    return savePath;
  }
}

interface Media {
  bytes: Uint8Array;
  mime: string;
}

/**
 * The path to name beside media bytes once they are saved; nothing for a
 * failed save, so that no note claims a file that does not exist.
 */
const savedPathOf = (saved: SavedFile | undefined): { savedPath?: string } =>
  saved === undefined || "error" in saved ? {} : { savedPath: saved.savedPath };

/** Where the i-th file of a call goes: its numbered save path, or a numbered name the tool picks. */
function saveAt(ctx: ToolContext, named: string | undefined, picked: string, index: number): SaveAt {
  return named === undefined ? { picked: numberedPath(picked, index), folderId: ctx.currentFolderId ?? null } : { named: numberedPath(named, index) };
}

/**
 * Fetches or decodes the media, then saves it; any fault becomes the entry's
 * error. A save path is written only under the name the card showed, which
 * took its extension from `cardMime` when the path had none.
 */
async function saveMedia(ctx: ToolContext, at: SaveAt, media: () => Promise<Media>, cardMime: string): Promise<SavedFile> {
  const shown = "named" in at ? at.named : at.picked;
  let mime = cardMime;
  try {
    const got = await media();
    mime = got.mime;
    if ("named" in at && intendedPath(at.named, got.mime) !== intendedPath(at.named, cardMime)) {
      return { savedPath: intendedPath(at.named, cardMime), error: e.typeNotOnCard(intendedPath(at.named, cardMime), got.mime) };
    }
    const saved = await saveGeneratedFile(ctx.workspaceId, at, got.bytes, got.mime);
    return { savedPath: saved.path, nodeId: saved.nodeId };
  } catch (failure) {
    return { savedPath: intendedPath(shown, mime), error: errorText(failure) };
  }
}

function base64ToBytes(base64: string): Uint8Array {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function download(url: string, fallbackMime: string, failed: (status: number) => string): Promise<Media> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(failed(response.status));
  const type = response.headers.get("content-type")?.split(";")[0]?.trim() ?? "";
  return { bytes: new Uint8Array(await response.arrayBuffer()), mime: type === "" ? fallbackMime : type };
}

// ---- arguments ---------------------------------------------------------------------------------------

function requiredText(args: ToolArgs, key: string): string {
  const value = trimmedArg(args, key);
  if (value === "") throw new Error(e.required(key));
  return value;
}

/** The optional string argument, left out when missing or blank. */
function optionalText(args: ToolArgs, key: string): string | undefined {
  const value = trimmedArg(args, key);
  return value === "" ? undefined : value;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");

// ---- the handlers ---------------------------------------------------------------------------------------

/** The save path a call names, as the card shows it; undefined when blank. */
function namedSavePath(args: ToolArgs): string | undefined {
  const path = textArg(args, "save_path");
  return path === undefined || path.trim() === "" ? undefined : path;
}

async function imageGenerate(args: ToolArgs, ctx: ToolContext): Promise<ToolResult> {
  const prompt = requiredText(args, "prompt");
  const resolved = await modelFor(FEATURES.image);
  const size = optionalText(args, "size");
  const count = imageCount(args);
  const named = namedSavePath(args);
  if (named !== undefined) {
    await checkSavePaths(ctx.workspaceId, Array.from({ length: count }, (_, i) => numberedPath(named, i)), SAVE_MIME.image_generate as string);
  }
  const reply = await generateImageForScenario(prompt, {
    ...(size === undefined ? {} : { size }),
    ...(numberArg(args, "count") === undefined ? {} : { count }),
  });
  const replied = Array.isArray(reply.images) ? reply.images : [];
  // No more files than the call asked for, whatever the vendor sent: the card named that many.
  const images = replied.slice(0, count).map((image) => (isRecord(image) ? image : {}));
  const picked = defaultMediaName("image", "image/png");
  const savedFiles: SavedFile[] = [];
  for (const [i, image] of images.entries()) {
    const b64 = text(image.b64_json);
    const url = text(image.url);
    const media = async (): Promise<Media> => {
      if (b64 !== "") return { bytes: base64ToBytes(b64), mime: "image/png" };
      if (url !== "") return download(url, "image/png", e.imageDownload);
      throw new Error(e.imageEmpty);
    };
    savedFiles.push(await saveMedia(ctx, saveAt(ctx, named, picked, i), media, "image/png"));
  }
  return success({
    images: images.map((image, i) => ({ ...image, mime: "image/png", ...savedPathOf(savedFiles[i]) })),
    modelUsed: modelUsed(resolved),
    ...(images.length > 0 ? { savedFiles } : {}),
  });
}

function logResize(diagnostics: { originalBytes: number; outputBytes: number; scale: number; quality: number }): void {
  const mb = (bytes: number) => (bytes / 1024 / 1024).toFixed(2);
  console.info(
    `[vision_describe] 自动缩放: ${mb(diagnostics.originalBytes)} MB → ${mb(diagnostics.outputBytes)} MB,scale=${diagnostics.scale},quality=${diagnostics.quality}`,
  );
}

/** One user message of a question and a media part, to the scenario's model without tools. */
async function askAbout(resolved: ResolvedModel, question: string, media: ContentPart): Promise<string> {
  const reply = await chatWithModelRaw(
    resolved.vendor,
    resolved.model.id,
    [{ role: "user", content: [{ type: "text", text: question }, media] }],
    undefined,
  );
  return typeof reply.content === "string" ? reply.content : "";
}

async function visionDescribe(args: ToolArgs, ctx: ToolContext): Promise<ToolResult> {
  const imagePath = requiredText(args, "image_path");
  const question = optionalText(args, "question") ?? mediaDefaults.visionQuestion;
  const resolved = await modelFor(FEATURES.vision);
  const file = await readResourceBytes(ctx.workspaceId, imagePath);
  const shrunk = await downscaleImageForVendor(file.base64, file.mime, resolved.vendor.vendorType);
  if (shrunk.resized) logResize(shrunk.diagnostics);
  const url = `data:${shrunk.mime};base64,${shrunk.base64}`;
  const description = await askAbout(resolved, question, { type: "image_url", image_url: { url } });
  return success({ description, modelUsed: modelUsed(resolved), imageResized: shrunk.resized });
}

/** Saves audio that came back as Base64; the fields a result adds for it (none when no audio came back). */
async function savedAudio(args: ToolArgs, ctx: ToolContext, audio: string, mime: string, prefix: string, tool: string) {
  if (audio === "") return {};
  const at = saveAt(ctx, namedSavePath(args), defaultMediaName(prefix, mime), 0);
  const savedFile = await saveMedia(ctx, at, async () => ({ bytes: base64ToBytes(audio), mime }), SAVE_MIME[tool] as string);
  return { savedFile, ...savedPathOf(savedFile) };
}

/** Refuses a taken save path before a call's one paid request. */
async function checkNamedSave(args: ToolArgs, ctx: ToolContext, tool: string): Promise<void> {
  const named = namedSavePath(args);
  if (named !== undefined) await checkSavePaths(ctx.workspaceId, [named], SAVE_MIME[tool] as string);
}

async function ttsSpeak(args: ToolArgs, ctx: ToolContext): Promise<ToolResult> {
  const speech = requiredText(args, "text");
  const resolved = await modelFor(FEATURES.tts);
  const voice = optionalText(args, "voice");
  await checkNamedSave(args, ctx, "tts_speak");
  const reply = await synthesizeSpeechForScenario(speech, voice === undefined ? {} : { voice });
  const audio = text(reply.audio_b64);
  const mime = text(reply.mime) || "audio/mpeg";
  return success({ audio_b64: audio, mime, modelUsed: modelUsed(resolved), ...(await savedAudio(args, ctx, audio, mime, "tts", "tts_speak")) });
}

async function asrTranscribe(args: ToolArgs, ctx: ToolContext): Promise<ToolResult> {
  const audioPath = requiredText(args, "audio_path");
  const resolved = await modelFor(FEATURES.asr);
  const language = optionalText(args, "language");
  const file = await readResourceBytes(ctx.workspaceId, audioPath);
  const reply = await transcribeAudioForScenario(
    file.bytes,
    file.name === "" ? mediaDefaults.audioName : file.name,
    file.mime,
    language === undefined ? {} : { language },
  );
  return success({ text: text(reply.text), modelUsed: modelUsed(resolved) });
}

const DOCUMENT_NAME = /\.(pdf|ofd|docx|xlsx)$/i;

async function ocrImage(args: ToolArgs, ctx: ToolContext): Promise<ToolResult> {
  const imagePath = requiredText(args, "image_path");
  const resolved = await modelFor(FEATURES.ocr);
  const file = await readResourceBytes(ctx.workspaceId, imagePath);
  const fileName = file.name !== "" ? file.name : (imagePath.split("/").filter((s) => s !== "").at(-1) ?? "");
  const isDocument = DOCUMENT_NAME.test(fileName);
  const task = optionalText(args, "task");
  const options = {
    ...(task === undefined ? {} : { task }),
    ...(textArg(args, "output_format") === "markdown" || isDocument ? { outputFormat: "markdown" } : {}),
  };
  const reply = isDocument
    ? await ocrFileForScenario(file.base64, fileName === "" ? mediaDefaults.documentName : fileName, options)
    : await ocrImageForScenario(file.base64, options);
  return success({ text: reply.text, modelUsed: modelUsed(resolved), fileType: isDocument ? "document" : "image" });
}

const ALL_IN_ONE_VIDEO_MODEL = "happyhorse-1.0";

function videoSubModel(modelId: string, paths: { image?: string; ref?: string; source?: string }): string | undefined {
  if (modelId !== ALL_IN_ONE_VIDEO_MODEL) {
    if (paths.ref !== undefined || paths.source !== undefined) throw new Error(e.videoModeUnsupported(modelId));
    return undefined;
  }
  if (paths.source !== undefined) return `${ALL_IN_ONE_VIDEO_MODEL}-video-edit`;
  if (paths.ref !== undefined) return `${ALL_IN_ONE_VIDEO_MODEL}-r2v`;
  if (paths.image !== undefined) return `${ALL_IN_ONE_VIDEO_MODEL}-i2v`;
  return `${ALL_IN_ONE_VIDEO_MODEL}-t2v`;
}

async function videoGenerate(args: ToolArgs, ctx: ToolContext): Promise<ToolResult> {
  const prompt = requiredText(args, "prompt");
  const resolved = await modelFor(FEATURES.videoGeneration);
  const image = optionalText(args, "image_path");
  const ref = optionalText(args, "ref_video_path");
  const source = optionalText(args, "video_path");
  const subModel = videoSubModel(resolved.model.id, {
    ...(image === undefined ? {} : { image }),
    ...(ref === undefined ? {} : { ref }),
    ...(source === undefined ? {} : { source }),
  });
  const options: VideoOptions & { modelIdOverride?: string } = {};
  if (image !== undefined) options.imageUrl = dataUrl(await readResourceBytes(ctx.workspaceId, image));
  if (ref !== undefined) options.refVideoUrl = dataUrl(await readResourceBytes(ctx.workspaceId, ref));
  if (source !== undefined) options.sourceVideoUrl = dataUrl(await readResourceBytes(ctx.workspaceId, source));
  const size = optionalText(args, "size");
  if (size !== undefined) options.size = size;
  const duration = numberArg(args, "duration");
  if (duration !== undefined) options.duration = duration;
  if (subModel !== undefined) options.modelIdOverride = subModel;

  await checkNamedSave(args, ctx, "video_generate");
  const reply = await generateVideoForScenario(prompt, options);
  const videoUrl = text(reply.videoUrl);
  const at = saveAt(ctx, namedSavePath(args), defaultMediaName("video", "video/mp4"), 0);
  const savedFile = videoUrl === "" ? undefined : await saveMedia(ctx, at, () => download(videoUrl, "video/mp4", e.videoDownload), "video/mp4");
  return success({
    videoUrl,
    posterUrl: reply.posterUrl ?? null,
    modelUsed: modelUsed(resolved, subModel),
    ...(savedFile === undefined ? {} : { savedFile }),
  });
}

async function videoUnderstand(args: ToolArgs, ctx: ToolContext): Promise<ToolResult> {
  const videoPath = requiredText(args, "video_path");
  const question = optionalText(args, "question") ?? mediaDefaults.videoQuestion;
  const resolved = await modelFor(FEATURES.video);
  const file = await readResourceBytes(ctx.workspaceId, videoPath);
  const description = await askAbout(resolved, question, { type: "video_url", video_url: { url: dataUrl(file) } });
  return success({ description, modelUsed: modelUsed(resolved), videoName: file.name });
}

async function musicGenerate(args: ToolArgs, ctx: ToolContext): Promise<ToolResult> {
  const prompt = requiredText(args, "prompt");
  const instrumental = args.is_instrumental;
  const resolved = await modelFor(FEATURES.music);
  const options: MusicOptions = {};
  const lyrics = textArg(args, "lyrics");
  if (lyrics !== undefined) options.lyrics = lyrics;
  options.isInstrumental = typeof instrumental === "boolean" ? instrumental : false;
  const referVoice = optionalText(args, "refer_voice");
  if (referVoice !== undefined) options.referVoice = referVoice;
  const referInstrumental = optionalText(args, "refer_instrumental");
  if (referInstrumental !== undefined) options.referInstrumental = referInstrumental;

  await checkNamedSave(args, ctx, "music_generate");
  const reply = await generateMusicForScenario(prompt, options);
  const audio = text(reply.audioB64);
  const mime = text(reply.mime) || "audio/mpeg";
  return success({
    audioB64: audio,
    mime,
    lengthMs: typeof reply.lengthMs === "number" ? reply.lengthMs : null,
    modelUsed: modelUsed(resolved, text(reply.model) || resolved.model.id),
    ...(await savedAudio(args, ctx, audio, mime, "music", "music_generate")),
  });
}

// ---- the table entries -------------------------------------------------------------------------------------


const choice = (values: string[], description: string, fallback?: string) => ({
  type: "string",
  enum: values,
  description,
  ...(fallback === undefined ? {} : { default: fallback }),
});

export const mediaTools: AgentTool[] = [
  defineTool(
    "image_generate",
    d.image_generate,
    objectSchema(
      {
        prompt: stringSchema(p.prompt),
        size: choice(["1024x1024", "1024x1792", "1792x1024", "512x512", "256x256"], p.size, "1024x1024"),
        count: { type: "integer", description: p.count, default: 1 },
        save_path: stringSchema(p.savePath),
      },
      ["prompt"],
    ),
    safeHandler(imageGenerate),
  ),
  defineTool(
    "vision_describe",
    d.vision_describe,
    objectSchema({ image_path: stringSchema(p.imagePath), question: stringSchema(p.question) }, ["image_path"]),
    safeHandler(visionDescribe),
  ),
  defineTool(
    "tts_speak",
    d.tts_speak,
    objectSchema({ text: stringSchema(p.text), voice: stringSchema(p.voice), save_path: stringSchema(p.savePath) }, ["text"]),
    safeHandler(ttsSpeak),
  ),
  defineTool(
    "asr_transcribe",
    d.asr_transcribe,
    objectSchema({ audio_path: stringSchema(p.audioPath), language: stringSchema(p.language) }, ["audio_path"]),
    safeHandler(asrTranscribe),
  ),
  defineTool(
    "ocr_image",
    d.ocr_image,
    objectSchema(
      {
        image_path: stringSchema(p.imagePath),
        task: choice(["ocr", "table", "formula", "chart", "seal"], p.ocrTask, "ocr"),
        output_format: choice(["text", "markdown"], p.outputFormat, "text"),
      },
      ["image_path"],
    ),
    safeHandler(ocrImage),
  ),
  defineTool(
    "video_generate",
    d.video_generate,
    objectSchema(
      {
        prompt: stringSchema(p.prompt),
        image_path: stringSchema(p.firstFrame),
        ref_video_path: stringSchema(p.refVideo),
        video_path: stringSchema(p.sourceVideo),
        size: choice(["1280x720", "720x1280", "960x960"], p.videoSize, "1280x720"),
        duration: { type: "integer", description: p.duration, default: 5 },
        save_path: stringSchema(p.savePath),
      },
      ["prompt"],
    ),
    safeHandler(videoGenerate),
  ),
  defineTool(
    "video_understand",
    d.video_understand,
    objectSchema({ video_path: stringSchema(p.videoPath), question: stringSchema(p.question) }, ["video_path"]),
    safeHandler(videoUnderstand),
  ),
  defineTool(
    "music_generate",
    d.music_generate,
    objectSchema(
      {
        prompt: stringSchema(p.prompt),
        lyrics: stringSchema(p.lyrics),
        is_instrumental: { type: "boolean", description: p.instrumental, default: false },
        refer_voice: stringSchema(p.referVoice),
        refer_instrumental: stringSchema(p.referInstrumental),
        save_path: stringSchema(p.savePath),
      },
      ["prompt"],
    ),
    safeHandler(musicGenerate),
  ),
];
