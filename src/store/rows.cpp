#include "store/rows.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "common/time.h"

namespace kw::store {

SubtreeRange subtree_range(std::string_view rel_path) {
  // "/" is followed by "0" in byte order, so [path + "/", path + "0")
  // holds exactly the texts that begin with path + "/".
  return SubtreeRange{std::string(rel_path) + "/", std::string(rel_path) + "0"};
}

std::string child_rel_path(const std::optional<std::string>& parent_rel_path, std::string_view name) {
  if (parent_rel_path && !parent_rel_path->empty()) return *parent_rel_path + "/" + std::string(name);
  return std::string(name);
}

sqlite::Done run(sqlite::Connection& db, std::string_view sql, const std::vector<sqlite::Param>& params) {
  auto r = db.execute(sql, params);
  if (!r) return err(r.error());
  return {};
}

namespace {

// OR FAIL: a row that breaks a constraint stops the statement, keeping the
// rows before it in the transaction, which every caller then rolls back (a
// row is checked before any of it is written, so one row alone leaves
// nothing). With the default ABORT a statement of several rows keeps a
// journal of every page it changes, to undo just itself.
constexpr std::string_view kInsertResourceHead =
    "INSERT OR FAIL INTO resources (id, workspace_id, parent_id, kind, resource_kind, name, mime_type, size_bytes, "
    "rel_path, has_children, child_count, ai_state, ai_created_by, classification_domain, security_state, "
    "sensitivity, tags_json, created_at, updated_at, manifest_path, manifest_version) VALUES ";
constexpr int kParamsPerRow = 12;
// Rows per statement of insert_resource_rows: one statement per row costs
// about twice as much per row (each run opens every index of the table).
constexpr size_t kRowsPerInsert = 32;

// One row's values, its parameters numbered from `first`.
std::string row_values(int first) {
  return fmt::format(
      "(?{0}, ?{1}, ?{2}, ?{3}, ?{4}, ?{5}, ?{6}, ?{7}, ?{8}, 0, 0, 'none', 'user', NULL, 'plain', 'internal', ?{9}, "
      "?{10}, ?{10}, ?{11}, 1)",
      first, first + 1, first + 2, first + 3, first + 4, first + 5, first + 6, first + 7, first + 8, first + 9,
      first + 10, first + 11);
}

// `manifest_path` holds the text the last parameter refers to.
void add_row_params(std::vector<sqlite::Param>& params, const NewResourceRow& row, const std::string& manifest_path) {
  for (sqlite::Param p : {sqlite::param(row.id), sqlite::param(row.workspace_id), sqlite::param(row.parent_id),
                          sqlite::param(row.kind), sqlite::param(row.resource_kind), sqlite::param(row.name),
                          sqlite::param(row.mime_type), sqlite::param(row.size_bytes), sqlite::param(row.rel_path),
                          sqlite::param(row.tags_json), sqlite::param(row.time), sqlite::param(manifest_path)})
    params.push_back(p);
}

}  // namespace

sqlite::Done insert_resource_row(sqlite::Connection& db, const NewResourceRow& row) {
  return insert_resource_rows(db, std::span<const NewResourceRow>(&row, 1));
}

sqlite::Done insert_resource_rows(sqlite::Connection& db, std::span<const NewResourceRow> rows) {
  for (size_t start = 0; start < rows.size(); start += kRowsPerInsert) {
    auto chunk = rows.subspan(start, std::min(kRowsPerInsert, rows.size() - start));
    std::string sql(kInsertResourceHead);
    std::vector<std::string> manifest_paths;
    manifest_paths.reserve(chunk.size());
    std::vector<sqlite::Param> params;
    params.reserve(chunk.size() * kParamsPerRow);
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (i) sql += ", ";
      sql += row_values(static_cast<int>(i) * kParamsPerRow + 1);
      manifest_paths.push_back(manifest_rel_path(chunk[i].id));
      add_row_params(params, chunk[i], manifest_paths.back());
    }
    if (auto r = run(db, sql, params); !r) return r;
  }
  return {};
}

ResourceManifest new_row_manifest(const NewResourceRow& row) {
  ResourceManifest m;
  m.id = row.id;
  m.workspace_id = row.workspace_id;
  m.parent_id = row.parent_id;
  m.kind = row.kind;
  m.resource_kind = row.resource_kind;
  m.name = row.name;
  m.rel_path = row.rel_path;
  m.mime_type = row.mime_type;
  m.size = row.size_bytes;
  if (row.kind == "file") m.storage_path = blob_rel_path(row.id, row.name);
  m.tags = query::parse_tags_json(row.tags_json).value_or(std::vector<std::string>{});
  m.updated_at = row.time;
  return m;
}

sqlite::Done insert_fts_row(sqlite::Connection& db, std::string_view id, std::string_view name,
                            std::string_view rel_path, std::string_view tags) {
  return run(db,
             "INSERT INTO resources_fts (rowid, resource_id, name, rel_path, tags, description, summary) "
             "VALUES ((SELECT rowid FROM resources WHERE id = ?1), ?1, ?2, ?3, ?4, '', '')",
             {id, name, rel_path, tags});
}

sqlite::Done insert_fts_rows_between(sqlite::Connection& db, int64_t after, int64_t through) {
  // In rowid order: the full-text table takes rows of rising rowids into
  // its pending terms, and one of a lower rowid would flush them.
  return run(db,
             "INSERT INTO resources_fts (rowid, resource_id, name, rel_path, tags, description, summary) "
             "SELECT rowid, id, name, rel_path, '', '', '' FROM resources WHERE rowid > ?1 AND rowid <= ?2 "
             "ORDER BY rowid",
             {after, through});
}

sqlite::Res<std::vector<std::string>> subtree_ids(sqlite::Connection& db, std::string_view workspace_id,
                                                  std::string_view node_id, std::string_view node_kind,
                                                  std::string_view node_rel_path) {
  std::vector<std::string> ids;
  if (node_kind != "folder") return ids;
  static const std::string sql = std::string(kSubtreeCte) + "SELECT id FROM sub";
  auto s = db.prepare_cached(sql);
  if (!s) return err(s.error());
  auto range = subtree_range(node_rel_path);
  if (auto b = s->bind_all({workspace_id, node_id, range.low, range.high}); !b) return err(b.error());
  while (true) {
    auto step = s->step();
    if (!step) return err(step.error());
    if (!*step) break;
    ids.push_back(s->get_text(0));
  }
  return ids;
}

sqlite::Res<bool> is_self_or_ancestor(sqlite::Connection& db, std::string_view ancestor_id, std::string_view start_id) {
  std::unordered_set<std::string> seen;
  std::optional<std::string> current = std::string(start_id);
  for (int depth = 0; current && depth < 4096; ++depth) {
    if (*current == ancestor_id) return true;
    if (!seen.insert(*current).second) return false;
    auto parent = db.query_text("SELECT parent_id FROM resources WHERE id = ?1", {*current});
    if (!parent) return err(parent.error());
    current = std::move(*parent);
  }
  return false;
}

sqlite::Res<bool> workspace_exists(sqlite::Connection& db, std::string_view workspace_id) {
  auto n = db.query_int("SELECT COUNT(*) FROM workspaces WHERE id = ?1", {workspace_id});
  if (!n) return err(n.error());
  return n->value_or(0) > 0;
}

sqlite::Done refresh_child_count(sqlite::Connection& db, std::string_view parent_id) {
  return refresh_child_counts(db, {std::string(parent_id)});
}

sqlite::Done refresh_child_counts(sqlite::Connection& db, const std::vector<std::string>& parent_ids) {
  // Children share their parent's workspace, and every index that holds
  // parent_id leads with workspace_id: counted by parent alone, each count
  // read the whole of such an index. A parent that is gone counts nothing
  // and its update changes no row.
  auto count = db.prepare_cached(
      "SELECT COUNT(*) FROM resources WHERE workspace_id = (SELECT workspace_id FROM resources WHERE id = ?1) "
      "AND parent_id = ?1");
  if (!count) return err(count.error());
  std::string time = now_rfc3339();
  std::unordered_set<std::string_view> done;
  for (const auto& id : parent_ids) {
    if (!done.insert(id).second) continue;
    if (auto b = count->bind_all({id}); !b) return b;
    auto step = count->step();
    if (!step) return err(step.error());
    int64_t n = *step ? count->get_int(0) : 0;
    count->reset();
    auto r = run(db, "UPDATE resources SET has_children = ?1, child_count = ?2, updated_at = ?3 WHERE id = ?4",
                 {int64_t{n > 0 ? 1 : 0}, n, time, id});
    if (!r) return r;
  }
  return {};
}

std::string fts_tags_text(const std::optional<std::string>& tags_json) {
  auto tags = query::parse_tags_json(tags_json);
  if (!tags) return {};
  return fmt::format("{}", fmt::join(*tags, " "));
}

namespace {

// Fills the temporary table with the rowids of the resources and their tags
// as the full-text table holds them (joined by the program). Full-text rows
// are then reached set-wise through the rowid pairing: resource_id is not
// indexed, and statement by statement a large subtree costs several times
// more.
sqlite::Done stage_fts_rowids(sqlite::Connection& db, const std::vector<std::string>& resource_ids) {
  if (auto made = db.execute_batch("CREATE TEMP TABLE IF NOT EXISTS fts_refresh (rid INTEGER PRIMARY KEY, tags TEXT NOT NULL);"
                                   "DELETE FROM temp.fts_refresh;");
      !made)
    return made;
  auto read = db.prepare_cached("SELECT rowid, tags_json FROM resources WHERE id = ?1");
  if (!read) return err(read.error());
  for (const auto& id : resource_ids) {
    if (auto b = read->bind_all({id}); !b) return err(b.error());
    auto step = read->step();
    if (!step) return err(step.error());
    if (!*step) return err(no_rows_error());
    int64_t rowid = read->get_int(0);
    std::string tags = fts_tags_text(read->get_opt_text(1));
    read->reset();
    if (auto r = run(db, "INSERT OR REPLACE INTO temp.fts_refresh (rid, tags) VALUES (?1, ?2)", {rowid, tags}); !r)
      return r;
  }
  return run(db, "DELETE FROM resources_fts WHERE rowid IN (SELECT rid FROM temp.fts_refresh)", {});
}

}  // namespace

sqlite::Done refresh_fts_rows(sqlite::Connection& db, const std::vector<std::string>& resource_ids) {
  if (auto staged = stage_fts_rowids(db, resource_ids); !staged) return staged;
  if (auto i = run(db,
                   "INSERT INTO resources_fts (rowid, resource_id, name, rel_path, tags, description, summary) "
                   "SELECT r.rowid, r.id, r.name, r.rel_path, t.tags, COALESCE(r.description, ''), "
                   "COALESCE(s.summary_text, '') FROM temp.fts_refresh t JOIN resources r ON r.rowid = t.rid "
                   "LEFT JOIN file_summaries s ON s.resource_id = r.id AND s.summary_kind = 'file' "
                   "AND s.version = r.summary_version",
                   {});
      !i)
    return i;
  return db.execute_batch("DELETE FROM temp.fts_refresh;");
}

sqlite::Done delete_fts_rows(sqlite::Connection& db, const std::vector<std::string>& resource_ids) {
  if (auto staged = stage_fts_rowids(db, resource_ids); !staged) return staged;
  return db.execute_batch("DELETE FROM temp.fts_refresh;");
}

RowManifest manifest_from_row(const sqlite::Statement& s) {
  RowManifest out;
  ResourceManifest& m = out.manifest;
  m.id = s.get_text(0);
  m.workspace_id = s.get_text(1);
  m.parent_id = s.get_opt_text(2);
  m.kind = s.get_text(3);
  m.resource_kind = s.get_text(4);
  m.name = s.get_text(5);
  m.rel_path = s.get_text(6);
  m.mime_type = s.get_opt_text(7);
  m.size = s.get_opt_int(8);
  m.tags = query::parse_tags_json(s.get_opt_text(9)).value_or(std::vector<std::string>{});
  m.updated_at = s.get_text(10);
  out.manifest_path = s.get_text(11);
  if (m.kind == "file") m.storage_path = blob_rel_path(m.id, m.name);
  return out;
}

MutResult<RowManifest> read_resource_manifest(sqlite::Connection& db, std::string_view resource_id) {
  static const std::string sql = fmt::format("SELECT {} FROM resources WHERE id = ?1", kManifestColumns);
  auto s = db.prepare_cached(sql);
  if (!s) return err(MutationError::sqlite(s.error()));
  if (auto b = s->bind_all({resource_id}); !b) return err(MutationError::sqlite(b.error()));
  auto step = s->step();
  if (!step) return err(MutationError::sqlite(step.error()));
  if (!*step) return err(MutationError::sqlite(no_rows_error()));
  RowManifest out = manifest_from_row(*s);
  s->reset();
  return out;
}

MutResult<void> sync_resource_manifest(sqlite::Connection& db, const std::filesystem::path& profile_dir,
                                       std::string_view resource_id) {
  auto read = read_resource_manifest(db, resource_id);
  if (!read) return err(std::move(read).error());
  return write_resource_manifest(workspace_path(profile_dir, read->manifest.workspace_id, read->manifest_path),
                                 read->manifest);
}

MutResult<query::ResourceNode> fetch_resource_node(sqlite::Connection& db, std::string_view resource_id) {
  static const std::string sql = fmt::format("SELECT {} FROM resources WHERE id = ?1", query::kResourceColumns);
  auto s = db.prepare_cached(sql);
  if (!s) return err(MutationError::sqlite(s.error()));
  if (auto b = s->bind_all({resource_id}); !b) return err(MutationError::sqlite(b.error()));
  auto step = s->step();
  if (!step) return err(MutationError::sqlite(step.error()));
  if (!*step) return err(MutationError::sqlite(no_rows_error()));
  auto row = query::read_resource_row(*s);
  if (!row) return err(MutationError::sqlite(row.error()));
  return query::build_resource_node(std::move(*row));
}

}  // namespace kw::store
