import { getExtensionField, type AnyExtension, type MarkdownTokenizer } from "@tiptap/core";

/** Where the paragraph at the start of `src` ends: a block can only begin before it. */
export const paragraphEnd = (src: string): number => {
  const blank = src.indexOf("\n\n");
  return blank < 0 ? src.length : blank;
};

const LIST_LINE = /^\s*(\d+[.)]|[-+*])\s/;

/**
 * Where a list at the start of `src` must have ended: at the first line after
 * a blank line that is neither indented nor a list item. Zero when `src`
 * does not start with a list item.
 */
export const listEnd = (src: string): number => {
  let pos = 0;
  let previousBlank = false;
  let first = true;
  while (pos < src.length) {
    const newline = src.indexOf("\n", pos);
    const end = newline < 0 ? src.length : newline;
    const line = src.slice(pos, end);
    const blank = line.trim() === "";
    if (first && !blank && !LIST_LINE.test(line)) return 0;
    if (!blank) first = false;
    if (!blank && previousBlank && !/^\s/.test(line) && !LIST_LINE.test(line)) return pos;
    previousBlank = blank;
    pos = end + 1;
  }
  return src.length;
};

type Bound = (src: string) => number;

/**
 * A tokenizer whose source ends with a line end where the text has none (a
 * task list that ends the file): the tokens would not cover the text read,
 * and no block could be kept as written.
 */
function withinText(tokenize: MarkdownTokenizer["tokenize"]): MarkdownTokenizer["tokenize"] {
  return (src, tokens, lexer) => {
    const token = tokenize(src, tokens, lexer);
    const raw = token?.raw;
    if (token === undefined || token === null || raw === undefined || src.startsWith(raw) || !raw.endsWith("\n")) return token;
    return src === raw.slice(0, -1) ? { ...token, raw: src } : token;
  };
}

/**
 * Block tokenizers are asked at every block where their block might start
 * and whether it starts here, and some answer by scanning or splitting the
 * whole rest of the document: quadratic in a large file. A paragraph ends at
 * the next blank line, so no start beyond it matters; a tokenizer is given
 * only the part of the text its block can occupy (`bound`), or nothing at
 * all when the block cannot start here.
 */
const bounded = new WeakSet<AnyExtension>();

export function boundBlockTokenizer<T extends AnyExtension>(extension: T, bound?: Bound): T {
  if (bounded.has(extension)) return extension;
  const tokenizer = getExtensionField<MarkdownTokenizer | undefined>(extension, "markdownTokenizer");
  if (tokenizer === undefined || tokenizer.level !== "block") return extension;
  const { start } = tokenizer;
  const tokenize = withinText(tokenizer.tokenize);
  const limited: MarkdownTokenizer = { ...tokenizer, tokenize };
  if (bound !== undefined) {
    limited.tokenize = (src, tokens, lexer) => {
      const end = bound(src);
      return end === 0 ? undefined : tokenize(src.slice(0, end), tokens, lexer);
    };
  }
  if (typeof start === "function") limited.start = (src: string) => start(src.slice(0, paragraphEnd(src)));
  else if (typeof start === "string") limited.start = (src: string) => src.slice(0, paragraphEnd(src)).indexOf(start);
  const result = extension.extend({ markdownTokenizer: limited }) as T;
  bounded.add(result);
  return result;
}

/** Every block tokenizer of the set bounded; those bounded already (with a bound of their own) stay as they are. */
export const boundAllBlockTokenizers = (extensions: AnyExtension[]): AnyExtension[] =>
  extensions.map((extension) => boundBlockTokenizer(extension));
