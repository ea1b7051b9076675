/**
 * Pure helpers over the workspace trees that the root loads: look-ups,
 * sorting, labels and display formats shared by every pane.
 */
import type { ResourceNode } from "../../resources";
import type { WorkspaceNode } from "../../workspaces";

export type SortField = "default" | "name" | "kind" | "updatedAt" | "size";
export type SortOrder = "asc" | "desc";
export interface SortState {
  field: SortField;
  order: SortOrder;
}

export const isFolderNode = (node: { type?: string }): boolean => node.type === "folder";

export function findNode(nodes: readonly ResourceNode[] | undefined, id: string): ResourceNode | null {
  if (nodes === undefined) return null;
  const stack = [...nodes];
  while (stack.length > 0) {
    const node = stack.pop() as ResourceNode;
    if (node.id === id) return node;
    if (node.children !== undefined) stack.push(...node.children);
  }
  return null;
}

/** The folders from the root down to (and including) the node; empty when the id is not found. */
export function pathTo(nodes: readonly ResourceNode[] | undefined, id: string): ResourceNode[] {
  const walk = (level: readonly ResourceNode[], trail: ResourceNode[]): ResourceNode[] | null => {
    for (const node of level) {
      if (node.id === id) return [...trail, node];
      if (node.children !== undefined && node.children.length > 0) {
        const found = walk(node.children, [...trail, node]);
        if (found !== null) return found;
      }
    }
    return null;
  };
  return nodes === undefined ? [] : (walk(nodes, []) ?? []);
}

export function workspaceOfNode(workspaces: readonly WorkspaceNode[], id: string): WorkspaceNode | null {
  return workspaces.find((w) => findNode(w.children, id) !== null) ?? null;
}

export function descendantIds(node: ResourceNode): string[] {
  const ids: string[] = [];
  const stack = [...(node.children ?? [])];
  while (stack.length > 0) {
    const next = stack.pop() as ResourceNode;
    ids.push(next.id);
    if (next.children !== undefined) stack.push(...next.children);
  }
  return ids;
}

export function allFolderIds(nodes: readonly ResourceNode[] | undefined): string[] {
  const ids: string[] = [];
  const stack = [...(nodes ?? [])];
  while (stack.length > 0) {
    const node = stack.pop() as ResourceNode;
    if (isFolderNode(node)) ids.push(node.id);
    if (node.children !== undefined) stack.push(...node.children);
  }
  return ids;
}

export function isExpandable(node: ResourceNode): boolean {
  return (
    isFolderNode(node) &&
    ((node.children !== undefined && node.children.length > 0) || node.hasChildren === true || (node.childCount ?? 0) > 0)
  );
}

/** Base and extension split at the last "."; a "." at position 0 does not count. */
export function splitName(name: string): { base: string; ext: string } {
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return { base: name, ext: "" };
  return { base: name.slice(0, dot), ext: name.slice(dot) };
}

const collator = new Intl.Collator("zh-Hans-CN", { numeric: true, sensitivity: "base" });
const kindCollator = new Intl.Collator("zh-Hans-CN", { numeric: true });

function extensionOf(node: ResourceNode): string {
  if (node.extension !== undefined && node.extension !== "") return node.extension.toLowerCase();
  const { ext } = splitName(node.name);
  return ext === "" ? "" : ext.slice(1).toLowerCase();
}

function kindKey(node: ResourceNode): string {
  if (isFolderNode(node)) return "文件夹";
  const ext = extensionOf(node);
  if (ext !== "") return ext;
  if (node.resourceKind !== undefined && node.resourceKind !== "") return node.resourceKind.toLowerCase();
  return "file";
}

const hasSubFolder = (node: ResourceNode) => (node.children ?? []).some(isFolderNode);

export function compareNodes(a: ResourceNode, b: ResourceNode, sort: SortState): number {
  const folderA = isFolderNode(a);
  const folderB = isFolderNode(b);
  if (folderA !== folderB) return folderA ? -1 : 1;
  if (folderA && folderB) {
    const subA = hasSubFolder(a);
    if (subA !== hasSubFolder(b)) return subA ? -1 : 1;
  }
  const byName = collator.compare(a.name, b.name);
  let result: number;
  switch (sort.field) {
    case "kind":
      result = kindCollator.compare(kindKey(a), kindKey(b)) || byName;
      break;
    case "updatedAt": {
      const ua = a.updatedAt ?? "";
      const ub = b.updatedAt ?? "";
      result = (ua < ub ? -1 : ua > ub ? 1 : 0) || byName;
      break;
    }
    case "size":
      result = (a.rawSizeBytes ?? 0) - (b.rawSizeBytes ?? 0) || byName;
      break;
    default:
      result = byName;
  }
  return sort.order === "desc" ? -result : result;
}

export function sortLevel(nodes: readonly ResourceNode[], sort: SortState): ResourceNode[] {
  if (sort.field === "default") return [...nodes];
  return [...nodes].sort((a, b) => compareNodes(a, b, sort));
}

/** Choosing the current field flips the order ("default" stays); a new field starts asc for name/default. */
export function nextSort(current: SortState, field: SortField): SortState {
  if (current.field === field) {
    if (field === "default") return current;
    return { field, order: current.order === "asc" ? "desc" : "asc" };
  }
  return { field, order: field === "name" || field === "default" ? "asc" : "desc" };
}

const LABEL_GROUPS: Array<[string, string[]]> = [
  ["图片", ["jpg", "jpeg", "png", "gif", "webp", "bmp", "tiff", "tif", "heic", "heif"]],
  ["矢量图", ["svg"]],
  ["图标", ["ico"]],
  ["PDF 文档", ["pdf"]],
  ["Word 文档", ["doc", "docx"]],
  ["Excel 表格", ["xls", "xlsx"]],
  ["CSV 表格", ["csv"]],
  ["PPT 演示", ["ppt", "pptx"]],
  ["OpenDocument 文档", ["odt"]],
  ["OpenDocument 表格", ["ods"]],
  ["OpenDocument 演示", ["odp"]],
  ["RTF 文档", ["rtf"]],
  ["文本", ["txt"]],
  ["Markdown", ["md", "markdown"]],
  ["JSON 配置", ["json"]],
  ["YAML 配置", ["yaml", "yml"]],
  ["XML 配置", ["xml"]],
  ["TOML 配置", ["toml"]],
  ["INI 配置", ["ini"]],
  ["日志", ["log"]],
  ["JavaScript", ["js", "mjs", "cjs", "jsx"]],
  ["TypeScript", ["ts", "tsx"]],
  ["Python", ["py"]],
  ["Ruby", ["rb"]],
  ["Go", ["go"]],
  ["Rust", ["rs"]],
  ["Java", ["java"]],
  ["Kotlin", ["kt"]],
  ["Swift", ["swift"]],
  ["C", ["c"]],
  ["C++", ["cpp"]],
  ["C#", ["cs"]],
  ["PHP", ["php"]],
  ["SQL", ["sql"]],
  ["HTML", ["html", "htm"]],
  ["CSS", ["css"]],
  ["SCSS", ["scss"]],
  ["Less", ["less"]],
  ["Vue", ["vue"]],
  ["Svelte", ["svelte"]],
  ["C 头文件", ["h"]],
  ["C++ 头文件", ["hpp"]],
  ["Shell", ["sh", "bash"]],
  ["Figma 设计", ["fig"]],
  ["Sketch 设计", ["sketch"]],
  ["XD 设计", ["xd"]],
  ["Photoshop", ["psd"]],
  ["Illustrator", ["ai"]],
  ["视频", ["mp4", "mov", "avi", "mkv", "webm", "flv", "wmv"]],
  ["音频", ["mp3", "wav", "flac", "aac", "ogg", "m4a"]],
  ["压缩包", ["zip", "rar", "7z", "tar", "gz", "bz2"]],
  ["字体", ["ttf", "otf", "woff", "woff2"]],
  ["数据库", ["db", "sqlite"]],
];

export const FILE_TYPE_LABELS: Readonly<Record<string, string>> = Object.fromEntries(
  LABEL_GROUPS.flatMap(([label, exts]) => exts.map((ext) => [ext, label])),
);

export function fileTypeLabel(node: { name: string; type?: string }): string {
  if (isFolderNode(node)) return "文件夹";
  const dot = node.name.lastIndexOf(".");
  if (dot < 0) return "文件";
  const ext = node.name.slice(dot + 1).toLowerCase();
  return FILE_TYPE_LABELS[ext] ?? `文件 (.${ext})`;
}

const pad = (n: number) => String(n).padStart(2, "0");

/** Local "YYYY-MM-DD HH:mm" (with seconds when asked); unparsable text as it came, empty as "-". */
export function formatTime(text: string | undefined | null, withSeconds = false): string {
  if (text === undefined || text === null || text === "") return "-";
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  const day = `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
  const time = `${pad(date.getHours())}:${pad(date.getMinutes())}${withSeconds ? `:${pad(date.getSeconds())}` : ""}`;
  return `${day} ${time}`;
}

/** Byte sizes as the dialogs print them; mbDigits differs between the toast and the dialogs. */
export function formatBytes(bytes: number, mbDigits = 2, withGb = true): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (!withGb || bytes < 1024 * 1024 * 1024) return `${(bytes / 1024 / 1024).toFixed(mbDigits)} MB`;
  return `${(bytes / 1024 / 1024 / 1024).toFixed(2)} GB`;
}

export function nodeIcon(node: ResourceNode, expanded = false): string {
  if (node.icon !== undefined && node.icon !== "") return node.icon;
  if (isFolderNode(node)) return expanded ? "📂" : "📁";
  return "📄";
}

export const isMarkdownName = (name: string): boolean => /\.(md|markdown)$/i.test(name);
export const isOfficeName = (name: string): boolean => /\.(docx|xlsx|pptx)$/i.test(name);
