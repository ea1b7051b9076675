/**
 * Character references as Markdown reads them: a name the HTML list holds,
 * or a decimal or hexadecimal code point, each ended by a semicolon.
 */
import { Extension, type Editor, type JSONContent } from "@tiptap/core";

const REFERENCE = /&(?:#[xX]([0-9a-fA-F]{1,6})|#([0-9]{1,7})|([A-Za-z][A-Za-z0-9]{1,31}));/g;

/**
 * Names already read: a file may hold thousands of `&nbsp;` or `&lt;`, and
 * each reading makes an element. The names a reader knows are a fixed list;
 * past about twice its size the rest are read each time, so made-up names
 * cannot grow it.
 */
const namesRead = new Map<string, string | null>();
const MOST_NAMES_KEPT = 4_096;

function characterOfName(reference: string): string | null {
  const known = namesRead.get(reference);
  if (known !== undefined) return known;
  const character = readName(reference);
  if (namesRead.size < MOST_NAMES_KEPT) namesRead.set(reference, character);
  return character;
}

/** A name is read with the page's own HTML reader, which holds the whole list. */
function readName(reference: string): string | null {
  const reader = document.createElement("textarea");
  reader.innerHTML = reference;
  const value = reader.value;
  // The reader also takes an older name that only begins the reference (`&notit;` read as `¬it;`): that is no character.
  return value === reference || (value.length > 1 && value.endsWith(";")) ? null : value;
}

function characterOfCode(code: number): string {
  const invalid = code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff);
  return String.fromCodePoint(invalid ? 0xfffd : code);
}

/** `text` with each character reference it holds replaced by its character; what only looks like one stays. */
export function decodeCharacterReferences(text: string): string {
  if (!text.includes("&")) return text;
  return text.replace(REFERENCE, (reference: string, hex?: string, decimal?: string) => {
    if (hex !== undefined) return characterOfCode(Number.parseInt(hex, 16));
    if (decimal !== undefined) return characterOfCode(Number.parseInt(decimal, 10));
    return characterOfName(reference) ?? reference;
  });
}

/** The part of the Markdown manager that writes a text node. */
interface TextWriter {
  codeTypes: Set<string>;
  encodeTextForMarkdown(text: string, node: JSONContent, parent?: JSONContent): string;
}

/** How a text stands in code: not at all, in a code span, in a code block. */
export type CodeContext = "none" | "span" | "block";

/** Makes the editor's Markdown writer pass each text it writes through `adjust` as well. */
export function adjustWrittenText(editor: Editor, adjust: (written: string, node: JSONContent, parent: JSONContent | undefined, code: CodeContext) => string): void {
  const manager = editor.markdown as unknown as TextWriter | undefined;
  if (manager === undefined) return;
  const write = manager.encodeTextForMarkdown.bind(manager);
  const codeOf = (node: JSONContent, parent?: JSONContent): CodeContext => {
    if (parent?.type !== undefined && manager.codeTypes.has(parent.type)) return "block";
    return (node.marks ?? []).some((mark) => manager.codeTypes.has(mark.type)) ? "span" : "none";
  };
  manager.encodeTextForMarkdown = (text, node, parent) => adjust(write(text, node, parent), node, parent, codeOf(node, parent));
}

/**
 * A no-break space is written as its reference, as files write it: the
 * character itself cannot be told from a space in the file.
 */
export const CharacterReferences = Extension.create({
  name: "characterReferences",
  // After the Markdown extension, whose manager this one adjusts.
  priority: 50,

  onBeforeCreate() {
    // Code keeps its text as it is.
    adjustWrittenText(this.editor, (written, _node, _parent, code) =>
      code === "none" && written.includes("\u00a0") ? written.replace(/\u00a0/g, "&nbsp;") : written,
    );
  },
});
