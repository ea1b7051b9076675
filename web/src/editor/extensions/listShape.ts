/**
 * Lists written back in the shape they were read in. The stock writer put
 * every list tight (a loose list's items lost the blank lines between
 * them, which changes how it shows) and the further lines of an item's
 * first paragraph at the start of the line, out of the item.
 */
import { Extension, type JSONContent, type MarkdownToken } from "@tiptap/core";

type Helpers = { renderChildren: (nodes: JSONContent | JSONContent[], separator?: string) => string };
type Render = (node: JSONContent, helpers: Helpers, context: unknown) => string;

/**
 * Whether a list token is loose: the reader says so for bullet lists; the
 * ordered list's own tokenizer does not, and a blank line before more of
 * the list is taken for one.
 */
function looseToken(token: MarkdownToken): boolean {
  if (typeof token.loose === "boolean") return token.loose;
  return /\n[ \t]*\n[ \t]*\S/.test((token.raw ?? "").trimEnd());
}

/** Items of a loose list are written with a blank line between them. */
export const itemsSeparator = (node: JSONContent): string => (node.attrs?.loose === true ? "\n\n" : "\n");

/** A list's parse with whether it is loose. */
export function withLooseness(parsed: JSONContent | JSONContent[], token: MarkdownToken): JSONContent | JSONContent[] {
  if (Array.isArray(parsed) || !looseToken(token)) return parsed;
  return { ...parsed, attrs: { ...parsed.attrs, loose: true } };
}

/** Lines after the first indented by `width`, so that they stay in the item. */
const indentLater = (text: string, width: number): string => text.replace(/\n(?=[^\n])/g, `\n${" ".repeat(width)}`);

/**
 * A list item's Markdown with the further lines of its first paragraph
 * indented as far as its text starts. The stock steps write that paragraph
 * first, after the item's marker, and indent the item's other blocks.
 */
export function itemWithIndentedLines(render: Render, node: JSONContent, helpers: Helpers, context: unknown): string {
  let first: string | null = null;
  const wrapped: Helpers = {
    ...helpers,
    renderChildren: (nodes, separator) => {
      const text = helpers.renderChildren(nodes, separator);
      first ??= text;
      return text;
    },
  };
  const written = render(node, wrapped, context);
  const firstText = first as string | null;
  if (firstText === null || !firstText.includes("\n")) return written;
  const at = written.indexOf(firstText);
  if (at < 0) return written;
  const width = at - (written.lastIndexOf("\n", at) + 1);
  return written.slice(0, at) + indentLater(firstText, width) + written.slice(at + firstText.length);
}

/** Whether a list is loose, kept with the list: a list the person did not make loose stays tight. */
export const ListLooseness = Extension.create({
  name: "listLooseness",
  addGlobalAttributes() {
    return [
      {
        types: ["bulletList", "orderedList"],
        attributes: { loose: { default: false, rendered: false, keepOnSplit: true } },
      },
    ];
  },
});
