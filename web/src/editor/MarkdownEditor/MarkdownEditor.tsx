/**
 * The rich-text Markdown editor: toolbar, outline, editing surface with a
 * selection menu and a drag handle, status bar. Every change goes back as
 * Markdown; every toolbar action is a named command.
 */
import type { AnyExtension, Editor, JSONContent } from "@tiptap/core";
import type { Node as ProseMirrorNode } from "@tiptap/pm/model";
import DragHandle from "@tiptap/extension-drag-handle-react";
import { EditorContent, useEditor } from "@tiptap/react";
import { BubbleMenu } from "@tiptap/react/menus";
import { Bold, Code, GripVertical, Italic, Link, PanelLeftOpen, Strikethrough, Underline } from "lucide-react";
import { useCallback, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type Ref } from "react";
import "katex/dist/katex.min.css";
import { alertDialog } from "../../dialogs/dialogs";
import { createEditorExtensions } from "../extensions";
import { invisibleCharactersShown } from "../extensions/invisibleCharacters";
import { nearRange } from "../extensions/nearBlocks";
import { loadInStretches, previewOf, setMarkdownContent } from "../extensions/parse";
import type { EditorCommand } from "../registry";
import { editorLabels, normaliseLocale, ribbonTexts } from "../texts";
import { countsOf, type Counts } from "./counts";
import { createEditorHandle, type EditorHandle } from "./handle";
import { InputDialog, type DialogRequest } from "./InputDialog";
import { headingElement, Outline } from "./Outline";
import {
  activeHeading,
  readOutlineCollapsed,
  readOutlineWidth,
  storeOutlineCollapsed,
  storeOutlineWidth,
  type OutlineItem,
} from "./outline";
import { applyFormat, copyFormat, type PaintedFormat } from "./painter";
import { Toolbar } from "./Toolbar";
import { ToolButton } from "./ToolButton";
import styles from "./MarkdownEditor.module.css";
import "./content.css";

export interface EditorChange {
  /** The document the change left (its tree, not serialised). */
  readonly doc: ProseMirrorNode;
  readonly markdown: string;
  readonly json: JSONContent;
  readonly text: string;
}

export interface MarkdownEditorProps {
  /** Null while the text is still being read: the editor is made meanwhile and stays read-only and not ready. */
  initialMarkdown?: string | null;
  readOnly?: boolean;
  placeholder?: string;
  locale?: string;
  toolbarLayout?: string;
  showToc?: boolean;
  onChange?: (change: EditorChange) => void;
  onCommand?: (command: EditorCommand) => void;
  onReady?: (editor: Editor) => void;
  extraExtensions?: AnyExtension[];
  headerSlot?: ReactNode;
  footerSlot?: ReactNode;
  className?: string;
  ref?: Ref<EditorHandle>;
}

/** Serialising a large document per key press is slow: each field is computed when first read. */
function lazyChange(editor: Editor): EditorChange {
  let markdown: string | undefined;
  let json: JSONContent | undefined;
  let text: string | undefined;
  return {
    doc: editor.state.doc,
    get markdown() {
      markdown ??= editor.getMarkdown();
      return markdown;
    },
    get json() {
      json ??= editor.getJSON();
      return json;
    },
    get text() {
      text ??= editor.getText();
      return text;
    },
  };
}

/** What the toolbar shows depends on the editor's mode and the blocks and marks at the selection, not on where in a text the cursor is. */
function toolbarKey(editor: Editor): string {
  const { selection, storedMarks } = editor.state;
  const { $from } = selection;
  const parts: string[] = [
    editor.isEditable ? "edit" : "read",
    editor.isFocused ? "focus" : "blur",
    invisibleCharactersShown(editor) ? "marks" : "",
    selection.empty ? "" : `${selection.from}-${selection.to}`,
  ];
  for (let depth = 1; depth <= $from.depth; depth++) {
    const node = $from.node(depth);
    parts.push(node.type.name, JSON.stringify(node.attrs));
  }
  for (const mark of storedMarks ?? $from.marks()) parts.push(mark.type.name, JSON.stringify(mark.attrs));
  return parts.join("|");
}

/**
 * Before every render it commits, the UI library notes where the selection is
 * in the focused element, to put it back should the render move the focus:
 * for an editable element it counts the characters of the whole element up
 * to the selection, an O(document) walk per render (~50 ms for 1 MB), and it
 * reads an input's `selectionStart` instead. The editor keeps its selection
 * itself and never needs it put back, so its root answers like an input
 * whose selection is at its start, and takes no value.
 */
function answerSelectionLikeAnInput(root: HTMLElement): void {
  const atStart = { get: () => 0, set: () => {}, configurable: true };
  Object.defineProperties(root, { selectionStart: atStart, selectionEnd: atStart });
}

/**
 * One object for the editor's life: the editor hook compares its options by identity on every render,
 * and a new object there makes it hand the view its state again, which puts the view's selection back
 * into the page while a key just typed has not been read yet (the next keys then land before it).
 */
const EDITOR_PROPS = { attributes: { class: styles.prose ?? "", spellcheck: "false" } };

/** Counting walks the whole text: done once the typing pauses, not per key press. */
const COUNT_DELAY_MS = 300;


export function MarkdownEditor({
  initialMarkdown = "",
  readOnly = false,
  placeholder,
  locale,
  toolbarLayout = "full",
  showToc = true,
  onChange,
  onCommand,
  onReady,
  extraExtensions,
  headerSlot,
  footerSlot,
  className,
  ref,
}: MarkdownEditorProps) {
  const labels = useMemo(() => editorLabels(normaliseLocale(locale)), [locale]);
  const [outline, setOutline] = useState<OutlineItem[]>([]);
  const [collapsed, setCollapsed] = useState(readOutlineCollapsed);
  const [outlineWidth, setOutlineWidth] = useState(readOutlineWidth);
  const [dialog, setDialog] = useState<DialogRequest | null>(null);
  const [emojiOpen, setEmojiOpen] = useState(false);
  const [painter, setPainter] = useState<PaintedFormat | null>(null);
  const [fullscreen, setFullscreen] = useState(false);
  const [counts, setCounts] = useState({ characters: 0, words: 0 });
  const [activeId, setActiveId] = useState<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const [, setTick] = useState(0);

  const latest = useRef({ onChange, onCommand, onReady });
  /** Extensions set the document up while it is created (heading anchors); that is no change of the user's. */
  const settled = useRef<Editor | null>(null);
  latest.current = { onChange, onCommand, onReady };

  // The extension set is fixed for an editor's life; the outline reaches React through the ref'd setter.
  const extensions = useMemo(
    () => [
      ...createEditorExtensions({
        placeholder: placeholder ?? labels.ui.placeholder,
        onOutline: (headings) => setOutline(headings.map((h) => ({ id: h.id, text: h.text, originalLevel: h.level }))),
        onPasteRefused: () => alertDialog(labels.ui.pasteTooLarge, { kind: "warning" }),
      }),
      ...(extraExtensions ?? []),
    ],
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const editor = useEditor(
    {
      extensions,
      // The text goes in once the view is mounted: given here, a large document would be laid out twice.
      content: "",
      editable: !readOnly && initialMarkdown !== null,
      immediatelyRender: true,
      shouldRerenderOnTransaction: false,
      editorProps: EDITOR_PROPS,
      onUpdate: ({ editor: changed }) => {
        if (settled.current === changed) latest.current.onChange?.(lazyChange(changed));
      },
    },
    // Made once: a change of `readOnly` switches the same editor, so nothing typed since the text was loaded is lost.
    [],
  );

  useEffect(() => {
    if (editor !== null && !editor.isDestroyed) answerSelectionLikeAnInput(editor.view.dom);
  }, [editor]);

  const readOnlyNow = useRef(readOnly);
  readOnlyNow.current = readOnly;
  // The first text that arrives is the one loaded; later values are not (the editor's own text has moved on).
  const initial = useRef(initialMarkdown);
  initial.current ??= initialMarkdown;
  const text = initial.current;
  /** The editor once its whole text is in; until then (the text is read, a long document's beginning is shown) it is read-only and not ready. */
  const [loaded, setLoaded] = useState<Editor | null>(null);
  useLayoutEffect(() => {
    if (editor === null || editor.isDestroyed || loaded !== editor || editor.isEditable === !readOnly) return;
    editor.setEditable(!readOnly, false);
    setTick((n) => n + 1);
  }, [editor, readOnly, loaded]);

  useEffect(() => {
    if (editor === null || editor.isDestroyed || text === null) return;
    const editableAsAsked = () => {
      if (editor.isEditable === readOnlyNow.current) editor.setEditable(!readOnlyNow.current, false);
    };
    /** The whole text is in: the editor becomes editable and ready in the same step. */
    const whole = () => {
      editableAsAsked();
      setLoaded(editor);
      queueMicrotask(() => {
        settled.current = editor;
      });
      latest.current.onReady?.(editor);
    };
    // Made editable after the text is in: an editable editor takes a long text in more slowly.
    const load = () => {
      if (text !== "") setMarkdownContent(editor, text, true);
      whole();
    };
    const preview = previewOf(text);
    if (preview === null) {
      load();
      return;
    }
    // Parsing and laying out a long document takes a while: its beginning is on screen first, read-only.
    editor.setEditable(false, false);
    const stop = loadInStretches(
      editor,
      text,
      preview.length,
      () => {
        whole();
        setTick((n) => n + 1);
      },
      editableAsAsked,
    );
    if (stop !== null) return stop;
    // A document that cannot be cut shows a beginning, then is loaded whole in one step.
    setMarkdownContent(editor, preview, true);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => {
        if (editor.isDestroyed) return;
        load();
        setTick((n) => n + 1);
      }, 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [editor, text]);

  const editorRef = useRef<Editor | null>(null);
  editorRef.current = loaded === editor ? editor : null;
  const handle = useMemo(
    () => createEditorHandle(() => editorRef.current, (command) => latest.current.onCommand?.(command)),
    [],
  );
  useImperativeHandle(ref, () => handle, [handle]);

  // The toolbar's active states follow the selection, one render per frame at most, and only when what
  // it shows changed: while the editing surface has the focus, every render of the page makes the UI
  // library measure the selection by walking the whole editable text, which in a long document costs
  // more than the key press itself.
  useEffect(() => {
    if (editor === null) return;
    let frame = 0;
    let shown = "";
    const refresh = () => {
      if (frame !== 0) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        if (editor.isDestroyed) return;
        const next = toolbarKey(editor);
        if (next === shown) return;
        shown = next;
        setTick((n) => n + 1);
      });
    };
    editor.on("transaction", refresh);
    editor.on("focus", refresh);
    editor.on("blur", refresh);
    return () => {
      cancelAnimationFrame(frame);
      editor.off("transaction", refresh);
      editor.off("focus", refresh);
      editor.off("blur", refresh);
    };
  }, [editor]);

  useEffect(() => {
    if (loaded === null || loaded.isDestroyed) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const counted = new WeakMap<ProseMirrorNode, Counts>();
    const count = () => {
      timer = null;
      if (!loaded.isDestroyed) setCounts(countsOf(loaded, counted));
    };
    const later = ({ transaction }: { transaction: { docChanged: boolean } }) => {
      if (!transaction.docChanged) return;
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(count, COUNT_DELAY_MS);
    };
    timer = setTimeout(count, 0);
    loaded.on("transaction", later);
    return () => {
      if (timer !== null) clearTimeout(timer);
      loaded.off("transaction", later);
    };
  }, [loaded]);

  // The outline marks the heading the reader is in, read once per frame while scrolling.
  useEffect(() => {
    const area = scroller.current;
    if (area === null || editor === null) return;
    let frame = 0;
    const follow = () => {
      frame = 0;
      if (editor.isDestroyed) return;
      const top = area.getBoundingClientRect().top;
      const root = editor.view.dom;
      setActiveId(
        activeHeading(outline, (id) => {
          const element = headingElement(root, id);
          if (element === null) return null;
          if (element.getClientRects().length > 0) return element.getBoundingClientRect().top - top;
          // A heading left out of the layout lies above or below the blocks laid out.
          const range = nearRange(editor.state);
          return range === null ? null : editor.view.posAtDOM(element, 0) < range.from ? -Infinity : Infinity;
        }),
      );
    };
    const onScroll = () => {
      if (frame === 0) frame = requestAnimationFrame(follow);
    };
    onScroll();
    area.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      cancelAnimationFrame(frame);
      area.removeEventListener("scroll", onScroll);
    };
  }, [editor, outline]);

  useEffect(() => {
    const follow = () => setFullscreen(document.fullscreenElement !== null);
    document.addEventListener("fullscreenchange", follow);
    return () => document.removeEventListener("fullscreenchange", follow);
  }, []);

  const run = useCallback((command: EditorCommand) => handle.dispatch(command), [handle]);

  const onPainter = () => {
    if (editor === null) return;
    if (painter !== null) {
      applyFormat(editor, painter);
      setPainter(null);
      return;
    }
    setPainter(copyFormat(editor));
    run({ cmd: "format.painter" });
  };

  const setCollapsedStored = (next: boolean) => {
    setCollapsed(next);
    storeOutlineCollapsed(next);
  };

  const enabled = editor !== null && editor.isEditable;
  const layout = toolbarLayout === "full" ? "full" : "compact";
  const { characters, words } = counts;

  const askLink = () => {
    const href = window.prompt(ribbonTexts.prompts.link(labels.command("insert.link")));
    if (href) run({ cmd: "insert.link", href });
  };

  return (
    <div className={`${styles.editor} ${className ?? ""}`} data-testid="markdown-editor" data-fullscreen={fullscreen ? "" : undefined}>
      {headerSlot}
      {toolbarLayout !== "none" && (
        <Toolbar
          layout={layout}
          editor={editor}
          enabled={enabled}
          labels={labels}
          run={run}
          ask={setDialog}
          emojiOpen={emojiOpen}
          onEmojiOpenChange={setEmojiOpen}
          painter={painter}
          onPainter={onPainter}
          fullscreen={fullscreen}
        />
      )}
      <div className={styles.body}>
        {showToc && !collapsed && (
          <Outline
            editor={editor}
            items={outline}
            activeId={activeId}
            width={outlineWidth}
            title={labels.ui.outline}
            emptyText={labels.ui.outlineEmpty}
            collapseText={labels.ui.outlineCollapse}
            onCollapse={() => setCollapsedStored(true)}
            onResize={(width, done) => {
              setOutlineWidth(width);
              if (done) storeOutlineWidth(width);
            }}
          />
        )}
        {showToc && collapsed && (
          <button type="button" className={styles.outlineExpand} onClick={() => setCollapsedStored(false)} title={labels.ui.outlineExpand}>
            <PanelLeftOpen size={16} aria-hidden />
            <span>{labels.ui.outlineExpand}</span>
          </button>
        )}
        <div className={styles.scroller} data-testid="editor-scroller" ref={scroller}>
          <div className={styles.page}>
            {editor !== null && (
              <DragHandle editor={editor} className={styles.dragHandle ?? ""}>
                <GripVertical size={16} aria-label={ribbonTexts.dragHandle} />
              </DragHandle>
            )}
            <EditorContent editor={editor} className={styles.content} />
            {editor !== null && (
              <BubbleMenu editor={editor} className={styles.bubble}>
                {(
                  [
                    ["format.bold", Bold, "bold"],
                    ["format.italic", Italic, "italic"],
                    ["format.underline", Underline, "underline"],
                    ["format.strike", Strikethrough, "strike"],
                    ["format.code", Code, "code"],
                  ] as const
                ).map(([cmd, Icon, mark]) => (
                  <ToolButton
                    key={cmd}
                    label={labels.command(cmd)}
                    icon={<Icon size={15} aria-hidden />}
                    active={editor.isActive(mark)}
                    onPress={() => run({ cmd })}
                  />
                ))}
                <ToolButton label={labels.command("insert.link")} icon={<Link size={15} aria-hidden />} onPress={askLink} />
              </BubbleMenu>
            )}
          </div>
        </div>
      </div>
      <footer className={styles.status} data-testid="editor-status">
        <span>{ribbonTexts.characters(characters)}</span>
        <span>{ribbonTexts.words(words)}</span>
      </footer>
      {footerSlot}
      <InputDialog request={dialog} confirmText={labels.ui.confirm} cancelText={labels.ui.cancel} onClose={() => setDialog(null)} />
    </div>
  );
}

export default MarkdownEditor;
