/**
 * The Markdown parser of one editor, with two rules of its own where the
 * stock tokenizer loses what a file says:
 *
 * - A link definition whose label an earlier one already has stays a token
 *   of its own. The stock lexer drops it from the token list (the first
 *   definition wins), so the tokens no longer cover the text and no block
 *   could be told apart by place; files use repeated labels as comments
 *   (`[//]: # (…)`). It is kept under a name no reference can match:
 *   labels are looked up in lower case.
 * - Character references in text (`&copy;`, `&#169;`, `&nbsp;`) are read as
 *   the characters they stand for, as any Markdown reader shows them; the
 *   editor's own step after this decodes `&amp;` and its kin once more, so
 *   an ampersand of the result is handed on as `&amp;`.
 */
import { Marked, Tokenizer, type marked, type Tokens } from "marked";
import { decodeCharacterReferences } from "./entities";

type TokenizerThis = Tokenizer & { lexer: { tokens: { links: Record<string, unknown> } } };

function keptDefinition(this: TokenizerThis, src: string): Tokens.Def | false {
  const token = Tokenizer.prototype.def.call(this, src);
  if (token === undefined) return false;
  const { links } = this.lexer.tokens;
  if (links[token.tag] === undefined) return token;
  let repeat = 1;
  while (links[`${token.tag}\nREPEATED ${repeat}`] !== undefined) repeat++;
  return { ...token, tag: `${token.tag}\nREPEATED ${repeat}` };
}

function textWithCharacters(this: TokenizerThis, src: string): Tokens.Text | false {
  const token = Tokenizer.prototype.inlineText.call(this, src);
  if (token === undefined) return false;
  if (token.escaped === true || !token.text.includes("&")) return token;
  return { ...token, text: decodeCharacterReferences(token.text).replace(/&/g, "&amp;") };
}

/**
 * A parser of the editor's own. The editor registers its block and inline
 * rules with the parser it is given, and the library's shared parser keeps
 * every editor's rules: each document opened would add one more copy of
 * every rule, tried at every block and inline position of every later parse.
 */
export const editorParser = (): typeof marked =>
  new Marked({
    tokenizer: { def: keptDefinition, inlineText: textWithCharacters } as unknown as Partial<Tokenizer>,
  }) as unknown as typeof marked;
