/**
 * Every model call of the page. Calls for the user's vendors go to the
 * companion backend, which speaks to the vendor; hosted chat streams and
 * hosted OCR go straight to the platform server. Every failure reaches the
 * caller as an AiInferenceError (a network failure of the hosted stream
 * request passes unchanged); input checks and unresolved scenarios never
 * touch the network. The client keeps no state: each call reads the
 * configuration and the AI token afresh.
 */
import { ensureAiSession, getAiAccessToken } from "../../account";
import { BUS, dispatchBus } from "../../lib/bus";
import { backendFetch, backendRequest } from "../../native/backend";
import { getPlatformBase, platformHeaders, requirePlatformBase } from "../../platform/base";
import { texts as platformTexts } from "../../platform/texts";
import { PLATFORM_VENDOR_TYPE } from "../catalog";
import { errorText } from "../errors";
import {
  getModelForScenario,
  hostedModel,
  isOfficialModelId,
  platformVendor,
  type ResolvedModel,
  type ScenarioId,
} from "../scenarios";
import type { AiVendorConfig } from "../vendors";
import {
  AiInferenceError,
  aborted,
  BudgetRejectedError,
  errorCodeOf,
  noConfig,
  toAiInferenceError,
  type ErrorContext,
} from "./aiError";
import { applyRequestBudget } from "./budget";
import {
  PlatformChunkAssembler,
  readCompanionStream,
  readPlatformStream,
  StreamFailure,
  type PlatformItem,
} from "./streams";
import type { ChatMessage, ChatOptions, ChatResult, StreamCallbacks, ToolDeclaration } from "./types";
import { isRecord } from "../../lib/isRecord";

// ---- vendor resolution and requests ---------------------------------------

/** The hosted vendor gets the platform's AI base and the device token. */
export function resolveVendorConfig(vendor: AiVendorConfig): AiVendorConfig {
  let resolved = vendor;
  if (vendor.vendorType === PLATFORM_VENDOR_TYPE && vendor.baseUrl === "") {
    // Without the program's platform base the base stays empty and the call is refused below.
    const base = getPlatformBase();
    resolved = { ...vendor, baseUrl: base === null ? "" : `${base}/api/v1/ai`, apiKey: getAiAccessToken() ?? "" };
  }
  if (resolved.baseUrl.trim() === "") throw noConfig("baseUrl 未填写");
  return resolved;
}

function vendorFields(vendor: AiVendorConfig, model?: string): Record<string, unknown> {
  return {
    vendorType: vendor.vendorType,
    baseUrl: vendor.baseUrl,
    apiKey: vendor.apiKey,
    ...(model === undefined ? {} : { model }),
  };
}

function contextOf(vendor: AiVendorConfig, modelId: string | undefined, phase: string): ErrorContext {
  return { vendorType: vendor.vendorType, modelId, phase, apiKey: vendor.apiKey };
}

function requireModel(model: string): void {
  if (model.trim() === "") throw noConfig("model id 未指定");
}

/** Drops the fields left undefined, so that "?" fields are sent only when given. */
function defined(fields: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(fields).filter(([, v]) => v !== undefined));
}

async function companion<T>(path: string, body: Record<string, unknown>, context: ErrorContext, signal?: AbortSignal): Promise<T> {
  try {
    return await backendRequest<T>(path, {
      method: "POST",
      body: JSON.stringify(body),
      ...(signal ? { signal } : {}),
    });
  } catch (failure) {
    throw toAiInferenceError(failure, context);
  }
}

function shapeFailure(text: string, context: ErrorContext): AiInferenceError {
  return toAiInferenceError(new Error(text), context);
}

// ---- document edit ----------------------------------------------------------

export interface DocumentEditRequest {
  workspaceId: string;
  resourceId: string;
  operation: string;
  findText?: unknown;
  replaceText?: unknown;
  caseSensitive?: unknown;
  commands?: unknown;
  stopOnError?: unknown;
}

/** Browser mode's way to the native Office edit: the companion backend runs it and answers its record. */
export function editDocument(request: DocumentEditRequest): Promise<unknown> {
  const { workspaceId, resourceId, operation } = request;
  if (workspaceId.trim() === "") return Promise.reject(noConfig("workspaceId 不能为空"));
  if (resourceId.trim() === "") return Promise.reject(noConfig("resourceId 不能为空"));
  if (operation !== "find_replace" && operation !== "batch") {
    return Promise.reject(noConfig(`未知 operation: ${operation},合法值: find_replace / batch`));
  }
  const ofType = (key: keyof DocumentEditRequest, type: "string" | "boolean") =>
    typeof request[key] === type ? { [key]: request[key] } : {};
  const body = {
    workspaceId,
    resourceId,
    operation,
    ...ofType("findText", "string"),
    ...ofType("replaceText", "string"),
    ...ofType("caseSensitive", "boolean"),
    ...(Array.isArray(request.commands) ? { commands: request.commands } : {}),
    ...ofType("stopOnError", "boolean"),
  };
  return companion<unknown>("/ai/document/edit", body, { phase: "document-edit" });
}

// ---- retry ----------------------------------------------------------------

export const RATE_LIMIT_DELAYS_MS = [2000, 4000, 8000] as const;

export type OnRetry = (attempt: number, delayMs: number, retries: number) => void;

/** Waits `ms`, or ends at once with the abort when the signal fires first. */
function waitUnlessAborted(ms: number, signal: AbortSignal | undefined): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(aborted());
      return;
    }
    const stop = () => {
      clearTimeout(timer);
      reject(aborted());
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", stop);
      resolve();
    }, ms);
    signal?.addEventListener("abort", stop, { once: true });
  });
}

export async function withRateLimitRetry<T>(work: () => Promise<T>, onRetry?: OnRetry, signal?: AbortSignal): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await work();
    } catch (failure) {
      const delay = RATE_LIMIT_DELAYS_MS[attempt];
      if (delay === undefined || errorCodeOf(failure) !== "ai:vendor-rate-limit") throw failure;
      onRetry?.(attempt + 1, delay, RATE_LIMIT_DELAYS_MS.length);
      await waitUnlessAborted(delay, signal);
    }
  }
}

// ---- chat -----------------------------------------------------------------

async function budgeted(
  vendor: AiVendorConfig,
  model: string,
  messages: ChatMessage[],
  options: ChatOptions,
): Promise<ChatMessage[]> {
  if (messages.length === 0) throw noConfig("messages 不能为空");
  try {
    return await applyRequestBudget({
      messages,
      vendorType: vendor.vendorType,
      modelId: model,
      model: vendor.models.find((m) => m.id === model),
      conversationId: options.conversationId,
      outputReserve: options.maxTokens,
      summarise: async (toSummarise) => {
        const reply = await companion<ChatReply>(
          "/ai/chat",
          { ...vendorFields(vendor, model), messages: toSummarise, temperature: 0.2 },
          contextOf(vendor, model, "summarise"),
        );
        return typeof reply?.content === "string" ? reply.content : "";
      },
    });
  } catch (failure) {
    if (failure instanceof BudgetRejectedError) throw new AiInferenceError(failure.message, "budget-rejected", { cause: failure });
    throw failure;
  }
}

interface ChatReply {
  content?: string | null;
  tool_calls?: ChatResult["tool_calls"];
  reasoning_content?: string;
}

function chatBody(
  vendor: AiVendorConfig,
  model: string,
  messages: ChatMessage[],
  options: ChatOptions,
  tools?: ToolDeclaration[],
  runtime?: unknown,
): Record<string, unknown> {
  return defined({
    ...vendorFields(vendor, model),
    messages,
    temperature: options.temperature,
    maxTokens: options.maxTokens,
    tools: tools && tools.length > 0 ? tools : undefined,
    modelRuntime: runtime,
  });
}

function runtimeOf(vendor: AiVendorConfig, model: string): unknown {
  return vendor.models.find((m) => m.id === model)?.runtime;
}

export async function chatWithModel(
  vendor: AiVendorConfig,
  model: string,
  messages: ChatMessage[],
  options: ChatOptions = {},
): Promise<string> {
  const resolved = resolveVendorConfig(vendor);
  requireModel(model);
  const sent = await budgeted(resolved, model, messages, options);
  const reply = await withRateLimitRetry(() =>
    companion<ChatReply>("/ai/chat", chatBody(resolved, model, sent, options), contextOf(resolved, model, "chat")),
  );
  return typeof reply?.content === "string" ? reply.content : "";
}

export async function chatWithModelRaw(
  vendor: AiVendorConfig,
  model: string,
  messages: ChatMessage[],
  tools: ToolDeclaration[] | undefined,
  options: ChatOptions = {},
  signal?: AbortSignal,
): Promise<ChatResult> {
  const resolved = resolveVendorConfig(vendor);
  requireModel(model);
  const sent = await budgeted(resolved, model, messages, options);
  const body = chatBody(resolved, model, sent, options, tools, runtimeOf(vendor, model));
  const reply = await withRateLimitRetry(
    () => companion<ChatReply>("/ai/chat", body, contextOf(resolved, model, "chat-raw"), signal),
    undefined,
    signal,
  );
  return {
    content: typeof reply?.content === "string" ? reply.content : null,
    ...(Array.isArray(reply?.tool_calls) ? { tool_calls: reply.tool_calls } : {}),
    ...(typeof reply?.reasoning_content === "string" && reply.reasoning_content !== ""
      ? { reasoning_content: reply.reasoning_content }
      : {}),
  };
}

async function bodyTextOf(response: Response): Promise<string> {
  try {
    return await response.text();
  } catch {
    return "";
  }
}

export async function chatWithModelRawStream(
  vendor: AiVendorConfig,
  model: string,
  messages: ChatMessage[],
  tools: ToolDeclaration[] | undefined,
  options: ChatOptions,
  callbacks: StreamCallbacks,
  signal?: AbortSignal,
): Promise<ChatResult> {
  const resolved = resolveVendorConfig(vendor);
  requireModel(model);
  const sent = await budgeted(resolved, model, messages, options);
  const context = (phase: string) => contextOf(resolved, model, phase);
  let response: Response;
  try {
    response = await backendFetch("/ai/chat-stream", {
      method: "POST",
      headers: { "Content-Type": "application/json", Accept: "text/event-stream" },
      body: JSON.stringify(chatBody(resolved, model, sent, options, tools, runtimeOf(vendor, model))),
      ...(signal ? { signal } : {}),
    });
  } catch (failure) {
    throw toAiInferenceError(failure, context("sse-request"));
  }
  if (!response.ok) {
    const text = await bodyTextOf(response);
    throw shapeFailure(text || `HTTP ${response.status}`, context("sse-http"));
  }
  if (response.body === null) throw shapeFailure("response.body 不可读", context("sse-no-body"));
  try {
    return await readCompanionStream(response.body, callbacks, signal);
  } catch (failure) {
    if (failure instanceof StreamFailure) throw shapeFailure(failure.message, context(failure.phase));
    throw toAiInferenceError(failure, context("sse-read"));
  }
}

// ---- the platform's chat stream -------------------------------------------

async function platformToken(): Promise<string | null> {
  return getAiAccessToken() ?? (await ensureAiSession())?.accessToken ?? null;
}

interface PlatformStreamRequest {
  model: string;
  messages: ChatMessage[];
  scene?: string;
  extra?: Record<string, unknown>;
  signal?: AbortSignal;
}

async function* platformChatStream(request: PlatformStreamRequest): AsyncGenerator<PlatformItem> {
  const token = await platformToken();
  if (token === null) {
    yield { kind: "error", errorCode: "auth:kw-auth-required", message: "No AI session token" };
    return;
  }
  const base = getPlatformBase();
  if (base === null) {
    yield { kind: "error", errorCode: "ai:platform-network-error", message: platformTexts.noBase };
    return;
  }
  const response = await fetch(`${base}/api/v1/ai/chat-stream`, {
    method: "POST",
    headers: { ...platformHeaders(), "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    body: JSON.stringify(
      defined({ model: request.model, modelId: request.model, scene: request.scene, messages: request.messages, extra: request.extra }),
    ),
    ...(request.signal ? { signal: request.signal } : {}),
  });
  if (!response.ok || response.body === null) {
    yield { kind: "error", errorCode: "ai:platform-network-error", message: ["HTTP", response.status, response.statusText].join(" ").trim() };
    return;
  }
  yield* readPlatformStream(response.body);
}

function platformFailure(errorCode: string, message: string, noConfigOnAuth: boolean): AiInferenceError {
  if (errorCode === "auth:balance-exhausted") {
    dispatchBus(BUS.balanceExhausted);
    return new AiInferenceError("代币余额不足", "budget-rejected", { errorCode });
  }
  const kind = noConfigOnAuth && errorCode === "kw-auth-required" ? "no-config" : "vendor";
  return new AiInferenceError(`官方平台返回 ${errorCode}: ${message}`, kind, { errorCode });
}

async function collectPlatformStream(
  request: PlatformStreamRequest,
  callbacks: StreamCallbacks,
  noConfigOnAuth: boolean,
): Promise<ChatResult> {
  const assembler = new PlatformChunkAssembler(callbacks);
  for await (const item of platformChatStream(request)) {
    if (request.signal?.aborted) throw aborted();
    if (item.kind === "error") throw platformFailure(item.errorCode, item.message, noConfigOnAuth);
    if (item.kind === "done") return assembler.finish(item.usage);
    assembler.add(item.chunk);
  }
  return assembler.finish(undefined);
}

export function chatWithPlatformModelRawStream(
  model: string,
  messages: ChatMessage[],
  tools: ToolDeclaration[] | undefined,
  options: ChatOptions,
  callbacks: StreamCallbacks,
  signal?: AbortSignal,
): Promise<ChatResult> {
  const extra = defined({
    temperature: options.temperature,
    max_tokens: options.maxTokens,
    tools: tools && tools.length > 0 ? tools : undefined,
  });
  return collectPlatformStream(
    { model, messages, ...(Object.keys(extra).length > 0 ? { extra } : {}), ...(signal ? { signal } : {}) },
    callbacks,
    true,
  );
}

// ---- scenario forms -------------------------------------------------------

const UNRESOLVED = {
  image: "场景「image」无可用模型,请到 AI 设置中配置 image 模型",
  tts: "场景「tts」无可用模型,请到 AI 设置中配置 tts 模型",
  asr: "场景「asr」无可用模型,请到 AI 设置中配置 asr 模型",
  ocr: "场景「ocr」无可用模型,请到 AI 设置中配置 ocr 模型",
  "video-generation": "场景「video-generation」无可用模型,请到 AI 设置中配置 video 模型(万相 Wan2.6 / 快乐马 HappyHorse-1.0 等)",
  music: "场景「music」无可用模型,请到 AI 设置中配置 music 场景模型(默认走官方平台 music-2.6-free)",
} as const;

export const unresolvedChatText = (scenario: string) =>
  `场景「${scenario}」无可用模型,请到右上角齿轮中配置 AI 厂家与活跃模型`;

function resolveOrThrow(scenario: string, message: string): ResolvedModel {
  const resolved = getModelForScenario(scenario);
  if (resolved === null) throw noConfig(message);
  return resolved;
}

const isHosted = (resolved: ResolvedModel) =>
  resolved.vendor.vendorType === PLATFORM_VENDOR_TYPE && isOfficialModelId(resolved.model.id);

export async function chatForScenario(
  scenario: string,
  messages: ChatMessage[],
  options: ChatOptions = {},
): Promise<{ content: string; resolved: ResolvedModel }> {
  const resolved = resolveOrThrow(scenario, unresolvedChatText(scenario));
  if (isHosted(resolved)) {
    if (messages.length === 0) throw noConfig("messages 不能为空");
    const result = await collectPlatformStream({ model: resolved.model.id, scene: scenario, messages }, {}, false);
    const model = hostedModel(resolved.model.id, "chat");
    return {
      content: result.content ?? "",
      resolved: { scenario: resolved.scenario, vendor: platformVendor(), model: { ...model, capabilities: [] }, source: "active" },
    };
  }
  return { content: await chatWithModel(resolved.vendor, resolved.model.id, messages, options), resolved };
}

// ---- embeddings, media, speech, OCR ---------------------------------------

export async function listModelsFromVendor(vendor: AiVendorConfig): Promise<Array<{ id: string; label?: string }>> {
  const resolved = resolveVendorConfig(vendor);
  const reply = await companion<unknown>("/ai/models", vendorFields(resolved), contextOf(resolved, undefined, "models"));
  const list = Array.isArray(reply) ? reply : isRecord(reply) && Array.isArray(reply.models) ? reply.models : [];
  return list
    .filter((m): m is Record<string, unknown> => isRecord(m) && typeof m.id === "string" && m.id !== "")
    .map((m) => ({ id: m.id as string, ...(typeof m.label === "string" ? { label: m.label } : {}) }));
}

async function vendorCall(
  vendor: AiVendorConfig,
  model: string,
  path: string,
  fields: Record<string, unknown>,
  check: (reply: Record<string, unknown>) => boolean,
  shapeText: string,
): Promise<Record<string, unknown>> {
  const resolved = resolveVendorConfig(vendor);
  requireModel(model);
  const context = contextOf(resolved, model, path);
  const reply = await companion<unknown>(path, defined({ ...vendorFields(resolved, model), ...fields }), context);
  if (!isRecord(reply) || !check(reply)) throw shapeFailure(shapeText, context);
  return reply;
}

const requireText = (value: string, message: string) => {
  if (value.trim() === "") throw noConfig(message);
};

export function embedWithModel(vendor: AiVendorConfig, model: string, input: string | string[]) {
  const list = Array.isArray(input) ? input : [input];
  if (list.length === 0 || list.every((s) => s.trim() === "")) throw noConfig("input 不能为空");
  return vendorCall(vendor, model, "/ai/embeddings", { input: list }, (r) => Array.isArray(r.vectors) && r.vectors.length > 0, "embedding 响应格式异常");
}

export function generateImage(
  vendor: AiVendorConfig,
  model: string,
  prompt: string,
  options: { size?: string; count?: number; responseFormat?: string } = {},
) {
  requireText(prompt, "prompt 不能为空");
  return vendorCall(
    vendor,
    model,
    "/ai/image-generate",
    { prompt, size: options.size, n: options.count, responseFormat: options.responseFormat },
    (r) => Array.isArray(r.images) && r.images.length > 0,
    "image 响应格式异常",
  );
}

export interface VideoOptions {
  imageUrl?: string;
  refVideoUrl?: string;
  sourceVideoUrl?: string;
  size?: string;
  duration?: number;
}

export function generateVideo(vendor: AiVendorConfig, model: string, prompt: string, options: VideoOptions = {}) {
  requireText(prompt, "prompt 不能为空");
  return vendorCall(
    vendor,
    model,
    "/ai/video-generate",
    { prompt, ...options },
    (r) => typeof r.videoUrl === "string" && r.videoUrl !== "",
    "video 响应格式异常",
  );
}

export function synthesizeSpeech(vendor: AiVendorConfig, model: string, text: string, options: { voice?: string; format?: string } = {}) {
  requireText(text, "text 不能为空");
  return vendorCall(
    vendor,
    model,
    "/ai/tts",
    { input: text, voice: options.voice, responseFormat: options.format },
    (r) => typeof r.audio_b64 === "string",
    "tts 响应格式异常",
  );
}

const BASE64_SLICE = 32768;

/** Base64 of bytes, built a slice at a time so that large files never overflow the call stack. */
export function arrayBufferToBase64(bytes: ArrayBuffer | Uint8Array): string {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let binary = "";
  for (let i = 0; i < view.length; i += BASE64_SLICE) {
    binary += String.fromCharCode(...view.subarray(i, i + BASE64_SLICE));
  }
  return btoa(binary);
}

export function transcribeAudio(
  vendor: AiVendorConfig,
  model: string,
  bytes: Uint8Array | ArrayBuffer | null,
  fileName: string,
  mime: string,
  options: { audioUrl?: string; language?: string } = {},
) {
  const length = bytes === null ? 0 : bytes.byteLength;
  if (length === 0 && !options.audioUrl) throw noConfig("audio 字节或 audioUrl 至少传一个");
  return vendorCall(
    vendor,
    model,
    "/ai/asr",
    {
      audioB64: bytes !== null && length > 0 ? arrayBufferToBase64(bytes) : undefined,
      audioUrl: options.audioUrl,
      fileName,
      mime,
      language: options.language,
    },
    (r) => typeof r.text === "string",
    "asr 响应格式异常",
  );
}

function isJsonSyntaxFailure(failure: unknown): boolean {
  return failure instanceof SyntaxError || errorText(failure).includes("Unexpected token");
}

/** OCR replies that are plain text instead of JSON are taken as the text. */
async function ocrCall(vendor: AiVendorConfig, model: string, fields: Record<string, unknown>): Promise<{ text: string }> {
  const resolved = resolveVendorConfig(vendor);
  requireModel(model);
  const context = contextOf(resolved, model, "ocr");
  const body = defined({ ...vendorFields(resolved, model), ...fields });
  let reply: unknown;
  try {
    reply = await backendRequest<unknown>("/ai/ocr", { method: "POST", body: JSON.stringify(body) });
  } catch (failure) {
    if (!isJsonSyntaxFailure(failure)) throw toAiInferenceError(failure, context);
    const text = await plainOcrRetry(body);
    if (text === null) throw toAiInferenceError(failure, context);
    return { text };
  }
  if (typeof reply === "string" && reply.trim() !== "") return { text: reply.trim() };
  if (!isRecord(reply) || typeof reply.text !== "string") throw shapeFailure("OCR 响应格式异常", context);
  return { text: reply.text };
}

async function plainOcrRetry(body: Record<string, unknown>): Promise<string | null> {
  try {
    const response = await backendFetch("/ai/ocr", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const text = (await response.text()).trim();
    return response.ok && text !== "" ? text : null;
  } catch {
    return null;
  }
}

export function ocrImage(vendor: AiVendorConfig, model: string, imageB64: string, options: { task?: string; outputFormat?: string } = {}) {
  requireText(imageB64, "imageB64 不能为空");
  return ocrCall(vendor, model, {
    imageB64,
    task: options.task,
    outputFormat: options.outputFormat === "markdown" ? "markdown" : undefined,
  });
}

export function ocrFile(
  vendor: AiVendorConfig,
  model: string,
  fileB64: string,
  fileName: string,
  options: { task?: string; outputFormat?: string } = {},
) {
  requireText(fileB64, "fileB64 不能为空");
  return ocrCall(vendor, model, { fileB64, fileName, task: options.task, outputFormat: options.outputFormat });
}

async function platformOcr(fields: Record<string, unknown>): Promise<{ text: string }> {
  const session = await ensureAiSession();
  if (session === null) throw noConfig("官方 OCR 需要登录，请先注册官方平台");
  const context: ErrorContext = { vendorType: PLATFORM_VENDOR_TYPE, modelId: String(fields.model), phase: "platform-ocr" };
  try {
    const response = await fetch(`${requirePlatformBase()}/api/v1/ai/ocr`, {
      method: "POST",
      headers: { ...platformHeaders(), "Content-Type": "application/json", Authorization: `Bearer ${session.accessToken}` },
      body: JSON.stringify(fields),
    });
    const reply: unknown = await response.json();
    if (isRecord(reply) && typeof reply.error_code === "string") {
      const message = typeof reply.message === "string" && reply.message !== "" ? reply.message : reply.error_code;
      throw new AiInferenceError(message, "vendor", { errorCode: reply.error_code });
    }
    const payload = isRecord(reply) && isRecord(reply.data) ? reply.data : reply;
    if (!isRecord(payload) || typeof payload.text !== "string") throw shapeFailure("OCR 响应格式异常", context);
    return { text: payload.text };
  } catch (failure) {
    throw failure instanceof AiInferenceError ? failure : toAiInferenceError(failure, context);
  }
}

function withResolved<T extends object>(result: T, resolved: ResolvedModel): T & { resolved: ResolvedModel } {
  return { ...result, resolved };
}

const embedUnresolved = (scenario: string) =>
  `场景「${scenario}」无可用模型,请到右上角齿轮中配置 embedding 模型`;

export async function embedForScenario(scenario: ScenarioId, input: string | string[]) {
  const resolved = resolveOrThrow(scenario, embedUnresolved(scenario));
  return withResolved(await embedWithModel(resolved.vendor, resolved.model.id, input), resolved);
}

export async function generateImageForScenario(prompt: string, options: { size?: string; count?: number; responseFormat?: string } = {}) {
  const resolved = resolveOrThrow("image", UNRESOLVED.image);
  return withResolved(await generateImage(resolved.vendor, resolved.model.id, prompt, options), resolved);
}

const overridden = (resolved: ResolvedModel, override: string | undefined) =>
  override !== undefined && override.trim() !== "" ? override.trim() : resolved.model.id;

export async function generateVideoForScenario(prompt: string, options: VideoOptions & { modelIdOverride?: string } = {}) {
  const resolved = resolveOrThrow("video-generation", UNRESOLVED["video-generation"]);
  const { modelIdOverride, ...rest } = options;
  return withResolved(await generateVideo(resolved.vendor, overridden(resolved, modelIdOverride), prompt, rest), resolved);
}

export interface MusicOptions {
  modelIdOverride?: string;
  lyrics?: string;
  isInstrumental?: boolean;
  referVoice?: string;
  referInstrumental?: string;
}

export async function generateMusicForScenario(prompt: string, options: MusicOptions = {}) {
  const resolved = resolveOrThrow("music", UNRESOLVED.music);
  requireText(prompt, "prompt 不能为空");
  const model = overridden(resolved, options.modelIdOverride);
  const vendor = resolveVendorConfig(resolved.vendor);
  const context = contextOf(vendor, model, "music");
  const reply = await companion<unknown>(
    "/ai/chat-stream",
    defined({
      ...vendorFields(vendor, model),
      scene: "music",
      prompt,
      lyrics: options.lyrics,
      is_instrumental: options.isInstrumental ?? false,
      refer_voice: options.referVoice,
      refer_instrumental: options.referInstrumental,
    }),
    context,
  );
  if (!isRecord(reply) || typeof reply.audioB64 !== "string") throw shapeFailure("音乐生成响应格式异常:缺少 audioB64", context);
  return withResolved(reply, resolved);
}

export async function synthesizeSpeechForScenario(text: string, options: { voice?: string; format?: string } = {}) {
  const resolved = resolveOrThrow("tts", UNRESOLVED.tts);
  return withResolved(await synthesizeSpeech(resolved.vendor, resolved.model.id, text, options), resolved);
}

export async function transcribeAudioForScenario(
  bytes: Uint8Array | ArrayBuffer | null,
  fileName: string,
  mime: string,
  options: { audioUrl?: string; language?: string } = {},
) {
  const resolved = resolveOrThrow("asr", UNRESOLVED.asr);
  return withResolved(await transcribeAudio(resolved.vendor, resolved.model.id, bytes, fileName, mime, options), resolved);
}

export async function ocrImageForScenario(imageB64: string, options: { task?: string; outputFormat?: string } = {}) {
  const resolved = resolveOrThrow("ocr", UNRESOLVED.ocr);
  if (resolved.vendor.vendorType === PLATFORM_VENDOR_TYPE) {
    requireText(imageB64, "imageB64 不能为空");
    return withResolved(await platformOcr({ imageB64, model: resolved.model.id }), resolved);
  }
  return withResolved(await ocrImage(resolved.vendor, resolved.model.id, imageB64, options), resolved);
}

export async function ocrFileForScenario(fileB64: string, fileName: string, options: { task?: string; outputFormat?: string } = {}) {
  const resolved = resolveOrThrow("ocr", UNRESOLVED.ocr);
  if (resolved.vendor.vendorType === PLATFORM_VENDOR_TYPE) {
    requireText(fileB64, "fileB64 不能为空");
    return withResolved(await platformOcr({ fileB64, fileName, model: resolved.model.id }), resolved);
  }
  return withResolved(await ocrFile(resolved.vendor, resolved.model.id, fileB64, fileName, options), resolved);
}
