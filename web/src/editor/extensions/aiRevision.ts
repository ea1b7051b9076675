import { Mark, mergeAttributes } from "@tiptap/core";

/**
 * Text written by the AI, kept marked until the person accepts or rejects
 * it. It has no Markdown form: a save while a revision is pending writes the
 * plain text.
 */
export const AiRevision = Mark.create({
  name: "aiRevision",
  inclusive: false,
  addAttributes() {
    return {
      type: {
        default: "insert",
        parseHTML: (element) => element.getAttribute("data-ai-revision") ?? "insert",
        renderHTML: (attributes) => ({ "data-ai-revision": String(attributes.type ?? "insert") }),
      },
    };
  },
  parseHTML() {
    return [{ tag: "span[data-ai-revision]" }];
  },
  renderHTML({ HTMLAttributes }) {
    return ["span", mergeAttributes(HTMLAttributes), 0];
  },
});
