// The summary prompt: the fixed system message that asks the model for one
// `ArchivalMetadata` object, and the user message that carries a parsed
// document cut to a character budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "docparse/document.h"
#include "records/record.h"

namespace kw::summary {

struct ChatMessage {
  std::string role;
  std::string content;

  static constexpr std::string_view record_name = "ChatMessage";
  static auto fields() {
    using records::field;
    return std::tuple{field("role", &ChatMessage::role), field("content", &ChatMessage::content)};
  }
  bool operator==(const ChatMessage&) const = default;
};

inline constexpr std::string_view kSummarySystemPrompt = R"kw(你是文档摘要 + 档案著录助手。阅读用户提供的文档,输出一份 JSON 格式的结果,**不要任何 markdown 包裹、不要任何额外解释**。

JSON schema(所有字段除 summary 外都可省略,不确定时**不要编造**):
{
  "summary": string,                    // 必填。100-300 字客观摘要,保留关键数据/人名/日期/数字
  "title": string,                      // 规范题名(可能 != 文件名,如 '会议纪要 2026-04-20')
  "docType": string,                    // 文种枚举:'合同' | '报表' | '纪要' | '函' | '方案' | 'PPT' | '代码' | '图片' | '其他'
  "subjects": string[],                 // 主题词数组,如 ['采购', '合同', '2026Q2'](≤5 个)
  "responsible": string[],              // 责任者数组(作者/部门/撰稿人)
  "createdDate": string,                // 原件产生日期 ISO 8601 格式 'YYYY-MM-DD'
  "classification": string,             // 'public' | 'internal' | 'confidential'
  "language": string                    // 'zh-CN' | 'en' | 'mixed' 等 BCP-47 编码
}

要求:
1. summary 是必填,其他字段不确定就省略,**不要写 'unknown' / 'N/A' / null**
2. 输出必须是合法 JSON,直接以 `{` 开头、`}` 结尾,不要包裹任何 markdown
3. 摘要使用客观陈述句,不做主观评价
4. 若文档是表格/电子表格,summary 归纳结构和主要列的含义
5. 若文档内容为空或无法识别,summary 如实说明,其他字段全部省略)kw";

inline constexpr uint64_t kMinCharBudget = 8000;
inline constexpr uint64_t kMaxCharBudget = 1000000;

// Characters of plain text the user message may carry: twice the room the
// context window leaves after the caller's reserve (2,000 when absent) and
// a further 2,000, within 8,000..1,000,000; 8,000 without a usable window.
// Saturating: no input wraps.
uint64_t summary_char_budget(std::optional<int64_t> context_window, std::optional<int64_t> prompt_template_reserve);

// The system message, then the user message.
std::vector<ChatMessage> build_summary_prompt(const docparse::ParsedDocument& doc, uint64_t budget);

}  // namespace kw::summary
