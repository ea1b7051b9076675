export type ConflictPolicy = "skip" | "overwrite" | "rename";

export const POLICIES: ReadonlyArray<{ value: ConflictPolicy; label: string; hint: string }> = [
  { value: "skip", label: "跳过同名(保留本地已有)", hint: "默认。安全,但部分文件可能不被导出" },
  { value: "overwrite", label: "覆盖同名(用空间内的版本覆盖本地)", hint: "危险:本地原文件会被替换" },
  { value: "rename", label: "重命名(加 (1) (2) 后缀)", hint: "保留两份,空间为代价" },
];

export const texts = {
  needsDesktop: "导出需要桌面客户端运行环境",
  pickTitle: "选择导出目标目录",
  headers: { config: "导出到本地", running: "正在导出...", done: "导出完成", error: "导出失败" },
  scope: (text: string) => `范围:${text}`,
  wholeWorkspace: "整个空间",
  folderScope: (label: string) => `文件夹「${label}」`,
  fileScope: (label: string) => `文件「${label}」`,
  targetDir: "目标目录",
  targetPlaceholder: "点右侧按钮选择...",
  typePlaceholder: "输入目标目录的完整路径",
  browse: "浏览...",
  pickTitleFor: (scope: string) => `选择导出目标目录(${scope})`,
  pickFailed: (error: string) => `选择目录失败:${error}`,
  onConflict: "同名冲突时",
  cancel: "取消",
  start: "开始导出",
  chooseFirst: "请先选择目标目录",
  counting: (completed: number, total: number) => `${completed} / ${total} 个文件`,
  preparing: "正在准备...",
  current: (path: string) => `当前:${path}`,
  exporting: "导出中...",
  location: (dir: string) => `位置:${dir}`,
  stats: (copied: number, skipped: number, renamed: number, failures: number, seconds: string) =>
    `复制 ${copied} · 跳过 ${skipped} · 重命名 ${renamed} · 失败 ${failures} · 用时 ${seconds}s`,
  failedDetails: (n: number) => `失败详情(${n} 个)`,
  failureReason: (reason: string, files: number) => (files > 1 ? `${reason}(${files} 个文件):` : `${reason}:`),
  warningDetails: (n: number) => `已放到位但磁盘未确认写入(${n} 个)`,
  leftoverDetails: (n: number) => `目标中未能删除的临时文件(${n} 个,下次启动或再次导出到此处时删除)`,
  reveal: "在文件夹中显示",
  close: "关闭",
  unknownError: "未知错误",
  invalidPayload: "invalid export-request payload (workspaceId / scope.resourceIds missing)",
} as const;
