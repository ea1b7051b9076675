import { CURRENT_APP_VERSION } from "./identity";

export const texts = {
  // The service's own texts, shown in the dialog when a step fails.
  checkFailedCode: (code: unknown) => `版本检查失败 code=${String(code)}`,
  badFileName: (url: string) => `无法从 URL 解析文件名: ${url}`,
  missingDownloadFields: "版本响应缺 downloadUrl / fileSha256,无法校验下载",
  badDownloadAnswer: "下载结果缺少安装包路径,无法启动安装",
  downloadNeedsDesktop: "下载安装包需要 Kestrelwin 桌面客户端;在浏览器中请直接下载安装包。",
  launchNeedsDesktop: "启动安装包需要 Kestrelwin 桌面客户端。",
  openNeedsDesktop: "打开下载目录需要 Kestrelwin 桌面客户端。",
  downloadingVersion: (version: string) => `正在下载 ${version}…`,
  verified: "SHA-256 校验通过,准备启动安装…",
  launching: "启动安装包 — Kestrelwin 即将退出,Windows 可能弹出 UAC 请点「是」。",
  launched: "安装已启动,Kestrelwin 将在 1 秒后退出,安装完成后会自动重新启动。",

  // The dialog.
  title: (version: string) => `发现新版本 Kestrelwin ${version}`,
  current: (size: string) => `当前版本 ${CURRENT_APP_VERSION}${size === "" ? "" : ` · 安装包 ${size}`}`,
  badges: { force: "强制更新", recommend: "推荐更新", optional: "可选更新" },
  close: "关闭",
  notesHeading: "更新内容",
  noNotes: "本版本未提供更新说明。",
  forcedNote: "当前版本与服务端不再兼容,必须更新后才能继续使用。",
  skip: "跳过此版本",
  remindLater: "之后提醒",
  updateNow: "立即更新",
  startingDownload: "正在下载安装包…",
  phases: {
    downloading: "正在下载安装包…",
    verifying: "SHA-256 校验中…",
    launching: "启动安装包…",
    done: "安装包已启动",
  },
  runningFooter: "下载和校验中,请勿关闭应用…",
  failed: "更新失败",
  unknownError: "未知错误",
  errorHint: "可以尝试「重试」或「打开下载目录」手动启动安装包;",
  errorHintOptional: "也可以「之后再试」,5 分钟后系统会再次提示。",
  openFolder: "打开下载目录",
  tryLater: "之后再试",
  retry: "重试",
  gotIt: "知道了",
} as const;
