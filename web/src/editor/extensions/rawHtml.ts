/**
 * HTML of a file that the editor cannot show as rich text, kept as written.
 * Read into the schema, `<p align="center"><a href…><img…></a></p>` lost
 * its link (a link marks text, not an image), `<kbd>` and comments
 * were dropped, `<pre>` became a code block of other text: an edit in the
 * block then wrote it without them. Such HTML is a node of its own holding
 * its source, shown as that source (never drawn as HTML) and written back
 * as it was.
 *
 * HTML is read into the schema only when the schema says all of it: the
 * nodes it gives, drawn as HTML again, hold every element of it (the same
 * tag, each of its attributes with the same value; the editor may add
 * more) in the same order, with the same text directly in each. What the
 * editor drops from a file on purpose is not counted: scripts and styles,
 * handlers (`onclick`), and the parts of a style or colour that could lift
 * a block over the window or fetch (`safeStyle`).
 */
import { Node, type JSONContent } from "@tiptap/core";
import { DOMSerializer, type Fragment, type Schema } from "@tiptap/pm/model";
import { colourOnly, textStyleOnly } from "./safeStyle";

/** Tags the schema draws under another name for the same thing. */
const SAME_AS: Record<string, string> = { b: "strong", i: "em", del: "s", strike: "s" };

/** Elements the editor never shows: dropped from a file on purpose. */
const NOT_SHOWN = new Set(["script", "style", "template", "noscript"]);

const tagOf = (element: Element): string => {
  const tag = element.tagName.toLowerCase();
  return SAME_AS[tag] ?? tag;
};

/** The text directly in `node` (not in its elements), its white space run together. */
function directText(node: ParentNode): string {
  let text = "";
  for (const child of Array.from(node.childNodes)) if (child.nodeType === 3) text += child.textContent ?? "";
  return text.replace(/\s+/g, " ").trim();
}

/** Whether the style `drawn` has holds the part of `given`'s style that the editor keeps. */
function sameStyle(given: Element, drawn: Element): boolean {
  const kept = textStyleOnly(given.getAttribute("style") ?? "");
  if (kept === null) return true;
  const wanted = given.ownerDocument.createElement("span").style;
  wanted.cssText = kept;
  const have = (drawn as HTMLElement).style;
  for (let i = 0; i < wanted.length; i++) {
    const property = wanted.item(i);
    if (have.getPropertyValue(property) !== wanted.getPropertyValue(property)) return false;
  }
  return true;
}

function sameAttribute(drawn: Element, name: string, value: string, given: Element): boolean {
  if (name.startsWith("on")) return true;
  if (name === "style") return sameStyle(given, drawn);
  if (name === "class") return value.split(/\s+/).every((one) => one === "" || drawn.classList.contains(one));
  if (name === "data-color") {
    const colour = colourOnly(value);
    return colour === null || drawn.getAttribute(name) === colour;
  }
  return drawn.getAttribute(name) === value;
}

const sameAttributes = (given: Element, drawn: Element): boolean =>
  Array.from(given.attributes).every(({ name, value }) => sameAttribute(drawn, name.toLowerCase(), value, given));

/** Whether `drawn` holds all that `given` says: see the module's comment. */
function holdsAll(given: ParentNode, drawn: ParentNode): boolean {
  if (directText(given) !== directText(drawn)) return false;
  const drawnElements = Array.from(drawn.children);
  let at = 0;
  for (const child of Array.from(given.childNodes)) {
    if (child.nodeType === 8) return false;
    if (child.nodeType !== 1 || NOT_SHOWN.has((child as Element).tagName.toLowerCase())) continue;
    const element = child as Element;
    while (at < drawnElements.length && tagOf(drawnElements[at] as Element) !== tagOf(element)) at++;
    const match = drawnElements[at];
    if (match === undefined || !sameAttributes(element, match) || !holdsAll(element, match)) return false;
    at++;
  }
  return true;
}

/** `drawn` with each of its paragraphs replaced by what it holds. */
function withoutParagraphs(drawn: ParentNode, document: Document): DocumentFragment {
  const out = document.createDocumentFragment();
  for (const child of Array.from(drawn.childNodes)) {
    if (child.nodeType === 1 && (child as Element).tagName === "P") out.append(...Array.from(child.childNodes));
    else out.append(child);
  }
  return out;
}

/**
 * Whether `content`, drawn as HTML with the schema, says all that the parsed
 * HTML `given` says. Inline content the HTML has outside any block (an
 * `<img>` of its own) is read into a paragraph: one the HTML did not have.
 */
export function schemaSaysAll(schema: Schema, given: Element, content: Fragment): boolean {
  const drawn = DOMSerializer.fromSchema(schema).serializeFragment(content, { document: given.ownerDocument });
  if (holdsAll(given, drawn)) return true;
  const paragraphGiven = Array.from(given.children).some((child) => child.tagName === "P");
  return !paragraphGiven && holdsAll(given, withoutParagraphs(drawn, given.ownerDocument));
}

/** Whether parsed HTML holds nothing shown: comments, scripts and styles, white space. */
export const nothingShown = (given: Element): boolean =>
  Array.from(given.childNodes).every(
    (child) => child.nodeType === 8 || (child.nodeType === 1 ? NOT_SHOWN.has((child as Element).tagName.toLowerCase()) : (child.textContent ?? "").trim() === ""),
  );

export const RAW_HTML_BLOCK = "rawHtmlBlock";
export const RAW_HTML_INLINE = "rawHtmlInline";

const sourceAttribute = {
  source: { default: "", parseHTML: (element: HTMLElement) => element.textContent ?? "", rendered: false },
};

/** A node holding HTML as written: drawn as its source in `tag`, written back as it was. */
const rawHtmlNode = (name: string, tag: "div" | "span", inline: boolean) =>
  Node.create({
    name,
    group: inline ? "inline" : "block",
    inline,
    atom: true,
    selectable: true,
    draggable: !inline,

    addAttributes: () => sourceAttribute,

    parseHTML: () => [{ tag: `${tag}[data-raw-html]`, priority: 60 }],

    renderHTML({ node }) {
      return [tag, { "data-raw-html": "", class: "raw-html" }, String(node.attrs.source)];
    },

    renderText: ({ node }) => String(node.attrs.source),

    renderMarkdown: (node: JSONContent) => String(node.attrs?.source ?? ""),
  });

export const RawHtmlBlock = rawHtmlNode(RAW_HTML_BLOCK, "div", false);
export const RawHtmlInline = rawHtmlNode(RAW_HTML_INLINE, "span", true);
