export const texts = {
  missingToken: "此地址缺少一次性访问码（#code=…）：请打开 kestrelwin --serve 打印的完整地址。",
  wrongToken:
    "此地址的访问码已用过或已失效（打印的地址只能打开一次）：请在当初打开它的浏览器中继续使用，或重新启动 kestrelwin --serve 并打开它新打印的完整地址。",
  noBackend: "本程序没有给出配套后端 torva-backend 的地址",
} as const;
