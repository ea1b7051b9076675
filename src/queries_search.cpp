#include "queries_search.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "queries_columns.h"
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
  return SearchPlan{"SELECT COUNT(*) " + matches, late_page(matches, "r.name COLLATE NOCASE"), std::string(text),
                    kFullTextScore};
}

// True when the best full-text match anywhere in the profile is strong.
// MIN(rank) is the best bm25 value; a failure counts as no strong match.
bool strong_match(sqlite::Connection& db, const std::string& operand) {
  auto s = db.prepare_cached("SELECT MIN(rank) FROM resources_fts WHERE resources_fts MATCH ?1");
  if (!s || !s->bind(1, sqlite::param(operand))) return false;
  auto row = s->step();
  if (!row || !*row) return false;
  auto t = s->column_type(0);
  if (t != sqlite::ColumnType::Float && t != sqlite::ColumnType::Integer) return false;
  return std::fabs(s->get_double(0)) >= kStrongMatchThreshold;
}

sqlite::Res<int64_t> count_matches(sqlite::Connection& db, const SearchPlan& plan, const std::string& workspace_id) {
  auto s = db.prepare_cached(plan.count_sql);
  if (!s) return err(s.error());
  if (auto b = s->bind_all({sqlite::param(workspace_id), sqlite::param(plan.operand)}); !b) return err(b.error());
  auto row = s->step();
  if (!row) return err(row.error());
  return *row ? s->get_int(0) : 0;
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
    auto r = read_resource_row(*s);
    if (!r) return err(r.error());
    SearchHit hit;
    hit.summary = columns::lenient_text(*s, kSummaryColumn);
    if (hit.summary && hit.summary->empty()) hit.summary.reset();
    hit.node = build_resource_node(std::move(r).value());
    hit.score = plan.score;
    hits.push_back(std::move(hit));
  }
  return hits;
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
  if (full_text && strong_match(db, plan.operand)) page_size = kStrongMatchPageSize;

  auto total = count_matches(db, plan, workspace_id);
  if (!total) return err(QueryError::sqlite(total.error()));
  auto hits = read_hits(db, plan, workspace_id, page_size, offset);
  if (!hits) return err(QueryError::sqlite(hits.error()));
  for (auto& hit : *hits) hit.ancestors = resource_ancestors(db, hit.node.id);

  NodePage<SearchHit> page;
  page.items = std::move(hits).value();
  page.total = *total;
  page.next_cursor = next_cursor(offset, page.items.size(), page.total);
  return page;
}

}  // namespace kw::query
