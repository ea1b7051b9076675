/*
 * Keeps two records of a workspace's resources in step: rows in the SQLite index, and manifests
 * and blob folders under the profile folder. Creating runs in two stages, a checked row and then
 * its insertion, while update, move and delete first read what is stored and then change it. Since
 * a row holds its full path, renaming or moving a folder also rewrites the rows below it, and the
 * ids gathered for that drive the full-text refresh and the manifest rewrite that follow. Row
 * changes share one transaction per operation, and a return before its commit is how a failed step
 * gives them up. File work that can run in parallel takes its data from the database beforehand,
 * so the connection stays on the calling thread.
 */
#include "store/resources.h"

#include <atomic>

#include <fmt/format.h>

#include "common/log.h"
#include "common/parallel.h"
#include "common/stop_point.h"
#include "common/time.h"
#include "common/unicode_text.h"
#include "common/uuid.h"
#include "records/kinds.h"
#include "store/durability.h"
#include "store/files.h"
#include "store/recovery.h"
#include "store/rows.h"

namespace kw::store {

namespace fs = std::filesystem;

namespace {

struct FolderRow {
  std::string kind;
  std::string rel_path;
};

// The parent a new child goes under: a folder of the same workspace.
MutResult<FolderRow> require_parent_folder(sqlite::Connection& db, const std::string& workspace_id,
                                           const std::string& parent_id) {
  // The workspace is part of the lookup, so a parent that exists in another workspace is reported
  // as not found. A failed query gives the same answer, unlike require_workspace, which passes the
  // SQLite error on.
  auto s = db.prepare_cached("SELECT kind, rel_path FROM resources WHERE id = ?1 AND workspace_id = ?2");
  if (!s || !s->bind_all({parent_id, workspace_id})) return err(MutationError::parent_not_found(parent_id));
  auto step = s->step();
  if (!step || !*step || s->is_null(0) || s->is_null(1)) return err(MutationError::parent_not_found(parent_id));
  FolderRow row{s->get_text(0), s->get_text(1)};
  if (row.kind != "folder") return err(MutationError::parent_not_folder(row.kind));
  return row;
}

MutResult<void> require_workspace(sqlite::Connection& db, const std::string& workspace_id) {
  auto exists = workspace_exists(db, workspace_id);
  if (!exists) return err(MutationError::sqlite(exists.error()));
  if (!*exists) return err(MutationError::workspace_not_found(workspace_id));
  return {};
}

// Rewrites the paths of the given descendants from one prefix to another,
// byte for byte, and optionally moves them to another workspace.
sqlite::Done rewrite_descendants(sqlite::Connection& db, const std::vector<std::string>& ids,
                                 const std::string& old_prefix, const std::string& new_prefix,
                                 const std::string& workspace_id, const std::string& time) {
  for (const auto& id : ids) {
    // substr counts characters in text but bytes in a blob, and old_prefix.size() is in bytes,
    // hence the casts. substr starts at 1, so size + 1 is the first byte after the prefix: from
    // "docs/" to "notes/", ?2 is 6 and "docs/a/b.txt" becomes "notes/" followed by "a/b.txt". Each
    // id must belong to a row whose path begins with old_prefix, as nothing here checks it.
    auto r = run(db,
                 "UPDATE resources SET rel_path = ?1 || CAST(substr(CAST(rel_path AS BLOB), ?2) AS TEXT), "
                 "workspace_id = ?3, updated_at = ?4 WHERE id = ?5",
                 {new_prefix, static_cast<int64_t>(old_prefix.size() + 1), workspace_id, time, id});
    if (!r) return r;
  }
  return {};
}

// Runs `work(i)` for i in [0, count) on a few threads; the failure of the
// lowest index wins.
template <typename Work>
MutResult<void> for_each_file(size_t count, Work work) {
  auto failed = for_each_index<MutationError>(count, [&](size_t i) -> std::optional<MutationError> {
    auto r = work(i);
    if (!r) return std::move(r).error();
    return std::nullopt;
  });
  if (failed) return err(std::move(*failed));
  return {};
}

// The rows are read here; the manifest files are written on a few threads.
MutResult<void> sync_manifests(sqlite::Connection& db, const fs::path& profile_dir, const std::vector<std::string>& ids) {
  // Collecting everything first means that a row that cannot be read ends the call before a single
  // manifest is written.
  std::vector<std::pair<fs::path, ResourceManifest>> writes;
  writes.reserve(ids.size());
  for (const auto& id : ids) {
    auto read = read_resource_manifest(db, id);
    if (!read) return err(std::move(read).error());
    // std::move is only a cast here. The manifest is moved from inside emplace_back, after
    // workspace_path has used its workspace_id, so the order in which the arguments are evaluated
    // does not matter.
    writes.emplace_back(workspace_path(profile_dir, read->manifest.workspace_id, read->manifest_path),
                        std::move(read->manifest));
  }
  stop_point(kStopBeforeManifests);
  return for_each_file(writes.size(), [&](size_t i) {
    // The middle index is reached for every count above zero: 5 writes stop at index 2, a single
    // write at index 0, before it is written. Other threads may be ahead of or behind this index
    // at that moment.
    if (i == writes.size() / 2) stop_point(kStopMidManifests);
    return write_resource_manifest(writes[i].first, writes[i].second);
  });
}

std::string tags_json_text(const std::vector<std::string>& tags) { return records::to_json_text(tags); }

}  // namespace

// Only reads the database, so a refusal needs no clean-up. The cheap checks of the parameters come
// before the lookups of workspace and parent.
MutResult<NewResourceRow> new_resource_row(sqlite::Connection& db, const CreateResourceParams& p) {
  if (trim_white_space(p.name).empty()) return err(MutationError::validation("name must not be empty"));
  if (p.type != "folder" && p.type != "file") {
    return err(MutationError::validation(fmt::format("kind must be 'folder' or 'file', got '{}'", p.type)));
  }
  if (auto r = check_storable_name(p.name); !r) return err(std::move(r).error());
  if (auto w = require_workspace(db, p.workspace_id); !w) return err(std::move(w).error());
  std::optional<std::string> parent_rel;
  if (p.parent_id) {
    auto parent = require_parent_folder(db, p.workspace_id, *p.parent_id);
    if (!parent) return err(std::move(parent).error());
    // The path is built from the parent's path as it is now. A caller that does other work before
    // insert_new_resource must see to it that the parent is not renamed, moved or deleted in
    // between, because the insertion does not look at it again.
    parent_rel = parent->rel_path;
  }
  // The values are given by position, so a change in the order of NewResourceRow's fields has to
  // be followed here.
  return NewResourceRow{new_uuid_v4(), p.workspace_id, p.parent_id, p.type,
                        classify_resource_kind(p.type, p.name, p.mime_type), p.name, p.mime_type, std::nullopt,
                        child_rel_path(parent_rel, p.name), std::nullopt, now_rfc3339()};
}

// Expects a row from new_resource_row and does not repeat its checks. The manifest is written
// before the transaction begins, so an index failure after that leaves the manifest in place
// without a row.
MutResult<query::ResourceNode> insert_new_resource(sqlite::Connection& db, const fs::path& profile_dir,
                                                   const NewResourceRow& row) {
  if (auto w = write_resource_manifest(workspace_path(profile_dir, row.workspace_id, manifest_rel_path(row.id)),
                                       new_row_manifest(row));
      !w)
    return err(std::move(w).error());

  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(MutationError::sqlite(tx.error()));
  if (auto r = insert_resource_row(db, row); !r) return err(MutationError::sqlite(r.error()));
  if (auto r = insert_fts_row(db, row.id, row.name, row.rel_path, ""); !r) return err(MutationError::sqlite(r.error()));
  // Comes after the insert and inside the same transaction, so the new row and its parent's count
  // become visible together. A resource at the top of the workspace has no parent to refresh.
  if (row.parent_id) {
    if (auto r = refresh_child_count(db, *row.parent_id); !r) return err(MutationError::sqlite(r.error()));
  }
  if (auto c = tx->commit(); !c) return err(MutationError::sqlite(c.error()));
  return fetch_resource_node(db, row.id);
}

MutResult<query::ResourceNode> create_resource(sqlite::Connection& db, const fs::path& profile_dir,
                                               const CreateResourceParams& p) {
  auto row = new_resource_row(db, p);
  if (!row) return err(std::move(row).error());
  return insert_new_resource(db, profile_dir, *row);
}

namespace {

struct StoredNode {
  std::string name;
  std::string kind;
  std::string rel_path;
  std::optional<std::string> mime_type;
};

// New rel_path after a rename: the last segment replaced.
std::string renamed_rel_path(const std::string& rel_path, const std::string& new_name) {
  // "docs/old.txt" renamed to "new.txt" has its slash at 4 and gives "docs/new.txt"; "old.txt" has
  // none and gives "new.txt". A slash at position 0 counts as none, so a leading slash is dropped.
  auto slash = rel_path.rfind('/');
  if (slash != std::string::npos && slash > 0) return rel_path.substr(0, slash) + "/" + new_name;
  return new_name;
}

}  // namespace

// An absent optional means "leave as it is", while a value that is present is checked or stored. A
// new name is the costly case: it alone changes the path, and with it the descendants' paths and
// the stored file's name.
MutResult<query::ResourceNode> update_resource(sqlite::Connection& db, const fs::path& profile_dir,
                                               const UpdateResourceParams& p) {
  if (p.name && trim_white_space(*p.name).empty()) return err(MutationError::validation("name must not be empty"));
  if (p.name) {
    if (auto r = check_storable_name(*p.name); !r) return err(std::move(r).error());
  }
  auto s = db.prepare_cached("SELECT name, kind, rel_path, mime_type FROM resources WHERE id = ?1 AND workspace_id = ?2");
  if (!s) return err(MutationError::sqlite(s.error()));
  if (auto b = s->bind_all({p.resource_id, p.workspace_id}); !b) return err(MutationError::sqlite(b.error()));
  auto step = s->step();
  if (!step) return err(MutationError::sqlite(step.error()));
  if (!*step) return err(MutationError::parent_not_found(p.resource_id));
  StoredNode stored{s->get_text(0), s->get_text(1), s->get_text(2), s->get_opt_text(3)};
  // The row's values are copied out above, so the cached statement can be reset. That ends its
  // open read before the write transaction begins.
  s->reset();
  // With nothing to change, the node is returned without touching updated_at.
  if (!p.name && !p.icon && !p.tags && !p.description) return fetch_resource_node(db, p.resource_id);

  std::string new_name = p.name.value_or(stored.name);
  std::string new_rel = new_name == stored.name ? stored.rel_path : renamed_rel_path(stored.rel_path, new_name);
  // Worked out again because the name is one of its inputs: a rename can change the resource kind
  // even though the stored kind and MIME type stay the same.
  std::string resource_kind = classify_resource_kind(stored.kind, new_name, stored.mime_type);
  std::optional<std::string> tags = p.tags ? std::optional(tags_json_text(*p.tags)) : std::nullopt;
  std::string time = now_rfc3339();
  bool path_changed = new_rel != stored.rel_path;

  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(MutationError::sqlite(tx.error()));
  std::vector<std::string> ids{p.resource_id};
  if (path_changed) {
    // The subtree is looked up by the old path, so this must run before any row is rewritten.
    auto below = subtree_ids(db, p.workspace_id, p.resource_id, stored.kind, stored.rel_path);
    if (!below) return err(MutationError::sqlite(below.error()));
    // The slash on both prefixes keeps the match to whole segments: with "docs" renamed to
    // "notes", "docs/a.txt" becomes "notes/a.txt".
    if (auto r = rewrite_descendants(db, *below, stored.rel_path + "/", new_rel + "/", p.workspace_id, time); !r)
      return err(MutationError::sqlite(r.error()));
    // The descendants join the list because their paths changed too, so their full-text rows and
    // manifests must be renewed along with those of the resource itself.
    ids.insert(ids.end(), below->begin(), below->end());
  }
  // The flags ?4 and ?6 tell "not given" from a given value, which a null test on the value would
  // blur into the column's own null. Without tags, ?4 is false and tags_json keeps its content; an
  // empty tag list is still a given value and replaces it.
  auto upd = run(db,
                 "UPDATE resources SET name = ?1, rel_path = ?2, resource_kind = ?3, "
                 "tags_json = CASE WHEN ?4 THEN ?5 ELSE tags_json END, "
                 "description = CASE WHEN ?6 THEN ?7 ELSE description END, updated_at = ?8 WHERE id = ?9",
                 {new_name, new_rel, resource_kind, sqlite::param(tags.has_value()), sqlite::param(tags),
                  sqlite::param(p.description.has_value()), sqlite::param(p.description), time, p.resource_id});
  if (!upd) return err(MutationError::sqlite(upd.error()));
  // Runs after both the descendants and the resource itself were updated, so the refresh finds the
  // new names and paths in the rows.
  if (auto r = refresh_fts_rows(db, ids); !r) return err(MutationError::sqlite(r.error()));
  // The stored file takes its new name before the commit, so a rename the
  // file system refuses leaves the row as it was; a kill between the two
  // leaves a lone stored file, which the next open names after its row.
  bool renames_file = path_changed && stored.kind == "file";
  if (renames_file) {
    if (auto r = rename_blob_file(profile_dir, p.workspace_id, p.resource_id, stored.name, new_name); !r)
      return err(std::move(r).error());
  }
  if (auto c = tx->commit(); !c) {
    // Puts the old file name back, with the two names swapped, since the row keeps the old one.
    // The result is dropped because the commit's error is the one the caller needs.
    if (renames_file) (void)rename_blob_file(profile_dir, p.workspace_id, p.resource_id, new_name, stored.name);
    return err(MutationError::sqlite(c.error()));
  }
  stop_point(kStopAfterCommit);

  // The change is made: a manifest that could not follow it is rewritten
  // from its row by the upkeep at the next open, so the answer is the
  // change, not the manifest's failure.
  if (auto r = sync_manifests(db, profile_dir, ids); !r)
    log::warn("torva_explorer_lib::store::resources", "[update_resource] manifests not rewritten: {}", r.error().text());
  return fetch_resource_node(db, p.resource_id);
}

namespace {

struct MoveSource {
  std::string workspace_id;
  std::optional<std::string> parent_id;
  std::string kind;
  std::string rel_path;
  std::string name;
};

struct TargetParent {
  std::string kind;
  std::string workspace_id;
  std::string rel_path;
};

// Moves a file or folder from one workspace folder to another: a rename,
// else a copy and removal of the source.
MutResult<void> move_entry(const fs::path& source, const fs::path& target, bool folder) {
  std::error_code ec;
  // A source that is not there counts as moved, which covers a file resource that has no blob
  // folder yet. symlink_status does not follow links, so a link whose target is gone still counts
  // as present.
  if (!fs::exists(fs::symlink_status(source, ec))) return {};
  fs::create_directories(target.parent_path(), ec);
  if (ec) return err(MutationError::io(ec));
  fs::rename(source, target, ec);
  if (!ec) return {};
  // The rename can fail for instance when the two folders lie on different file systems. The
  // source is removed only after the copy succeeded, and a failed removal is not reported, because
  // the target is complete by then.
  if (folder) {
    if (auto cec = copy_dir_recursive(source, target)) return err(MutationError::io(cec));
    fs::remove_all(source, ec);
  } else {
    if (auto cec = copy_file_whole(source, target, true)) return err(MutationError::io(cec));
    fs::remove(source, ec);
  }
  return {};
}

MutResult<void> move_workspace_files(sqlite::Connection& db, const fs::path& profile_dir, const std::string& from_ws,
                                     const std::string& to_ws, const std::vector<std::string>& ids) {
  // One path serves both workspaces, as it is built from the id and not from the resource's name
  // or place. The folder flag speaks of the entry on disk, not of the resource: a manifest is a
  // file even when it describes a folder resource, and a blob folder is a directory that belongs
  // to a file resource.
  struct Move {
    std::string rel;
    bool folder;
  };
  std::vector<Move> moves;
  // Two entries per id is the upper bound. Two files and one folder give three manifests and two
  // blob folders, so 5 moves in room for 6.
  moves.reserve(ids.size() * 2);
  for (const auto& id : ids) {
    moves.push_back({manifest_rel_path(id), false});
    auto kind = db.query_text("SELECT kind FROM resources WHERE id = ?1", {id});
    if (!kind) return err(MutationError::sqlite(kind.error()));
    if (!*kind) return err(MutationError::sqlite(no_rows_error()));
    if (**kind == "file") moves.push_back({blob_dir_rel(id), true});
  }
  return for_each_file(moves.size(), [&](size_t i) {
    return move_entry(workspace_path(profile_dir, from_ws, moves[i].rel), workspace_path(profile_dir, to_ws, moves[i].rel),
                      moves[i].folder);
  });
}

}  // namespace

// The source is found by id alone and its workspace is taken from the row; the caller names only
// the target. A target without a parent id means the top level of the target workspace.
MutResult<query::ResourceNode> move_resource(sqlite::Connection& db, const fs::path& profile_dir,
                                             const MoveResourceParams& p) {
  auto s = db.prepare_cached("SELECT workspace_id, parent_id, kind, rel_path, name FROM resources WHERE id = ?1");
  if (!s) return err(MutationError::sqlite(s.error()));
  if (auto b = s->bind_all({p.resource_id}); !b) return err(MutationError::sqlite(b.error()));
  auto step = s->step();
  if (!step) return err(MutationError::sqlite(step.error()));
  if (!*step) return err(MutationError::parent_not_found(p.resource_id));
  MoveSource src{s->get_text(0), s->get_opt_text(1), s->get_text(2), s->get_text(3), s->get_text(4)};
  s->reset();
  if (auto w = require_workspace(db, p.target_workspace_id); !w) return err(std::move(w).error());

  std::optional<TargetParent> target;
  if (p.target_parent_id) {
    const std::string& tp = *p.target_parent_id;
    if (tp == p.resource_id) return err(MutationError::validation("cannot move a node into itself"));
    auto t = db.prepare_cached("SELECT kind, workspace_id, rel_path FROM resources WHERE id = ?1");
    if (!t || !t->bind_all({tp})) return err(MutationError::parent_not_found(tp));
    auto row = t->step();
    if (!row || !*row || t->is_null(0) || t->is_null(1) || t->is_null(2)) return err(MutationError::parent_not_found(tp));
    target = TargetParent{t->get_text(0), t->get_text(1), t->get_text(2)};
    t->reset();
    if (target->kind != "folder") return err(MutationError::parent_not_folder(target->kind));
    // A child must share its parent's workspace, since subtree lookups are made within one
    // workspace.
    if (target->workspace_id != p.target_workspace_id) {
      return err(MutationError::validation(
          fmt::format("target parent {} is not in target workspace {}", tp, p.target_workspace_id)));
    }
    // Moving a folder below itself, such as "a" into "a/b", would close a loop of parents that is
    // cut off from the top of the tree.
    auto inside = is_self_or_ancestor(db, p.resource_id, tp);
    if (!inside) return err(MutationError::sqlite(inside.error()));
    if (*inside) return err(MutationError::validation("cannot move a folder into its own descendant"));
  }

  std::string new_rel = child_rel_path(target ? std::optional(target->rel_path) : std::nullopt, src.name);
  bool crosses = src.workspace_id != p.target_workspace_id;
  // All three must be unchanged for the move to be a no-op. It then returns before updated_at or
  // path_history is touched.
  if (!crosses && new_rel == src.rel_path && src.parent_id == p.target_parent_id)
    return fetch_resource_node(db, p.resource_id);
  std::string time = now_rfc3339();

  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(MutationError::sqlite(tx.error()));
  // Uses the source workspace and the old path, so it has to come before the updates below.
  auto below = subtree_ids(db, src.workspace_id, p.resource_id, src.kind, src.rel_path);
  if (!below) return err(MutationError::sqlite(below.error()));
  // Crossing alone is reason enough, even if the path stays the same: every descendant's row
  // carries its own workspace id.
  if (new_rel != src.rel_path || crosses) {
    if (auto r = rewrite_descendants(db, *below, src.rel_path + "/", new_rel + "/", p.target_workspace_id, time); !r)
      return err(MutationError::sqlite(r.error()));
  }
  auto upd = run(db, "UPDATE resources SET rel_path = ?1, workspace_id = ?2, parent_id = ?3, updated_at = ?4 WHERE id = ?5",
                 {new_rel, p.target_workspace_id, sqlite::param(p.target_parent_id), time, p.resource_id});
  if (!upd) return err(MutationError::sqlite(upd.error()));
  // Both counts are refreshed only after the row has its new parent_id, so the old parent loses
  // the child and the new one gains it. If they are the same folder, the second refresh merely
  // repeats the first.
  if (src.parent_id) {
    if (auto r = refresh_child_count(db, *src.parent_id); !r) return err(MutationError::sqlite(r.error()));
  }
  if (p.target_parent_id) {
    if (auto r = refresh_child_count(db, *p.target_parent_id); !r) return err(MutationError::sqlite(r.error()));
  }
  std::vector<std::string> ids{p.resource_id};
  ids.insert(ids.end(), below->begin(), below->end());
  if (auto r = refresh_fts_rows(db, ids); !r) return err(MutationError::sqlite(r.error()));
  // One history row is written for the moved resource and none for its descendants, whose paths
  // follow from it. moved_by is fixed to 'ai' and reason to null for every caller.
  auto hist = run(db,
                  "INSERT INTO path_history (resource_id, from_parent_id, to_parent_id, from_rel_path, to_rel_path, "
                  "moved_by, reason, moved_at) VALUES (?1, ?2, ?3, ?4, ?5, 'ai', NULL, ?6)",
                  {p.resource_id, sqlite::param(src.parent_id), sqlite::param(p.target_parent_id), src.rel_path, new_rel,
                   time});
  if (!hist) return err(MutationError::sqlite(hist.error()));
  // From here on the move stands in the index. An error returned by the file steps below no longer
  // means that the rows were left unchanged.
  if (auto c = tx->commit(); !c) return err(MutationError::sqlite(c.error()));
  stop_point(kStopAfterCommit);

  // The files move before the manifests are rewritten. In the other order, a manifest carried over
  // from the old workspace could replace the one just written from the new row.
  if (crosses) {
    if (auto r = move_workspace_files(db, profile_dir, src.workspace_id, p.target_workspace_id, ids); !r)
      return err(std::move(r).error());
  }
  if (auto r = sync_manifests(db, profile_dir, ids); !r) return err(std::move(r).error());
  return fetch_resource_node(db, p.resource_id);
}

namespace {

// What one deletion takes away, gathered before anything is deleted, because the paths and kinds
// can no longer be read once the rows are gone.
struct Doomed {
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::string>> manifests;  // workspace id, manifest_path
  std::vector<std::pair<std::string, std::string>> blob_dirs;  // workspace id, blob folder
  std::vector<std::string> parents;
};

// Adds one id and one manifest each time, and a blob folder only for a file, so blob_dirs can be
// shorter than the other two and does not share their indexes. Duplicates are not filtered out.
void add_doomed(Doomed& d, const std::string& workspace_id, const std::string& id, const std::string& kind,
                const std::string& manifest_path) {
  d.ids.push_back(id);
  d.manifests.emplace_back(workspace_id, manifest_path);
  if (kind == "file") d.blob_dirs.emplace_back(workspace_id, blob_dir_rel(id));
}

// Adds what lies below a folder and does nothing for other kinds. The caller has already added the
// resource itself.
MutResult<void> collect_subtree(sqlite::Connection& db, Doomed& d, const std::string& workspace_id,
                                const std::string& id, const std::string& kind, const std::string& rel_path) {
  if (kind != "folder") return {};
  static const std::string sql =
      std::string(kSubtreeCte) + "SELECT r.id, r.kind, r.manifest_path FROM resources r JOIN sub ON r.id = sub.id";
  auto s = db.prepare_cached(sql);
  if (!s) return err(MutationError::sqlite(s.error()));
  auto range = subtree_range(rel_path);
  if (auto b = s->bind_all({workspace_id, id, range.low, range.high}); !b) return err(MutationError::sqlite(b.error()));
  while (true) {
    auto step = s->step();
    if (!step) return err(MutationError::sqlite(step.error()));
    if (!*step) break;
    // A null here fails the whole deletion instead of skipping the row, which would stay behind
    // below a folder that is gone.
    if (s->is_null(0) || s->is_null(1) || s->is_null(2)) return err(MutationError::sqlite(sqlite::Error{0, "Invalid column type Null"}));
    add_doomed(d, workspace_id, s->get_text(0), s->get_text(1), s->get_text(2));
  }
  return {};
}

}  // namespace

MutResult<uint64_t> delete_resources(sqlite::Connection& db, const fs::path& profile_dir,
                                     const std::string& workspace_id, const std::vector<std::string>& resource_ids) {
  if (resource_ids.empty()) return uint64_t{0};
  Doomed d;
  for (const auto& id : resource_ids) {
    auto s = db.prepare_cached(
        "SELECT workspace_id, parent_id, kind, rel_path, manifest_path FROM resources WHERE id = ?1 AND workspace_id = ?2");
    // An id that is unknown, belongs to another workspace or cannot be read is passed over, and
    // the rest are still deleted. It is not part of the returned count.
    if (!s || !s->bind_all({id, workspace_id})) continue;
    auto step = s->step();
    if (!step || !*step || s->is_null(0) || s->is_null(2) || s->is_null(3) || s->is_null(4)) continue;
    std::string ws = s->get_text(0);
    std::optional<std::string> parent = s->get_opt_text(1);
    std::string kind = s->get_text(2);
    std::string rel_path = s->get_text(3);
    std::string manifest = s->get_text(4);
    s->reset();
    add_doomed(d, ws, id, kind, manifest);
    // Only the parents of the listed resources need a new count; the parents of everything deeper
    // are deleted with them.
    if (parent) d.parents.push_back(*parent);
    if (auto r = collect_subtree(db, d, ws, id, kind, rel_path); !r) return err(std::move(r).error());
  }
  // When no listed id was found, the call ends before a journal or a transaction is started.
  if (d.ids.empty()) return uint64_t{0};

  // Kept until the files are gone: the upkeep after a kill in between does
  // not take what is left for the files of a lost transaction.
  DeletionJournal journal(profile_dir, {}, d.ids);
  // The commit is on disk before any file goes: a power cut never brings
  // back a row whose file is gone.
  auto durable = DurableCommits::begin(db);
  // Begun before the transaction so that it is already in force for its commit.
  if (!durable) return err(MutationError::sqlite(durable.error()));
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(MutationError::sqlite(tx.error()));
  // The full-text rows go first: they are found through their resources.
  if (auto r = delete_fts_rows(db, d.ids); !r) return err(MutationError::sqlite(r.error()));
  // Deleting an id a second time matches no row and is no error, so a resource listed twice, or
  // listed together with a folder above it, does no harm here.
  for (const auto& id : d.ids) {
    for (const char* sql : {"DELETE FROM resources WHERE id = ?1", "DELETE FROM path_history WHERE resource_id = ?1"}) {
      if (auto r = run(db, sql, {id}); !r) return err(MutationError::sqlite(r.error()));
    }
  }
  // Files of one folder share their parent: it is counted once.
  if (auto r = refresh_child_counts(db, d.parents); !r) return err(MutationError::sqlite(r.error()));
  if (auto c = tx->commit(); !c) return err(MutationError::sqlite(c.error()));

  // Failures are ignored: the rows are gone, and the tidy-up at the next open
  // moves what is left aside (the journal stays to tell it so).
  std::atomic<bool> left{false};
  (void)for_each_index<bool>(d.manifests.size() + d.blob_dirs.size(), [&](size_t i) -> std::optional<bool> {
    std::error_code ec;
    // One index range covers both lists, manifests first. With 3 manifests and 2 blob folders, 0
    // to 2 are manifests, 3 is the first blob folder and 4 the second.
    if (i < d.manifests.size()) {
      fs::remove(workspace_path(profile_dir, d.manifests[i].first, d.manifests[i].second), ec);
    } else {
      const auto& [ws, blobs] = d.blob_dirs[i - d.manifests.size()];
      fs::remove_all(workspace_path(profile_dir, ws, blobs), ec);
    }
    // Removing something that does not exist sets no error code, so a file that never had content
    // does not cause the journal to be kept. The flag is atomic because several threads may set
    // it.
    if (ec) left = true;
    // Reports no failure for any index; a removal that went wrong is passed on only through the
    // flag.
    return std::nullopt;
  });
  if (left) journal.keep();
  return static_cast<uint64_t>(d.ids.size());
}

}  // namespace kw::store
