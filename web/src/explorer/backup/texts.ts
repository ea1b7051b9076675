export const texts = {
  loading: "加载备份列表中…",
  desktopOnly: "备份列表仅在桌面客户端中可用",
  loadFailed: (error: string) => `加载备份列表失败: ${error}`,
  title: (name: string) => `备份历史 — ${name}`,
  note: "fs_edit_office / fs_format_office 改前自动留的 .bak 列表。最新在最上。",
  emptyTitle: "暂无备份记录",
  emptyBody: "让 AI 用 fs_edit_office / fs_format_office 改这个文件后会自动生成 .bak,在这里能看到。",
  columns: ["备份文件名", "大小", "修改时间", "操作"],
  snapshot: "pre-restore 快照",
  restore: "拷回此版本",
  restoreTip: "把这个 .bak 拷回原文件;原文件先快照为 .pre-restore-*",
  restoring: "回退中…",
  total: (n: number) => `共 ${n} 个备份`,
  close: "关闭",
  confirmTitle: "回退到 .bak 备份",
  confirm: (name: string, file: string, time: string) =>
    [`确定把"${name}"回退到这个版本?`, "", `备份: ${file}`, `时间: ${time}`, "", "原文件会先快照为 .pre-restore-<时间戳>,可二次回退。"].join("\n"),
  doneTitle: "回退成功",
  done: (file: string, bytes: number, snapshot: string | undefined) =>
    [
      `已成功回退到 ${file}。`,
      `字节数: ${bytes}`,
      "",
      ...(snapshot !== undefined && snapshot !== ""
        ? [`原文件已快照: ${snapshot}`, "(若想二次回退,可右键此文件 → 查看备份历史 → 选 .pre-restore-* 行)"]
        : ["(原文件不存在,无需快照)"]),
    ].join("\n"),
  failed: (error: string) => `回退失败: ${error}`,
} as const;
