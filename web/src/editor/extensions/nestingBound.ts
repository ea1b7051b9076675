/**
 * How deep the editor builds lists and quotes. Each level costs several
 * calls of the stack while the text is read and drawn, and a few bytes of a
 * file (`- - - - x`, `>>>>`) make hundreds: deep enough to overflow the
 * stack. Levels past the bound stay text, as they were written.
 */
import type { MarkdownToken } from "@tiptap/core";

/** No document a person writes nests lists or quotes this deep; the stack holds many times more. */
export const MAX_NESTING = 32;

const NESTING = new Set(["list", "blockquote", "taskList"]);

/** The block tokens a list item holds: its own, and a task item's nested ones. */
const CHILD_LISTS = ["tokens", "nestedTokens"] as const;

/** A block token read as the text it was written with, a paragraph of its own. */
export function asText(token: MarkdownToken): MarkdownToken {
  const raw = (token.raw ?? "").replace(/\n+$/, "");
  return { type: "paragraph", raw: token.raw ?? "", text: raw, tokens: [{ type: "text", raw, text: raw }] };
}

const childrenOf = (token: MarkdownToken): MarkdownToken[][] => {
  const lists: MarkdownToken[][] = token.type === "blockquote" && Array.isArray(token.tokens) ? [token.tokens] : [];
  for (const item of Array.isArray(token.items) ? (token.items as MarkdownToken[]) : []) {
    for (const key of CHILD_LISTS) if (Array.isArray(item[key])) lists.push(item[key] as MarkdownToken[]);
  }
  return lists;
};

/** How deep the lists and quotes of a token go, counted no further than `limit`. */
function depthOf(token: MarkdownToken, limit: number): number {
  if (!NESTING.has(token.type ?? "")) return 0;
  if (limit <= 0) return 1;
  let deepest = 0;
  for (const list of childrenOf(token)) for (const child of list) deepest = Math.max(deepest, depthOf(child, limit - 1));
  return 1 + deepest;
}

/** A list that mixes task items with others is read again from its text by the parser, past any bound set on its tokens. */
const TASK_ITEM = /^\s*[-+*]\s+\[[ xX]\]\s+/;
const readAgainFromText = (token: MarkdownToken): boolean =>
  token.type === "list" && Array.isArray(token.items) && (token.items as MarkdownToken[]).some((item) => TASK_ITEM.test(item.raw ?? ""));

function bounded(token: MarkdownToken, depth: number): MarkdownToken {
  if (!NESTING.has(token.type ?? "")) return token;
  if (depth >= MAX_NESTING) return asText(token);
  if (readAgainFromText(token) && depth + depthOf(token, MAX_NESTING - depth) > MAX_NESTING) return asText(token);
  if (token.type === "blockquote" && Array.isArray(token.tokens)) token.tokens = boundNesting(token.tokens, depth + 1);
  for (const item of Array.isArray(token.items) ? (token.items as MarkdownToken[]) : []) {
    for (const key of CHILD_LISTS) if (Array.isArray(item[key])) item[key] = boundNesting(item[key] as MarkdownToken[], depth + 1);
  }
  return token;
}

/** Block tokens as the lexer gave them, with lists and quotes past `MAX_NESTING` levels (counted from `depth`) turned to text. */
export function boundNesting(tokens: MarkdownToken[], depth = 0): MarkdownToken[] {
  return tokens.map((token) => bounded(token, depth));
}
