import { afterEach, describe, expect, it } from "vitest";
import type { Editor, JSONContent } from "@tiptap/core";
import type { Node as ProseMirrorNode } from "@tiptap/pm/model";
import { CellSelection, TableMap } from "@tiptap/pm/tables";
import { makeEditor } from "../../test/testEditor";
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

  // The parser asks these tokenizers only where the text begins with their mark (`markdownParser.ts`).
  it.each([
    ["a highlight mid-line", "before ==lit== after", '"marks":[{"type":"highlight","attrs":{"color":null}}],"text":"lit"'],
    ["an underline mid-line", "before ++under++ after", '"marks":[{"type":"underline"}],"text":"under"'],
    ["a formula mid-line", "cost $x^2$ here", '{"type":"inlineMath","attrs":{"latex":"x^2"}}'],
    ["a video after a paragraph", 'text\n\n:::youtube {src="https://www.youtube.com/watch?v=x"} :::\n\nafter', '{"type":"youtube","attrs":{"src":"https://www.youtube.com/watch?v=x"'],
    ["the marks alone", "a == b and c ++ d and $5 and ::: x", '"text":"a == b and c ++ d and $5 and ::: x"'],
  ])("reads %s where its mark begins", (_name, markdown, found) => {
    const editor = makeEditor(markdown);
    made.push(editor);
    expect(JSON.stringify(editor.getJSON())).toContain(found);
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

  describe("a table with merged cells keeps every cell in its column", () => {
    const grid = "| A | B | C |\n| --- | --- | --- |\n| a1 | b1 | c1 |\n| a2 | b2 | c2 |\n";

    /** Each cell's text at the column and row where it starts. */
    function layout(doc: ProseMirrorNode): string[] {
      const table = doc.firstChild;
      if (table?.type.name !== "table") return [];
      const map = TableMap.get(table);
      const cells: string[] = [];
      table.descendants((node, pos) => {
        if (!["tableCell", "tableHeader"].includes(node.type.name)) return true;
        const { left, top } = map.findCell(pos);
        cells.push(`${node.textContent.replace(/\s+/g, "")}@${top},${left}`);
        return false;
      });
      return cells.sort();
    }

    it.each([
      ["across columns", "a1", "b1"],
      ["across rows", "b1", "b2"],
    ])("%s", (_name, from, to) => {
      const editor = makeEditor(grid);
      made.push(editor);
      const at: Record<string, number> = {};
      editor.state.doc.descendants((node, pos) => {
        if (node.type.name === "tableCell") at[node.textContent] = pos;
      });
      editor.view.dispatch(editor.state.tr.setSelection(CellSelection.create(editor.state.doc, at[from] ?? 0, at[to] ?? 0)));
      expect(editor.commands.mergeCells()).toBe(true);
      const merged = layout(editor.state.doc);
      const saved = editor.getMarkdown();
      const reopened = makeEditor(saved);
      made.push(reopened);
      expect(layout(reopened.state.doc)).toEqual(merged);
      expect(merged).toContain("c1@1,2");
      expect(trip(saved).trim()).toBe(saved.trim());
    });
  });

  it.each([
    ["a space", "https://example.com/a b"],
    ["an unbalanced parenthesis", "https://example.com/a)b"],
    ["angle brackets and a backslash", "https://example.com/<x>\\y"],
    ["balanced parentheses, written bare", "https://en.wikipedia.org/wiki/Foo_(bar)"],
  ])("a link address with %s reads back whole", (_name, href) => {
    const editor = makeEditor("");
    made.push(editor);
    const link: JSONContent = { type: "text", text: "t", marks: [{ type: "link", attrs: { href } }] };
    editor.commands.setContent({ type: "doc", content: [{ type: "paragraph", content: [link] }] });
    const saved = editor.getMarkdown();
    if (!/[ <>)]/.test(href.replace("(bar)", ""))) expect(saved).toContain(`(${href})`);
    const reopened = makeEditor(saved);
    made.push(reopened);
    const marks = reopened.getJSON().content?.[0]?.content?.[0]?.marks;
    expect(marks?.[0]?.attrs?.href).toBe(href);
  });

  it.each([
    ["a space", "images/my photo.png", ""],
    ["an unbalanced parenthesis", "https://example.com/a)b.png", ""],
    ["angle brackets and a backslash", "https://example.com/<x>\\y.png", ""],
    ["a space and a title", "图 片/截 图.png", "标题"],
    ["a title with quotes", "https://example.com/x.png", 'say "cheese" \\ now'],
    ["balanced parentheses, written bare", "https://example.com/p_(1).png", ""],
  ])("an image address with %s reopens as the same image", (_name, src, title) => {
    const editor = makeEditor("");
    made.push(editor);
    const image: JSONContent = { type: "image", attrs: { src, alt: "alt text", title: title === "" ? null : title } };
    editor.commands.setContent({ type: "doc", content: [image] });
    const saved = editor.getMarkdown();
    if (!/[ <>)]/.test(src.replace("(1)", ""))) expect(saved).toContain(`(${src}`);
    const reopened = makeEditor(saved);
    made.push(reopened);
    let found: Record<string, unknown> | null = null;
    reopened.state.doc.descendants((node) => {
      if (node.type.name === "image") found = node.attrs;
    });
    expect(found).toMatchObject({ src, alt: "alt text", title: title === "" ? null : title });
  });
});
