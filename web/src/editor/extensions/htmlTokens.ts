/**
 * HTML in Markdown (a comment, `<p align="center">`, `<br>`, the spans the
 * editor itself writes for colours) read with the editor's own schema. The
 * Markdown manager reads each HTML token by building a schema from the
 * whole extension list and a DOM parser for it, every time: some
 * milliseconds a token, seconds in a long file that holds thousands.
 */
import { elementFromString, Extension, type JSONContent, type MarkdownToken } from "@tiptap/core";
import { DOMParser } from "@tiptap/pm/model";

/** The parts of the Markdown manager that read an HTML token; the rest of its steps stay its own. */
interface HtmlTokenReader {
  parseHTMLToken(token: MarkdownToken): JSONContent | JSONContent[] | null;
  isUnrecognizedHtml(html: string): boolean;
  htmlAsLiteralText(html: string, isBlock: boolean): JSONContent | null;
  toInlineContent(content: JSONContent[]): JSONContent[];
}

export const HtmlTokens = Extension.create({
  name: "htmlTokens",
  // After the Markdown extension, whose manager this one adjusts.
  priority: 50,

  onBeforeCreate() {
    const { editor } = this;
    const reader = editor.markdown as unknown as HtmlTokenReader | undefined;
    if (reader === undefined) return;
    let parser: DOMParser | null = null;
    reader.parseHTMLToken = (token) => {
      const html = token.text ?? token.raw ?? "";
      if (html.trim() === "") return null;
      if (reader.isUnrecognizedHtml(html) || typeof window.DOMParser === "undefined") return reader.htmlAsLiteralText(html, token.block === true);
      parser ??= DOMParser.fromSchema(editor.schema);
      const parsed = parser.parse(elementFromString(html)).toJSON() as JSONContent;
      if (parsed.type !== "doc" || parsed.content === undefined) return parsed;
      if (token.block === true) return parsed.content;
      const inline = reader.toInlineContent(parsed.content);
      return inline.length > 0 ? inline : null;
    };
  },
});
