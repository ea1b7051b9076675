/**
 * What the editor keeps of a style that comes with raw HTML in a file: text
 * properties with plain values. A file's style could otherwise lift a block
 * out of the text and over the whole window, its close button included
 * (`position`, `inset`, `z-index`), or fetch from the network (`url()`).
 */

/** The properties a paragraph may carry: its indentation and how its text looks. */
const TEXT_PROPERTIES = new Set([
  "padding-left",
  "text-indent",
  "color",
  "background-color",
  "font-family",
  "font-size",
  "font-weight",
  "font-style",
  "line-height",
  "letter-spacing",
  "text-decoration",
]);

/** Colour functions, the only calls a value may hold. */
const COLOUR_CALL = String.raw`(?:rgba?|hsla?)\([\d\s.,%/+-]*\)`;

/** Words, numbers with units, `#` colours, quoted font names and colour functions: nothing that fetches, computes or escapes. */
const PLAIN_VALUE = new RegExp(String.raw`^(?:[\w\s#%.,'"+-]|${COLOUR_CALL})*$`);

/** A colour as a value of its own: a `#` colour, a named one or a colour function. */
const COLOUR = new RegExp(String.raw`^(?:#[0-9a-f]{3,8}|[a-z]+|${COLOUR_CALL})$`, "i");

/** The text properties of a style, `property:value` joined by `;`; null when none is left. */
export function textStyleOnly(style: string): string | null {
  const kept = style.split(";").flatMap((part) => {
    const colon = part.indexOf(":");
    if (colon <= 0) return [];
    const property = part.slice(0, colon).trim().toLowerCase();
    const value = part.slice(colon + 1).trim();
    return TEXT_PROPERTIES.has(property) && value !== "" && PLAIN_VALUE.test(value) ? [`${property}:${value}`] : [];
  });
  return kept.length === 0 ? null : kept.join(";");
}

/** The value when it is a colour and nothing else, else null: it is put into a style as it is. */
export function colourOnly(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const colour = value.trim();
  return COLOUR.test(colour) ? colour : null;
}
