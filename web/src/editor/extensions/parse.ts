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

export interface PreviewLimits {
  /** Documents longer than this show their beginning before the whole is in. */
  from: number;
  /** About this much of the beginning is shown first: several screens. */
  chars: number;
}

export const PREVIEW_LIMITS: PreviewLimits = { from: 131_072, chars: 6_144 };

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})/;
const FENCE_CLOSE = /^ {0,3}(`{3,}|~{3,})\s*$/;

/**
 * The beginning of a long document to show while the whole is parsed and
 * laid out: ended at the first blank line past `chars` that is not inside a
 * code fence. Null for a short document, or when no such line comes within
 * four times `chars`. It is only shown: the editor is then loaded from the
 * whole text, so a beginning cut inside some other block only looks
 * different for that moment.
 */
export function previewOf(markdown: string, { from, chars }: PreviewLimits = PREVIEW_LIMITS): string | null {
  if (markdown.length <= from) return null;
  let fence = "";
  for (let pos = 0; pos < 4 * chars; ) {
    const newline = markdown.indexOf("\n", pos);
    if (newline < 0) return null;
    const line = markdown.slice(pos, newline);
    if (fence === "") {
      if (pos >= chars && line.trim() === "") return markdown.slice(0, pos);
      fence = FENCE_OPEN.exec(line)?.[1] ?? "";
    } else {
      const close = FENCE_CLOSE.exec(line)?.[1];
      if (close !== undefined && close[0] === fence[0] && close.length >= fence.length) fence = "";
    }
    pos = newline + 1;
  }
  return null;
}
