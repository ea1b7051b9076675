/**
 * Formulas as Markdown writes them, read only where they are formulas. The
 * stock rules took every `$$` for the start of a block formula, in a code
 * span or mid-line too: the paragraph before it was cut there, and its
 * source no longer matched the text (the whole file was then written
 * anew); and `$5 and $10` was read as a formula.
 *
 * - A block formula starts a line (`$$`, at most three spaces before it)
 *   and ends with `$$` at the end of a line.
 * - An inline formula is `$…$` whose opening `$` has no space after it and
 *   whose closing `$` no space before it and no digit after it.
 */
import type { MarkdownTokenizer } from "@tiptap/core";
import { BlockMath, InlineMath } from "@tiptap/extension-mathematics";

const BLOCK_START = /(?:^|\n) {0,3}\$\$/;
const BLOCK = /^ {0,3}\$\$([^$]+)\$\$[ \t]*(?=\n|$)/;
const INLINE = /^\$(?=[^\s$])([^$]*?[^\s$])\$(?![\d$])/;

/** Where a block formula may start in `src`: the start of a line that begins with `$$`. */
function blockFormulaStart(src: string): number {
  const found = BLOCK_START.exec(src);
  if (found === null) return -1;
  return found[0].startsWith("\n") ? found.index + 1 : found.index;
}

const blockTokenizer: MarkdownTokenizer = {
  name: "blockMath",
  level: "block",
  start: blockFormulaStart,
  tokenize: (src) => {
    const match = BLOCK.exec(src);
    if (match === null) return undefined;
    return { type: "blockMath", raw: match[0], latex: (match[1] ?? "").trim() };
  },
};

const inlineTokenizer: MarkdownTokenizer = {
  name: "inlineMath",
  level: "inline",
  start: (src) => src.indexOf("$"),
  tokenize: (src) => {
    const match = INLINE.exec(src);
    if (match === null) return undefined;
    return { type: "inlineMath", raw: match[0], latex: (match[1] ?? "").trim() };
  },
};

const INLINE_ANYWHERE = /\$(?=[^\s$])[^$]*?[^\s$]\$(?![\d$])/g;

/**
 * Markdown text with a backslash before each `$` that would open a formula
 * when read back (each `$` is tried in turn, as the reader does), and before
 * a `$$` at its start: it reads back as the text it was.
 */
export function escapeFormulaSigns(markdown: string): string {
  if (!markdown.includes("$")) return markdown;
  const opening: number[] = [];
  const pattern = new RegExp(INLINE_ANYWHERE);
  for (let found = pattern.exec(markdown); found !== null; found = pattern.exec(markdown)) {
    opening.push(found.index);
    pattern.lastIndex = found.index + 1;
  }
  // A text may begin a line: a `$$` there would start a block formula.
  const block = /^ {0,3}\$\$/.exec(markdown);
  if (block !== null) opening.push(block[0].length - 2);
  if (opening.length === 0) return markdown;
  const sorted = [...new Set(opening)].sort((a, b) => a - b);
  let out = "";
  let pos = 0;
  for (const at of sorted) {
    out += `${markdown.slice(pos, at)}\\`;
    pos = at;
  }
  return out + markdown.slice(pos);
}

export const FormulaBlock = BlockMath.extend({ markdownTokenizer: blockTokenizer });
export const FormulaInline = InlineMath.extend({ markdownTokenizer: inlineTokenizer });
