import type { Editor } from "@tiptap/core";
import type { Node as ProseMirrorNode } from "@tiptap/pm/model";

export interface Counts {
  characters: number;
  words: number;
}

/**
 * The counts of the whole text, summed over its top-level blocks: a block's
 * text is counted once per node, so after a key only the block it changed is
 * counted again, not the whole document. The sums are the whole's: the
 * counter puts a space between blocks, which adds no character and parts
 * every word.
 */
export function countsOf(editor: Editor, counted: WeakMap<ProseMirrorNode, Counts>): Counts {
  const storage = editor.storage.characterCount;
  const sum = { characters: 0, words: 0 };
  editor.state.doc.forEach((block) => {
    let counts = counted.get(block);
    if (counts === undefined) {
      counts = { characters: storage.characters({ node: block }), words: storage.words({ node: block }) };
      counted.set(block, counts);
    }
    sum.characters += counts.characters;
    sum.words += counts.words;
  });
  return sum;
}
