import { afterEach, describe, expect, it } from "vitest";
import type { Editor } from "@tiptap/core";
import { makeEditor } from "../testEditor";
import { roundTripCases } from "./markdownCases";

const made: Editor[] = [];
afterEach(() => {
  for (const editor of made.splice(0)) editor.destroy();
});

/** The document written whole by the serialiser, as every block changed since the load is. */
function trip(markdown: string): string {
  const editor = makeEditor(markdown);
  made.push(editor);
  return editor.markdown?.serialize(editor.getJSON()) ?? "";
}

describe("Markdown round trip", { timeout: 30_000 }, () => {

  it.each(roundTripCases)("%s is kept and stable after two trips", (_name, markdown, expected) => {
    const once = trip(markdown);
    if (typeof expected === "string") expect(once).toContain(expected);
    else expect(once).toMatch(expected);
    expect(trip(once)).toBe(once);
  });

  it("reads a list that ends where an unindented line follows a blank line", () => {
    const doc = makeEditor("1. one\n\n2. two\n\nafter\n\n- [ ] task\n\nend").getJSON();
    expect(doc.content?.map((n) => n.type)).toEqual(["orderedList", "paragraph", "taskList", "paragraph"]);
  });

  it("each editor's parser holds its rules once, however many editors came before", () => {
    const rules = (editor: Editor) => {
      const { block = [], inline = [] } = editor.markdown?.instance.defaults.extensions ?? {};
      return block.length + inline.length;
    };
    const first = makeEditor("# One");
    const once = rules(first);
    made.push(first, makeEditor("# Two"));
    const third = makeEditor("# Three");
    made.push(third);
    expect(once).toBeGreaterThan(0);
    expect(rules(third)).toBe(once);
  });

  it("HTML from a file keeps only what the schema knows", () => {
    const once = trip('<p onclick="x()">text</p>\n\n<img src="x" onerror="alert(1)">\n\n<script>alert(2)</script>');
    expect(once).not.toMatch(/onclick|onerror/);
    expect(once).not.toContain("<script>alert");
  });
});
