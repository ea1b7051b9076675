/**
 * Splits a streamed answer's Markdown into the blocks that later text can no
 * longer change and the growing rest, so that a render per piece costs the
 * rest alone: rendered one by one and joined by a line feed, the finished
 * blocks and the rest give what the whole text gives.
 *
 * A top-level block is finished once a later block has begun after a blank
 * line and that later block's first line is complete. Before that, more
 * text may still join it: a paragraph's next line, a list's next item (which
 * may make the whole list loose), a table's delimiter row. A blank line ends
 * every block but a list or a fence, and those go on only through lines that
 * would not begin a block of their own at the top level.
 *
 * Link and footnote definitions act on the whole text: an answer that may
 * hold one is not split.
 */
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import remarkParse from "remark-parse";
import { unified } from "unified";

const parser = unified().use(remarkParse).use(remarkGfm).use(remarkMath).freeze();

/** A definition ("[label]: …", "[^note]: …") may stand here; the test errs towards yes. */
const MAY_DEFINE = /\[[^\]\n]*\]:/;
const BLANK_LINE = /\n[ \t]*\n/;
const LINE_END = /[\r\n]/;

export interface MarkdownSplit {
  /** The finished blocks' sources, in order. */
  finished: readonly string[];
  /** What follows them; empty only when the text has no block at all. */
  rest: string;
}

const lineStart = (text: string, offset: number): number => text.lastIndexOf("\n", offset - 1) + 1;

/** The line starts in `text` where its finished blocks end, in order. */
function finishedCuts(text: string): number[] {
  const nodes = parser.parse(text).children;
  const cuts: number[] = [];
  let finished = 0;
  for (let i = 1; i < nodes.length; i++) {
    const before = nodes[i - 1]?.position?.end.offset;
    const start = nodes[i]?.position?.start.offset;
    if (before === undefined || start === undefined) break;
    if (!BLANK_LINE.test(text.slice(before, start))) continue;
    cuts.push(lineStart(text, start));
    if (text.includes("\n", start)) finished = cuts.length;
  }
  return cuts.slice(0, finished);
}

/**
 * Keeps the split of one growing text: each call parses only what follows
 * the blocks already finished, as long as the new text begins with them.
 */
export class MarkdownSplitter {
  private blocks: string[] = [];
  /** The finished blocks' text. */
  private done = "";
  private whole = false;
  private last: { text: string; split: MarkdownSplit } | null = null;

  split(text: string): MarkdownSplit {
    if (this.last?.text === text) return this.last.split;
    const split = this.splitAfresh(text);
    this.last = { text, split };
    return split;
  }

  private splitAfresh(text: string): MarkdownSplit {
    if (this.whole || MAY_DEFINE.test(text)) {
      this.whole = true;
      return { finished: [], rest: text };
    }
    // A block is finished only once the first line of the block after it is
    // complete: until a line ends, the finished blocks stay as they were.
    const before = this.last;
    if (before !== null && text.startsWith(before.text) && !LINE_END.test(text.slice(before.text.length))) {
      return { finished: before.split.finished, rest: before.split.rest + text.slice(before.text.length) };
    }
    if (!text.startsWith(this.done)) {
      this.blocks = [];
      this.done = "";
    }
    const rest = text.slice(this.done.length);
    let from = 0;
    const fresh: string[] = [];
    for (const cut of finishedCuts(rest)) {
      fresh.push(rest.slice(from, cut));
      from = cut;
    }
    if (fresh.length > 0) {
      this.blocks = [...this.blocks, ...fresh];
      this.done += rest.slice(0, from);
    }
    return { finished: this.blocks, rest: rest.slice(from) };
  }
}
