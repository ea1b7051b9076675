/**
 * What the editor offers its host and, through the host, the editor bridge.
 * Plain TypeScript over a framework editor, so it is tested without React.
 */
import type { Editor, JSONContent } from "@tiptap/core";
import { setMarkdownContent } from "../extensions/parse";
import { runBatch, runCommand, type EditorCommand } from "../registry";

export interface EditorHandle {
  getEditor: () => Editor | null;
  getMarkdown: () => string;
  getJSON: () => JSONContent | null;
  getText: () => string;
  setMarkdown: (markdown: string) => void;
  appendText: (text: string) => void;
  beginRevision: (previousMarkdown: string, fromPosition: number) => boolean;
  acceptAllRevisions: () => void;
  rejectAllRevisions: () => void;
  dispatch: (command: EditorCommand) => boolean;
  dispatchBatch: (commands: readonly EditorCommand[]) => boolean;
  focus: () => void;
  isFocused: () => boolean;
  isReady: () => boolean;
}

export function createEditorHandle(
  getEditor: () => Editor | null,
  onCommand?: (command: EditorCommand) => void,
): EditorHandle {
  /** The text before an AI write, put back on rejection. */
  let revisionBase: string | null = null;
  const ready = (): Editor | null => {
    const editor = getEditor();
    return editor === null || editor.isDestroyed ? null : editor;
  };

  return {
    getEditor: ready,
    getMarkdown: () => ready()?.getMarkdown() ?? "",
    getJSON: () => ready()?.getJSON() ?? null,
    getText: () => ready()?.getText() ?? "",
    setMarkdown: (markdown) => {
      const editor = ready();
      if (editor !== null) setMarkdownContent(editor, markdown);
    },
    appendText: (text) => {
      const editor = ready();
      if (editor === null || text === "") return;
      const end = editor.state.doc.content.size;
      editor
        .chain()
        .setTextSelection(end)
        .insertContent({ type: "text", text })
        .run();
    },
    beginRevision: (previousMarkdown, fromPosition) => {
      const editor = ready();
      const mark = editor?.schema.marks.aiRevision;
      if (editor === null || mark === undefined) return false;
      const start = Math.max(1, fromPosition);
      const end = editor.state.doc.content.size;
      // A range with no text in it (only block boundaries) holds nothing to mark.
      if (start >= end || editor.state.doc.textBetween(start, end, "\n", "\n") === "") return false;
      editor.view.dispatch(editor.state.tr.addMark(start, end, mark.create({ type: "insert" })));
      revisionBase = previousMarkdown;
      return true;
    },
    acceptAllRevisions: () => {
      const editor = ready();
      const mark = editor?.schema.marks.aiRevision;
      revisionBase = null;
      if (editor === null || mark === undefined) return;
      editor.view.dispatch(editor.state.tr.removeMark(0, editor.state.doc.content.size, mark));
    },
    rejectAllRevisions: () => {
      const base = revisionBase ?? "";
      revisionBase = null;
      const editor = ready();
      if (editor !== null) setMarkdownContent(editor, base);
    },
    dispatch: (command) => {
      const applied = runCommand(ready(), command);
      if (applied) onCommand?.(command);
      return applied;
    },
    dispatchBatch: (commands) => {
      const applied = runBatch(ready(), commands);
      if (applied) for (const command of commands) onCommand?.(command);
      return applied;
    },
    focus: () => {
      ready()?.commands.focus();
    },
    isFocused: () => ready()?.isFocused ?? false,
    isReady: () => ready() !== null,
  };
}
