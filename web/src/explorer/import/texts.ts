export const texts = {
  rejectedTitle: "部分文件未导入",
  rejectedHead: (n: number) => `以下 ${n} 个文件格式不在支持列表内,已被拦截:`,
  rejectedFoot: "仅支持图片、文档、音视频、文本、压缩包、字体等常见格式;可执行 / 安装包 / 无扩展名等均不允许上传。",
  cancelledRolledBack: "已取消导入,所有已创建的文件已回滚",
  someFailed: (failed: number, ok: number) => `${failed} 个文件导入失败,${ok} 个成功`,
  rollingBack: "正在撤销已导入的文件…",
  externalTitle: "确认从 Windows 粘贴文件",
  externalAsk: (n: number, label: string) => `检测到 Windows 剪贴板有 ${n} 个文件 / 文件夹,将导入到「${label}」。确认导入吗?`,
  currentWorkspace: "当前空间",
  dropHintTitle: "拖入提示",
  dropHint:
    "浏览器模式下暂不支持拖入文件夹。请在左栏的空间或文件夹上右键使用「导入文件夹…」,或拖入一个或多个文件。",
  mixedTitle: "部分项目未导入",
  mixed: (n: number) => `已忽略其中的文件夹(浏览器模式下暂不支持递归)。${n} 个文件将正常导入。`,
} as const;
