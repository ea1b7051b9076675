/*
 * Turns resource and workspace rows into the nodes handed to callers, either as whole workspace
 * trees or as one page of a folder. Both queries select the same column list, read each row by
 * position and convert it to a node, and they pass on the first database error instead of a
 * partial result. The tree path reads the resources in a single scan, sorts them by workspace and
 * links each workspace's rows in memory. The page path leaves filtering, order and limits to the
 * database and uses the shared cursor helpers to say where the next page starts.
 */
#include "queries/tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "common/unicode_text.h"
#include "json/reader.h"

namespace kw::query {

namespace {

// Null is checked before the value is read, so a missing value ends in an error naming the
// zero-based column instead of passing for an empty text.
sqlite::Res<std::string> required_text(const sqlite::Statement& s, int col) {
  if (s.is_null(col)) return err(sqlite::Error{0, fmt::format("Invalid column type Null at index: {}", col)});
  return s.get_text(col);
}

sqlite::Res<int64_t> required_int(const sqlite::Statement& s, int col) {
  if (s.is_null(col)) return err(sqlite::Error{0, fmt::format("Invalid column type Null at index: {}", col)});
  return s.get_int(col);
}

// Saturating addition for offsets that come from outside.
int64_t add_saturating(int64_t a, int64_t b) {
  int64_t out = 0;
  // An overflow can only run in the direction of `b`, so its sign picks the limit.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

sqlite::Res<ResourceRow> read_resource_row(const sqlite::Statement& s) {
  ResourceRow r;
  // The place in this array is the column number. The gap at 2 is parent_id, which may be null and
  // is read separately below.
  std::string* texts[] = {&r.id, &r.workspace_id, nullptr, &r.kind, &r.resource_kind, &r.name};
  for (int col = 0; col < 6; ++col) {
    if (!texts[col]) continue;
    auto t = required_text(s, col);
    if (!t) return err(t.error());
    *texts[col] = std::move(*t);
  }
  r.parent_id = s.get_opt_text(2);
  r.mime_type = s.get_opt_text(6);
  r.size_bytes = s.get_opt_int(7);
  auto rel = required_text(s, 8);
  if (!rel) return err(rel.error());
  r.rel_path = std::move(*rel);
  auto has = required_int(s, 9);
  if (!has) return err(has.error());
  r.has_children = *has != 0;
  auto count = required_int(s, 10);
  if (!count) return err(count.error());
  r.child_count = *count;
  for (auto [col, out] : {std::pair{11, &r.ai_state}, std::pair{12, &r.security_state}}) {
    auto t = required_text(s, col);
    if (!t) return err(t.error());
    *out = std::move(*t);
  }
  r.tags_json = s.get_opt_text(13);
  auto updated = required_text(s, 14);
  if (!updated) return err(updated.error());
  r.updated_at = std::move(*updated);
  // Description is the last column and may be left out of a statement; with only 15 columns the
  // field stays absent.
  if (s.column_count() > 15) r.description = s.get_opt_text(15);
  return r;
}

// KB are rounded to whole numbers and MB to one decimal: 1536 bytes are 1.5 KB and show as "2 KB",
// and 1048575 bytes still show as "1024 KB". There is no larger unit, so 5 GiB reads "5120.0 MB".
std::string size_display(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{} KB", static_cast<int64_t>(std::round(static_cast<double>(n) / 1024.0)));
  return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
}

// Unlike the statistics key, a leading point counts here: ".env" has the extension "env". "notes."
// has none.
std::optional<std::string> name_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  return lower_full(name.substr(dot + 1));
}

// One element that is not a string discards the whole list. The text "[]" gives an empty list,
// which is different from none.
std::optional<std::vector<std::string>> parse_tags_json(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> tags;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return std::nullopt;
    tags.push_back(e.as_string());
  }
  return tags;
}

ResourceNode build_resource_node(ResourceRow row) {
  ResourceNode n;
  // The extension must be taken before `row.name` is moved into the node below.
  n.extension = name_extension(row.name);
  n.tags = parse_tags_json(row.tags_json);
  if (row.size_bytes) {
    n.size = size_display(*row.size_bytes);
    n.raw_size_bytes = row.size_bytes;
  }
  n.id = std::move(row.id);
  n.name = std::move(row.name);
  n.type = std::move(row.kind);
  n.resource_kind = std::move(row.resource_kind);
  n.mime_type = std::move(row.mime_type);
  n.updated_at = std::move(row.updated_at);
  n.rel_path = std::move(row.rel_path);
  n.has_children = row.has_children;
  n.child_count = row.child_count;
  n.ai_state = std::move(row.ai_state);
  n.security_state = std::move(row.security_state);
  // An empty description is treated like a missing one, so the key is left out.
  if (row.description && !row.description->empty()) n.description = std::move(row.description);
  return n;
}

// Reads the cursor as a decimal offset with an optional sign. Text that is not a number, or does
// not fit, starts at the first page instead of failing.
int64_t page_offset(const std::optional<std::string>& cursor) {
  if (!cursor || cursor->empty()) return 0;
  std::string_view s = *cursor;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  // Accumulated as a negative number so that the i64 minimum fits.
  int64_t value = 0;
  // "25" runs through 0, -2 and -25, and is negated at the end.
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value)) return 0;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so negating it would overflow. Without a minus sign
  // such a cursor is out of range and counts as 0.
  if (value == std::numeric_limits<int64_t>::min()) return 0;
  return -value;
}

// Without a limit a page holds 200 items. Zero and negative limits become 1, which also keeps
// SQLite from reading a negative LIMIT as no limit; there is no upper bound.
int64_t page_limit(const std::optional<int64_t>& limit) {
  if (!limit) return 200;
  return *limit < 2 ? 1 : *limit;
}

std::optional<std::string> next_cursor(int64_t offset, size_t items, int64_t total) {
  // With 450 rows and pages of 200, offset 200 leads to "400", and offset 400 with its 50 items
  // reaches 450 and ends the paging. Saturating matters because a wrapped sum would be negative
  // and look like a further page.
  int64_t next = add_saturating(offset, static_cast<int64_t>(items));
  if (next < total) return std::to_string(next);
  return std::nullopt;
}

namespace {

// Oldest first (created_at, then id, both compared as bytes). Sorted here:
// the few rows of a profile sort faster than the engine sets up a sort.
sqlite::Res<std::vector<WorkspaceRow>> read_workspace_rows(sqlite::Connection& db) {
  auto s = db.prepare_cached("SELECT id, name, type, icon, description, locked, created_at FROM workspaces");
  if (!s) return err(s.error());
  // The creation time travels beside the row only for sorting, as WorkspaceRow has no field for
  // it.
  std::vector<std::pair<std::string, WorkspaceRow>> rows;
  while (true) {
    auto step = s->step();
    if (!step) return err(step.error());
    if (!*step) break;
    WorkspaceRow w;
    for (auto [col, out] : {std::pair{0, &w.id}, std::pair{1, &w.name}, std::pair{2, &w.type}}) {
      auto t = required_text(*s, col);
      if (!t) return err(t.error());
      *out = std::move(*t);
    }
    w.icon = s->get_opt_text(3).value_or("");
    w.description = s->get_opt_text(4);
    auto locked = required_int(*s, 5);
    if (!locked) return err(locked.error());
    w.locked = *locked != 0;
    auto created = required_text(*s, 6);
    if (!created) return err(created.error());
    rows.emplace_back(std::move(*created), std::move(w));
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.id) < std::tie(b.first, b.second.id);
  });
  std::vector<WorkspaceRow> out;
  out.reserve(rows.size());
  for (auto& [created, w] : rows) out.push_back(std::move(w));
  return out;
}

// The engine's NOCASE order: bytes compared with ASCII letters folded.
bool ascii_folded_less(std::string_view a, std::string_view b) {
  // Bytes are compared unsigned, since a signed char would put UTF-8 bytes above 127 before ASCII.
  // Folding goes to lower case, which decides where "_" falls: it sorts before the letters, while
  // folding to upper case would put it after them.
  auto fold = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
  };
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [&](char x, char y) { return fold(x) < fold(y); });
}

// Builds one workspace's tree bottom-up: nodes are visited breadth first
// from the top level and then attached to their parents in reverse order,
// so no recursion depth depends on the data. Siblings go folders first,
// then by fully lower-cased name compared as UTF-8 bytes, then by name with
// ASCII letters folded (the pages' order), then in the order of `rows`
// (rowid order). Nodes are referred to by their place in `rows`, and each
// name's sort key is folded once, not on every comparison of a sort.
std::vector<ResourceNode> build_tree(std::vector<ResourceRow> rows) {
  // `kids` holds places in `entries`. `placed` means the walk from the top level has reached the
  // entry, and `attached` means its node has been moved out and must not be read again.
  struct Entry {
    std::optional<std::string> parent;
    ResourceNode node;
    std::string key;  // the name, case-folded
    std::vector<size_t> kids;
    bool placed = false;
    bool attached = false;
  };
  std::vector<Entry> entries;
  entries.reserve(rows.size());  // never reallocated: `by_id` views its ids
  std::unordered_map<std::string_view, size_t> by_id;
  by_id.reserve(rows.size());
  for (auto& row : rows) {
    // Taken out first because the node built from the row does not keep the parent id.
    auto parent = std::move(row.parent_id);
    Entry& e = entries.emplace_back(Entry{std::move(parent), build_resource_node(std::move(row)), {}, {}});
    e.key = lower_full(e.node.name);
    // If an id occurs twice, the later row becomes the parent of the children that name it.
    by_id.insert_or_assign(e.node.id, entries.size() - 1);
  }
  std::vector<size_t> top;
  for (size_t i = 0; i < entries.size(); ++i) {
    // A row whose parent is not among `rows` joins no list, so it is left out of the tree together
    // with everything below it.
    if (!entries[i].parent) {
      top.push_back(i);
    } else if (auto parent = by_id.find(*entries[i].parent); parent != by_id.end()) {
      entries[parent->second].kids.push_back(i);
    }
  }
  auto is_folder = [&](size_t i) { return entries[i].node.type == "folder"; };
  auto sort_level = [&](std::vector<size_t>& level) {
    std::stable_sort(level.begin(), level.end(), [&](size_t a, size_t b) {
      if (entries[a].node.type != entries[b].node.type) return is_folder(a);
      if (entries[a].key != entries[b].key) return entries[a].key < entries[b].key;
      return ascii_folded_less(entries[a].node.name, entries[b].node.name);
    });
  };
  sort_level(top);
  std::vector<size_t> order;
  std::vector<size_t> frontier = top;
  // The list grows while it is walked, hence the index instead of an iterator. Rows whose parents
  // form a cycle do not hang from the top level, so the walk never reaches them and still ends.
  for (size_t f = 0; f < frontier.size(); ++f) {
    size_t i = frontier[f];
    if (entries[i].placed) continue;
    entries[i].placed = true;
    order.push_back(i);
    // Only folders are descended into, so rows placed under another kind of resource stay out of
    // the tree.
    if (!is_folder(i)) continue;
    sort_level(entries[i].kids);
    frontier.insert(frontier.end(), entries[i].kids.begin(), entries[i].kids.end());
  }
  auto take = [&](size_t i) -> std::optional<ResourceNode> {
    if (!entries[i].placed || entries[i].attached) return std::nullopt;
    entries[i].attached = true;
    return std::move(entries[i].node);
  };
  // Parents come before their children in `order`, so going backwards completes each folder before
  // it is moved into its own parent. For a folder A holding folder B holding file c, B takes c
  // first and then A takes B; the other way round, A would take B while it was still empty.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (!is_folder(*it)) continue;
    std::vector<ResourceNode> children;
    for (size_t k : entries[*it].kids) {
      if (auto child = take(k)) children.push_back(std::move(*child));
    }
    // Set even when no child was found: an empty folder carries an empty list, other nodes carry
    // none.
    entries[*it].node.children = std::move(children);
  }
  std::vector<ResourceNode> level;
  for (size_t i : top) {
    if (auto node = take(i)) level.push_back(std::move(*node));
  }
  return level;
}

}  // namespace

// Returns each workspace with its full tree, the oldest workspace first. Without workspaces the
// resources are not read.
QueryResult<std::vector<WorkspaceNode>> list_workspaces(sqlite::Connection& db) {
  auto workspaces = read_workspace_rows(db);
  if (!workspaces) return err(QueryError::sqlite(workspaces.error()));
  std::vector<WorkspaceNode> out;
  if (workspaces->empty()) return out;
  // In rowid order, the table's own: no sort; the tree orders each level.
  static const std::string sql = fmt::format("SELECT {} FROM resources ORDER BY rowid", kResourceColumns);
  auto s = db.prepare_cached(sql);
  if (!s) return err(QueryError::sqlite(s.error()));
  std::unordered_map<std::string, std::vector<ResourceRow>> by_workspace;
  // Gives each workspace a list up front, so that the lookup below can tell a known workspace from
  // an unknown one. Resources of an unknown workspace are skipped.
  for (const auto& w : *workspaces) by_workspace[w.id];
  while (true) {
    auto step = s->step();
    if (!step) return err(QueryError::sqlite(step.error()));
    if (!*step) break;
    auto row = read_resource_row(*s);
    if (!row) return err(QueryError::sqlite(row.error()));
    auto it = by_workspace.find(row->workspace_id);
    if (it != by_workspace.end()) it->second.push_back(std::move(*row));
  }
  for (auto& w : *workspaces) {
    WorkspaceNode node{w.id, w.name, w.type, w.icon, std::nullopt, w.locked, {}};
    if (w.description && !w.description->empty()) node.description = w.description;
    node.children = build_tree(std::move(by_workspace[w.id]));
    out.push_back(std::move(node));
  }
  return out;
}

// Lists the direct children of one folder, or the top level when `parent_id` is absent. A search
// query narrows that one level by name and does not look deeper.
QueryResult<NodePage<ResourceNode>> list_resource_children(sqlite::Connection& db, const std::string& workspace_id,
                                                           const std::optional<std::string>& parent_id,
                                                           const std::optional<std::string>& cursor,
                                                           const std::optional<int64_t>& limit,
                                                           const std::optional<std::string>& search_query) {
  int64_t lim = page_limit(limit);
  int64_t offset = page_offset(cursor);
  std::optional<std::string> pattern;
  if (search_query) {
    // A query of nothing but white space counts as no query.
    auto trimmed = trim_white_space(*search_query);
    if (!trimmed.empty()) pattern = "%" + std::string(trimmed) + "%";
  }
  // The numbered placeholders follow the places in this vector, so each push must go with its
  // clause. The name pattern is ?3 with a parent and ?2 without.
  std::vector<sqlite::Param> params{sqlite::param(workspace_id)};
  std::string where = "workspace_id = ?1";
  if (parent_id) {
    params.push_back(sqlite::param(*parent_id));
    where += " AND parent_id = ?2";
  } else {
    where += " AND parent_id IS NULL";
  }
  if (pattern) {
    params.push_back(sqlite::param(*pattern));
    where += fmt::format(" AND name LIKE ?{} COLLATE NOCASE", params.size());
  }
  // Counted with the same condition but without limit and offset, so the total covers all pages.
  auto total = db.query_int("SELECT COUNT(*) FROM resources WHERE " + where, params);
  if (!total) return err(QueryError::sqlite(total.error()));
  // Taken before limit and offset are pushed. With parent and pattern `n` is 3, so the limit is ?4
  // and the offset ?5.
  size_t n = params.size();
  // The ORDER BY spells out the keys of idx_res_parent_page exactly, so a
  // page walks that index from its offset instead of sorting the whole
  // folder; equal keys follow the index's rowid order, so pages never overlap.
  std::string sql = fmt::format(
      "SELECT {} FROM resources WHERE {} ORDER BY CASE kind WHEN 'folder' THEN 0 ELSE 1 END, name COLLATE NOCASE, "
      "rowid LIMIT ?{} OFFSET ?{}",
      kResourceColumns, where, n + 1, n + 2);
  params.push_back(sqlite::param(lim));
  params.push_back(sqlite::param(offset));
  auto s = db.prepare_cached(sql);
  if (!s) return err(QueryError::sqlite(s.error()));
  if (auto b = s->bind_all(params); !b) return err(QueryError::sqlite(b.error()));
  NodePage<ResourceNode> page;
  while (true) {
    auto step = s->step();
    if (!step) return err(QueryError::sqlite(step.error()));
    if (!*step) break;
    auto row = read_resource_row(*s);
    if (!row) return err(QueryError::sqlite(row.error()));
    page.items.push_back(build_resource_node(std::move(*row)));
  }
  page.total = total->value_or(0);
  // Advances by the rows really read, not by the limit.
  page.next_cursor = next_cursor(offset, page.items.size(), page.total);
  return page;
}

}  // namespace kw::query
