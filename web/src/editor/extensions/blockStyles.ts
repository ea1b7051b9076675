import { Extension } from "@tiptap/core";
import { textStyleOnly } from "./safeStyle";

/**
 * Paragraphs keep the text properties of an inline style (indentation;
 * alignment has an attribute of its own), bullet and ordered lists a list
 * style; both survive parsing and rendering.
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
            parseHTML: (element) => textStyleOnly(element.getAttribute("style") ?? ""),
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
