// The read side of stored summaries (`file_summaries`): the newest version
// of a resource and kind, and the cache look-up by content hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"
#include "sqlite/connection.h"

namespace kw::summary {

// One stored summary version.
struct FileSummary {
  std::string resource_id;
  int64_t version = 0;
  std::string summary_kind;
  std::string summary_text;
  std::optional<std::string> model_id;
  std::optional<int64_t> tokens_in;
  std::optional<int64_t> tokens_out;
  std::string created_at;

  static constexpr std::string_view record_name = "FileSummary";
  static auto fields() {
    using records::field;
    return std::tuple{field("resourceId", &FileSummary::resource_id),
                      field("version", &FileSummary::version),
                      field("summaryKind", &FileSummary::summary_kind),
                      field("summaryText", &FileSummary::summary_text),
                      field("modelId", &FileSummary::model_id).omit_none(),
                      field("tokensIn", &FileSummary::tokens_in).omit_none(),
                      field("tokensOut", &FileSummary::tokens_out).omit_none(),
                      field("createdAt", &FileSummary::created_at)};
  }
  bool operator==(const FileSummary&) const = default;
};

// The newest version of the resource and kind; any failure reads as none.
std::optional<FileSummary> latest_file_summary(sqlite::Connection& db, std::string_view resource_id,
                                               std::string_view summary_kind);

// The newest "file" version whose snapshot records the content hash; any
// failure reads as none.
std::optional<FileSummary> find_cached_summary(sqlite::Connection& db, std::string_view resource_id,
                                               std::string_view content_hash);

// The snapshots find_cached_summary searches for the resource; any failure
// reads as none.
std::vector<std::string> cached_summary_snapshots(sqlite::Connection& db, std::string_view resource_id);

// Whether find_cached_summary would take the snapshot for the content hash
// (it also matches ASCII letters of another case, which stored hashes do
// not have).
bool snapshot_records_hash(std::string_view snapshot, std::string_view content_hash);

}  // namespace kw::summary
