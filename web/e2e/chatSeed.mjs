/** A long stored conversation, as the chat panel keeps it, for the browser tests and the bench. */

/** A conversation of `count` shown messages: questions, answers in Markdown, every fifth with two tool calls. */
export function seededConversation(workspaceId, count) {
  const at = new Date(Date.UTC(2026, 0, 1)).toISOString();
  const messages = [];
  for (let i = 0; messages.length < count; i++) {
    messages.push({ id: `user_${i}`, role: "user", createdAt: at, content: `第 ${i} 个问题:帮我看看「季度报告-${i}.docx」里的金额`, attachments: [] });
    const calls =
      i % 5 === 0
        ? [
            { id: `c${i}a`, name: "fs_read", arguments: JSON.stringify({ path: `报告/季度报告-${i}.docx` }), accepted: true, executedAt: at, ok: true, result: JSON.stringify({ ok: true, data: { content: "正文".repeat(40) } }) },
            { id: `c${i}b`, name: "fs_search", arguments: JSON.stringify({ query: `金额 ${i}` }), accepted: true, executedAt: at, ok: true, result: JSON.stringify({ ok: true, data: { items: [1, 2, 3] } }) },
          ]
        : undefined;
    messages.push({
      id: `asst_${i}`,
      role: "assistant",
      createdAt: at,
      content: `第 ${i} 份报告的要点:\n\n| 项目 | 金额 |\n|---|---|\n| 设备 | ¥${i * 10} |\n| 服务 | ¥${i * 3} |\n\n- 付款分三期\n- 质保两年,见 \`报告/季度报告-${i}.docx\``,
      ...(calls ? { toolCalls: calls } : {}),
      ...(i % 5 === 0 ? { sources: [`报告/季度报告-${i}.docx`] } : {}),
    });
  }
  return { workspaceId, messages: messages.slice(0, count), createdAt: at, updatedAt: at };
}
