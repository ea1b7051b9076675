export const texts = {
  missingToken: "此地址缺少访问令牌（#token=…）：请打开 kestrelwin --serve 打印的完整地址。",
  wrongToken: "此地址的访问令牌（#token=…）无效或已过期：请打开 kestrelwin --serve 最近一次打印的完整地址。",
  noBackend: "本程序没有给出配套后端 torva-backend 的地址",
} as const;
