/**
 * HTML in Markdown (a comment, `<p align="center">`, `<br>`, the spans the
 * editor itself writes for colours) read with the editor's own schema. The
 * Markdown manager reads each HTML token by building a schema from the
 * whole extension list and a DOM parser for it, every time: some
 * milliseconds a token, seconds in a long file that holds thousands.
 * HTML the schema cannot say all of stays as written (`rawHtml`); a block
 * of comments or scripts alone gives no block: it stays in the text between
 * blocks.
 */
import { elementFromString, Extension, type JSONContent, type MarkdownToken } from "@tiptap/core";
import { DOMParser, Fragment, type Schema } from "@tiptap/pm/model";
import { nothingShown, RAW_HTML_BLOCK, RAW_HTML_INLINE, schemaSaysAll } from "./rawHtml";
import { inlineTypesOf } from "./sourceParse";

/** The parts of the Markdown manager that read an HTML token; the rest of its steps stay its own. */
interface HtmlTokenReader {
  parseHTMLToken(token: MarkdownToken): JSONContent | JSONContent[] | null;
  isUnrecognizedHtml(html: string): boolean;
  htmlAsLiteralText(html: string, isBlock: boolean): JSONContent | null;
  toInlineContent(content: JSONContent[]): JSONContent[];
}

/** What the manager learns of a schema, each built from one it makes anew from the whole extension list when first needed: tens of milliseconds, while the document waits to load. */
interface SchemaSets {
  inlineNodeTypesCache: Set<string> | null;
  schemaParseDomTagsCache: Set<string> | null;
}

/** The manager's schema sets, as it builds them, from the editor's schema (the same extension list made it). */
function prefillSchemaSets(sets: SchemaSets, schema: Schema): void {
  const types = [...Object.values(schema.nodes), ...Object.values(schema.marks)];
  sets.inlineNodeTypesCache ??= new Set(inlineTypesOf(schema));
  sets.schemaParseDomTagsCache ??= new Set(
    types.flatMap((type) =>
      (type.spec.parseDOM ?? []).flatMap((rule) => {
        const tag = "tag" in rule && typeof rule.tag === "string" ? /^[a-zA-Z][\w-]*/.exec(rule.tag)?.[0] : undefined;
        return tag === undefined ? [] : [tag.toLowerCase()];
      }),
    ),
  );
}

export const HtmlTokens = Extension.create({
  name: "htmlTokens",
  // After the Markdown extension, whose manager this one adjusts.
  priority: 50,

  onBeforeCreate() {
    const { editor } = this;
    const reader = editor.markdown as unknown as HtmlTokenReader | undefined;
    if (reader === undefined) return;
    prefillSchemaSets(reader as unknown as SchemaSets, editor.schema);
    let parser: DOMParser | null = null;
    reader.parseHTMLToken = (token) => {
      const html = token.text ?? token.raw ?? "";
      if (html.trim() === "") return null;
      if (reader.isUnrecognizedHtml(html) || typeof window.DOMParser === "undefined") return reader.htmlAsLiteralText(html, token.block === true);
      parser ??= DOMParser.fromSchema(editor.schema);
      const given = elementFromString(html);
      const block = token.block === true;
      if (block && nothingShown(given)) return null;
      const parsed = parser.parse(given);
      const source = block ? html.replace(/\s+$/, "") : html;
      const raw: JSONContent = { type: block ? RAW_HTML_BLOCK : RAW_HTML_INLINE, attrs: { source } };
      if (block) return schemaSaysAll(editor.schema, given, parsed.content) ? (parsed.content.toJSON() as JSONContent[] | null) ?? [] : raw;
      const inline = reader.toInlineContent((parsed.content.toJSON() as JSONContent[] | null) ?? []);
      const drawn = Fragment.fromArray(inline.map((node) => editor.schema.nodeFromJSON(node)));
      if (!schemaSaysAll(editor.schema, given, drawn)) return raw;
      return inline.length > 0 ? inline : null;
    };
  },
});
