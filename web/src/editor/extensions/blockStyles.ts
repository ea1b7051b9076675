import { Extension } from "@tiptap/core";

/** Alignment has its own attribute; the rest of a paragraph's inline style is kept as text. */
const withoutAlignment = (style: string): string | null => {
  const kept = style
    .split(";")
    .map((part) => part.trim())
    .filter((part) => part !== "" && !/^text-align\s*:/i.test(part))
    .map((part) => part.replace(/\s*:\s*/, ":"));
  return kept.length === 0 ? null : kept.join(";");
};

/**
 * Paragraphs keep an inline style (indentation), bullet and ordered lists a
 * list style; both survive parsing and rendering.
 */
export const BlockStyles = Extension.create({
  name: "blockStyles",
  addGlobalAttributes() {
    return [
      {
        types: ["paragraph"],
        attributes: {
          style: {
            default: null,
            parseHTML: (element) => withoutAlignment(element.getAttribute("style") ?? ""),
            renderHTML: (attributes) => (typeof attributes.style === "string" && attributes.style !== "" ? { style: attributes.style } : {}),
          },
        },
      },
      {
        types: ["bulletList", "orderedList"],
        attributes: {
          listStyle: {
            default: null,
            parseHTML: (element) => element.getAttribute("data-list-style"),
            renderHTML: (attributes) =>
              typeof attributes.listStyle === "string" && attributes.listStyle !== ""
                ? { "data-list-style": attributes.listStyle, class: `list-style-${attributes.listStyle}` }
                : {},
          },
        },
      },
    ];
  },
});
