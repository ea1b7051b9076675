import { Editor } from "@tiptap/core";
import { createEditorExtensions } from "./extensions";

/** A real editor on a detached element, loaded from Markdown. */
export function makeEditor(markdown = ""): Editor {
  const element = document.createElement("div");
  document.body.appendChild(element);
  return new Editor({
    element,
    extensions: createEditorExtensions({ placeholder: "" }),
    content: markdown,
    contentType: "markdown",
  });
}
