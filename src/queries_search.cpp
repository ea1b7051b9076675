#include "queries_search.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "queries_columns.h"
#include "sqlite/bm25_strength.h"
#include "unicode_text.h"

namespace kw::query {

namespace {

constexpr std::string_view kHitColumns =
    "r.id, r.workspace_id, r.parent_id, r.kind, r.resource_kind, r.name, r.mime_type, r.size_bytes, r.rel_path, "
    "r.has_children, r.child_count, r.ai_state, r.security_state, r.tags_json, r.updated_at, r.description, "
    "fs.summary_text";
constexpr std::string_view kCurrentSummaryJoin =
    "LEFT JOIN file_summaries fs ON fs.resource_id = r.id AND fs.summary_kind = 'file' "
    "AND fs.version = r.summary_version";
constexpr std::string_view kFolderCondition = " AND r.kind = 'folder'";
constexpr int kSummaryColumn = 16;

struct SearchPlan {
  std::string count_sql;
  std::string page_sql;
  std::string operand;
  double score = 0;
};

// The page sorts only row ids and names of the matches, then reads the
// hit columns and current summaries of the page's rows alone: the same
// rows in the same order as sorting whole rows, without carrying every
// match's description and summary through the sort.
std::string late_page(std::string_view matches, std::string_view order) {
  return fmt::format(
      "SELECT {0} FROM (SELECT r.rowid AS page_rowid {1} ORDER BY {2} LIMIT ?3 OFFSET ?4) page "
      "JOIN resources r ON r.rowid = page.page_rowid {3} ORDER BY {2}",
      kHitColumns, matches, order, kCurrentSummaryJoin);
}

SearchPlan name_plan(std::string_view text, bool folders_only) {
  std::string matches = fmt::format("FROM resources r WHERE r.workspace_id = ?1 AND r.name LIKE ?2 COLLATE NOCASE{}",
                                    folders_only ? kFolderCondition : "");
  return SearchPlan{"SELECT COUNT(*) " + matches,
                    late_page(matches, "CASE r.kind WHEN 'folder' THEN 0 ELSE 1 END, r.name COLLATE NOCASE"),
                    std::string(text) + "%", kNameSearchScore};
}

// CROSS JOIN keeps the full-text match as the outer loop: driven from
// `resources`, SQLite would run the match once per row of the workspace.
SearchPlan full_text_plan(std::string_view text, bool folders_only) {
  std::string matches = fmt::format(
      "FROM resources_fts f CROSS JOIN resources r ON r.rowid = f.rowid "
      "WHERE r.workspace_id = ?1 AND resources_fts MATCH ?2{}",
      folders_only ? kFolderCondition : "");
  return SearchPlan{"SELECT COUNT(*) " + matches, late_page(matches, "r.name COLLATE NOCASE, r.rowid"),
                    std::string(text), kFullTextScore};
}

// The strength test: true when the best full-text match anywhere in the
// profile is strong, that is when the lowest bm25 value reaches the
// threshold in absolute value. bm25 is never positive, so the first row at
// or below minus the threshold settles it and the other matches need no
// score. This is one row's part, as a truth value: bm25_strength settles
// most rows without reading their size, rank the few too near the threshold
// for it.
std::string strength_of_row(bool once) {
  return fmt::format("CASE bm25_strength(resources_fts, ?2{}) WHEN {} THEN 0 WHEN {} THEN 1 ELSE rank <= -?2 END",
                     once ? ", 1" : "", sqlite::kBelowThreshold, sqlite::kAtThreshold);
}

// The strength test alone; a failure counts as no strong match.
bool strong_match(sqlite::Connection& db, const std::string& operand) {
  auto s = db.prepare_cached(fmt::format("SELECT 1 FROM resources_fts WHERE resources_fts MATCH ?1 AND {} LIMIT 1",
                                         strength_of_row(false)));
  if (!s || !s->bind_all({sqlite::param(operand), sqlite::param(kStrongMatchThreshold)})) return false;
  auto row = s->step();
  return row && *row;
}

sqlite::Res<int64_t> count_matches(sqlite::Connection& db, const SearchPlan& plan, const std::string& workspace_id) {
  auto s = db.prepare_cached(plan.count_sql);
  if (!s) return err(s.error());
  if (auto b = s->bind_all({sqlite::param(workspace_id), sqlite::param(plan.operand)}); !b) return err(b.error());
  auto row = s->step();
  if (!row) return err(row.error());
  return *row ? s->get_int(0) : 0;
}

sqlite::Res<SearchHit> read_hit(sqlite::Statement& s, double score) {
  auto r = read_resource_row(s);
  if (!r) return err(r.error());
  SearchHit hit;
  hit.summary = columns::lenient_text(s, kSummaryColumn);
  if (hit.summary && hit.summary->empty()) hit.summary.reset();
  hit.node = build_resource_node(std::move(r).value());
  hit.score = score;
  return hit;
}

sqlite::Res<std::vector<SearchHit>> read_hits(sqlite::Connection& db, const SearchPlan& plan,
                                              const std::string& workspace_id, int64_t limit, int64_t offset) {
  auto s = db.prepare_cached(plan.page_sql);
  if (!s) return err(s.error());
  auto b = s->bind_all(
      {sqlite::param(workspace_id), sqlite::param(plan.operand), sqlite::param(limit), sqlite::param(offset)});
  if (!b) return err(b.error());
  std::vector<SearchHit> hits;
  while (true) {
    auto row = s->step();
    if (!row) return err(row.error());
    if (!*row) break;
    auto hit = read_hit(*s, plan.score);
    if (!hit) return err(hit.error());
    hits.push_back(std::move(hit).value());
  }
  return hits;
}

// Many matches --------------------------------------------------------------
//
// A common term matches a large part of the profile. Joining every match to
// its row, to test its workspace and to sort the matches by name, then
// costs far more than the match itself. Instead the matches are read once
// as row ids (the full-text row of a resource carries the resource's rowid),
// counted by subtracting those of other workspaces, and the page is taken
// by walking the workspace's name index until enough matches have passed.
// The answer is the same: same total, same rows in the same order.

using RowIds = std::vector<int64_t>;

struct ProfileMatches {
  RowIds ids;
  bool strong = false;
};

// The row ids of every full-text match of the profile, ascending, and the
// strength test, from one pass over the matches (after the first strong row
// the others cost nothing more). Should the strength fail, the test and the
// pass run apart, the test's failure counting as no strong match.
sqlite::Res<ProfileMatches> profile_matches(sqlite::Connection& db, const std::string& operand) {
  auto read = [&](std::string_view sql, const std::vector<sqlite::Param>& params) -> sqlite::Res<ProfileMatches> {
    auto s = db.prepare_cached(sql);
    if (!s) return err(s.error());
    if (auto b = s->bind_all(params); !b) return err(b.error());
    ProfileMatches matches;
    while (true) {
      auto row = s->step();
      if (!row) return err(row.error());
      if (!*row) break;
      matches.ids.push_back(s->get_int(0));
      matches.strong = matches.strong || s->get_int(1) != 0;
    }
    std::sort(matches.ids.begin(), matches.ids.end());
    return matches;
  };
  auto together = read(fmt::format("SELECT rowid, {} FROM resources_fts WHERE resources_fts MATCH ?1", strength_of_row(true)),
                       {sqlite::param(operand), sqlite::param(kStrongMatchThreshold)});
  if (together) return together;
  bool strong = strong_match(db, operand);
  auto apart = read("SELECT rowid, 0 FROM resources_fts WHERE resources_fts MATCH ?1", {sqlite::param(operand)});
  if (apart) apart->strong = strong;
  return apart;
}

// The matches as a set with a constant-time look-up: one bit per rowid up to
// the largest (rowids are dense), a binary search when they are not.
class MatchSet {
 public:
  explicit MatchSet(const RowIds& sorted) : sorted_(sorted) {
    constexpr int64_t kMaxBits = int64_t{1} << 26;  // 8 MiB
    if (sorted.empty() || sorted.front() < 0 || sorted.back() >= kMaxBits) return;
    bits_.resize(static_cast<size_t>(sorted.back()) + 1);
    for (int64_t id : sorted) bits_[static_cast<size_t>(id)] = true;
  }
  size_t size() const { return sorted_.size(); }
  bool contains(int64_t id) const {
    if (bits_.empty()) return std::binary_search(sorted_.begin(), sorted_.end(), id);
    return id >= 0 && static_cast<size_t>(id) < bits_.size() && bits_[static_cast<size_t>(id)];
  }

 private:
  const RowIds& sorted_;
  std::vector<bool> bits_;
};

// The matches of the workspace: all matches less those whose row belongs to
// another workspace. The other workspaces' rows are read only while they
// are fewer than the matches; none when there are more (count by join).
sqlite::Res<std::optional<int64_t>> count_by_complement(sqlite::Connection& db, const MatchSet& matches,
                                                       const std::string& workspace_id) {
  auto s = db.prepare_cached(
      "SELECT rowid FROM resources INDEXED BY idx_res_workspace_name_nocase WHERE workspace_id < ?1 "
      "UNION ALL SELECT rowid FROM resources INDEXED BY idx_res_workspace_name_nocase WHERE workspace_id > ?1 "
      "LIMIT ?2");
  if (!s) return err(s.error());
  auto cap = static_cast<int64_t>(matches.size()) + 1;
  if (auto b = s->bind_all({sqlite::param(workspace_id), sqlite::param(cap)}); !b) return err(b.error());
  int64_t others = 0;
  int64_t elsewhere = 0;
  while (true) {
    auto row = s->step();
    if (!row) return err(row.error());
    if (!*row) break;
    if (++others == cap) return std::optional<int64_t>();
    if (matches.contains(s->get_int(0))) ++elsewhere;
  }
  return std::optional<int64_t>(static_cast<int64_t>(matches.size()) - elsewhere);
}

// The row ids of one page, in name order (rowid among equal names): the
// workspace's name index walked until `offset` matches have been passed and
// `limit` more found.
sqlite::Res<RowIds> page_by_name_index(sqlite::Connection& db, const MatchSet& matches, const std::string& workspace_id,
                                       int64_t limit, int64_t offset) {
  auto s = db.prepare_cached(
      "SELECT rowid FROM resources INDEXED BY idx_res_workspace_name_nocase WHERE workspace_id = ?1 "
      "ORDER BY name COLLATE NOCASE, rowid");
  if (!s) return err(s.error());
  if (auto b = s->bind(1, sqlite::param(workspace_id)); !b) return err(b.error());
  RowIds page;
  int64_t passed = 0;
  while (static_cast<int64_t>(page.size()) < limit) {
    auto row = s->step();
    if (!row) return err(row.error());
    if (!*row) break;
    int64_t id = s->get_int(0);
    if (!matches.contains(id)) continue;
    if (passed < offset) {
      ++passed;
      continue;
    }
    page.push_back(id);
  }
  s->reset();
  return page;
}

sqlite::Res<std::vector<SearchHit>> read_hits_by_rowid(sqlite::Connection& db, const RowIds& page, double score) {
  auto s = db.prepare_cached(fmt::format("SELECT {} FROM resources r {} WHERE r.rowid = ?1", kHitColumns,
                                         kCurrentSummaryJoin));
  if (!s) return err(s.error());
  std::vector<SearchHit> hits;
  hits.reserve(page.size());
  for (int64_t id : page) {
    s->reset();
    if (auto b = s->bind(1, sqlite::param(id)); !b) return err(b.error());
    auto row = s->step();
    if (!row) return err(row.error());
    if (!*row) continue;
    auto hit = read_hit(*s, score);
    if (!hit) return err(hit.error());
    hits.push_back(std::move(hit).value());
  }
  return hits;
}

struct Found {
  int64_t total = 0;
  std::vector<SearchHit> hits;
};

// Nothing when the matches are few: the plain statements are then cheaper.
sqlite::Res<std::optional<Found>> search_many_matches(sqlite::Connection& db, const SearchPlan& plan,
                                                      const RowIds& matches, const std::string& workspace_id,
                                                      int64_t limit, int64_t offset) {
  if (matches.size() < kManyMatches) return std::optional<Found>();
  MatchSet set(matches);
  auto total = count_by_complement(db, set, workspace_id);
  if (!total) return err(total.error());
  if (!*total) {
    auto counted = count_matches(db, plan, workspace_id);
    if (!counted) return err(counted.error());
    *total = *counted;
  }
  auto page = page_by_name_index(db, set, workspace_id, limit, offset);
  if (!page) return err(page.error());
  auto hits = read_hits_by_rowid(db, *page, plan.score);
  if (!hits) return err(hits.error());
  return std::optional<Found>(Found{**total, std::move(hits).value()});
}

// The total and the page's hits; a full-text search over the whole
// workspace, given the profile's matches, first tries the row-id path of
// many matches.
sqlite::Res<Found> find_hits(sqlite::Connection& db, const SearchPlan& plan, const std::string& workspace_id,
                             int64_t limit, int64_t offset, const RowIds* profile) {
  if (profile) {
    auto many = search_many_matches(db, plan, *profile, workspace_id, limit, offset);
    if (!many) return err(many.error());
    if (*many) return std::move(**many);
  }
  auto total = count_matches(db, plan, workspace_id);
  if (!total) return err(total.error());
  auto hits = read_hits(db, plan, workspace_id, limit, offset);
  if (!hits) return err(hits.error());
  return Found{*total, std::move(hits).value()};
}

}  // namespace

size_t code_point_count(std::string_view utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::vector<std::string> resource_ancestors(sqlite::Connection& db, const std::string& id) {
  std::vector<std::string> chain;
  std::unordered_set<std::string> seen{id};
  std::string current = id;
  while (chain.size() < kMaxAncestorDepth) {
    auto s = db.prepare_cached("SELECT parent_id FROM resources WHERE id = ?1");
    if (!s || !s->bind(1, sqlite::param(current))) break;
    auto row = s->step();
    if (!row || !*row) break;
    auto parent = columns::opt_text(*s, 0);
    if (!parent || !*parent) break;
    std::string next = std::move(**parent);
    if (!seen.insert(next).second) break;
    chain.push_back(next);
    current = std::move(next);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

QueryResult<NodePage<SearchHit>> search_resource_nodes(sqlite::Connection& db, const std::string& workspace_id,
                                                       const std::string& query,
                                                       const std::optional<std::string>& cursor,
                                                       const std::optional<int64_t>& limit, bool folders_only) {
  int64_t offset = page_offset(cursor);
  int64_t page_size = page_limit(limit);
  std::string_view text = trim_white_space(query);
  if (text.empty()) return NodePage<SearchHit>{};

  bool full_text = code_point_count(text) >= 3;
  SearchPlan plan = full_text ? full_text_plan(text, folders_only) : name_plan(text, folders_only);
  std::optional<ProfileMatches> matches;
  if (full_text && !folders_only) {
    auto read = profile_matches(db, plan.operand);
    if (!read) return err(QueryError::sqlite(read.error()));
    matches = std::move(read).value();
  }
  if (matches ? matches->strong : full_text && strong_match(db, plan.operand)) page_size = kStrongMatchPageSize;

  auto found = find_hits(db, plan, workspace_id, page_size, offset, matches ? &matches->ids : nullptr);
  if (!found) return err(QueryError::sqlite(found.error()));
  for (auto& hit : found->hits) hit.ancestors = resource_ancestors(db, hit.node.id);

  NodePage<SearchHit> page;
  page.items = std::move(found->hits);
  page.total = found->total;
  page.next_cursor = next_cursor(offset, page.items.size(), page.total);
  return page;
}

}  // namespace kw::query
