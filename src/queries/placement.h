// Placement-correction history: the latest moves of a workspace's
// resources, newest first, from `path_history`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "queries/tree.h"

namespace kw::query {

inline constexpr int64_t kPlacementMaxLimit = 100;

struct PlacementCorrection {
  std::string from_path;
  std::string to_path;
  std::string moved_at;
  std::string moved_by;
  std::optional<std::string> reason;
  std::string kind;  // the moved resource's current kind

  static constexpr std::string_view record_name = "PlacementCorrection";
  static auto fields() {
    using records::field;
    using P = PlacementCorrection;
    return std::tuple{field("fromPath", &P::from_path), field("toPath", &P::to_path),
                      field("movedAt", &P::moved_at),   field("movedBy", &P::moved_by),
                      field("reason", &P::reason).omit_none(), field("kind", &P::kind)};
  }
};

// Moves of resources that now belong to the workspace; a limit below 1
// gives nothing, above 100 gives 100.
QueryResult<std::vector<PlacementCorrection>> placement_corrections_query(sqlite::Connection& db,
                                                                          const std::string& workspace_id,
                                                                          int64_t limit);

}  // namespace kw::query
