/**
 * The Markdown parser of one editor, with rules of its own where the
 * stock tokenizer loses what a file says or spends its time:
 *
 * - A link definition whose label an earlier one already has stays a token
 *   of its own. The stock lexer drops it from the token list (the first
 *   definition wins), so the tokens no longer cover the text and no block
 *   could be told apart by place; files use repeated labels as comments
 *   (`[//]: # (…)`). It is kept under a name no reference can match:
 *   labels are looked up in lower case.
 * - A quote's source is the lines it was read from. The stock tokenizer
 *   measured the lines a nested quote or list took over from the lines
 *   that followed it (lazy lines, with no `>`) in the text without its
 *   `>` marks and cut the quote's source by that: a quote holding a list
 *   and lazy lines got a source that was not the text, and its blocks
 *   were read from the wrong places.
 * - White space around a line end inside a paragraph is not text: the
 *   stock reader kept what was left of a list item's indentation.
 * - Character references in text (`&copy;`, `&#169;`, `&nbsp;`) are read as
 *   the characters they stand for, as any Markdown reader shows them; the
 *   editor's own step after this decodes `&amp;` and its kin once more, so
 *   an ampersand of the result is handed on as `&amp;`.
 * - Custom tokenizers are asked only where their token can begin
 *   (`CAN_BEGIN`): the stock parser asks each at every block or position.
 */
import { Marked, Tokenizer, type marked, type MarkedExtension, type Token, type TokenizerExtension, type Tokens } from "marked";
import { listEnd } from "./boundedTokenizer";
import { decodeCharacterReferences } from "./entities";

type TokenizerThis = Tokenizer & { lexer: { tokens: { links: Record<string, unknown> } } };

/** What the quote tokenizer uses of the stock one: its rules and its lexer. */
type QuoteTokenizer = Tokenizer & {
  rules: { block: { blockquote: RegExp }; other: { blockquoteStart: RegExp; blockquoteSetextReplace: RegExp; blockquoteSetextReplace2: RegExp } };
  lexer: { state: { top: boolean }; blockTokens(src: string, tokens: Token[], lastParagraphClipped: boolean): Token[] };
};

function keptDefinition(this: TokenizerThis, src: string): Tokens.Def | false {
  const token = Tokenizer.prototype.def.call(this, src);
  if (token === undefined) return false;
  const { links } = this.lexer.tokens;
  if (links[token.tag] === undefined) return token;
  let repeat = 1;
  while (links[`${token.tag}\nREPEATED ${repeat}`] !== undefined) repeat++;
  return { ...token, tag: `${token.tag}\nREPEATED ${repeat}` };
}

/** White space at the ends of a paragraph's inner lines, which Markdown drops (a list item's further lines keep some of their indentation otherwise). */
const LINE_END_SPACE = /[ \t]*\n[ \t]*/g;

function textWithCharacters(this: TokenizerThis, src: string): Tokens.Text | false {
  const stock = Tokenizer.prototype.inlineText.call(this, src);
  if (stock === undefined) return false;
  const token = stock.escaped !== true && stock.text.includes("\n") ? { ...stock, text: stock.text.replace(LINE_END_SPACE, "\n") } : stock;
  if (token.escaped === true || !token.text.includes("&")) return token;
  return { ...token, text: decodeCharacterReferences(token.text).replace(/&/g, "&amp;") };
}

/** How many of `lines` (joined by line ends) the first `length` characters reach into. */
function linesReached(lines: readonly string[], length: number): number {
  let reached = 0;
  for (let end = -1; reached < lines.length && end + 1 < length; reached++) end += 1 + (lines[reached] ?? "").length;
  return reached;
}

/**
 * The stock steps (the quote's lines lexed without their marks; lazy lines
 * given to the nested quote or list that ends them, which is read again with
 * them), with the source kept line by line.
 */
function quoteKeepingSource(this: QuoteTokenizer, src: string): Tokens.Blockquote | false {
  const found = this.rules.block.blockquote.exec(src);
  if (found === null) return false;
  const { blockquoteStart, blockquoteSetextReplace, blockquoteSetextReplace2 } = this.rules.other;
  let lines = found[0].replace(/\n+$/, "").split("\n");
  const taken: string[] = [];
  const texts: string[] = [];
  const tokens: Token[] = [];
  while (lines.length > 0) {
    let quoted = false;
    let count = 0;
    for (; count < lines.length; count++) {
      if (blockquoteStart.test(lines[count] ?? "")) quoted = true;
      else if (quoted) break;
    }
    const part = lines.slice(0, count);
    lines = lines.slice(count);
    const text = part.join("\n").replace(blockquoteSetextReplace, "\n    $1").replace(blockquoteSetextReplace2, "");
    taken.push(...part);
    texts.push(text);
    const top = this.lexer.state.top;
    this.lexer.state.top = true;
    this.lexer.blockTokens(text, tokens, true);
    this.lexer.state.top = top;
    const last = tokens.at(-1);
    if (lines.length === 0 || last === undefined || last.type === "code") break;
    if (last.type !== "blockquote" && last.type !== "list") continue;
    const joined = `${last.raw}\n${lines.join("\n")}`;
    const whole = last.type === "blockquote" ? this.blockquote(joined) : this.list(joined);
    if (whole === undefined) break;
    tokens[tokens.length - 1] = whole;
    const lazy = linesReached(lines, whole.raw.replace(/\n+$/, "").length - last.raw.length - 1);
    taken.push(...lines.slice(0, lazy));
    texts.push(...lines.slice(0, lazy));
    lines = lines.slice(lazy);
    if (last.type === "blockquote") break;
  }
  return { type: "blockquote", raw: taken.join("\n"), tokens, text: texts.join("\n") };
}

/** A custom tokenizer as the parser is handed one. */
type Extension = NonNullable<MarkedExtension["extensions"]>[number];

/**
 * How the text at a position must begin for a custom tokenizer to read a
 * token there. The parser asks every custom tokenizer at every block (and
 * the inline ones at every position of a line), each through a wrapper that
 * builds a regular expression and helper objects anew: ruled out by a look
 * at the first characters, most of a long document never gets that far.
 */
interface Opening {
  (src: string): boolean;
  /** What the text holds wherever such a token begins, if anything tells: its start is looked for only where the text holds it. */
  mark?: string;
}

const opening = (mark: string): Opening => Object.assign((src: string) => src.startsWith(mark), { mark });
const directive = opening(":::");
/** The lists' tokenizers are handed the text up to the end of a list, and none where the text holds no list item (`listEnd`). */
const listItem: Opening = (src) => listEnd(src) !== 0;
/** A table's second line is its delimiter row, which holds a pipe. */
const tableRows: Opening = (src) => {
  const newline = src.indexOf("\n");
  if (newline < 0) return false;
  const next = src.indexOf("\n", newline + 1);
  return src.slice(newline + 1, next < 0 ? src.length : next).includes("|");
};
const CAN_BEGIN: Readonly<Record<string, Opening>> = {
  details: directive,
  detailsSummary: directive,
  detailsContent: directive,
  youtube: directive,
  orderedList: listItem,
  taskList: listItem,
  table: tableRows,
  blockMath: Object.assign((src: string) => /^ {0,3}\$\$/.test(src), { mark: "$$" }),
  underline: opening("++"),
  highlight: opening("=="),
  inlineMath: opening("$"),
};

type Start = NonNullable<TokenizerExtension["start"]>;

/**
 * Where a token may begin, asked of a tokenizer only when the text ahead
 * holds its mark: for a block, the paragraph ahead (a block's start is
 * looked for before every paragraph, and none past it counts); a block
 * tokenizer's own look builds a regular expression each time.
 */
function bareStart(start: Start, { mark }: Opening, level: "block" | "inline"): Start {
  if (mark === undefined) return start;
  return function (this: ThisParameterType<Start>, src: string) {
    const blank = level === "block" ? src.indexOf("\n\n") : -1;
    return src.slice(0, blank < 0 ? src.length : blank).includes(mark) ? start.call(this, src) : -1;
  };
}

function guarded(extension: Extension): Extension {
  const canBegin = CAN_BEGIN[extension.name];
  if (canBegin === undefined || !("tokenizer" in extension)) return extension;
  const { tokenizer } = extension;
  const start = "start" in extension ? extension.start : undefined;
  return {
    ...extension,
    tokenizer(this: ThisParameterType<typeof tokenizer>, src, tokens) {
      return canBegin(src) ? tokenizer.call(this, src, tokens) : undefined;
    },
    ...(start === undefined ? {} : { start: bareStart(start, canBegin, extension.level) }),
  };
}

/** Marked with the custom tokenizers guarded (`CAN_BEGIN`). */
class GuardedMarked extends Marked {
  override use(...extensions: MarkedExtension[]): this {
    return super.use(...extensions.map((given) => (given.extensions == null ? given : { ...given, extensions: given.extensions.map(guarded) })));
  }
}

/**
 * A parser of the editor's own. The editor registers its block and inline
 * rules with the parser it is given, and the library's shared parser keeps
 * every editor's rules: each document opened would add one more copy of
 * every rule, tried at every block and inline position of every later parse.
 */
export const editorParser = (): typeof marked =>
  new GuardedMarked({
    tokenizer: { def: keptDefinition, inlineText: textWithCharacters, blockquote: quoteKeepingSource } as unknown as Partial<Tokenizer>,
  }) as unknown as typeof marked;
