/*
 * Works out how many characters of a document fit the model's context window, then builds the two
 * messages around the text cut to that budget. The budget is passed in by the caller, and limits
 * the body only, not the title or metadata.
 */
#include "commands/summary/prompt.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "metadata/chars.h"

namespace kw::summary {

namespace {

constexpr int64_t kDefaultReserve = 2000;
constexpr int64_t kFixedReserve = 2000;

std::string body_text(std::string_view text, uint64_t budget) {
  size_t total = metadata::count_chars(text);
  if (total <= budget) return std::string(text);
  // With 10 characters and a budget of 4, the first 4 are kept and the notice reports 10 in total
  // and 6 left out. The notice comes on top of the budget.
  return fmt::format("{}\n\n(共 {} 字,后续 {} 字已省略)", metadata::take_chars(text, budget), total, total - budget);
}

std::string metadata_text(const std::map<std::string, std::string>& metadata) {
  if (metadata.empty()) return "(无)";
  std::string out;
  for (const auto& [key, value] : metadata) {
    if (!out.empty()) out += '\n';
    out += fmt::format("  - {}: {}", key, value);
  }
  return out;
}

}  // namespace

uint64_t summary_char_budget(std::optional<int64_t> context_window, std::optional<int64_t> prompt_template_reserve) {
  if (!context_window || *context_window <= 0) return kMinCharBudget;
  // A negative reserve counts as 0, so it cannot enlarge the room.
  int64_t reserve = prompt_template_reserve ? std::max<int64_t>(*prompt_template_reserve, 0) : kDefaultReserve;
  int64_t room = 0;
  // A huge reserve can make the second subtraction overflow; that ends at the minimum too.
  if (__builtin_sub_overflow(*context_window, reserve, &room) ||
      __builtin_sub_overflow(room, kFixedReserve, &room) || room <= 0) {
    return kMinCharBudget;
  }
  uint64_t doubled = static_cast<uint64_t>(room) * 2;  // room < 2^63, so no wrap
  // A window of 32000 with no reserve given leaves 28000, so the budget is 56000.
  return std::clamp(doubled, kMinCharBudget, kMaxCharBudget);
}

std::vector<ChatMessage> build_summary_prompt(const docparse::ParsedDocument& doc, uint64_t budget) {
  std::string_view title = doc.title && !doc.title->empty() ? std::string_view(*doc.title) : "(无标题)";
  std::string user = fmt::format("【文档标题】: {}\n【文档类型】: {}\n【文档元数据】:\n{}\n\n【文档内容】:\n{}", title, doc.mime,
                                 metadata_text(doc.metadata), body_text(doc.plain_text, budget));
  return {ChatMessage{"system", std::string(kSummarySystemPrompt)}, ChatMessage{"user", std::move(user)}};
}

}  // namespace kw::summary
