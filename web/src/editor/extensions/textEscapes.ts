/**
 * Text written so that it reads back as itself. The stock writer escapes
 * the marks of emphasis, code and links, but a line of text that begins
 * with spaces (indented code when read back), `#`, `- `, `1. ` or a run of
 * `=` or `-` (a heading, a list, a rule), or ends with spaces (dropped, or
 * a line break), or holds `$…$` (a formula), read back as something else;
 * a pasted text is full of such lines.
 *
 * A code span holding backticks is written between more backticks than
 * any run of them it holds, with a space inside each end where it starts or
 * ends with one (or with spaces, which the reader would strip).
 *
 * A link whose text is its address stays an autolink (`<https://…>`,
 * `<a@b.eu>`), its text as it is (no escape is read inside one).
 *
 * A footnote reference (`[^1]`) is written as it is: the brackets escaped
 * would stop it being one for every reader that knows footnotes, and no
 * reader takes it for a link without a definition of its own.
 */
import { Extension, type Editor, type JSONContent } from "@tiptap/core";
import { adjustWrittenText, type CodeContext } from "./entities";
import { escapeFormulaSigns } from "./mathTokens";

const BREAKS = new Set(["softBreak", "hardBreak"]);

/** Where each child of a block stands in it, for the children's neighbours. */
const places = new WeakMap<JSONContent[], Map<JSONContent, number>>();

function placeIn(siblings: JSONContent[], node: JSONContent): number {
  let place = places.get(siblings);
  if (place === undefined) {
    place = new Map(siblings.map((child, i) => [child, i]));
    places.set(siblings, place);
  }
  return place.get(node) ?? -1;
}

/** Whether `node` begins and ends a line of its block; a node not found among its parent's children is taken to do both. */
function lineEdges(node: JSONContent, parent?: JSONContent): { starts: boolean; ends: boolean } {
  const siblings = parent?.content;
  if (siblings === undefined) return { starts: true, ends: true };
  const at = placeIn(siblings, node);
  if (at < 0) return { starts: true, ends: true };
  const before = siblings[at - 1];
  const after = siblings[at + 1];
  return { starts: before === undefined || BREAKS.has(before.type ?? ""), ends: after === undefined || BREAKS.has(after.type ?? "") };
}

const SPACE_REFERENCE: Record<string, string> = { " ": "&#32;", "\t": "&#9;" };

/** What makes a line something other than text: its first character is escaped (a number's dot or bracket for a list). */
const BLOCK_START = /^(?:#{1,6}(?=[ \t]|$)|[-+](?=[ \t]|$)|[-=]+[ \t]*$)/;
const ORDERED_START = /^(\d{1,9})([.)])(?=[ \t]|$)/;

function escapeLineStart(written: string): string {
  const first = written[0] ?? "";
  const space = SPACE_REFERENCE[first];
  if (space !== undefined) return space + written.slice(1);
  if (BLOCK_START.test(written)) return `\\${written}`;
  return written.replace(ORDERED_START, "$1\\$2");
}

function escapeLineEnd(written: string): string {
  const space = SPACE_REFERENCE[written.at(-1) ?? ""];
  return space === undefined ? written : written.slice(0, -1) + space;
}

/** A footnote reference the stock writer escaped, not followed by what would make it a link. */
const ESCAPED_FOOTNOTE = /\\\[\^([^\s\\\]]+)\\\](?![([])/g;

/**
 * The text of a code span as the writer puts it between its single
 * backticks: those become the inner ones of as long a run as it needs.
 */
export function codeSpanText(text: string): string {
  const runs = text.match(/`+/g);
  const longest = runs === null ? 0 : Math.max(...runs.map((run) => run.length));
  const padded = /^`|`$/.test(text) || (text.startsWith(" ") && text.endsWith(" ") && text.trim() !== "");
  if (longest === 0 && !padded) return text;
  const fence = "`".repeat(longest);
  const pad = padded ? " " : "";
  return `${fence}${pad}${text}${pad}${fence}`;
}

function textAsWritten(written: string, node: JSONContent, parent: JSONContent | undefined, code: CodeContext): string {
  if (code === "span") return codeSpanText(written);
  if (code === "block") return written;
  let text = written.includes("\\[^") ? written.replace(ESCAPED_FOOTNOTE, "[^$1]") : written;
  text = escapeFormulaSigns(text);
  if (text === "") return text;
  const { starts, ends } = lineEdges(node, parent);
  if (ends) text = escapeLineEnd(text);
  return starts ? escapeLineStart(text) : text;
}

/** An address as an autolink holds it: a scheme and no space or angle bracket, or an email address. */
const AUTOLINK_TEXT =
  /^(?:[a-z][a-z0-9+.-]{1,31}:[^\s<>]*|[\w.!#$%&'*+/=?^`{|}~-]+@[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*)$/i;

const linkOf = (node: JSONContent | undefined): { type: string; attrs?: Record<string, unknown> } | undefined =>
  node?.marks?.find((mark) => mark.type === "link");

/** The link mark of a text that is the whole of a link to its own address, with no other mark; null otherwise. */
function autolinkOf(node: JSONContent, parent: JSONContent | undefined): object | null {
  const link = linkOf(node);
  const text = node.text ?? "";
  const href = link?.attrs?.href;
  if (link === undefined || node.marks?.length !== 1 || !AUTOLINK_TEXT.test(text) || (href !== text && href !== `mailto:${text}`)) return null;
  const siblings = parent?.content;
  if (siblings === undefined) return null;
  const at = placeIn(siblings, node);
  const sameLink = (other: JSONContent | undefined) => linkOf(other)?.attrs?.href === href;
  return at < 0 || sameLink(siblings[at - 1]) || sameLink(siblings[at + 1]) ? null : link;
}

/** The parts of the Markdown manager that write a mark's delimiters. */
interface MarkWriter {
  getMarkOpening(type: string, mark: object, mode?: string): string;
  getMarkClosing(type: string, mark: object, mode?: string): string;
}

/** Writes the links `autolinks` holds between angle brackets. */
function writeAutolinks(editor: Editor, autolinks: WeakSet<object>): void {
  const writer = editor.markdown as unknown as MarkWriter | undefined;
  if (writer === undefined) return;
  const open = writer.getMarkOpening.bind(writer);
  const close = writer.getMarkClosing.bind(writer);
  writer.getMarkOpening = (type, mark, mode) => (autolinks.has(mark) ? "<" : open(type, mark, mode));
  writer.getMarkClosing = (type, mark, mode) => (autolinks.has(mark) ? ">" : close(type, mark, mode));
}

export const TextAsWritten = Extension.create({
  name: "textAsWritten",
  // After the Markdown extension, whose manager this one adjusts.
  priority: 50,

  onBeforeCreate() {
    // The writer asks for a mark's delimiters right after writing the text they open on.
    const autolinks = new WeakSet<object>();
    adjustWrittenText(this.editor, (written, node, parent, code) => {
      const autolink = code === "none" ? autolinkOf(node, parent) : null;
      if (autolink === null) return textAsWritten(written, node, parent, code);
      autolinks.add(autolink);
      return node.text ?? "";
    });
    writeAutolinks(this.editor, autolinks);
  },
});
