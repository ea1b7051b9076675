export type ConfirmKind = "info" | "warning" | "danger";
export type AlertKind = "info" | "warning" | "error";

export const confirmKinds: Record<ConfirmKind, { title: string; mark: string }> = {
  info: { title: "确认", mark: "ℹ️" },
  warning: { title: "注意", mark: "⚠️" },
  danger: { title: "危险操作", mark: "🗑️" },
};

export const alertKinds: Record<AlertKind, { title: string; mark: string }> = {
  info: { title: "提示", mark: "ℹ️" },
  warning: { title: "注意", mark: "⚠️" },
  error: { title: "错误", mark: "❌" },
};

export const texts = {
  close: "关闭",
  cancel: "取消",
  ok: "确定",
} as const;
