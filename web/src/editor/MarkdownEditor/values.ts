/** The toolbar's value lists and how the current value at the cursor is read. */
import type { Editor } from "@tiptap/core";

export const TEXT_COLORS = ["#1f2937", "#e60000", "#ff7700", "#e6b800", "#008a00", "#0066cc", "#7b2fbe", "#c2185b", "#666666", "#ffffff"];
export const HIGHLIGHT_COLORS = ["#ffeb3b", "#a5d6a7", "#90caf9", "#f48fb1", "#ffcc80", "#ce93d8", "#b0bec5", "#ffffff"];
export const BACKGROUND_COLORS = ["#fde68a", "#bfdbfe", "#bbf7d0", "#fecaca", "#fbcfe8", "#ddd6fe", "#e2e8f0", "#ffffff", "#1f2937"];

export interface ValueOption {
  label: string;
  /** null clears the attribute. */
  value: string | null;
}

const same = (values: string[]): ValueOption[] => values.map((v) => ({ label: v, value: v }));

export const FONT_FAMILIES: ValueOption[] = [
  { label: "默认", value: null },
  { label: "宋体", value: "SimSun" },
  { label: "黑体", value: "SimHei" },
  { label: "楷体", value: "KaiTi" },
  { label: "仿宋", value: "FangSong" },
  { label: "微软雅黑", value: "Microsoft YaHei" },
  ...same(["Arial", "Times New Roman", "Courier New", "Georgia", "Verdana", "monospace"]),
];

export const FONT_SIZES: ValueOption[] = [
  { label: "默认", value: null },
  ...same(["12px", "14px", "16px", "18px", "20px", "21px", "24px", "26px", "28px", "30px", "32px", "36px", "42px", "48px"]),
];

export const LINE_HEIGHTS: ValueOption[] = [
  { label: "默认", value: null },
  { label: "1.0", value: "1" },
  { label: "1.15", value: "1.15" },
  { label: "1.5", value: "1.5" },
  { label: "1.7", value: "1.7" },
  { label: "2.0", value: "2" },
  { label: "2.5", value: "2.5" },
  { label: "3.0", value: "3" },
];

function styleAtCursor(editor: Editor): CSSStyleDeclaration | null {
  try {
    const { node } = editor.view.domAtPos(editor.state.selection.from);
    const element = node.nodeType === 1 ? (node as Element) : node.parentElement;
    return element === null ? null : window.getComputedStyle(element);
  } catch {
    return null;
  }
}

const stored = (editor: Editor, key: string): string | null => {
  const value = (editor.getAttributes("textStyle") as Record<string, unknown>)[key];
  return typeof value === "string" && value !== "" ? value : null;
};

export function matchFontFamily(computed: string | null, storedValue: string | null): string | null {
  if (computed !== null) {
    const families = computed.split(",").map((f) => f.trim().replace(/^["']|["']$/g, ""));
    const found = FONT_FAMILIES.find((o) => o.value !== null && families.includes(o.value));
    if (found !== undefined) return found.value;
  }
  return storedValue;
}

export function matchFontSize(computedPx: number | null, storedValue: string | null): string | null {
  if (computedPx !== null && Number.isFinite(computedPx)) {
    let best: { value: string; distance: number } | null = null;
    for (const option of FONT_SIZES) {
      if (option.value === null) continue;
      const distance = Math.abs(parseFloat(option.value) - computedPx);
      if (distance === 0) return option.value;
      if (best === null || distance < best.distance) best = { value: option.value, distance };
    }
    if (best !== null && best.distance < 2) return best.value;
  }
  return storedValue;
}

export function matchLineHeight(ratio: number | null, storedValue: string | null): string | null {
  if (ratio !== null && Number.isFinite(ratio)) {
    const found = LINE_HEIGHTS.find((o) => o.value !== null && Math.abs(Number(o.value) - ratio) <= 0.05);
    if (found !== undefined) return found.value;
  }
  return storedValue;
}

/** Font family, size and line height at the cursor, as list values. */
export function currentValues(editor: Editor): { fontFamily: string | null; fontSize: string | null; lineHeight: string | null } {
  const style = styleAtCursor(editor);
  const size = style === null ? null : parseFloat(style.fontSize);
  let ratio: number | null = null;
  if (style !== null && size !== null && size > 0) {
    ratio = style.lineHeight === "normal" ? 1.7 : parseFloat(style.lineHeight) / size;
  }
  return {
    fontFamily: matchFontFamily(style?.fontFamily ?? null, stored(editor, "fontFamily")),
    fontSize: matchFontSize(size, stored(editor, "fontSize")),
    lineHeight: matchLineHeight(ratio, stored(editor, "lineHeight")),
  };
}

/** "abc", "", -1 and the like give 3. */
export function countOr3(value: string): number {
  const n = Number.parseInt(value, 10);
  return Number.isFinite(n) && n > 0 ? n : 3;
}

/** "4x5" or "4×5" → [4, 5]; anything else 3 by 3. */
export function parseTableSize(value: string | null): [number, number] {
  const found = /^\s*(\d+)\s*[x×X]\s*(\d+)\s*$/.exec(value ?? "");
  if (found === null) return [3, 3];
  const rows = Number(found[1]);
  const cols = Number(found[2]);
  return rows > 0 && cols > 0 ? [rows, cols] : [3, 3];
}
