import { afterEach, describe, expect, it } from "vitest";
import type { Editor } from "@tiptap/core";
import { makeEditor } from "../testEditor";

const made: Editor[] = [];
afterEach(() => {
  for (const editor of made.splice(0)) editor.destroy();
});

function trip(markdown: string): string {
  const editor = makeEditor(markdown);
  made.push(editor);
  return editor.getMarkdown();
}

describe("Markdown round trip", { timeout: 30_000 }, () => {
  const cases: [string, string, string | RegExp][] = [
    ["headings", "# One\n\n## Two\n\n###### Six", "###### Six"],
    ["marks", "**b** *i* ~~s~~ `c` H<sub>2</sub>O x<sup>2</sup>", "H<sub>2</sub>O x<sup>2</sup>"],
    ["nested bullet list", "- a\n- b\n  - c", "  - c"],
    ["styled ordered list", '<ol data-list-style="upper-roman" class="list-style-upper-roman"><li><p>x</p></li></ol>', 'data-list-style="upper-roman"'],
    ["styled bullet list", '<ul data-list-style="square" class="list-style-square"><li><p>x</p></li></ul>', 'data-list-style="square"'],
    ["task list", "- [ ] open\n- [x] done", "- [x] done"],
    ["table", "| A | B |\n| --- | --- |\n| 1 | 2 |", /\| 1 +\| 2 +\|/],
    ["inline and block math", "Energy $E=mc^2$\n\n$$\n\\sum_{i=1}^{n} x_i\n$$", "$$\n\\sum_{i=1}^{n} x_i\n$$"],
    ["code with language", "```python\nprint('hi')\n```", "```python"],
    ["colour span", 'a <span style="color: #e60000">red</span> word', '<span style="color: #e60000">red</span>'],
    ["font and size", '<span style="font-family: SimSun; font-size: 24px">大字</span>', "font-size: 24px"],
    ["highlight with colour", '<mark data-color="#90caf9">blue</mark> and ==plain==', '<mark data-color="#90caf9">blue</mark>'],
    ["indentation", '<p style="padding-left:48px">indented</p>', "padding-left: 48px"],
    ["alignment", '<p style="text-align: right">right</p>\n\n<h2 style="text-align: center">Mid</h2>', 'text-align: center'],
    ["collapsible section", "<details><summary>More</summary><div data-type=\"detailsContent\"><p>hidden</p></div></details>", "<summary>More</summary>"],
    ["audio", '<div data-audio=""><audio controls="" src="https://a.example/x.mp3"></audio></div>', 'src="https://a.example/x.mp3"'],
    ["image", '![logo](https://a.example/logo.png "Logo")', '![logo](https://a.example/logo.png "Logo")'],
    ["link", "[site](https://a.example)", "[site](https://a.example)"],
    ["blockquote and rule", "> quoted\n\n---\n\nafter", "> quoted"],
    ["ordered list spanning blank lines", "1. one\n\n2. two\n\nafter", /1\. one\n+2\. two/],
    ["task list with a nested item", "- [ ] open\n  - [x] sub\n\nafter", "  - [x] sub"],
    ["table after a paragraph", "text\n\n| A |\n| --- |\n| 1 |\n\nafter", /\| 1 +\|/],
  ];

  it.each(cases)("%s is kept and stable after two trips", (_name, markdown, expected) => {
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
