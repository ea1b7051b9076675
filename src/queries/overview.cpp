/*
 * Builds a folder listing in two stages: it resolves the path to a resource row, then counts and
 * reads the first page of that folder's direct children. An empty path stands for the workspace
 * root, which has no row of its own, so the first stage is skipped and no self node is set. Both
 * row reads share one base SELECT, and the row reader depends on its column positions.
 */
#include "queries/overview.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/unicode_text.h"
#include "queries/columns.h"

namespace kw::query {

namespace {

// The join conditions sit in ON rather than WHERE, so a resource without a summary for its current
// version still yields a row, with a NULL summary. read_item picks columns by position, so
// reordering this list means changing its indexes too.
constexpr std::string_view kBaseQuery =
    "SELECT r.id, r.name, r.kind, r.rel_path, r.description, r.summary_version, r.lifecycle, r.size_bytes, "
    "r.updated_at, fs.summary_text FROM resources r LEFT JOIN file_summaries fs ON fs.resource_id = r.id "
    "AND fs.summary_kind = 'file' AND fs.version = r.summary_version";

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

sqlite::Res<OverviewItem> read_item(const sqlite::Statement& s) {
  OverviewItem item;
  std::pair<int, std::string*> required[] = {{0, &item.id},        {1, &item.name},      {2, &item.kind},
                                             {3, &item.rel_path},  {6, &item.lifecycle}, {8, &item.updated_at}};
  // One required column that fails to read as text fails the whole row, and through read_items the
  // whole query.
  for (auto [col, out] : required) {
    auto t = columns::text(s, col);
    if (!t) return err(t.error());
    *out = std::move(t).value();
  }
  item.description = non_empty(columns::lenient_text(s, 4));
  item.size_bytes = columns::lenient_integer(s, 7);
  item.summary = non_empty(columns::lenient_text(s, 9));
  return item;
}

sqlite::Res<std::vector<OverviewItem>> read_items(sqlite::Connection& db, std::string_view sql,
                                                  const std::vector<sqlite::Param>& params) {
  auto s = db.prepare_cached(sql);
  if (!s) return err(s.error());
  if (auto b = s->bind_all(params); !b) return err(b.error());
  std::vector<OverviewItem> items;
  while (true) {
    auto row = s->step();
    if (!row) return err(row.error());
    if (!*row) return items;
    auto item = read_item(*s);
    if (!item) return err(item.error());
    items.push_back(std::move(item).value());
  }
}

}  // namespace

int64_t overview_page_size(const std::optional<int64_t>& limit) {
  if (!limit) return kOverviewDefaultLimit;
  return std::clamp<int64_t>(*limit, 1, kOverviewMaxLimit);
}

std::string overview_path(std::string_view folder_path) {
  // White space goes first so that the slashes behind it are exposed: " /a/b/ " becomes "a/b", and
  // "/" becomes empty, meaning the root. Inner slashes stay.
  std::string_view path = trim_white_space(folder_path);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

QueryResult<FolderOverview> folder_overview_query(sqlite::Connection& db, const std::string& workspace_id,
                                                  const std::string& folder_path,
                                                  const std::optional<int64_t>& limit) {
  int64_t page_size = overview_page_size(limit);
  std::string path = overview_path(folder_path);
  FolderOverview overview;
  std::optional<std::string> folder_id;
  if (!path.empty()) {
    auto self = read_items(db, fmt::format("{} WHERE r.workspace_id = ? AND r.rel_path = ? LIMIT 1", kBaseQuery),
                           {sqlite::param(workspace_id), sqlite::param(path)});
    if (!self) return err(QueryError::sqlite(self.error()));
    // An unknown path is not an error: the result has no self node, no children and a total of 0.
    if (self->empty()) return overview;
    overview.self_node = std::move(self->front());
    if (overview.self_node->kind != "folder") return overview;
    folder_id = overview.self_node->id;
  }

  std::vector<sqlite::Param> params{sqlite::param(workspace_id)};
  if (folder_id) params.push_back(sqlite::param(*folder_id));
  // In SQL "parent_id = NULL" matches nothing, so the root needs IS NULL and binds no folder id.
  std::string_view parent = folder_id ? "parent_id = ?" : "parent_id IS NULL";
  auto total = db.query_int(fmt::format("SELECT COUNT(*) FROM resources WHERE workspace_id = ? AND {}", parent), params);
  if (!total) return err(QueryError::sqlite(total.error()));
  overview.children_total = total->value_or(0);

  // Added only after the count has run, because the count has no LIMIT placeholder; parameters
  // bind in the order they were pushed.
  params.push_back(sqlite::param(page_size));
  auto children = read_items(
      db,
      fmt::format("{} WHERE r.workspace_id = ? AND r.{} ORDER BY (r.kind = 'folder') DESC, r.name COLLATE NOCASE ASC "
                  "LIMIT ?",
                  kBaseQuery, parent),
      params);
  if (!children) return err(QueryError::sqlite(children.error()));
  overview.children = std::move(children).value();
  // With 230 children and a page of 200 this is true; with 200 of 200 it is false.
  overview.truncated = static_cast<int64_t>(overview.children.size()) < overview.children_total;
  return overview;
}

}  // namespace kw::query
