import type { BudgetEvent } from "./budgetEvents";

const tokens = (n: number) => n.toLocaleString();
const mib = (bytes: number, digits: number) => (bytes / 1024 / 1024).toFixed(digits);

export type Tone = "red" | "amber" | "blue" | "grey" | "cyan";

export interface BudgetNoticeText {
  icon: string;
  title: string;
  body: string;
  durationMs: number;
  tone: Tone;
}

export function budgetNoticeText(event: BudgetEvent): BudgetNoticeText {
  switch (event.kind) {
    case "rejected":
      return {
        icon: "🚫",
        title: "消息超出模型上限",
        body: `本次输入估算 ${tokens(event.estimatedTokens)} tokens,超过模型可用容量 ${tokens(event.limit)} tokens。请缩小选区 / 分段后再试。`,
        durationMs: 12_000,
        tone: "red",
      };
    case "truncated":
      return {
        icon: "✂️",
        title: "上下文已硬截",
        body: `已丢弃 ${event.droppedCount} 条历史消息(${tokens(event.beforeTokens)} → ${tokens(event.afterTokens)} tokens)。`,
        durationMs: 6_000,
        tone: "amber",
      };
    case "compressed":
      return {
        icon: "🗜️",
        title: "上下文已压缩",
        body: `已把 ${event.summarizedCount} 条历史摘要化(${tokens(event.beforeTokens)} → ${tokens(event.afterTokens)} tokens)。`,
        durationMs: 6_000,
        tone: "blue",
      };
    case "pruned-only":
      return {
        icon: "🧹",
        title: "已清理早期工具输出",
        body: `${event.prunedCount} 条工具结果替换为占位(${tokens(event.beforeTokens)} → ${tokens(event.afterTokens)} tokens)。`,
        durationMs: 6_000,
        tone: "grey",
      };
    case "byte-truncated":
      return {
        icon: "📦",
        title: "请求体已自动瘦身",
        body: `丢弃 ${event.droppedCount} 条历史以避免撞 ${event.vendorType} ${mib(event.limitBytes, 1)} MB 网关限(${mib(event.beforeBytes, 2)} → ${mib(event.afterBytes, 2)} MB)。`,
        durationMs: 6_000,
        tone: "cyan",
      };
    case "byte-rejected":
      return {
        icon: "🚫",
        title: "请求体超出 vendor 网关限",
        body: `本次输入 ${mib(event.bytes, 2)} MB,超过 ${event.vendorType} 网关 ${mib(event.limitBytes, 1)} MB 字节限。请缩小本次输入(粘贴文本 / 图片 base64 / 长工具结果)。`,
        durationMs: 12_000,
        tone: "red",
      };
  }
}

export const closeLabel = "关闭";
