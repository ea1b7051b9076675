/**
 * Markdown parsed block by block, each top-level block with the place in the
 * text it was read from, so that saving can write back the source of every
 * block the person did not change (`keptSource`).
 */
import type { Editor, JSONContent, MarkdownToken } from "@tiptap/core";
import { extractAbsorbedBlankLines } from "@tiptap/markdown";
import type { Lexer } from "marked";
import { asText, boundNesting } from "./nestingBound";
import { withSoftBreaks } from "./softBreak";

/** One top-level token of the text that gave blocks: where it stands (without its trailing blank space) and the types of the blocks it gave, in order. */
export interface SourceGroup {
  from: number;
  to: number;
  types: string[];
  /** For a list that gave one block: where each of its items stands (its trailing blank lines not counted). */
  items?: { from: number; to: number }[];
}

/** The link reference definitions of a text, as the lexer keeps them: a block written anew reads its reference links with them. */
export type LinkDefinitions = Record<string, { href: string; title: string }>;

export interface ParsedSource {
  content: JSONContent[];
  /** Null when the tokens do not cover the text exactly: its blocks cannot be told apart by place. */
  groups: SourceGroup[] | null;
  links: LinkDefinitions;
}

/**
 * The parts of the Markdown manager its own whole-text parse is made of.
 * Its parse gives the blocks of every token in one list; the same steps run
 * here token by token tell which blocks came from where. The package's
 * version is pinned; the round-trip tests fail should these parts change.
 */
interface ManagerParts {
  createLexer(): Lexer;
  activeParseLexer: Lexer | null;
  parseToken(token: MarkdownToken, implicitEmptyParagraphs: boolean): JSONContent | JSONContent[] | null;
}

/** Line ends as the parser reads them: a file's `\r\n` and `\r` are `\n` to it, so every offset here is one into this text. */
export const normaliseLineEnds = (markdown: string): string => (markdown.includes("\r") ? markdown.replace(/\r\n?/g, "\n") : markdown);

/**
 * Blank lines between blocks beyond the one that separates them stand for
 * empty paragraphs, as the manager reads them: one per extra blank line, and
 * one per blank line before the first block or after the last.
 */
function emptyParagraphs(raw: string, atEdge: boolean): JSONContent[] {
  let separators = 0;
  for (let at = raw.indexOf("\n\n"); at >= 0; at = raw.indexOf("\n\n", at + 2)) separators++;
  const count = Math.max(separators - (atEdge ? 0 : 1), 0);
  return count === 0 ? [] : Array.from({ length: count }, () => ({ type: "paragraph", content: [] }));
}

const asList = (parsed: JSONContent | JSONContent[] | null): JSONContent[] => (parsed === null ? [] : Array.isArray(parsed) ? parsed : [parsed]);

/** Node types that stand in a line of text (an image): given as a block of their own, they stand in a paragraph. */
type InlineTypes = ReadonlySet<string>;

/** By schema, found once: a long document is parsed in hundreds of stretches. */
const inlineTypesBySchema = new WeakMap<Editor["schema"], InlineTypes>();

/** The names of the schema's inline node types (text among them). */
export function inlineTypesOf(schema: Editor["schema"]): InlineTypes {
  let types = inlineTypesBySchema.get(schema);
  if (types === undefined) {
    types = new Set(Object.values(schema.nodes).flatMap((type) => (type.isInline ? [type.name] : [])));
    inlineTypesBySchema.set(schema, types);
  }
  return types;
}

/** A paragraph holding only an image is read as the image alone; in a paragraph it is what the document holds. */
const asBlock = (block: JSONContent, inline: InlineTypes): JSONContent =>
  inline.has(block.type ?? "") ? { type: "paragraph", content: [block] } : block;

/** The blocks of one token; one that cannot be read (raw HTML nested past the stack's depth) stays the text it was written with. */
function blocksOf(parts: ManagerParts, token: MarkdownToken, inline: InlineTypes): JSONContent[] {
  let blocks: JSONContent[];
  try {
    blocks = asList(parts.parseToken(token, true));
  } catch {
    blocks = asList(parts.parseToken(asText(token), true));
  }
  return blocks.map((block) => withSoftBreaks(asBlock(block, inline)));
}

/** The blocks of `text` (line ends already normalised) as the manager's parse gives them, with the source of each token that gave any. */
export function parseSource(editor: Editor, text: string): ParsedSource | null {
  const manager = editor.markdown;
  if (manager === undefined) return null;
  const parts = manager as unknown as ManagerParts;
  const lexer = parts.createLexer();
  const inline = inlineTypesOf(editor.schema);
  const previous = parts.activeParseLexer;
  parts.activeParseLexer = lexer;
  try {
    const tokens = extractAbsorbedBlankLines(boundNesting(lexer.lex(text) as MarkdownToken[]));
    readTaskItemsWithLinks(tokens, lexer);
    const blocks = tokens.flatMap((token, i) => (token.type === "space" ? [] : [i]));
    const first = blocks[0] ?? -1;
    const last = blocks.at(-1) ?? -1;
    const content: JSONContent[] = [];
    const groups: SourceGroup[] = [];
    let pos = 0;
    let covered = true;
    tokens.forEach((token, i) => {
      const raw = token.raw ?? "";
      const space = token.type === "space";
      const given = space ? emptyParagraphs(raw, i < first || i > last || first < 0) : blocksOf(parts, token, inline);
      if (given.length > 0) {
        const length = space ? raw.length : raw.trimEnd().length;
        const group: SourceGroup = { from: pos, to: pos + length, types: given.map((block) => block.type ?? "") };
        const items = given.length === 1 ? itemRanges(token, pos) : null;
        if (items !== null) group.items = items;
        groups.push(group);
        content.push(...given);
      }
      covered &&= text.startsWith(raw, pos);
      pos += raw.length;
    });
    return { content, groups: covered && pos === text.length ? groups : null, links: { ...(lexer.tokens.links as LinkDefinitions) } };
  } finally {
    parts.activeParseLexer = previous;
  }
}

/** The tokens held by a block that holds blocks, the task items' own included. */
function innerBlockTokens(token: MarkdownToken): MarkdownToken[] {
  const inner: MarkdownToken[] = [];
  if (token.type === "blockquote" || token.type === "list_item") inner.push(...(token.tokens ?? []));
  if (Array.isArray(token.items)) inner.push(...(token.items as MarkdownToken[]));
  if (Array.isArray(token.nestedTokens)) inner.push(...(token.nestedTokens as MarkdownToken[]));
  return inner;
}

/**
 * A task item's text is read by its tokenizer on the spot, before the
 * definitions after it are known, so its reference links (`[docs][d]`) came
 * out as text. Read again once the whole text is lexed.
 */
function readTaskItemsWithLinks(tokens: readonly MarkdownToken[], lexer: Lexer): void {
  if (Object.keys(lexer.tokens.links).length === 0) return;
  const pending = [...tokens];
  for (let token = pending.pop(); token !== undefined; token = pending.pop()) {
    if (token.type === "taskItem" && typeof token.text === "string" && token.text.includes("]")) {
      token.tokens = lexer.inlineTokens(token.text) as MarkdownToken[];
    }
    pending.push(...innerBlockTokens(token));
  }
}

/** A task item's line, as the task list's tokenizer reads one: its indentation is the first group. */
const TASK_ITEM_LINE = /^(\s*)[-+*]\s+\[[ xX]\]\s+/;

/**
 * The items of a task list token, each with the text it was read from: the
 * tokenizer keeps no item's own. An item runs on over the lines indented
 * further than it; the list holds no blank line between items.
 */
function taskItemsRaw(token: MarkdownToken): string[] | null {
  const raws: string[] = [];
  let indent = -1;
  for (const line of (token.raw ?? "").split(/(?<=\n)/)) {
    const start = TASK_ITEM_LINE.exec(line);
    if (start !== null && (indent < 0 || (start[1] ?? "").length <= indent)) {
      indent = (start[1] ?? "").length;
      raws.push(line);
    } else if (raws.length > 0) raws[raws.length - 1] += line;
    else return null;
  }
  return raws.length === (token.items as unknown[]).length ? raws : null;
}

/** Where the items of a list token stand, from `at` on; null for another token or items that do not make up its text. */
function itemRanges(token: MarkdownToken, at: number): { from: number; to: number }[] | null {
  if ((token.type !== "list" && token.type !== "taskList") || !Array.isArray(token.items)) return null;
  const raws = token.type === "taskList" ? taskItemsRaw(token) : (token.items as MarkdownToken[]).map((item) => item.raw ?? "");
  if (raws === null) return null;
  const ranges: { from: number; to: number }[] = [];
  let pos = at;
  let whole = "";
  for (const raw of raws) {
    ranges.push({ from: pos, to: pos + raw.trimEnd().length });
    pos += raw.length;
    whole += raw;
  }
  return ranges.length > 0 && whole.trimEnd() === (token.raw ?? "").trimEnd() ? ranges : null;
}

/** The blocks of one block's Markdown, its reference links read with the document's definitions. */
export function parseBlockText(editor: Editor, text: string, links: LinkDefinitions): JSONContent[] | null {
  const manager = editor.markdown;
  if (manager === undefined) return null;
  const parts = manager as unknown as ManagerParts;
  const lexer = parts.createLexer();
  Object.assign(lexer.tokens.links, links);
  const inline = inlineTypesOf(editor.schema);
  const previous = parts.activeParseLexer;
  parts.activeParseLexer = lexer;
  try {
    const tokens = extractAbsorbedBlankLines(boundNesting(lexer.lex(text) as MarkdownToken[]));
    readTaskItemsWithLinks(tokens, lexer);
    return tokens.flatMap((token) => (token.type === "space" ? [] : blocksOf(parts, token, inline)));
  } catch {
    return null;
  } finally {
    parts.activeParseLexer = previous;
  }
}
