// The model's summary reply: the `ArchivalMetadata` record it is asked for,
// and the parser that turns any reply text into a summary text and, when
// the reply holds a readable object, a record cleaned of placeholder values.
//
// Invariants:
//  1. parse_summary_reply never fails; its summary text is empty only for an
//     empty or blank reply.
//  2. A returned record holds the same (trimmed) summary text.
//  3. The record has two fixed written forms: the stored text in field order
//     (`archival_json`) and a JSON value with keys in byte order (snapshot).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "records/record.h"

namespace kw::summary {

struct ArchivalMetadata {
  std::string summary;
  std::optional<std::string> title;
  std::optional<std::string> doc_type;
  std::vector<std::string> subjects;
  std::vector<std::string> responsible;
  std::optional<std::string> created_date;
  std::optional<std::string> classification;
  std::optional<std::string> language;

  static constexpr std::string_view record_name = "ArchivalMetadata";
  static auto fields() {
    using records::field;
    using List = std::vector<std::string>;
    return std::tuple{field("summary", &ArchivalMetadata::summary),
                      field("title", &ArchivalMetadata::title).omit_none(),
                      field("docType", &ArchivalMetadata::doc_type).omit_none(),
                      field("subjects", &ArchivalMetadata::subjects).otherwise(List{}),
                      field("responsible", &ArchivalMetadata::responsible).otherwise(List{}),
                      field("createdDate", &ArchivalMetadata::created_date).omit_none(),
                      field("classification", &ArchivalMetadata::classification).omit_none(),
                      field("language", &ArchivalMetadata::language).omit_none()};
  }
  bool operator==(const ArchivalMetadata&) const = default;
};

struct SummaryReply {
  std::string summary_text;
  std::optional<ArchivalMetadata> archival;
};

// The notice given for a reply that looks like a cut-off JSON object.
inline constexpr std::string_view kIncompleteReplyNotice =
    "AI 返回的摘要格式不完整(可能被截断或超出上限),请重试。";

SummaryReply parse_summary_reply(std::string_view reply);

// Empty after trimming, or one of "n/a", "null", "none", "unknown", "未知"
// after trimming and lower-casing.
bool is_placeholder_value(std::string_view value);

// Compact, fields in declared order, absent texts and empty lists left out.
std::string archival_json_text(const ArchivalMetadata& record);
// The same members as a JSON object value (keys in byte order when written).
json::Value archival_json_value(const ArchivalMetadata& record);

}  // namespace kw::summary
