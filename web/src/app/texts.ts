/** Every text of the root page that a person reads. */
export const texts = {
  tagline: "AI 驱动的批量办公文件助手",
  versionLabel: (version: string) => `版本 ${version}`,
  browserMode: "浏览器模式:未连接桌面端",
  healthChecking: "正在检查本机服务…",
  healthOk: "本机服务正常",
  healthFailed: "本机服务检查失败:",
  healthBackend: "宿主",
  healthVersion: "本机版本",
} as const;
