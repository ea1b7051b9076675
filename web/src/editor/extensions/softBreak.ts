/**
 * A soft line break: a line end inside a paragraph's source, which Markdown
 * reads as a space. Kept as a node of its own, a paragraph's lines stay as
 * written when the paragraph is edited: left as a line end in a text node,
 * the editor reads it back from the page as a hard break once the paragraph
 * is typed in.
 */
import { Node, type JSONContent } from "@tiptap/core";

export const SoftBreak = Node.create({
  name: "softBreak",
  inline: true,
  group: "inline",
  selectable: false,
  atom: true,

  parseHTML() {
    // Before the hard break's rule for every `br`.
    return [{ tag: "br[data-soft-break]", priority: 60 }];
  },

  renderHTML() {
    return ["br", { "data-soft-break": "" }];
  },

  renderText() {
    return "\n";
  },

  renderMarkdown: () => "\n",
});

const CODE = new Set(["codeBlock"]);

/** A text node split at its line ends into text and soft breaks, each with the text's marks. */
function split(text: JSONContent): JSONContent[] {
  const lines = (text.text ?? "").split("\n");
  return lines.flatMap((line, i) => {
    const parts: JSONContent[] = i === 0 ? [] : [{ type: "softBreak", ...(text.marks === undefined ? {} : { marks: text.marks }) }];
    if (line !== "") parts.push({ ...text, text: line });
    return parts;
  });
}

/**
 * Parsed blocks with every line end of their text (outside code) as a soft
 * break. A node holding no line end is given back as it is: a long document
 * is tens of thousands of blocks, and copying each on its load costs more
 * than the few that change.
 */
export function withSoftBreaks(node: JSONContent): JSONContent {
  const { content } = node;
  if (content === undefined || CODE.has(node.type ?? "")) return node;
  let changed: JSONContent[] | null = null;
  for (let i = 0; i < content.length; i++) {
    const child = content[i] as JSONContent;
    const parts = child.type === "text" ? (child.text?.includes("\n") === true ? split(child) : [child]) : [withSoftBreaks(child)];
    if (changed === null && (parts.length !== 1 || parts[0] !== child)) changed = content.slice(0, i);
    changed?.push(...parts);
  }
  return changed === null ? node : { ...node, content: changed };
}
