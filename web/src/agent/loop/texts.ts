/** JSON types as the person and the model read them in a refusal. */
const TYPE_NAMES: Readonly<Record<string, string>> = {
  string: "文本",
  number: "数字",
  int: "整数",
  boolean: "true 或 false",
  array: "列表",
  object: "对象",
  null: "null",
};

/** What the loop tells the model, and the failure texts of its runs. */
export const loopTexts = {
  postToolNudge:
    "你刚才调用了工具拿到了结果,但本轮没给出最终答复。请基于上面的工具结果用自然语言回答用户的原始问题,不要再调工具、不要反问、不要输出承诺词。",
  fakeCompletionNudge: "请立即开始执行,直接调用工具完成任务。不要只口头承诺。如要操作多项,该调几次工具就调几次,做完一次性汇总。",
  inventedToolNudge: "你刚才尝试调用一个不存在的工具。请直接用自然语言回答,不要调用任何工具。",
  repeatNudge: (tool: string) =>
    [
      `系统检测到你在反复调用 \`${tool}\` 且参数几乎一样 — 这通常意味着:`,
      "1) 你没有正确读取工具返回值(请重新检查上面的 tool 消息内容)",
      "2) 当前策略走不通(请换一个思路,比如改用另一个工具 / 换搜索关键词 / 直接回答用户)",
      "3) 你应该已经能给用户最终答复了(请基于已有信息直接回答,不要再调工具)",
      "请立刻改变策略,或者直接给用户最终答复。",
    ].join("\n"),
  repeatLoop: (signature: string) => `repeat_loop_detected: ${signature}`,
  canvasDenied: '用户选择了【直接执行】,不需要建画布。请在当前对话里直接推进任务(可以分步说明计划 / 调用工具完成),不要再问"要不要建画布"。',
  toolDenied: "用户拒绝了此次工具调用。请询问用户具体哪里有问题,或换一种方案。",
  aborted: "aborted",
  callAborted: "用户中止了本轮对话,此调用未执行。",
  unattended: (name: string) =>
    `${name} 会改动用户的文件或设置,需要用户确认,而这里无人可以确认,所以没有执行。请在汇报里写明需要做的操作和参数,由主对话向用户申请。`,
  unknownTool: (name: string) => `未知工具: ${name}`,
  badArguments: (detail: string) => `工具参数不是合法的 JSON${detail},未执行。请检查参数格式后重新调用。`,
  badArgumentsAt: (position: number) => `(第 ${position} 个字符附近有错)`,
  undeclaredKey: (tool: string, key: string) => `${tool} 没有参数「${key}」,未执行。请只传工具说明里列出的参数后重新调用。`,
  wrongType: (tool: string, at: string, expected: string, received: string) =>
    `${tool} 的参数「${at}」应为${TYPE_NAMES[expected] ?? expected},收到的是${TYPE_NAMES[received] ?? received},未执行,什么也没有改动。请按工具说明的类型重新调用。`,
  longKey: (start: string, length: number) => `${start}…(共 ${length} 字符)`,
  argumentsNotObject: (kind: "array" | "value") => `工具参数必须是 JSON 对象,收到的是${kind === "array" ? "数组" : "单个值"},未执行。请按工具说明传对象参数。`,
  oversizedResult: (chars: number, kept: number) => `工具结果共 ${chars} 字符,超过上限,只保留开头 ${kept} 字符`,
  mediaOmitted: (parts: string[]) => `[媒体数据已省略:${parts.join(",")}]`,
} as const;
