// Resource statistics: the resources of one workspace counted and their
// sizes added up, grouped by kind, lifecycle, month or file extension,
// optionally narrowed by a filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "queries/tree.h"

namespace kw::query {

// Every field absent or empty adds no condition.
struct ResourceStatsFilter {
  std::optional<std::string> kind;
  std::optional<std::string> lifecycle;
  std::optional<std::string> extension;
  std::optional<std::string> path_prefix;
  std::optional<std::string> since;
  std::optional<std::string> until;

  static constexpr std::string_view record_name = "ResourceStatsFilter";
  static auto fields() {
    using records::field;
    using F = ResourceStatsFilter;
    return std::tuple{field("kind", &F::kind).reach(),         field("lifecycle", &F::lifecycle).reach(),
                      field("extension", &F::extension).reach(), field("pathPrefix", &F::path_prefix).reach(),
                      field("since", &F::since).reach(),       field("until", &F::until).reach()};
  }
};

struct StatsGroup {
  std::string key;
  int64_t count = 0;
  int64_t total_size = 0;

  static constexpr std::string_view record_name = "StatsGroup";
  static auto fields() {
    using records::field;
    return std::tuple{field("key", &StatsGroup::key), field("count", &StatsGroup::count),
                      field("totalSize", &StatsGroup::total_size)};
  }
};

struct ResourceStats {
  int64_t total = 0;
  int64_t total_size = 0;
  std::vector<StatsGroup> groups;
  std::string group_by;

  static constexpr std::string_view record_name = "ResourceStats";
  static auto fields() {
    using records::field;
    return std::tuple{field("total", &ResourceStats::total), field("totalSize", &ResourceStats::total_size),
                      field("groups", &ResourceStats::groups), field("groupBy", &ResourceStats::group_by)};
  }
};

// The grouping key of a name: the lower-cased text after its last point, or
// "no_ext" when the point is missing, first or last.
std::string extension_group_key(std::string_view name);

QueryResult<ResourceStats> aggregate_resource_stats(sqlite::Connection& db, const std::string& workspace_id,
                                                    const std::string& group_by,
                                                    const ResourceStatsFilter& filter);

}  // namespace kw::query
