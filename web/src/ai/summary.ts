/**
 * AI summaries of files and folders. The native side prepares the prompt,
 * caches by content hash, keeps the job record and stores the reply; this
 * service makes the model call in between. Audio is summarised from a
 * transcript, images from OCR text, scanned PDFs from OCR text when the
 * native extraction is nearly empty, folders from their children.
 *
 * Invariant: a prepared job whose model call fails or answers nothing is
 * marked failed, so that no job is left running.
 */
import { invokeCommand, isDesktopShell } from "../native/shell";
import { resourceService } from "../resources";
import { isManualHintDisabled, isReadAfterSummarizeEnabled, setManualHintDisabled } from "./flags";
import { backendRequest } from "../native/backend";
import { findCatalogEntry } from "./catalog";
import { errorText } from "./errors";
import { AiInferenceError, noConfig } from "./inference/aiError";
import {
  arrayBufferToBase64,
  chatWithModel,
  ocrFileForScenario,
  ocrImageForScenario,
  transcribeAudioForScenario,
} from "./inference/client";
import { downscaleImageForVendor } from "./inference/downscale";
import { resolveContextWindow } from "./inference/limits";
import type { ChatMessage } from "./inference/types";
import { getModelForScenario, type ResolvedModel } from "./scenarios";
import { aiTexts } from "./texts";
import type { AiVendorConfig } from "./vendors";

export { arrayBufferToBase64 };
export { isReadAfterSummarizeEnabled };
export const isManualSummaryHintDisabled = isManualHintDisabled;
export const setManualSummaryHintDisabled = setManualHintDisabled;

export const PLACEHOLDER_MODEL_ID = "placeholder-truncated";
export const SUMMARY_TEMPERATURE = 0.3;
export const SUMMARY_MAX_TOKENS = 600;

export interface FileSummary {
  resourceId: string;
  version: number;
  summaryKind: "file" | "folder";
  summaryText: string;
  modelId?: string;
  tokensIn?: number;
  tokensOut?: number;
  createdAt: string;
}

export interface SummaryOptions {
  vendorType?: string;
  baseUrl?: string;
  apiKey?: string;
  model?: string;
  force?: boolean;
  temperature?: number;
  maxTokens?: number;
  summaryKind?: "file" | "folder";
}

interface Prepared {
  cached?: FileSummary | null;
  messages?: ChatMessage[] | null;
  contentHash?: string | null;
  jobId?: string | null;
}

interface Preview {
  previewKind: string;
  previewUrl?: string;
  mimeType?: string;
}

const t = aiTexts.summary;

export async function sha256Hex(bytes: ArrayBuffer | Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", bytes instanceof Uint8Array ? new Uint8Array(bytes) : bytes);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export async function getLatestSummary(resourceId: string, kind: "file" | "folder" = "file"): Promise<FileSummary | null> {
  const summary = await invokeCommand<FileSummary | null>("get_file_summary", { resourceId, summaryKind: kind });
  return summary ?? null;
}

async function latestOrNull(resourceId: string, kind: "file" | "folder"): Promise<FileSummary | null> {
  try {
    return await getLatestSummary(resourceId, kind);
  } catch {
    return null;
  }
}

export function summarizeFile(workspaceId: string, resourceId: string): Promise<FileSummary> {
  return invokeCommand<FileSummary>("summarize_file", { workspaceId, resourceId });
}

function resolveSummaryModel(): ResolvedModel | null {
  return getModelForScenario("summary") ?? getModelForScenario("chat");
}

interface Target {
  vendor: AiVendorConfig;
  model: string;
}

function targetOf(options: SummaryOptions): Target {
  const { vendorType, baseUrl, apiKey, model } = options;
  if (vendorType && baseUrl && apiKey !== undefined && model) {
    const vendor: AiVendorConfig = {
      id: `__inline_${vendorType}__`,
      vendorType,
      label: vendorType,
      apiKey,
      baseUrl,
      models: [],
      enabled: true,
      createdAt: "",
      updatedAt: "",
    };
    return { vendor, model };
  }
  const resolved = resolveSummaryModel();
  if (resolved === null) throw new Error(t.noConfig);
  return { vendor: resolved.vendor, model: options.model ?? resolved.model.id };
}

async function fetchBytes(url: string, prefix: string): Promise<Uint8Array> {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${prefix} 读取失败 HTTP ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

async function finalize(
  workspaceId: string,
  resourceId: string,
  contentHash: string,
  jobId: string | null,
  model: string,
  llmContent: string,
  summaryKind: "file" | "folder",
): Promise<FileSummary> {
  return invokeCommand<FileSummary>("finalize_summary_with_llm_output", {
    workspaceId,
    resourceId,
    contentHash,
    jobId,
    model,
    llmContent,
    summaryKind,
  });
}

const callOptions = (options: SummaryOptions) => ({
  temperature: options.temperature ?? SUMMARY_TEMPERATURE,
  maxTokens: options.maxTokens ?? SUMMARY_MAX_TOKENS,
});

async function mediaRoute(
  route: "audio" | "image",
  workspaceId: string,
  resourceId: string,
  target: Target,
  options: SummaryOptions,
  preview: Preview,
): Promise<FileSummary> {
  const prefix = route === "audio" ? "summarize audio:" : "summarize image:";
  if (!options.force) {
    const existing = await latestOrNull(resourceId, "file");
    if (existing !== null) return existing;
  }
  if (!preview.previewUrl) throw new Error(route === "audio" ? t.audioNoPreview : t.imageNoPreview);
  const bytes = await fetchBytes(preview.previewUrl, prefix);
  const contentHash = await sha256Hex(bytes);
  const text = route === "audio" ? await transcript(bytes, resourceId, preview) : await ocrText(bytes, preview, target);
  const messages: ChatMessage[] =
    route === "audio"
      ? [
          { role: "system", content: t.audioPrompt },
          { role: "user", content: `[音频转录文本]\n${text}` },
        ]
      : [
          { role: "system", content: t.imagePrompt },
          { role: "user", content: `[图片 OCR 识别文本]\n${text}` },
        ];
  const reply = await chatWithModel(target.vendor, target.model, messages, callOptions(options));
  if (reply.trim() === "") throw new Error(`${prefix} LLM 返回空 content,拒绝入库`);
  return finalize(workspaceId, resourceId, contentHash, null, target.model, reply, "file");
}

async function transcript(bytes: Uint8Array, resourceId: string, preview: Preview): Promise<string> {
  let text: string;
  try {
    const reply = await transcribeAudioForScenario(bytes, `audio-${resourceId}`, preview.mimeType || "audio/mpeg");
    text = String(reply.text);
  } catch (failure) {
    if (failure instanceof AiInferenceError) throw failure;
    throw new Error(`summarize audio: ASR 转录失败 — ${errorText(failure)}`);
  }
  if (text.trim() === "") throw new Error(t.audioEmpty);
  return text.trim();
}

async function ocrText(bytes: Uint8Array, preview: Preview, target: Target): Promise<string> {
  let base64 = arrayBufferToBase64(bytes);
  try {
    base64 = (await downscaleImageForVendor(base64, preview.mimeType || "image/png", target.vendor.vendorType)).base64;
  } catch {
    // The full image is sent instead.
  }
  let text: string;
  try {
    text = (await ocrImageForScenario(base64, { task: "ocr", outputFormat: "markdown" })).text;
  } catch (failure) {
    if (failure instanceof AiInferenceError) throw failure;
    throw new Error(`summarize image: OCR 识别失败 — ${errorText(failure)}`);
  }
  if (text.trim() === "") throw new Error(t.imageEmpty);
  return text.trim();
}

function isRouteFailure(failure: unknown): boolean {
  const message = errorText(failure);
  return failure instanceof AiInferenceError || message.startsWith("summarize audio:") || message.startsWith("summarize image:");
}

function unsupportedText(message: string): string | null {
  if (!message.includes("未识别的文件类型") && !message.includes("UnknownExtension")) return null;
  const inner = /Some\("([^"]*)"\)/.exec(message)?.[1];
  return t.unsupported(inner !== undefined ? `.${inner}` : "该类型");
}

async function prepare(workspaceId: string, resourceId: string, force: boolean | undefined, contextWindow: number): Promise<Prepared> {
  try {
    return await invokeCommand<Prepared>("prepare_summary_input", {
      workspaceId,
      resourceId,
      ...(force === undefined ? {} : { force }),
      contextWindow,
    });
  } catch (failure) {
    const unsupported = unsupportedText(errorText(failure));
    throw unsupported === null ? failure : new Error(unsupported);
  }
}

function looksScanned(messages: ChatMessage[]): boolean {
  const first = messages.find((m) => m.role === "user");
  const text = typeof first?.content === "string" ? first.content : "";
  return text.length < 100 && /无法识别|扫描件|空白页/.test(text);
}

async function scannedPdfMessages(workspaceId: string, resourceId: string, messages: ChatMessage[]): Promise<ChatMessage[]> {
  try {
    const preview = (await resourceService.getResourcePreview(workspaceId, resourceId)) as Preview | null;
    if (preview?.previewKind !== "pdf" || !preview.previewUrl) return messages;
    const bytes = await fetchBytes(preview.previewUrl, "summarize pdf:");
    const { text } = await ocrFileForScenario(arrayBufferToBase64(bytes), "document.pdf", { outputFormat: "markdown" });
    if (text.trim().length <= 50) return messages;
    const system = messages.filter((m) => m.role === "system").slice(0, 1);
    return [...system, { role: "user", content: `[PDF OCR 识别文本]\n${text.trim()}` }];
  } catch (failure) {
    console.warn("[summary] 扫描件 PDF OCR 兜底失败,继续用原 messages:", failure);
    return messages;
  }
}

async function failJob(jobId: string | null | undefined, error: string): Promise<void> {
  if (!jobId) return;
  try {
    await invokeCommand("fail_summary_job", { jobId, error });
  } catch {
    // The job's own failure cannot be recorded; the summary's error still reaches the caller.
  }
}

export async function summarizeFileWithLlm(workspaceId: string, resourceId: string, options: SummaryOptions = {}): Promise<FileSummary> {
  const target = targetOf(options);
  if (isDesktopShell()) {
    try {
      const preview = (await resourceService.getResourcePreview(workspaceId, resourceId)) as Preview | null;
      if (preview?.previewKind === "audio" || preview?.previewKind === "image") {
        return await mediaRoute(preview.previewKind, workspaceId, resourceId, target, options, preview);
      }
    } catch (failure) {
      if (isRouteFailure(failure)) throw failure;
      console.warn("[summary] 音频/图片路由检测失败,降级走标准 docparse 路径:", failure);
    }
  }
  const model = target.vendor.models.find((m) => m.id === target.model);
  const prepared = await prepare(workspaceId, resourceId, options.force, resolveContextWindow(model, target.model));
  if (prepared.cached) return prepared.cached;
  if (!prepared.messages || !prepared.contentHash) throw new Error(t.brokenContract);
  let messages = prepared.messages;
  if (isDesktopShell() && looksScanned(messages)) messages = await scannedPdfMessages(workspaceId, resourceId, messages);
  let reply: string;
  try {
    reply = await chatWithModel(target.vendor, target.model, messages, callOptions(options));
  } catch (failure) {
    await failJob(prepared.jobId, errorText(failure));
    if (failure instanceof AiInferenceError) throw failure;
    throw new Error(`summarize chat failed: ${errorText(failure)}`);
  }
  if (reply.trim() === "") {
    await failJob(prepared.jobId, "LLM 返回空 content");
    throw new Error("summarize: LLM 返回空 content,拒绝入库");
  }
  return finalize(
    workspaceId,
    resourceId,
    prepared.contentHash,
    prepared.jobId ?? null,
    target.model,
    reply,
    options.summaryKind ?? "file",
  );
}

export function summarizeFileForScenario(workspaceId: string, resourceId: string, options: { force?: boolean } = {}) {
  return summarizeFileWithLlm(workspaceId, resourceId, options.force === undefined ? {} : { force: options.force });
}

export interface FolderChild {
  id: string;
  name: string;
  type: string;
  description?: string;
}

export async function summarizeFolderForScenario(
  workspaceId: string,
  folderId: string,
  children: FolderChild[],
  options: { force?: boolean } = {},
): Promise<FileSummary> {
  if (!options.force) {
    const existing = await latestOrNull(folderId, "folder");
    if (existing !== null) return existing;
  }
  const resolved = resolveSummaryModel();
  if (resolved === null) throw new Error(t.noConfig);
  const summaries = await Promise.all(
    children.map(async (child) => {
      if (child.type !== "file") return "";
      const latest = await latestOrNull(child.id, "file");
      return latest?.summaryText && latest.modelId !== PLACEHOLDER_MODEL_ID ? latest.summaryText.slice(0, 200) : "";
    }),
  );
  const lines = children.map((child, i) => {
    let entry = `${i + 1}. [${child.type}] ${child.name}`;
    if (child.description) entry += `\n  描述: ${child.description}`;
    if (summaries[i]) entry += `\n  摘要: ${summaries[i]}`;
    return entry;
  });
  const user = `文件夹包含 ${children.length} 个子项:\n\n${lines.join("\n\n")}`;
  const reply = await chatWithModel(
    resolved.vendor,
    resolved.model.id,
    [
      { role: "system", content: t.folderPrompt },
      { role: "user", content: user },
    ],
    { temperature: SUMMARY_TEMPERATURE, maxTokens: SUMMARY_MAX_TOKENS },
  );
  if (reply.trim() === "") throw new Error("summarize folder: LLM 返回空 content,拒绝入库");
  const hash = await sha256Hex(new TextEncoder().encode(`${children.map((c) => c.id).join("|")}|${children.length}`));
  return finalize(workspaceId, folderId, hash, null, resolved.model.id, reply, "folder");
}

export async function triggerReadAfterSummarize(workspaceId: string, resourceId: string): Promise<void> {
  try {
    if (!isReadAfterSummarizeEnabled()) return;
    const latest = await latestOrNull(resourceId, "file");
    if (latest?.summaryText && latest.modelId !== PLACEHOLDER_MODEL_ID) return;
    if (resolveSummaryModel() === null) {
      console.info("[read-after-summarize] skip: 无 summary/chat 场景模型配置");
      return;
    }
    const summary = await summarizeFileWithLlm(workspaceId, resourceId);
    console.info(`[read-after-summarize] ✓ 摘要完成 resource=${resourceId} model=${summary.modelId} v${summary.version}`);
  } catch (failure) {
    const message = errorText(failure);
    if (message.startsWith("no-config:")) console.info("[read-after-summarize] skip: no-config(场景未绑定)");
    else console.info(`[read-after-summarize] skip due to error: ${message}`);
  }
}

export function isLocalVendor(vendor: Pick<AiVendorConfig, "vendorType" | "baseUrl">): boolean {
  return vendor.vendorType === "ollama" || /(^|[^\w])(localhost|127\.0\.0\.1|0\.0\.0\.0|::1)(?![\w])/i.test(vendor.baseUrl);
}

export interface ManualSummaryHint {
  vendorLabel: string;
  vendorType: string;
  modelId: string;
}

export function getManualSummaryHint(): ManualSummaryHint | null {
  if (isManualSummaryHintDisabled()) return null;
  const resolved = resolveSummaryModel();
  if (resolved === null || isLocalVendor(resolved.vendor)) return null;
  return {
    vendorLabel: resolved.vendor.label || findCatalogEntry(resolved.vendor.vendorType)?.label || resolved.vendor.vendorType,
    vendorType: resolved.vendor.vendorType,
    modelId: resolved.model.id,
  };
}

export async function summarizeDocumentForScenario(request: {
  workspaceId: string;
  resourceId: string;
  level?: string;
  scenarioOverride?: string;
  temperature?: number;
  maxTokens?: number;
}): Promise<Record<string, unknown> & { resolved: ResolvedModel }> {
  if (request.workspaceId === "") throw noConfig("workspaceId 不能为空");
  if (request.resourceId === "") throw noConfig("resourceId 不能为空");
  const scenario = request.scenarioOverride ?? "summary";
  const resolved = getModelForScenario(scenario);
  if (resolved === null) throw noConfig(`场景「${scenario}」无可用模型,请到右上角齿轮中绑定 AI 厂家与活跃模型`);
  try {
    const reply = await backendRequest<Record<string, unknown>>("/ai/document/summarize", {
      method: "POST",
      body: JSON.stringify({
        workspaceId: request.workspaceId,
        resourceId: request.resourceId,
        level: request.level ?? "brief",
        vendorType: resolved.vendor.vendorType,
        baseUrl: resolved.vendor.baseUrl,
        apiKey: resolved.vendor.apiKey,
        model: resolved.model.id,
        ...(request.temperature === undefined ? {} : { temperature: request.temperature }),
        ...(request.maxTokens === undefined ? {} : { maxTokens: request.maxTokens }),
      }),
    });
    return { ...reply, resolved };
  } catch (failure) {
    throw new AiInferenceError(errorText(failure), "vendor", { cause: failure });
  }
}

declare global {
  interface Window {
    __summary?: Record<string, unknown>;
  }
}

export function installSummaryDevtools(): void {
  if (!isDesktopShell()) return;
  window.__summary = {
    summarizeFile,
    summarizeFileWithLlm,
    summarizeFileForScenario,
    getLatestSummary,
    isManualSummaryHintDisabled,
    setManualSummaryHintDisabled,
  };
}
