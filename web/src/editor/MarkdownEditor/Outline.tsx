import type { Editor } from "@tiptap/core";
import { PanelLeftClose } from "lucide-react";
import { useRef, type PointerEvent as ReactPointerEvent } from "react";
import { ribbonTexts } from "../texts";
import { buildOutlineTree, clampOutlineWidth, type OutlineItem, type OutlineNode } from "./outline";
import styles from "./MarkdownEditor.module.css";

interface OutlineProps {
  editor: Editor | null;
  items: readonly OutlineItem[];
  width: number;
  title: string;
  emptyText: string;
  collapseText: string;
  onCollapse: () => void;
  onResize: (width: number, done: boolean) => void;
}

function scrollToHeading(editor: Editor | null, item: OutlineItem) {
  if (editor === null) return;
  try {
    const element = editor.view.dom.querySelector(`[data-toc-id="${CSS.escape(item.id)}"]`);
    element?.scrollIntoView({ behavior: "smooth", block: "start" });
    editor.chain().setTextSelection(item.pos + 1).focus(undefined, { scrollIntoView: false }).run();
  } catch {
    // A heading that went away meanwhile is simply not reached.
  }
}

function Entries({ nodes, editor, depth }: { nodes: OutlineNode[]; editor: Editor | null; depth: number }) {
  return (
    <ul className={styles.outlineList} data-depth={depth}>
      {nodes.map((node) => (
        <li key={node.id}>
          <a
            href={`#${node.id}`}
            title={node.text}
            className={styles.outlineLink}
            data-active={node.isActive ? "" : undefined}
            style={{ paddingLeft: 8 + depth * 14 }}
            onClick={(event) => {
              event.preventDefault();
              scrollToHeading(editor, node);
            }}
          >
            {node.text === "" ? <em>{ribbonTexts.untitledHeading}</em> : node.text}
          </a>
          {node.children.length > 0 && <Entries nodes={node.children} editor={editor} depth={depth + 1} />}
        </li>
      ))}
    </ul>
  );
}

/** The table of contents beside the text, with a drag separator for its width. */
export function Outline({ editor, items, width, title, emptyText, collapseText, onCollapse, onResize }: OutlineProps) {
  const drag = useRef<{ x: number; width: number } | null>(null);
  const tree = buildOutlineTree(items);

  const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    event.preventDefault();
    event.currentTarget.setPointerCapture(event.pointerId);
    drag.current = { x: event.clientX, width };
  };
  const moved = (event: ReactPointerEvent<HTMLDivElement>, done: boolean) => {
    const start = drag.current;
    if (start === null) return;
    if (done) drag.current = null;
    onResize(clampOutlineWidth(start.width + event.clientX - start.x), done);
  };

  return (
    <aside className={styles.outline} style={{ width }} data-testid="editor-outline" aria-label={title}>
      <header className={styles.outlineHeader}>
        <span>{title}</span>
        <button type="button" className={styles.iconButton} aria-label={collapseText} title={collapseText} onClick={onCollapse}>
          <PanelLeftClose size={16} aria-hidden />
        </button>
      </header>
      <nav className={styles.outlineBody}>
        {tree.length === 0 ? <p className={styles.outlineEmpty}>{emptyText}</p> : <Entries nodes={tree} editor={editor} depth={0} />}
      </nav>
      <div
        role="separator"
        aria-orientation="vertical"
        aria-label={ribbonTexts.resizeOutline}
        className={styles.outlineResizer}
        onPointerDown={onPointerDown}
        onPointerMove={(event) => moved(event, false)}
        onPointerUp={(event) => moved(event, true)}
      />
    </aside>
  );
}
