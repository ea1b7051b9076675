/**
 * The capability registry: each kind of request the assistant handles, with
 * the prompt section that tells the model which tools to use and worked
 * examples. It renders the "## 能力" part of the base system prompt.
 */
export type CapabilityGroup = "fs" | "edit" | "media" | "custom";

export interface FewShotExample {
  user: string;
  expectedTools: string[];
  finalAnswerHint: string;
}

export interface Capability {
  id: string;
  label: string;
  description: string;
  group: CapabilityGroup;
  requiredTools: string[];
  requiredModelCapabilities: string[];
  promptSection: string;
  fewShotExamples: FewShotExample[];
  uiHint?: { icon?: string; sortOrder?: number };
}

const GROUP_ORDER: readonly CapabilityGroup[] = ["fs", "edit", "media", "custom"];
const GROUP_TITLES: Record<CapabilityGroup, string> = {
  fs: "文件浏览与查找",
  edit: "文件创建与编辑",
  media: "媒体生成与理解",
  custom: "自建能力",
};
const UNSORTED = 999;

const TOOL_GUIDE = [
  "- 列目录 → `fs_list`,拿到路径后直接用,不要再猜路径",
  "- 找文件 → 先 `fs_search`(走全文索引,更快),再看描述 / 摘要,需要时 `fs_read`",
  "- 问大小、修改时间 → `fs_metadata`,一次调用拿全",
  "- 问某个文件夹里有什么 → `fs_overview`",
  "- 问某类文件有多少 → `fs_stats`",
  "- 读 docx 等 Office 文档 → `fs_parse`,不要用 `fs_read`",
  "- 复制 → `fs_copy`,不要 read + write(二进制文件会丢)",
  "- 移动 → `fs_move`,不要 copy + delete",
  "- 写描述、打标签 → `fs_annotate`(覆盖写;要追加先读旧值)",
  "- `fs_delete` 只在用户明确说删除时才调,用户只是想看看或整理时绝不调",
  "- `fs_write` 会覆盖已有文件,不确定时先确认",
  "- `image_generate` 和 `tts_speak` 不指定位置时产物保存到当前文件夹",
  "- 与文件无关的消息(打招呼、闲聊、概念问题)→ 直接回答,不调工具",
];

/** A registry of capabilities; the UI keeps one, tests make their own. */
export class CapabilityRegistry {
  private readonly items: Capability[] = [];

  register(capability: Capability): void {
    if (this.items.some((c) => c.id === capability.id)) {
      throw new Error(`[agentCapabilities] duplicate capability id: '${capability.id}' — 改一个唯一 id`);
    }
    this.items.push(capability);
  }

  /** By group (fs, edit, media, custom), then sort order; ties keep registration order. */
  ordered(): Capability[] {
    const rank = (c: Capability) => [GROUP_ORDER.indexOf(c.group), c.uiHint?.sortOrder ?? UNSORTED] as const;
    return this.items
      .map((capability, index) => ({ capability, index }))
      .sort((a, b) => {
        const [ga, sa] = rank(a.capability);
        const [gb, sb] = rank(b.capability);
        return ga - gb || sa - sb || a.index - b.index;
      })
      .map(({ capability }) => capability);
  }

  renderSection(): string {
    const ordered = this.ordered();
    const lines = ["## 能力", ""];
    for (const group of GROUP_ORDER) {
      const members = ordered.filter((c) => c.group === group);
      if (members.length === 0) continue;
      lines.push(`### ${GROUP_TITLES[group]}`, "");
      for (const capability of members) lines.push(capability.promptSection.trim(), "");
    }
    const examples = ordered.flatMap((c) => c.fewShotExamples).map(renderExample);
    if (examples.length > 0) lines.push("## 示例(用户说什么 → 调啥工具)", "", ...examples);
    lines.push("", "## 工具使用指南", "", ...TOOL_GUIDE);
    return lines.join("\n").trim();
  }
}

function renderExample(example: FewShotExample): string {
  const tools = example.expectedTools.length === 0 ? "直接答(不调工具)" : example.expectedTools.map((t) => `\`${t}\``).join(" + ");
  return `- 用户「${example.user}」→ ${tools} → ${example.finalAnswerHint}`;
}
