import { Extension, type Editor } from "@tiptap/core";
import type { Node as ProseMirrorNode } from "@tiptap/pm/model";
import { Plugin, PluginKey } from "@tiptap/pm/state";
import { Decoration, DecorationSet } from "@tiptap/pm/view";

declare module "@tiptap/core" {
  interface Commands<ReturnType> {
    invisibleCharacters: {
      toggleInvisibleCharacters: () => ReturnType;
    };
  }
}

const key = new PluginKey<boolean>("invisibleCharacters");

const mark = (pos: number, kind: "space" | "paragraph" | "break") =>
  Decoration.widget(
    pos,
    () => {
      const span = document.createElement("span");
      span.className = `tiptap-invisible-character tiptap-invisible-character--${kind}`;
      return span;
    },
    { key: kind, marks: [], side: 1000 },
  );

function markAll(doc: ProseMirrorNode): DecorationSet {
  const found: Decoration[] = [];
  doc.descendants((node, pos) => {
    if (node.isText) {
      const text = node.text ?? "";
      for (let i = text.indexOf(" "); i >= 0; i = text.indexOf(" ", i + 1)) found.push(mark(pos + i, "space"));
    } else if (node.type.name === "hardBreak") {
      found.push(mark(pos, "break"));
    } else if (node.type.name === "paragraph") {
      found.push(mark(pos + node.nodeSize - 1, "paragraph"));
    }
    return true;
  });
  return DecorationSet.create(doc, found);
}

export const invisibleCharactersShown = (editor: Editor | null): boolean =>
  editor !== null && key.getState(editor.state) === true;

/**
 * Spaces, line breaks and paragraph ends made visible. Nothing is computed
 * while they are hidden (the usual case), so a large document pays nothing;
 * shown, the marks are built once per document state.
 */
export const InvisibleCharacters = Extension.create({
  name: "invisibleCharacters",
  addCommands() {
    return {
      toggleInvisibleCharacters:
        () =>
        ({ state, tr, dispatch }) => {
          if (dispatch) tr.setMeta(key, key.getState(state) !== true);
          return true;
        },
    };
  },
  addProseMirrorPlugins() {
    let cache: { doc: ProseMirrorNode; set: DecorationSet } | null = null;
    return [
      new Plugin<boolean>({
        key,
        state: {
          init: () => false,
          apply: (tr, shown) => {
            const next: unknown = tr.getMeta(key);
            return typeof next === "boolean" ? next : shown;
          },
        },
        props: {
          decorations(state) {
            if (key.getState(state) !== true) return null;
            if (cache === null || cache.doc !== state.doc) cache = { doc: state.doc, set: markAll(state.doc) };
            return cache.set;
          },
        },
      }),
    ];
  },
});
