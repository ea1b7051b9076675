/**
 * The ribbon (tabs 开始 / 插入 / 表格 / 查看) and the compact toolbar. Every
 * control runs a named command; the two layouts differ only in how they ask
 * for input (dialogs against the browser's prompt) and in their arrangement.
 */
import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import * as Tabs from "@radix-ui/react-tabs";
import type { Editor } from "@tiptap/core";
import {
  AlignCenter,
  AlignJustify,
  AlignLeft,
  AlignRight,
  ArrowLeftToLine,
  ArrowRightToLine,
  Baseline,
  BetweenHorizontalEnd,
  BetweenHorizontalStart,
  BetweenVerticalEnd,
  BetweenVerticalStart,
  Bold,
  ChevronDown,
  Code,
  Columns3,
  CornerDownLeft,
  FileX,
  Heading1,
  Heading2,
  Heading3,
  Heading4,
  Heading5,
  Heading6,
  Highlighter,
  Image,
  IndentDecrease,
  IndentIncrease,
  Italic,
  Link,
  List,
  ListCollapse,
  ListOrdered,
  ListTodo,
  Maximize,
  Minimize,
  Minus,
  Music,
  PaintBucket,
  Paintbrush,
  Pilcrow,
  Printer,
  Quote,
  Redo2,
  RemoveFormatting,
  Rows3,
  Sigma,
  Smile,
  SquareCode,
  SquareSigma,
  Strikethrough,
  Subscript,
  Superscript,
  Table,
  TableCellsMerge,
  TableCellsSplit,
  TableProperties,
  TextSelect,
  Trash2,
  Type,
  Underline,
  Undo2,
  Unlink,
  Video,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { invisibleCharactersShown } from "../extensions/invisibleCharacters";
import { BULLET_STYLES, ORDERED_STYLES, type EditorCommand } from "../registry";
import { ribbonTexts, type EditorLabels } from "../texts";
import { ColorButton } from "./ColorButton";
import { EmojiPanel } from "./EmojiPanel";
import type { DialogRequest } from "./InputDialog";
import type { PaintedFormat } from "./painter";
import { ToolButton } from "./ToolButton";
import {
  BACKGROUND_COLORS,
  countOr3,
  currentValues,
  FONT_FAMILIES,
  FONT_SIZES,
  HIGHLIGHT_COLORS,
  LINE_HEIGHTS,
  parseTableSize,
  TEXT_COLORS,
  type ValueOption,
} from "./values";
import styles from "./MarkdownEditor.module.css";

export interface ToolbarProps {
  layout: "full" | "compact";
  editor: Editor | null;
  /** Ready and editable. */
  enabled: boolean;
  labels: EditorLabels;
  run: (command: EditorCommand) => boolean;
  ask: (request: DialogRequest) => void;
  emojiOpen: boolean;
  onEmojiOpenChange: (open: boolean) => void;
  painter: PaintedFormat | null;
  onPainter: () => void;
  fullscreen: boolean;
}

const HEADING_ICONS = [Heading1, Heading2, Heading3, Heading4, Heading5, Heading6];
const ALIGN_ICONS: Record<string, LucideIcon> = { left: AlignLeft, center: AlignCenter, right: AlignRight, justify: AlignJustify };
const icon = (Icon: LucideIcon) => <Icon size={16} strokeWidth={1.75} aria-hidden />;

const Separator = () => <span className={styles.separator} aria-hidden />;

function ValueSelect({
  label,
  options,
  value,
  disabled,
  width,
  onChange,
}: {
  label: string;
  options: ValueOption[];
  value: string | null;
  disabled: boolean;
  width: number;
  onChange: (value: string | null) => void;
}) {
  const known = options.some((o) => o.value === value);
  return (
    <select
      className={styles.select}
      style={{ width }}
      aria-label={label}
      title={label}
      disabled={disabled}
      value={value ?? ""}
      onChange={(event) => onChange(event.target.value === "" ? null : event.target.value)}
    >
      {options.map((o) => (
        <option key={o.label} value={o.value ?? ""}>
          {o.label}
        </option>
      ))}
      {!known && value !== null && <option value={value}>{value}</option>}
    </select>
  );
}

function ListButton({
  kind,
  labels,
  editor,
  enabled,
  run,
}: {
  kind: "bulletList" | "orderedList";
  labels: EditorLabels;
  editor: Editor | null;
  enabled: boolean;
  run: (command: EditorCommand) => boolean;
}) {
  const cmd = `block.${kind}`;
  const styleTexts: Record<string, string> = kind === "bulletList" ? ribbonTexts.bulletStyles : ribbonTexts.orderedStyles;
  const names: readonly string[] = kind === "bulletList" ? BULLET_STYLES : ORDERED_STYLES;
  const active = editor?.isActive(kind) ?? false;
  const current = active ? String(editor?.getAttributes(kind).listStyle ?? names[0]) : null;
  return (
    <span className={styles.split}>
      <ToolButton
        label={labels.command(cmd)}
        icon={icon(kind === "bulletList" ? List : ListOrdered)}
        active={active}
        disabled={!enabled}
        onPress={() => run({ cmd })}
      />
      <DropdownMenu.Root>
        <DropdownMenu.Trigger asChild>
          <button
            type="button"
            className={styles.splitArrow}
            aria-label={`${labels.command(cmd)} ▾`}
            disabled={!enabled}
            onMouseDown={(event) => event.preventDefault()}
          >
            <ChevronDown size={12} aria-hidden />
          </button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content className={styles.menu} sideOffset={4} align="start" onCloseAutoFocus={(event) => event.preventDefault()}>
            <DropdownMenu.Item className={styles.menuItem} onSelect={() => run({ cmd })}>
              {ribbonTexts.listToggle}
            </DropdownMenu.Item>
            <DropdownMenu.Separator className={styles.menuSeparator} />
            {names.map((name) => (
              <DropdownMenu.Item
                key={name}
                className={styles.menuItem}
                data-current={current === name ? "" : undefined}
                onSelect={() => run({ cmd, listStyle: name })}
              >
                {styleTexts[name]}
              </DropdownMenu.Item>
            ))}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </span>
  );
}

export function Toolbar(props: ToolbarProps) {
  const { layout, editor, enabled, labels, run, ask, emojiOpen, onEmojiOpenChange, painter, onPainter, fullscreen } = props;
  const compact = layout === "compact";
  const inTable = editor?.isActive("table") ?? false;
  const [tab, setTab] = useState("home");
  useEffect(() => {
    if (inTable) setTab("table");
    else setTab((old) => (old === "table" ? "home" : old));
  }, [inTable]);

  const is = (name: string, attrs?: Record<string, unknown>) => editor?.isActive(name, attrs) ?? false;
  const button = (cmd: string, Icon: LucideIcon, extra: { shortcut?: string; active?: boolean; args?: Record<string, unknown>; label?: string; disabled?: boolean; text?: string } = {}) => (
    <ToolButton
      key={`${cmd}${JSON.stringify(extra.args ?? {})}`}
      label={extra.label ?? labels.command(cmd)}
      shortcut={extra.shortcut}
      icon={icon(Icon)}
      text={extra.text}
      active={extra.active}
      disabled={!enabled || extra.disabled === true}
      testId={`cmd-${cmd}${extra.args === undefined ? "" : `-${Object.values(extra.args).join("-")}`}`}
      onPress={() => run({ cmd, ...extra.args })}
    />
  );

  const textStyle = (key: string): string | null => {
    const value = (editor?.getAttributes("textStyle") as Record<string, unknown> | undefined)?.[key];
    return typeof value === "string" && value !== "" ? value : null;
  };
  const highlight = editor?.getAttributes("highlight").color;
  const values = editor === null || !enabled ? { fontFamily: null, fontSize: null, lineHeight: null } : currentValues(editor);

  // Input: dialogs in the ribbon, the browser's prompt in the compact toolbar.
  const prompt = (message: string, preset?: string): string | null => window.prompt(message, preset);
  const insertLink = () => {
    if (compact) {
      const href = prompt(ribbonTexts.prompts.link(labels.command("insert.link")));
      if (href) run({ cmd: "insert.link", href });
      return;
    }
    ask({
      title: ribbonTexts.dialogs.link.title,
      fields: [{ label: ribbonTexts.dialogs.link.url, preset: "https://" }],
      onConfirm: ([href]) => {
        if (href) run({ cmd: "insert.link", href });
      },
    });
  };
  const insertImage = () => {
    if (compact) {
      const src = prompt(ribbonTexts.prompts.image(labels.command("insert.image")));
      if (!src) return;
      const alt = prompt(ribbonTexts.prompts.alt) ?? "";
      run({ cmd: "insert.image", src, ...(alt ? { alt } : {}) });
      return;
    }
    const d = ribbonTexts.dialogs.image;
    ask({
      title: d.title,
      fields: [{ label: d.url, preset: "https://" }, { label: d.alt }],
      onConfirm: ([src, alt]) => {
        if (src) run({ cmd: "insert.image", src, ...(alt ? { alt } : {}) });
      },
    });
  };
  const insertTable = () => {
    if (compact) {
      const [rows, cols] = parseTableSize(prompt(ribbonTexts.prompts.table, "3x3"));
      run({ cmd: "insert.table", rows, cols, withHeaderRow: true });
      return;
    }
    const d = ribbonTexts.dialogs.table;
    ask({
      title: d.title,
      fields: [{ label: d.rows, preset: "3" }, { label: d.cols, preset: "3" }],
      onConfirm: ([rows, cols]) => run({ cmd: "insert.table", rows: countOr3(rows ?? ""), cols: countOr3(cols ?? ""), withHeaderRow: true }),
    });
  };
  const askOne = (cmd: string, key: string, dialog: { title: string; field: string }, preset: string | undefined, promptText: string) => () => {
    if (compact) {
      const value = prompt(promptText);
      if (value) run({ cmd, [key]: value });
      return;
    }
    ask({
      title: dialog.title,
      fields: [{ label: dialog.field, preset }],
      onConfirm: ([value]) => {
        if (value) run({ cmd, [key]: value });
      },
    });
  };
  const insertVideo = () => {
    if (compact) {
      const src = prompt(ribbonTexts.prompts.youtube);
      if (src) run({ cmd: "insert.youtube", src });
      return;
    }
    const d = ribbonTexts.dialogs.video;
    ask({
      title: d.title,
      fields: [{ label: d.url }, { label: d.width, preset: "640" }, { label: d.height, preset: "480" }],
      onConfirm: ([src, width, height]) => {
        if (!src) return;
        const w = Number(width);
        const h = Number(height);
        run({ cmd: "insert.youtube", src, ...(width && w > 0 ? { width: w } : {}), ...(height && h > 0 ? { height: h } : {}) });
      },
    });
  };
  const clearDocument = () => {
    if (window.confirm(ribbonTexts.clearConfirm)) run({ cmd: "doc.clear" });
  };

  const dialogs = ribbonTexts.dialogs;
  const groups = {
    history: [
      button("history.undo", Undo2, { shortcut: "Ctrl+Z" }),
      button("history.redo", Redo2, { shortcut: "Ctrl+Y" }),
      <ToolButton
        key="painter"
        label={labels.command("format.painter")}
        icon={icon(Paintbrush)}
        active={painter !== null}
        disabled={!enabled}
        testId="cmd-format.painter"
        onPress={onPainter}
      />,
    ],
    marks: [
      button("format.bold", Bold, { shortcut: "Ctrl+B", active: is("bold") }),
      button("format.italic", Italic, { shortcut: "Ctrl+I", active: is("italic") }),
      button("format.underline", Underline, { shortcut: "Ctrl+U", active: is("underline") }),
      button("format.strike", Strikethrough, { active: is("strike") }),
      button("format.code", Code, { active: is("code") }),
      button("format.subscript", Subscript, { active: is("subscript") }),
      button("format.superscript", Superscript, { active: is("superscript") }),
    ],
    colors: [
      <ColorButton key="color" label={labels.command("format.color")} icon={icon(Baseline)} palette={TEXT_COLORS} value={textStyle("color")} disabled={!enabled} testId="cmd-format.color" onPick={(color) => run({ cmd: "format.color", color })} />,
      <ColorButton key="highlight" label={labels.command("format.highlight")} icon={icon(Highlighter)} palette={HIGHLIGHT_COLORS} value={typeof highlight === "string" ? highlight : null} disabled={!enabled} testId="cmd-format.highlight" onPick={(color) => run({ cmd: "format.highlight", color })} />,
      <ColorButton key="background" label={labels.command("format.backgroundColor")} icon={icon(PaintBucket)} palette={BACKGROUND_COLORS} value={textStyle("backgroundColor")} disabled={!enabled} testId="cmd-format.backgroundColor" onPick={(color) => run({ cmd: "format.backgroundColor", color })} />,
    ],
    values: [
      <ValueSelect key="family" label={labels.command("format.fontFamily")} options={FONT_FAMILIES} value={values.fontFamily} disabled={!enabled} width={104} onChange={(family) => run({ cmd: "format.fontFamily", family })} />,
      <ValueSelect key="size" label={labels.command("format.fontSize")} options={FONT_SIZES} value={values.fontSize} disabled={!enabled} width={72} onChange={(size) => run({ cmd: "format.fontSize", size })} />,
      <ValueSelect key="height" label={labels.command("format.lineHeight")} options={LINE_HEIGHTS} value={values.lineHeight} disabled={!enabled} width={64} onChange={(height) => run({ cmd: "format.lineHeight", height })} />,
    ],
    clear: [button("format.clear", RemoveFormatting)],
    headings: HEADING_ICONS.map((Icon, i) =>
      button("block.heading", Icon, { args: { level: i + 1 }, label: labels.heading(i + 1), active: is("heading", { level: i + 1 }) }),
    ),
    paragraph: [button("block.paragraph", Pilcrow, { active: is("paragraph") && !is("bulletList") && !is("orderedList") && !is("taskList") && !is("blockquote") })],
    lists: [
      <ListButton key="bullet" kind="bulletList" labels={labels} editor={editor} enabled={enabled} run={run} />,
      <ListButton key="ordered" kind="orderedList" labels={labels} editor={editor} enabled={enabled} run={run} />,
      button("block.taskList", ListTodo, { active: is("taskList") }),
    ],
    blocks: [button("block.blockquote", Quote, { active: is("blockquote") }), button("block.codeBlock", SquareCode, { active: is("codeBlock") })],
    indent: [button("list.indent", IndentIncrease, { shortcut: "Tab" }), button("list.outdent", IndentDecrease, { shortcut: "Shift+Tab" })],
    align: (["left", "center", "right", "justify"] as const).map((a) =>
      button("block.align", ALIGN_ICONS[a] as LucideIcon, { args: { align: a }, label: labels.align(a), active: editor?.isActive({ textAlign: a }) ?? false }),
    ),
    insertBasic: [button("insert.hr", Minus), button("insert.hardBreak", CornerDownLeft, { shortcut: "Shift+Enter" })],
    links: [
      <ToolButton key="link" label={labels.command("insert.link")} icon={icon(Link)} disabled={!enabled} testId="cmd-insert.link" onPress={insertLink} />,
      button("link.unset", Unlink, { disabled: !is("link") }),
    ],
    media: [
      <ToolButton key="image" label={labels.command("insert.image")} icon={icon(Image)} disabled={!enabled} testId="cmd-insert.image" onPress={insertImage} />,
      <ToolButton key="table" label={labels.command("insert.table")} icon={icon(Table)} disabled={!enabled} testId="cmd-insert.table" onPress={insertTable} />,
    ],
    math: [
      <ToolButton key="mi" label={labels.command("insert.mathInline")} icon={icon(Sigma)} disabled={!enabled} testId="cmd-insert.mathInline" onPress={askOne("insert.mathInline", "latex", dialogs.mathInline, "x^2 + y^2 = 1", ribbonTexts.prompts.mathInline)} />,
      <ToolButton key="mb" label={labels.command("insert.mathBlock")} icon={icon(SquareSigma)} text="▣" disabled={!enabled} testId="cmd-insert.mathBlock" onPress={askOne("insert.mathBlock", "latex", dialogs.mathBlock, "\\sum_{i=1}^{n} x_i", ribbonTexts.prompts.mathBlock)} />,
    ],
    text: [
      <ToolButton key="text" label={labels.command("insert.text")} icon={icon(Type)} disabled={!enabled} testId="cmd-insert.text" onPress={askOne("insert.text", "text", dialogs.text, undefined, ribbonTexts.prompts.text)} />,
    ],
    embeds: [
      <ToolButton key="video" label={labels.command("insert.youtube")} icon={icon(Video)} disabled={!enabled} testId="cmd-insert.youtube" onPress={insertVideo} />,
      <ToolButton key="audio" label={labels.command("insert.audio")} icon={icon(Music)} disabled={!enabled} testId="cmd-insert.audio" onPress={askOne("insert.audio", "src", { title: dialogs.audio.title, field: dialogs.audio.url }, undefined, ribbonTexts.prompts.audio)} />,
      button(is("details") ? "block.unsetDetails" : "block.details", ListCollapse, { active: is("details") }),
    ],
    emoji: [
      <EmojiPanel key="emoji" open={emojiOpen} onOpenChange={onEmojiOpenChange} onPick={(emoji) => run({ cmd: "insert.emoji", emoji })}>
        <span>
          <ToolButton label={labels.command("insert.emoji")} icon={icon(Smile)} active={emojiOpen} disabled={!enabled} testId="cmd-insert.emoji" onPress={() => onEmojiOpenChange(!emojiOpen)} />
        </span>
      </EmojiPanel>,
    ],
    tableInsert: [<ToolButton key="table" label={labels.command("insert.table")} icon={icon(Table)} disabled={!enabled} onPress={insertTable} />],
    tableAdd: [
      button("table.addRowBefore", BetweenHorizontalStart, { disabled: !inTable }),
      button("table.addRowAfter", BetweenHorizontalEnd, { disabled: !inTable }),
      button("table.addColumnBefore", BetweenVerticalStart, { disabled: !inTable }),
      button("table.addColumnAfter", BetweenVerticalEnd, { disabled: !inTable }),
    ],
    tableDelete: [
      button("table.deleteRow", Trash2, { disabled: !inTable, text: "行" }),
      button("table.deleteColumn", Trash2, { disabled: !inTable, text: "列" }),
      button("table.deleteTable", Trash2, { disabled: !inTable, text: "表" }),
    ],
    tableHeaders: [
      button("table.toggleHeaderRow", Rows3, { disabled: !inTable, active: is("tableHeader") }),
      button("table.toggleHeaderColumn", Columns3, { disabled: !inTable }),
      button("table.toggleHeaderCell", TableProperties, { disabled: !inTable }),
      button("table.mergeCells", TableCellsMerge, { disabled: !inTable }),
      button("table.splitCell", TableCellsSplit, { disabled: !inTable }),
    ],
    tableMove: [
      button("table.nextCell", ArrowRightToLine, { disabled: !inTable }),
      button("table.previousCell", ArrowLeftToLine, { disabled: !inTable }),
      button("table.fixTables", Columns3, { disabled: !inTable }),
    ],
    view: [
      button("doc.selectAll", TextSelect, { shortcut: "Ctrl+A" }),
      <ToolButton key="clear" label={labels.command("doc.clear")} icon={icon(FileX)} disabled={!enabled} testId="cmd-doc.clear" onPress={clearDocument} />,
    ],
    marksView: [button("view.toggleInvisibleChars", Pilcrow, { active: invisibleCharactersShown(editor) })],
    screen: [
      <ToolButton key="full" label={labels.command("view.fullscreen")} icon={icon(fullscreen ? Minimize : Maximize)} active={fullscreen} testId="cmd-view.fullscreen" onPress={() => run({ cmd: "view.fullscreen" })} />,
      <ToolButton key="print" label={labels.command("view.print")} icon={icon(Printer)} disabled={editor === null} testId="cmd-view.print" onPress={() => run({ cmd: "view.print" })} />,
    ],
  };

  const row = (...parts: ReactNode[][]) => (
    <div className={styles.toolRow}>
      {parts.map((part, i) => (
        <span key={i} className={styles.toolGroup}>
          {i > 0 && <Separator />}
          {part}
        </span>
      ))}
    </div>
  );

  if (compact) {
    return (
      <div className={styles.compactToolbar} role="toolbar" data-testid="editor-toolbar">
        {row(groups.history, groups.marks, groups.colors, groups.values, groups.clear, groups.headings, groups.paragraph)}
        {row(groups.lists, groups.blocks, groups.indent, groups.align, groups.insertBasic, groups.links, groups.media, groups.math, groups.text, groups.embeds, groups.emoji, groups.view, groups.marksView, groups.screen)}
        {inTable && (
          <div className={styles.toolRow}>
            <span className={styles.rowLabel}>{ribbonTexts.tabs.table}</span>
            {row(groups.tableAdd, groups.tableDelete, groups.tableHeaders, groups.tableMove)}
          </div>
        )}
      </div>
    );
  }

  const t = ribbonTexts.tabs;
  return (
    <Tabs.Root className={styles.ribbon} value={tab} onValueChange={setTab} data-testid="editor-toolbar">
      <Tabs.List className={styles.ribbonTabs} aria-label="ribbon">
        {(["home", "insert", "table", "view"] as const).map((name) => (
          <Tabs.Trigger key={name} value={name} className={styles.ribbonTab}>
            {t[name]}
          </Tabs.Trigger>
        ))}
      </Tabs.List>
      <Tabs.Content value="home" className={styles.ribbonPanel}>
        {row(groups.history, groups.marks, groups.colors, groups.values, groups.clear)}
        {row(groups.headings, groups.paragraph, groups.lists, groups.blocks, groups.indent, groups.align)}
      </Tabs.Content>
      <Tabs.Content value="insert" className={styles.ribbonPanel}>
        {row(groups.insertBasic, groups.links, groups.media, groups.math, groups.text, groups.embeds, groups.emoji)}
      </Tabs.Content>
      <Tabs.Content value="table" className={styles.ribbonPanel}>
        {row(groups.tableInsert, groups.tableAdd, groups.tableDelete, groups.tableHeaders, groups.tableMove)}
      </Tabs.Content>
      <Tabs.Content value="view" className={styles.ribbonPanel}>
        {row(groups.view, groups.marksView, groups.screen)}
      </Tabs.Content>
    </Tabs.Root>
  );
}
