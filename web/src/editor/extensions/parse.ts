import { createNodeFromContent, type Editor, type JSONContent } from "@tiptap/core";
import { Fragment, type Node as ProseMirrorNode } from "@tiptap/pm/model";
import { Selection, type Transaction } from "@tiptap/pm/state";
import { recordSource } from "./keptSource";
import { keepLaidOut } from "./nearBlocks";
import { anchorsSet, newAnchorId } from "./outline";
import { normaliseLineEnds, parseSource, type LinkDefinitions, type SourceGroup } from "./sourceParse";

/** A block with an anchor on every heading it is or holds; one without any is given back as it is (most blocks of a long document). */
function withAnchors(node: JSONContent): JSONContent {
  if (node.type === "heading") {
    const id = newAnchorId();
    return { ...node, attrs: { ...node.attrs, id, "data-toc-id": id } };
  }
  const { content } = node;
  if (content === undefined) return node;
  let changed: JSONContent[] | null = null;
  for (let i = 0; i < content.length; i++) {
    const child = content[i] as JSONContent;
    const anchored = child.type === "text" ? child : withAnchors(child);
    if (changed === null && anchored !== child) changed = content.slice(0, i);
    changed?.push(anchored);
  }
  return changed === null ? node : { ...node, content: changed };
}

/**
 * Replaces the document with Markdown; `initial` loads a file: no change
 * event, nothing to undo. Every heading's outline anchor is set by the parse:
 * left to the outline, anchors come one editing step per heading, each step
 * copying the document, which is quadratic in a long file. The text is kept
 * as the source of the blocks it gave.
 */
export function setMarkdownContent(editor: Editor, markdown: string, initial = false): void {
  const text = normaliseLineEnds(markdown);
  const parsed = parseSource(editor, text);
  if (parsed === null) {
    setParsedContent(editor, markdown, initial);
    return;
  }
  setParsedContent(editor, { type: "doc", content: parsed.content.map(withAnchors) }, initial);
  recordSource(editor, parsed.groups === null ? null : { original: markdown, text, groups: parsed.groups, links: parsed.links }, initial);
}

/**
 * What a load of blocks from the parse tells the editor's plugins: their
 * headings have anchors of their own already, and no address in their text
 * is to be made a link (the text is as the file says). Each would otherwise
 * walk every block the load made.
 */
const asParsedLoad = (tr: Transaction): Transaction => anchorsSet(tr).setMeta("preventAutolink", true);

function setParsedContent(editor: Editor, content: JSONContent | string, initial: boolean): void {
  recordSource(editor, null, initial);
  const parsed = typeof content !== "string";
  editor
    .chain()
    .setMeta("addToHistory", !initial)
    .command(({ tr }) => {
      if (parsed) asParsedLoad(tr);
      return true;
    })
    .setContent(content, { contentType: parsed ? "json" : "markdown", emitUpdate: !initial })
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

/**
 * What makes the Markdown of one stretch mean something else once the text
 * is cut: a link reference definition (`[x]: …`) is found wherever in the
 * document it stands; an inline `<a ` tag left open turns off the linking of
 * bare addresses in every later paragraph.
 */
const REACHES_ACROSS = /\]:|<a\s/i;

/** Raw HTML blocks that run on, blank lines and all, until their end marker. */
const HTML_RUN = /^[ \t]*<(?:(script|pre|style|textarea)(?=[\s>]|$)|(!--)|(\?)|(!\[CDATA\[)|(![A-Za-z]))/i;

function htmlRunEnd(open: RegExpExecArray): RegExp {
  if (open[1] !== undefined) return new RegExp(`</${open[1]}>`, "i");
  if (open[2] !== undefined) return /-->/;
  if (open[3] !== undefined) return /\?>/;
  if (open[4] !== undefined) return /\]\]>/;
  return />/;
}

/** A line that begins a paragraph or an ATX heading, not a list item, quote, table, fence or HTML. */
const PLAIN_START = /^[#\p{L}]/u;

const isBlank = (line: string) => line.trim() === "";

/**
 * Finds where the document can be parsed on either side apart and give the
 * same blocks as parsed whole: the starts of lines that begin a heading or
 * a paragraph at the first column after a blank line, where every block
 * before has ended (a list ends there, and so does a quote, a table or an
 * indented code block), outside code fences, raw HTML that runs on, and
 * from a `$$` (a formula may span blank lines) to the next `$`. Returns
 * what gives the first such cut at or after an offset (the document's
 * length when there is none), reading the text only as far as that, for
 * offsets that only grow; null when something in the document reaches
 * across such cuts. The fence and HTML tracking only reads lines, so a
 * stretch is checked again when it is parsed (`parseStretch`).
 */
export function cutScanner(markdown: string): ((from: number) => number) | null {
  if (REACHES_ACROSS.test(markdown)) return null;
  let pos = 0;
  let fence = "";
  let htmlEnd: RegExp | null = null;
  /** Cuts are allowed again from here: the end of the line holding the `$` after a `$$`. */
  let formulaUntil = 0;
  let previousBlank = false;
  return (from) => {
    while (pos < markdown.length) {
      const newline = markdown.indexOf("\n", pos);
      const end = newline < 0 ? markdown.length : newline;
      const line = markdown.slice(pos, end);
      let cut = -1;
      if (fence !== "") {
        const close = FENCE_CLOSE.exec(line)?.[1];
        if (close !== undefined && close[0] === fence[0] && close.length >= fence.length) fence = "";
      } else if (htmlEnd !== null) {
        if (htmlEnd.test(line)) htmlEnd = null;
      } else {
        if (previousBlank && pos >= formulaUntil && pos > 0 && PLAIN_START.test(line)) cut = pos;
        fence = FENCE_OPEN.exec(line)?.[1] ?? "";
        const html = fence === "" ? HTML_RUN.exec(line) : null;
        if (html !== null) {
          const runEnd = htmlRunEnd(html);
          if (!runEnd.test(line.slice(html[0].length))) htmlEnd = runEnd;
        }
      }
      // The last `$$` of the line reaches furthest.
      const formula = line.lastIndexOf("$$");
      if (formula >= 0) {
        const close = markdown.indexOf("$", pos + formula + 2);
        const lineEnd = close < 0 ? -1 : markdown.indexOf("\n", close);
        formulaUntil = Math.max(formulaUntil, lineEnd < 0 ? markdown.length : lineEnd + 1);
      }
      previousBlank = isBlank(line);
      pos = end + 1;
      if (cut >= from) return cut;
    }
    return markdown.length;
  };
}

/** A heading line no document holds, parsed after a stretch: it must come out as the last block. */
function stretchEnd(markdown: string): string {
  let mark = "";
  do mark = `kw-stretch-end-${Math.random().toString(36).slice(2)}`;
  while (markdown.includes(mark));
  return mark;
}

/** The blocks of a stretch, with where the tokens that gave them stand in the whole text. */
export interface Stretch {
  blocks: JSONContent[];
  groups: SourceGroup[] | null;
  links: LinkDefinitions;
}

const shifted = (group: SourceGroup, by: number): SourceGroup => ({
  ...group,
  from: group.from + by,
  to: group.to + by,
  ...(group.items === undefined ? {} : { items: group.items.map((item) => ({ from: item.from + by, to: item.to + by })) }),
});

/**
 * The blocks of `markdown.slice(from, to)`, a stretch between two cuts (or
 * the document's ends), with heading anchors. A stretch that ends before
 * the document does is parsed with a heading after it, as the next
 * stretch's first line follows it in the whole: the blank lines before it
 * give the same blocks. Null when that heading does not come out last:
 * something of the stretch ran on into it (a fence or raw HTML the cuts
 * took for closed), so the cut was not sound.
 */
export function parseStretch(editor: Editor, markdown: string, from: number, to: number, mark: string): Stretch | null {
  const last = to >= markdown.length;
  const stretch = markdown.slice(from, to);
  const parsed = parseSource(editor, last ? stretch : `${stretch}# ${mark}\n`);
  if (parsed === null) return null;
  const blocks = parsed.content;
  let groups = parsed.groups;
  if (!last) {
    const end = blocks.pop();
    if (end?.type !== "heading" || end.content?.length !== 1 || end.content[0]?.text !== mark) return null;
    groups = groups?.slice(0, -1) ?? null;
  }
  return { blocks: blocks.map(withAnchors), groups: groups?.map((group) => shifted(group, from)) ?? null, links: parsed.links };
}

/** Where the first `count` blocks end: after them the editor may have put an empty paragraph, one to type in below the last block. */
function endOfBlocks(doc: ProseMirrorNode, count: number): number {
  let end = 0;
  for (let i = 0; i < Math.min(count, doc.childCount); i++) end += doc.child(i).nodeSize;
  return end;
}

/**
 * The rest of a document's blocks added after its beginning (which ends at
 * `end`) as part of its load: no change event, nothing to undo. The empty
 * paragraph the editor put after the beginning's last block, one to type in
 * below it, goes: it would stand amid the text; it comes back after the
 * document's last block when that one needs it, as after a whole load.
 */
function appendBlocks(editor: Editor, end: number, blocks: Fragment, placed: Selection): void {
  const { state } = editor;
  const tr = asParsedLoad(state.tr.replaceWith(end, state.doc.content.size, blocks)).setMeta("addToHistory", false).setMeta("preventUpdate", true);
  // The beginning on screen stays laid out: around the cursor, it would be drawn empty, then again once the page tells where the screen is.
  keepLaidOut(tr, { from: 0, to: end });
  // Loaded whole, the document has its selection at its end; one the reader made meanwhile stays.
  if (state.selection.eq(placed)) tr.setSelection(Selection.near(tr.doc.resolve(tr.doc.content.size)));
  editor.view.dispatch(tr);
}

/** Each step of a load in stretches parses for about this long before the page may paint and take input again. */
const STEP_MS = 12;
/** Stretches are parsed this much at a time at least: each parse has a cost of its own. */
const PARSE_CHARS = 4_096;

/**
 * Loads a long document in stretches (`cutScanner`): its beginning (to the
 * first cut from `chars` on) at once; the rest is parsed in steps of about
 * `STEP_MS`, each a task of its own, so the page paints, scrolls and
 * answers between them instead of freezing while the whole is parsed; then
 * its blocks are added after the beginning in one step, which first calls
 * `beforeRest` (the editor is made editable there: the page then styles the
 * blocks once, under an editable root, and an editable editor without the
 * focus leaves the page's selection unread, which costs a layout of the
 * whole when read from a read-only one) and then `onWhole`. No step is a
 * change or an undo step.
 * Returns what stops the load (the editor goes away meanwhile), or null
 * when the document cannot be cut near its beginning: the caller loads it
 * another way.
 */
export function loadInStretches(
  editor: Editor,
  markdown: string,
  chars: number,
  onWhole: () => void,
  beforeRest: () => void = () => undefined,
): (() => void) | null {
  const text = normaliseLineEnds(markdown);
  const nextCut = cutScanner(text);
  if (nextCut === null) return null;
  const first = nextCut(chars);
  if (first > 4 * chars || first >= text.length) return null;
  const mark = stretchEnd(text);
  const beginning = parseStretch(editor, text, 0, first, mark);
  if (beginning === null) return null;
  setParsedContent(editor, { type: "doc", content: beginning.blocks }, true);

  const end = endOfBlocks(editor.state.doc, beginning.blocks.length);
  const placed = editor.state.selection;
  const rest: ProseMirrorNode[] = [];
  let groups = beginning.groups;
  const links = { ...beginning.links };
  let from = first;
  /** Parses the next stretches, as far as the next cut `PARSE_CHARS` on; the rest in one piece where a cut is found unsound. */
  const parseNext = () => {
    let to = nextCut(from + PARSE_CHARS);
    let stretch = parseStretch(editor, text, from, to, mark);
    if (stretch === null) {
      to = text.length;
      stretch = parseStretch(editor, text, from, to, mark);
    }
    const blocks = stretch?.blocks ?? [];
    if (stretch !== null) for (const [label, definition] of Object.entries(stretch.links)) links[label] ??= definition;
    if (blocks.length > 0) Fragment.from(createNodeFromContent(blocks, editor.schema)).forEach((node) => rest.push(node));
    // Added in place: a copy per stretch would copy the groups of the whole document again and again.
    if (groups === null || stretch === null || stretch.groups === null) groups = null;
    else for (const group of stretch.groups) groups.push(group);
    from = to;
  };

  let stopped = false;
  const channel = new MessageChannel();
  const stop = () => {
    stopped = true;
    cancelAnimationFrame(frame);
    channel.port1.close();
  };
  channel.port1.onmessage = () => {
    if (stopped || editor.isDestroyed) return;
    if (from < text.length) {
      const deadline = performance.now() + STEP_MS;
      do parseNext();
      while (from < text.length && performance.now() < deadline);
      channel.port2.postMessage(null);
      return;
    }
    stop();
    beforeRest();
    appendBlocks(editor, end, Fragment.fromArray(rest), placed);
    recordSource(editor, groups === null ? null : { original: markdown, text, groups, links }, true);
    onWhole();
  };
  // The beginning is painted before the first step.
  const frame = requestAnimationFrame(() => channel.port2.postMessage(null));
  return stop;
}
