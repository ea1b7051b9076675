// Folder overview: one folder (addressed by its relative path) and the first
// page of its direct children, each with description, current summary,
// lifecycle and size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "queries/tree.h"

namespace kw::query {

inline constexpr int64_t kOverviewDefaultLimit = 200;
inline constexpr int64_t kOverviewMaxLimit = 500;

struct OverviewItem {
  std::string id;
  std::string name;
  std::string kind;
  std::string rel_path;
  std::optional<std::string> description;
  std::optional<std::string> summary;
  std::string lifecycle;
  std::optional<int64_t> size_bytes;
  std::string updated_at;

  static constexpr std::string_view record_name = "OverviewItem";
  static auto fields() {
    using records::field;
    using I = OverviewItem;
    return std::tuple{field("id", &I::id),
                      field("name", &I::name),
                      field("kind", &I::kind),
                      field("relPath", &I::rel_path),
                      field("description", &I::description).omit_none(),
                      field("summary", &I::summary).omit_none(),
                      field("lifecycle", &I::lifecycle),
                      field("sizeBytes", &I::size_bytes).omit_none(),
                      field("updatedAt", &I::updated_at)};
  }
};

struct FolderOverview {
  std::optional<OverviewItem> self_node;
  std::vector<OverviewItem> children;
  int64_t children_total = 0;
  bool truncated = false;

  static constexpr std::string_view record_name = "FolderOverview";
  static auto fields() {
    using records::field;
    using O = FolderOverview;
    return std::tuple{field("selfNode", &O::self_node).omit_none(), field("children", &O::children),
                      field("childrenTotal", &O::children_total), field("truncated", &O::truncated)};
  }
};

// Page size: 200 when absent, else clamped to 1..500.
int64_t overview_page_size(const std::optional<int64_t>& limit);

// The folder path trimmed of white space, then of leading and trailing "/".
std::string overview_path(std::string_view folder_path);

QueryResult<FolderOverview> folder_overview_query(sqlite::Connection& db, const std::string& workspace_id,
                                                  const std::string& folder_path,
                                                  const std::optional<int64_t>& limit);

}  // namespace kw::query
