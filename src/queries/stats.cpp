/*
 * Counts the resources of one workspace and adds up their sizes, split into groups. The filter
 * becomes a list of AND clauses plus the values to bind, and that pair drives one of two paths.
 * Kind, lifecycle and month are grouped by the database, while extension reads the name and size
 * of each matching row and groups them in memory, since its key comes from a C++ function. Both
 * paths order groups by falling count and then by key, and both add up the overall totals as they
 * read.
 */
#include "queries/stats.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/unicode_text.h"
#include "queries/columns.h"

namespace kw::query {

namespace {

// Clauses and values grow together: each `?` after the first needs its value at the matching place
// in `values`. The workspace clause is there from the start, so the condition is never empty.
struct Conditions {
  std::vector<std::string> clauses{"workspace_id = ?"};
  std::vector<std::string> values;  // bound after the workspace id, in order
  std::string where() const { return fmt::format("{}", fmt::join(clauses, " AND ")); }
};

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

// Stored sizes come from outside; their sums saturate instead of wrapping.
void add_to(int64_t& sum, int64_t value) {
  // The builtin stores the wrapped result in `sum` even when it reports overflow, so the limit has
  // to overwrite it. The sign of `value` tells which end was passed.
  if (__builtin_add_overflow(sum, value, &sum)) {
    sum = value > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

Conditions stats_conditions(const ResourceStatsFilter& f) {
  Conditions c;
  auto add = [&](std::string clause, std::initializer_list<std::string> values) {
    c.clauses.push_back(std::move(clause));
    for (const auto& v : values) c.values.push_back(v);
  };
  if (given(f.kind)) add("kind = ?", {*f.kind});
  if (given(f.lifecycle)) add("lifecycle = ?", {*f.lifecycle});
  // Leading points are dropped, so "TXT" and ".TXT" both become the pattern "%.txt".
  if (given(f.extension)) {
    std::string_view ext = *f.extension;
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    add("lower(name) LIKE ?", {"%." + lower_full(ext)});
  }
  // For "docs" this matches the path "docs" itself and paths under "docs/", but not "docs2".
  if (given(f.path_prefix)) {
    std::string_view bare = *f.path_prefix;
    while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
    std::string under = f.path_prefix->back() == '/' ? *f.path_prefix : *f.path_prefix + "/";
    add("(rel_path = ? OR rel_path LIKE ?)", {std::string(bare), under + "%"});
  }
  // Both time bounds are inclusive.
  if (given(f.since)) add("updated_at >= ?", {*f.since});
  if (given(f.until)) add("updated_at <= ?", {*f.until});
  return c;
}

std::vector<sqlite::Param> bound(const std::string& workspace_id, const Conditions& c) {
  std::vector<sqlite::Param> params{sqlite::param(workspace_id)};
  for (const auto& v : c.values) params.push_back(sqlite::param(v));
  return params;
}

// Repeats the ORDER BY of the SQL path. The hash map hands its groups over in no fixed order; its
// keys are unique, so count and key together settle the order fully.
void order_groups(std::vector<StatsGroup>& groups) {
  std::sort(groups.begin(), groups.end(), [](const StatsGroup& a, const StatsGroup& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.key < b.key;
  });
}

// `bucket` is pasted into the SQL text because a column expression cannot be bound as a parameter,
// so it must come from the caller's fixed strings and not from input.
sqlite::Res<ResourceStats> grouped_in_sql(sqlite::Connection& db, std::string_view bucket,
                                          const std::string& workspace_id, const Conditions& c) {
  auto s = db.prepare_cached(fmt::format(
      "SELECT {} AS bucket, COUNT(*) AS count, COALESCE(SUM(size_bytes), 0) AS total_size FROM resources "
      "WHERE {} GROUP BY bucket ORDER BY count DESC, bucket ASC",
      bucket, c.where()));
  if (!s) return err(s.error());
  if (auto b = s->bind_all(bound(workspace_id, c)); !b) return err(b.error());
  ResourceStats stats;
  while (true) {
    auto row = s->step();
    if (!row) return err(row.error());
    if (!*row) break;
    auto key = columns::opt_text(*s, 0);
    if (!key) return err(key.error());
    auto count = columns::integer(*s, 1);
    if (!count) return err(count.error());
    auto size = columns::integer(*s, 2);
    if (!size) return err(size.error());
    add_to(stats.total, *count);
    add_to(stats.total_size, *size);
    // SQL gathers null buckets into one group, which is reported as "unknown".
    stats.groups.push_back(StatsGroup{std::move(key).value().value_or("unknown"), *count, *size});
  }
  return stats;
}

sqlite::Res<ResourceStats> grouped_by_extension(sqlite::Connection& db, const std::string& workspace_id,
                                                const Conditions& c) {
  // A null size adds 0 bytes, but its row is still counted.
  auto s = db.prepare_cached(fmt::format("SELECT name, COALESCE(size_bytes, 0) FROM resources WHERE {}", c.where()));
  if (!s) return err(s.error());
  if (auto b = s->bind_all(bound(workspace_id, c)); !b) return err(b.error());
  std::unordered_map<std::string, StatsGroup> by_key;
  ResourceStats stats;
  while (true) {
    auto row = s->step();
    if (!row) return err(row.error());
    if (!*row) break;
    auto name = columns::text(*s, 0);
    if (!name) return err(name.error());
    auto size = columns::integer(*s, 1);
    if (!size) return err(size.error());
    std::string key = extension_group_key(*name);
    auto& group = by_key.try_emplace(key, StatsGroup{key, 0, 0}).first->second;
    group.count += 1;
    add_to(group.total_size, *size);
    stats.total += 1;
    add_to(stats.total_size, *size);
  }
  for (auto& [key, group] : by_key) stats.groups.push_back(std::move(group));
  order_groups(stats.groups);
  return stats;
}

}  // namespace

std::string extension_group_key(std::string_view name) {
  auto dot = name.rfind('.');
  // "a.tar.GZ" gives "gz"; "README", "notes." and ".bashrc" give "no_ext".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "no_ext";
  return lower_full(name.substr(dot + 1));
}

QueryResult<ResourceStats> aggregate_resource_stats(sqlite::Connection& db, const std::string& workspace_id,
                                                    const std::string& group_by,
                                                    const ResourceStatsFilter& filter) {
  // Stays empty only for "extension"; an unknown grouping is refused before any SQL is built.
  std::optional<std::string_view> bucket;
  if (group_by == "kind") bucket = "kind";
  else if (group_by == "lifecycle") bucket = "lifecycle";
  else if (group_by == "month") bucket = "substr(updated_at, 1, 7)";
  else if (group_by != "extension") return err(QueryError{QueryError::Kind::Sqlite, "Query is not read-only"});

  Conditions c = stats_conditions(filter);
  auto stats = bucket ? grouped_in_sql(db, *bucket, workspace_id, c) : grouped_by_extension(db, workspace_id, c);
  if (!stats) return err(QueryError::sqlite(stats.error()));
  stats->group_by = group_by;
  return std::move(stats).value();
}

}  // namespace kw::query
