// A streamed answer rendered block by block shows what the whole text shows,
// at every length it grows through.
import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Markdown } from "./Markdown";
import { MarkdownSplitter } from "./markdownBlocks";

const open = async () => null;

/**
 * Grows `text` through every `step`-th length (and, with `nearBreaks`, every
 * length near a line break, where blocks begin and end), and compares the
 * two renders at each.
 */
function grow(text: string, step = 1, nearBreaks = true) {
  const whole = render(<Markdown text="" openPath={open} />);
  const streamed = render(<Markdown text="" openPath={open} streaming />);
  const lengths = new Set<number>();
  for (let n = 1; n < text.length; n++) if (n % step === 0 || (nearBreaks && text.slice(n - 2, n + 2).includes("\n"))) lengths.add(n);
  lengths.add(text.length);
  for (const n of [...lengths].sort((a, b) => a - b)) {
    const prefix = text.slice(0, n);
    act(() => {
      whole.rerender(<Markdown text={prefix} openPath={open} />);
      streamed.rerender(<Markdown text={prefix} openPath={open} streaming />);
    });
    expect(streamed.container.innerHTML, JSON.stringify(prefix)).toBe(whole.container.innerHTML);
  }
  whole.unmount();
  streamed.unmount();
}

describe("streamed Markdown in blocks", () => {
  it.each([
    ["an ordered list whose next item comes after a blank line", "1. 甲\n\n2. 乙\n\n3\n\n下文"],
    ["a bullet list made loose by a later item", "- a\n- b\n\n- c\n\n  续\n\nx"],
    ["a paragraph that a table's delimiter row splits", "说明\n| a | b |\n| - | - |\n| 1 | 2 |\n\n后"],
    ["a heading that more text turns into a paragraph line", "段落\n\n#\n#x\n\n# 标题\n\n尾"],
    ["a setext heading", "标题\n---\n\n正文\n===\n\n- x"],
    ["a fence holding blank lines", "前\n\n```ts\nlet a;\n\n\nlet b;\n```\n\n后"],
    ["a math block holding blank lines", "前\n\n$$\na^2\n\n+ b^2\n$$\n\n后 $x$"],
    ["indented code", "前\n\n    code\n\n    more\n\n后"],
    ["a block quote and raw HTML, which is not shown", "> 引用\n\n> 再引\n\n<div>\n\nx\n</div>\n\n尾"],
  ])("%s", (_name, text) => grow(text));

  it("a long answer with tables, code, lists, math and links", () => {
    const parts: string[] = [];
    for (let i = 0; i < 1; i++) {
      parts.push(`## 第 ${i} 节\n这一段说明 **要点** 与 \`报告/季度-${i}.docx\`,见 https://example.com/${i}。`);
      parts.push(`| 区域 | 数 |\n|---|---:|\n| 华东 | ${i} |\n| 华南 | ${i * 2} |`);
      parts.push(`1. 第一\n2. 第二\n   - 嵌套 $x_${i}$\n3. 第三`);
      parts.push("```python\nprint('a')\n\nprint('b')\n```");
      parts.push(`$$\n\\sum_{k=0}^{${i}} k\n$$`);
      parts.push("- [ ] 待办\n- [x] 已办");
    }
    grow(parts.join("\n\n"), 7, false);
  });

  it("renders a text that defines links or notes whole, and starts again on a text that is no continuation", () => {
    const splitter = new MarkdownSplitter();
    expect(splitter.split("甲\n\n乙\n\n丙").finished).toEqual(["甲\n\n"]);
    expect(splitter.split("甲\n\n乙\n\n丙\n").finished).toEqual(["甲\n\n", "乙\n\n"]);
    expect(splitter.split("别的\n\n丁\n").finished).toEqual(["别的\n\n"]);
    expect(splitter.split("见 [文档][d]\n\n[d]: https://example.com\n\n后")).toEqual({
      finished: [],
      rest: "见 [文档][d]\n\n[d]: https://example.com\n\n后",
    });
    grow("见 [文档][d] 与脚注[^1]\n\n段\n\n[d]: https://example.com\n\n[^1]: 注\n\n尾", 3);
  });
});
