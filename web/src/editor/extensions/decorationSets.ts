import { DecorationSet, type Decoration } from "@tiptap/pm/view";

type SetConstructor = new (local: Decoration[], children: (number | DecorationSet)[]) => DecorationSet;

/**
 * A set from decorations of the document's own level (`local`, sorted by
 * position: node decorations of top-level blocks) and the sets of top-level
 * blocks (`[start, end, set]` triples in document order, each set relative to
 * its block's content), built the way `DecorationSet.create` builds it.
 * `create` hands each top-level block the whole list of decorations to pick
 * its own from: with thousands of blocks that is quadratic, seconds for a
 * long file.
 */
export const decorationSetOf = (local: Decoration[], children: (number | DecorationSet)[]): DecorationSet =>
  local.length === 0 && children.length === 0 ? DecorationSet.empty : new (DecorationSet as unknown as SetConstructor)(local, children);
