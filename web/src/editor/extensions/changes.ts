import type { Node as ProseMirrorNode } from "@tiptap/pm/model";
import type { Transaction } from "@tiptap/pm/state";
import { AttrStep } from "@tiptap/pm/transform";

export interface Range {
  from: number;
  to: number;
}

/** Past this many steps a transaction is taken as a change of everything: mapping each range costs per step. */
const MAX_STEPS = 256;

/**
 * The ranges of `tr.doc` a transaction wrote, or null when it is cheaper to
 * treat the whole document as changed. A key press gives one short range, so
 * work that follows the document can be limited to the blocks it touched
 * instead of walking a long document per key.
 */
export function changedRanges(tr: Transaction): Range[] | null {
  if (tr.steps.length > MAX_STEPS) return null;
  const ranges: Range[] = [];
  tr.steps.forEach((step, i) => {
    const rest = tr.mapping.slice(i + 1);
    const add = (from: number, to: number) => ranges.push({ from: rest.map(from, -1), to: rest.map(to, 1) });
    let mapped = false;
    tr.mapping.maps[i]?.forEach((_oldFrom, _oldTo, from, to) => {
      mapped = true;
      add(from, to);
    });
    // An attribute change moves nothing, so its step map is empty.
    if (!mapped && step instanceof AttrStep) add(step.pos, step.pos + 1);
  });
  return ranges;
}

/** Whether a transaction wrote into, made or removed a node of the type: the removed ones are seen in the document before each step. */
export function touchesType(tr: Transaction, typeName: string): boolean {
  if (tr.steps.length > MAX_STEPS) return true;
  const has = (doc: ProseMirrorNode, from: number, to: number) => {
    let found = false;
    doc.nodesBetween(Math.max(0, from), Math.min(doc.content.size, to), (node) => {
      if (found) return false;
      if (node.type.name === typeName) found = true;
      return !found && !node.isTextblock;
    });
    return found;
  };
  return tr.steps.some((step, i) => {
    const before = tr.docs[i] ?? tr.before;
    const after = tr.docs[i + 1] ?? tr.doc;
    let found = false;
    tr.mapping.maps[i]?.forEach((oldFrom, oldTo, from, to) => {
      found ||= has(before, oldFrom, oldTo) || has(after, from, to);
    });
    if (!found && step instanceof AttrStep) found = has(after, step.pos, step.pos + 1);
    return found;
  });
}

/** Nodes of a type within the ranges of `doc`, each once, in document order. */
export function nodesInRanges(doc: ProseMirrorNode, ranges: readonly Range[], typeName: string): { node: ProseMirrorNode; pos: number }[] {
  const found = new Map<number, ProseMirrorNode>();
  for (const { from, to } of ranges) {
    doc.nodesBetween(Math.max(0, from), Math.min(doc.content.size, to), (node, pos) => {
      if (node.type.name === typeName) {
        found.set(pos, node);
        return false;
      }
      return !node.isTextblock;
    });
  }
  return [...found].sort((a, b) => a[0] - b[0]).map(([pos, node]) => ({ node, pos }));
}
