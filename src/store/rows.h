// The index-side helpers that every resource mutation shares: child counts,
// full-text rows, subtrees, manifests re-synced from rows, and the node a
// mutation answers with. The caller holds the database lock and, where
// these write, has opened the transaction they run in.
//
// A subtree is what `parent_id` reaches from a folder within its workspace,
// narrowed to the rows whose rel_path lies below the folder's (a range that
// the rel_path index serves). A sibling that merely shares the folder's
// name, or its path, is never part of it; a file has none.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "queries/tree.h"
#include "sqlite/connection.h"
#include "store/files.h"
#include "store/mutation_error.h"

namespace kw::store {

// The recursive table `sub(id)` of a subtree, to be followed by a statement
// that reads it. Binds ?1 workspace id, ?2 the folder's id, ?3 and ?4 the
// rel_path range (subtree_range). The folder itself is never in it.
// Each step looks children up by parent (the "+" keeps the planner off the
// rel_path index, whose range would be read once per folder of the subtree).
inline constexpr std::string_view kSubtreeCte =
    "WITH RECURSIVE sub(id) AS ("
    "SELECT id FROM resources WHERE workspace_id = ?1 AND parent_id = ?2 AND id <> ?2 "
    "AND +rel_path >= ?3 AND +rel_path < ?4 "
    "UNION "
    "SELECT r.id FROM sub CROSS JOIN resources r ON r.parent_id = sub.id "
    "WHERE r.workspace_id = ?1 AND r.id <> ?2 AND +r.rel_path >= ?3 AND +r.rel_path < ?4) ";

struct SubtreeRange {
  std::string low;   // the folder's rel_path and "/"
  std::string high;  // the first text after every path that begins with low
};
SubtreeRange subtree_range(std::string_view rel_path);

// Ids below a folder (none for another kind), in the order the database
// gives them.
sqlite::Res<std::vector<std::string>> subtree_ids(sqlite::Connection& db, std::string_view workspace_id,
                                                  std::string_view node_id, std::string_view node_kind,
                                                  std::string_view node_rel_path);

// True when `ancestor_id` is `start_id` or lies on its parent chain. The
// walk stops at a cycle or after 4096 steps.
sqlite::Res<bool> is_self_or_ancestor(sqlite::Connection& db, std::string_view ancestor_id, std::string_view start_id);

sqlite::Res<bool> workspace_exists(sqlite::Connection& db, std::string_view workspace_id);

// Recounts a parent's children into its row (has_children, child_count)
// and stamps it; a parent that no longer exists is passed over.
sqlite::Done refresh_child_count(sqlite::Connection& db, std::string_view parent_id);
// refresh_child_count for each parent once, however often it is named.
sqlite::Done refresh_child_counts(sqlite::Connection& db, const std::vector<std::string>& parent_ids);
// Rewrites the full-text rows of the given resources from their rows and
// current summaries; fails with no rows when one of them does not exist.
sqlite::Done refresh_fts_rows(sqlite::Connection& db, const std::vector<std::string>& resource_ids);
// Removes the full-text rows of the given resources (which must exist).
sqlite::Done delete_fts_rows(sqlite::Connection& db, const std::vector<std::string>& resource_ids);

// A resource's manifest as its row gives it, and where it is written
// relative to the workspace folder.
struct RowManifest {
  ResourceManifest manifest;
  std::string manifest_path;
};
// The columns a manifest is made from, in the order manifest_from_row
// reads them from the first column on.
inline constexpr std::string_view kManifestColumns =
    "id, workspace_id, parent_id, kind, resource_kind, name, rel_path, mime_type, size_bytes, tags_json, updated_at, "
    "manifest_path";
RowManifest manifest_from_row(const sqlite::Statement& s);
MutResult<RowManifest> read_resource_manifest(sqlite::Connection& db, std::string_view resource_id);
MutResult<void> sync_resource_manifest(sqlite::Connection& db, const std::filesystem::path& profile_dir,
                                       std::string_view resource_id);
MutResult<query::ResourceNode> fetch_resource_node(sqlite::Connection& db, std::string_view resource_id);

// A new `resources` row as the store inserts it: no children, AI state
// "none" by "user", plain and internal, manifest version 1.
struct NewResourceRow {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> parent_id;
  std::string kind;
  std::string resource_kind;
  std::string name;
  std::optional<std::string> mime_type;
  std::optional<int64_t> size_bytes;
  std::string rel_path;
  std::optional<std::string> tags_json;
  std::string time;
};
sqlite::Done insert_resource_row(sqlite::Connection& db, const NewResourceRow& row);
// The rows in order, several to a statement (their rowids as one at a time).
sqlite::Done insert_resource_rows(sqlite::Connection& db, std::span<const NewResourceRow> rows);
// The manifest of a row not yet inserted: what read_resource_manifest will
// read back from it once it is.
ResourceManifest new_row_manifest(const NewResourceRow& row);
// One full-text row with an empty description and summary.
sqlite::Done insert_fts_row(sqlite::Connection& db, std::string_view id, std::string_view name,
                            std::string_view rel_path, std::string_view tags);
// The full-text rows of the resource rows with rowids above `after` and up
// to `through`, from the rows: name and path, empty tags, description and
// summary.
sqlite::Done insert_fts_rows_between(sqlite::Connection& db, int64_t after, int64_t through);

// The rel_path of a child: the parent's path, "/" and the name, or the
// name alone at the top level or under a parent whose path is empty.
std::string child_rel_path(const std::optional<std::string>& parent_rel_path, std::string_view name);

// Runs a statement that returns no rows.
sqlite::Done run(sqlite::Connection& db, std::string_view sql, const std::vector<sqlite::Param>& params);

// Tags joined with single spaces, as the full-text table holds them.
std::string fts_tags_text(const std::optional<std::string>& tags_json);

}  // namespace kw::store
