/** Pure rules of the account dialogs: amounts, scene labels, ledger pages. */
import type { LedgerEntry } from "./tokenAccount";

export const SCENE_LABELS: Record<string, string> = {
  chat: "对话",
  summary: "摘要",
  codeReview: "代码评审",
  visionDescribe: "视觉理解",
  vision: "视觉理解",
  image: "图像生成",
  tts: "语音合成",
  asr: "语音识别",
  ocr: "OCR",
  video: "视频理解",
  "video-generation": "视频生成",
};

export const sceneLabel = (scene: string): string => SCENE_LABELS[scene] ?? scene;

/** 15,000 → "1.5万"; below 10,000 the number itself. */
export function tenThousands(value: number): string {
  return value >= 10_000 ? `${value / 10_000}万` : String(value);
}

export const LEDGER_PAGE_SIZE = 10;

export function ledgerSources(entries: readonly LedgerEntry[]): string[] {
  return [...new Set(entries.map((e) => e.source))];
}

export function ledgerPage(entries: readonly LedgerEntry[], source: string | null, page: number) {
  const filtered = source === null ? entries : entries.filter((e) => e.source === source);
  const pages = Math.max(1, Math.ceil(filtered.length / LEDGER_PAGE_SIZE));
  const current = Math.min(Math.max(1, page), pages);
  return {
    rows: filtered.slice((current - 1) * LEDGER_PAGE_SIZE, current * LEDGER_PAGE_SIZE),
    count: filtered.length,
    page: current,
    pages,
  };
}

/** 202612 → "2026-12". */
export function periodText(period: number): string {
  const digits = String(period);
  return `${digits.slice(0, 4)}-${digits.slice(4)}`;
}
