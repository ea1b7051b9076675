/**
 * Shrinks an image before it is sent, so that its Base64 fits well within
 * the vendor gateway's body limit: JPEG at falling scales and qualities
 * until one fits. An image that cannot be decoded is sent as it is.
 */
import { usableByteLimit } from "./limits";

export interface DownscaleResult {
  base64: string;
  mime: string;
  resized: boolean;
  diagnostics: { originalBytes: number; outputBytes: number; scale: number; quality: number };
}

const STEPS: ReadonlyArray<readonly [number, number]> = [
  [1, 0.85],
  [0.75, 0.85],
  [0.75, 0.7],
  [0.5, 0.85],
  [0.5, 0.7],
  [0.35, 0.7],
  [0.25, 0.6],
];

async function decode(base64: string, mime: string): Promise<ImageBitmap> {
  try {
    const blob = await (await fetch(`data:${mime};base64,${base64}`)).blob();
    return await createImageBitmap(blob);
  } catch {
    throw new Error("图片解码失败(损坏 / 格式不被浏览器支持)");
  }
}

async function encode(image: ImageBitmap, scale: number, quality: number): Promise<string> {
  const width = Math.max(1, Math.round(image.width * scale));
  const height = Math.max(1, Math.round(image.height * scale));
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (context === null) throw new Error("Canvas 2D 上下文不可用(非浏览器环境?)");
  context.fillStyle = "#ffffff";
  context.fillRect(0, 0, width, height);
  context.drawImage(image, 0, 0, width, height);
  const url = canvas.toDataURL("image/jpeg", quality);
  const comma = url.indexOf(",");
  if (!url.startsWith("data:image/jpeg") || comma < 0) throw new Error("JPEG 编码失败");
  return url.slice(comma + 1);
}

export async function downscaleImageForVendor(base64: string, mime: string, vendorType: string): Promise<DownscaleResult> {
  const target = Math.floor(usableByteLimit(vendorType) * 0.6);
  const originalBytes = Math.floor((base64.length * 3) / 4);
  const unchanged: DownscaleResult = {
    base64,
    mime,
    resized: false,
    diagnostics: { originalBytes, outputBytes: originalBytes, scale: 1, quality: 1 },
  };
  if (base64.length <= target) return unchanged;
  let image: ImageBitmap;
  try {
    image = await decode(base64, mime);
  } catch (failure) {
    console.warn("[imageDownscale] 解码失败,透传原图:", failure);
    return unchanged;
  }
  let last: DownscaleResult | null = null;
  for (const [scale, quality] of STEPS) {
    try {
      const out = await encode(image, scale, quality);
      last = {
        base64: out,
        mime: "image/jpeg",
        resized: true,
        diagnostics: { originalBytes, outputBytes: Math.floor((out.length * 3) / 4), scale, quality },
      };
      if (out.length <= target) return last;
    } catch (failure) {
      console.warn(`[imageDownscale] scale=${scale} q=${quality} 失败,试下一档:`, failure);
    }
  }
  if (last !== null) return last;
  console.warn("[imageDownscale] 全部档位失败,透传原图:", new Error("no step succeeded"));
  return unchanged;
}
