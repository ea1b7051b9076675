export const texts = {
  unauthorized: "登录已过期，请重新登录",
  forbidden: "没有权限执行此操作",
  notFound: "请求的接口不存在",
  serverBusy: "服务器繁忙，请稍后重试",
  failedStatus: (status: number) => `请求失败（${status}）`,
  network: "网络连接异常，请检查网络后重试",
  invalidData: "服务器返回了无效的数据格式",
  noBase: "本程序没有给出平台服务的地址，未发送任何请求",
} as const;
