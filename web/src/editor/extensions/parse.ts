import type { Editor, JSONContent } from "@tiptap/core";
import { newAnchorId } from "./outline";

function withAnchors(node: JSONContent): JSONContent {
  const children = node.content?.map(withAnchors);
  const copy: JSONContent = children === undefined ? { ...node } : { ...node, content: children };
  if (node.type === "heading") {
    const id = newAnchorId();
    copy.attrs = { ...node.attrs, id, "data-toc-id": id };
  }
  return copy;
}

/**
 * Markdown as a document with every heading's outline anchor already set:
 * left to the outline, anchors come one editing step per heading, each step
 * copying the document, which is quadratic in a long file.
 */
function parseMarkdown(editor: Editor, markdown: string): JSONContent | string {
  const manager = editor.markdown;
  if (manager === undefined) return markdown;
  return withAnchors(manager.parse(markdown));
}

/** Replaces the document with Markdown; `initial` loads a file: no change event, nothing to undo. */
export function setMarkdownContent(editor: Editor, markdown: string, initial = false): void {
  const content = parseMarkdown(editor, markdown);
  editor
    .chain()
    .setMeta("addToHistory", !initial)
    .setContent(content, { contentType: typeof content === "string" ? "markdown" : "json", emitUpdate: !initial })
    .run();
}
