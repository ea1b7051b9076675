/**
 * The format painter: copies the marks and text style at the cursor and
 * lays them on the next selection.
 */
import type { Editor } from "@tiptap/core";

const PAINTED_MARKS = ["bold", "italic", "underline", "strike", "code"] as const;

export interface PaintedFormat {
  marks: string[];
  style: { color?: string; fontFamily?: string; fontSize?: string };
}

/** The format at the cursor, or null when there is nothing to copy. */
export function copyFormat(editor: Editor): PaintedFormat | null {
  const marks = PAINTED_MARKS.filter((name) => editor.isActive(name));
  const attrs = editor.getAttributes("textStyle") as Record<string, unknown>;
  const style: PaintedFormat["style"] = {};
  for (const key of ["color", "fontFamily", "fontSize"] as const) {
    const value = attrs[key];
    if (typeof value === "string" && value !== "") style[key] = value;
  }
  if (marks.length === 0 && Object.keys(style).length === 0) return null;
  return { marks: [...marks], style };
}

/** Lays the copied format on a non-empty selection; an empty selection changes nothing. */
export function applyFormat(editor: Editor, format: PaintedFormat): boolean {
  if (editor.state.selection.empty) return false;
  let chain = editor.chain().focus();
  for (const mark of format.marks) chain = chain.setMark(mark);
  if (Object.keys(format.style).length > 0) chain = chain.setMark("textStyle", format.style);
  return chain.run();
}
