// Name and full-text search over one workspace.
//
// Queries of one or two characters (code points) match the beginning of
// names, so they run on the NOCASE name index; longer ones go to the trigram
// full-text table, whose tokens are three characters long. The full-text
// table is only ever searched with MATCH: a LIKE there would scan it and
// miss two-character CJK patterns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "queries/tree.h"

namespace kw::query {

inline constexpr double kNameSearchScore = 0.6;
inline constexpr double kFullTextScore = 1.0;
// A profile-wide best match at least this strong (absolute bm25) shrinks
// the page to kStrongMatchPageSize.
inline constexpr double kStrongMatchThreshold = 0.85;
inline constexpr int64_t kStrongMatchPageSize = 5;
// From this many profile-wide full-text matches on, a search counts and
// pages them from their row ids instead of joining each to its row.
inline constexpr size_t kManyMatches = 1000;
// Texts shorter than this (in characters) hold no trigram to look up.
inline constexpr size_t kMinFullTextChars = 3;
// Ancestor walks stop here even without a cycle.
inline constexpr size_t kMaxAncestorDepth = 4096;

struct SearchHit {
  ResourceNode node;
  std::vector<std::string> ancestors;  // top-level ancestor first, parent last
  double score = 0;
  std::optional<std::string> summary;

  static constexpr std::string_view record_name = "SearchHit";
  static auto fields() {
    using records::field;
    return std::tuple{field("node", &SearchHit::node), field("ancestors", &SearchHit::ancestors),
                      field("score", &SearchHit::score), field("summary", &SearchHit::summary).omit_none()};
  }
};

QueryResult<NodePage<SearchHit>> search_resource_nodes(sqlite::Connection& db, const std::string& workspace_id,
                                                       const std::string& query,
                                                       const std::optional<std::string>& cursor,
                                                       const std::optional<int64_t>& limit, bool folders_only);

// Each id's parent as read (nothing for a top-level resource), shared by
// the ancestor walks of one page: its hits mostly share their folders.
using ParentCache = std::unordered_map<std::string, std::optional<std::string>>;

// Ids from the top-level ancestor down to the parent of `id`. Stops quietly
// at a missing row, a read failure, a cycle or kMaxAncestorDepth levels.
// Parents read once are taken from `cache` when given (one read transaction
// keeps them valid).
std::vector<std::string> resource_ancestors(sqlite::Connection& db, const std::string& id,
                                            ParentCache* cache = nullptr);

// Number of Unicode code points of a UTF-8 text.
size_t code_point_count(std::string_view utf8);

}  // namespace kw::query
