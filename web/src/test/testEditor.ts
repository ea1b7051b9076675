import { Editor } from "@tiptap/core";
import { Selection } from "@tiptap/pm/state";
import { afterEach } from "vitest";
import { createEditorExtensions } from "../editor/extensions";
import { setMarkdownContent } from "../editor/extensions/parse";

/** A real editor on a detached element, loaded from Markdown as a file is, the cursor at its start. */
export function makeEditor(markdown = ""): Editor {
  const element = document.createElement("div");
  document.body.appendChild(element);
  const editor = new Editor({ element, extensions: createEditorExtensions({ placeholder: "" }) });
  setMarkdownContent(editor, markdown, true);
  // A document may open with a block that holds no text (a formula, a sound): its start is where a cursor can be.
  editor.view.dispatch(editor.state.tr.setSelection(Selection.atStart(editor.state.doc)));
  return editor;
}

/** For a test file: makes editors as `makeEditor` does, each destroyed after its test. */
export function editorsPerTest(): (markdown?: string) => Editor {
  const made: Editor[] = [];
  afterEach(() => {
    for (const editor of made.splice(0)) editor.destroy();
  });
  return (markdown = "") => {
    const editor = makeEditor(markdown);
    made.push(editor);
    return editor;
  };
}
