/**
 * Live tests of a model's capabilities with built-in material, and the
 * scenario test that decides whether the wizard may bind a model. Testers
 * never throw: a failure is a result with its text.
 */
import type { ModelCapability, ModelCategory } from "./catalog";
import { errorText } from "./errors";
import {
  chatWithModelRaw,
  embedWithModel,
  generateImage,
  ocrImage,
  synthesizeSpeech,
  transcribeAudio,
} from "./inference/client";
import type { ContentPart } from "./inference/types";
import type { ScenarioId } from "./scenarios";
import { helloImage, redSquareImage, silentWav } from "./testMaterial";
import { aiTexts } from "./texts";
import type { AiModelConfig, AiVendorConfig } from "./vendors";

export type CapabilityTestResult = { ok: true; preview: string } | { ok: false; error: string };

export interface CapabilityTestDetail {
  capability: string;
  status: "success" | "error" | "unsupported" | "pending";
  message: string;
  durationMs?: number;
}

export interface ScenarioTestOutcome {
  ok: boolean;
  hitCapabilities: string[];
  details: CapabilityTestDetail[];
  summary: string;
}

export const SCENARIO_TEST_CAPABILITIES: Record<ScenarioId, ModelCapability[]> = {
  chat: ["chat", "tool-calling"],
  summary: ["chat"],
  vision: ["vision-understanding"],
  image: ["image-generation"],
  tts: ["tts"],
  asr: ["asr"],
  video: ["video-input", "vision-understanding"],
  ocr: ["ocr"],
  "video-generation": ["video-generation"],
  music: ["music-generation"],
};

const tt = aiTexts.testers;

export const UNTESTABLE: Partial<Record<string, string>> = {
  rerank: tt.untestableRerank,
  "video-generation": tt.untestableVideoGeneration,
  "audio-understanding": tt.untestableAudio,
};

/** The vendor's public sample recording, whose transcript is 欢迎使用阿里云. */
export const ASR_SAMPLE_URL = "https://dashscope.oss-cn-beijing.aliyuncs.com/samples/audio/welcome.mp3";

const head = (text: string, n: number) => [...text].slice(0, n).join("");
const oneLine = (text: string) => text.replace(/\s+/g, " ").trim();
const quoted = (text: string) => `"${text}"`;

type Tester = (vendor: AiVendorConfig, model: string) => Promise<CapabilityTestResult>;

async function chatText(vendor: AiVendorConfig, model: string, content: string | ContentPart[], maxTokens: number) {
  const reply = await chatWithModelRaw(vendor, model, [{ role: "user", content }], undefined, { maxTokens });
  return (reply.content ?? "").trim();
}

const imagePart = (url: string): ContentPart => ({ type: "image_url", image_url: { url } });

const visionTester: Tester = async (vendor, model) => {
  const reply = await chatText(vendor, model, [{ type: "text", text: tt.visionQuestion }, imagePart(redSquareImage())], 128);
  return reply === "" ? { ok: false, error: tt.visionEmpty } : { ok: true, preview: head(reply, 40) };
};

const OCR_MODEL = /^paddleocr|-ocr/;
const ASR_SAMPLE_MODELS = /^(qwen3-asr-flash|paraformer|fun-asr|sensevoice)/;

export const CAPABILITY_TESTERS: Partial<Record<ModelCapability, Tester>> = {
  chat: async (vendor, model) => {
    const reply = await chatText(vendor, model, "说一句你好", 128);
    return { ok: true, preview: reply === "" ? tt.chatEmpty : head(oneLine(reply), 40) };
  },
  "tool-calling": async (vendor, model) => {
    const reply = await chatWithModelRaw(
      vendor,
      model,
      [{ role: "user", content: tt.toolQuestion }],
      [
        {
          type: "function",
          function: {
            name: "add",
            description: "计算两个数的和,返回结果",
            parameters: {
              type: "object",
              properties: { a: { type: "number", description: "第一个数" }, b: { type: "number", description: "第二个数" } },
              required: ["a", "b"],
            },
          },
        },
      ],
      { maxTokens: 64 },
    );
    const calls = reply.tool_calls ?? [];
    if (calls.length === 0) return { ok: false, error: tt.toolMissing };
    return { ok: true, preview: `产 tool_calls ✓ (调 ${calls[0]?.function.name || "<?>"})` };
  },
  "vision-understanding": visionTester,
  "multimodal-input": visionTester,
  "video-input": async (vendor, model) => {
    const red = redSquareImage();
    const reply = await chatText(vendor, model, [{ type: "text", text: tt.videoQuestion }, imagePart(red), imagePart(red), imagePart(red)], 256);
    if (reply === "") return { ok: false, error: tt.videoEmpty };
    if (/红|red/i.test(reply)) return { ok: true, preview: head(reply, 60) };
    return { ok: false, error: `模型未识别到红色主体:${quoted(head(reply, 60))}` };
  },
  ocr: async (vendor, model) => {
    if (OCR_MODEL.test(model.toLowerCase())) {
      const image = helloImage();
      const { text } = await ocrImage(vendor, model, image.slice(image.indexOf(",") + 1), { task: "ocr" });
      const trimmed = text.trim();
      if (trimmed === "") return { ok: false, error: "OCR 端点返回空内容" };
      if (/hello/i.test(trimmed)) return { ok: true, preview: `OCR 识别${quoted("HELLO")} ✓ (${head(trimmed, 30)})` };
      return { ok: false, error: `OCR 未识别到${quoted("HELLO")}(实际: ${head(trimmed, 60)})` };
    }
    const reply = await chatText(vendor, model, [{ type: "text", text: tt.ocrQuestion }, imagePart(helloImage())], 128);
    if (reply === "") return { ok: false, error: tt.ocrEmpty };
    if (/hello/i.test(reply)) return { ok: true, preview: `识别${quoted("HELLO")} ✓ (${head(reply, 30)})` };
    return { ok: false, error: `模型未准确识别图中${quoted("HELLO")}(实际答复: ${head(reply, 40)})` };
  },
  embedding: async (vendor, model) => {
    const reply = await embedWithModel(vendor, model, "test");
    const first = Array.isArray(reply.vectors) ? (reply.vectors[0] as unknown) : undefined;
    if (!Array.isArray(first) || first.length === 0) return { ok: false, error: "返回向量为空" };
    return { ok: true, preview: `${first.length} 维向量 ✓` };
  },
  "image-generation": async (vendor, model) => {
    const reply = await generateImage(vendor, model, "a single red dot on white background", { size: "1024x1024", count: 1 });
    const images = Array.isArray(reply.images) ? reply.images : [];
    if (images.length === 0) return { ok: false, error: "返回图片列表为空" };
    const first = images[0] as { url?: unknown } | undefined;
    const url = typeof first?.url === "string" && first.url !== "" ? ` (${head(first.url, 50)}...)` : "";
    return { ok: true, preview: `生成 ${images.length} 张图 ✓${url}` };
  },
  tts: async (vendor, model) => {
    const reply = await synthesizeSpeech(vendor, model, "测试");
    const audio = typeof reply.audio_b64 === "string" ? reply.audio_b64 : "";
    if (audio.length < 100) return { ok: false, error: "返回音频过短 / 为空" };
    const kb = Math.round((audio.length * 3) / 4 / 1024);
    return { ok: true, preview: `${typeof reply.mime === "string" ? reply.mime : "audio"} (${kb} KB) ✓` };
  },
  asr: async (vendor, model) => {
    const sample = ASR_SAMPLE_MODELS.test(model.toLowerCase());
    const reply = sample
      ? await transcribeAudio(vendor, model, null, "welcome.mp3", "audio/mpeg", { audioUrl: ASR_SAMPLE_URL })
      : await transcribeAudio(vendor, model, silentWav(), "silence.wav", "audio/wav");
    const text = typeof reply.text === "string" ? reply.text.trim() : "";
    if (sample && text === "") return { ok: false, error: `官方示例音频转写返回空(预期应识别出${quoted("欢迎使用阿里云")})` };
    return { ok: true, preview: `转写 OK (${quoted(text === "" ? "<空>" : head(text, 30))})` };
  },
};

async function runTester(tester: Tester, vendor: AiVendorConfig, model: string): Promise<CapabilityTestResult> {
  try {
    return await tester(vendor, model);
  } catch (failure) {
    return { ok: false, error: errorText(failure) };
  }
}

const elapsed = (start: number) => Math.round(performance.now() - start);

export async function runScenarioTest(vendor: AiVendorConfig, model: AiModelConfig, scenario: ScenarioId): Promise<ScenarioTestOutcome> {
  if (scenario === "video-generation") {
    return {
      ok: true,
      hitCapabilities: ["video-generation"],
      details: [{ capability: "video-generation", status: "success", message: tt.videoGenerationSkipped }],
      summary: tt.videoGenerationSummary,
    };
  }
  const listed = SCENARIO_TEST_CAPABILITIES[scenario];
  const owned = listed.filter((c) => model.capabilities.includes(c));
  const toTest = owned.length > 0 ? owned : listed.slice(0, 1);
  const details: CapabilityTestDetail[] = [];
  const hit: string[] = [];
  let firstFailure: string | null = null;
  for (const capability of toTest) {
    const tester = CAPABILITY_TESTERS[capability];
    if (tester === undefined) {
      details.push({ capability, status: "unsupported", message: UNTESTABLE[capability] ?? "该能力暂无真测" });
      continue;
    }
    const start = performance.now();
    const result = await runTester(tester, vendor, model.id);
    if (result.ok) {
      hit.push(capability);
      details.push({ capability, status: "success", message: result.preview, durationMs: elapsed(start) });
    } else {
      details.push({ capability, status: "error", message: result.error, durationMs: elapsed(start) });
      firstFailure ??= `${capability}: ${result.error}`;
    }
  }
  const ok = firstFailure === null && hit.length > 0;
  const summary = ok ? (details.at(-1)?.message ?? "✓ 所有项目通过") : (firstFailure ?? "场景无可测能力");
  return { ok, hitCapabilities: hit, details, summary };
}

export async function runCapabilityTests(
  vendor: AiVendorConfig,
  model: AiModelConfig,
  onProgress?: (details: CapabilityTestDetail[]) => void,
): Promise<CapabilityTestDetail[]> {
  const details: CapabilityTestDetail[] = model.capabilities.map((capability) => {
    const untestable = UNTESTABLE[capability];
    if (untestable !== undefined) return { capability, status: "unsupported", message: untestable };
    if (CAPABILITY_TESTERS[capability] !== undefined) return { capability, status: "pending", message: "排队中…" };
    return { capability, status: "unsupported", message: "该能力暂无对应的真测函数" };
  });
  onProgress?.(details.map((d) => ({ ...d })));
  const pending = details.flatMap((d, i) => (d.status === "pending" ? [i] : []));
  let next = 0;
  const worker = async () => {
    for (let index = pending[next++]; index !== undefined; index = pending[next++]) {
      const capability = details[index]?.capability as ModelCapability;
      const tester = CAPABILITY_TESTERS[capability];
      if (tester === undefined) continue;
      const start = performance.now();
      const result = await runTester(tester, vendor, model.id);
      details[index] = result.ok
        ? { capability, status: "success", message: result.preview, durationMs: elapsed(start) }
        : { capability, status: "error", message: result.error, durationMs: elapsed(start) };
      onProgress?.(details.map((d) => ({ ...d })));
    }
  };
  await Promise.all([worker(), worker(), worker()]);
  return details;
}

const CATEGORY_CAPABILITY: Partial<Record<ModelCategory, ModelCapability>> = {
  chat: "chat",
  embedding: "embedding",
  image: "image-generation",
  ocr: "ocr",
  asr: "asr",
  tts: "tts",
  video: "video-generation",
  "video-understanding": "vision-understanding",
};

export function inferCapabilitiesForModelId(_vendorType: string, _id: string, category: ModelCategory): ModelCapability[] {
  const own = CATEGORY_CAPABILITY[category];
  return own === undefined ? [] : [own];
}

export function guessModelCategory(id: string): ModelCategory {
  const lower = id.toLowerCase();
  if (/embed|(bge|m3e)\b/.test(lower)) return "embedding";
  if (/dall|cogview|wanx|qwen-?image|flux|imagen|kolors|image-gen/.test(lower)) return "image";
  if (/whisper|paraformer|asr|stt|transcrib/.test(lower)) return "asr";
  if (/tts|cosyvoice|sambert|speech-syn/.test(lower)) return "tts";
  if (/wan2|cogvideo|video-gen|sora/.test(lower)) return "video";
  return "chat";
}
