import { Node, mergeAttributes } from "@tiptap/core";

/** An audio player as a block; wrapped in a div so its Markdown form is an HTML block. */
export const Audio = Node.create({
  name: "audio",
  group: "block",
  atom: true,
  draggable: true,
  addAttributes() {
    return {
      src: {
        default: null,
        parseHTML: (element) => element.querySelector("audio")?.getAttribute("src") ?? element.getAttribute("src"),
      },
    };
  },
  parseHTML() {
    return [{ tag: "div[data-audio]" }, { tag: "audio[src]" }];
  },
  renderHTML({ HTMLAttributes }) {
    const { src } = HTMLAttributes as { src?: string };
    return ["div", mergeAttributes({ "data-audio": "" }), ["audio", { controls: "", preload: "none", src: src ?? "" }]];
  },
});
