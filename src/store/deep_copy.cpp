/*
 * Copies one resource, and for a folder its whole subtree, under fresh ids. The request is first
 * checked with reads alone; then plan_copies turns the source rows into one vector of Copy that
 * the later steps share. Two FileStage objects write stored files and manifests from it while
 * insert_copies adds the rows in a transaction. Both stages are waited for and the file system is
 * synced before the commit, and the files are kept and the journal told only after it. The
 * vector's first element is the top copy, whose node is the answer.
 */
#include "store/deep_copy.h"

#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "common/stop_point.h"
#include "common/time.h"
#include "common/unicode_text.h"
#include "common/uuid.h"
#include "store/batch_journal.h"
#include "store/file_stage.h"
#include "store/files.h"
#include "store/rows.h"

namespace kw::store {

namespace fs = std::filesystem;

namespace {

// Filled by position in read_source_row, so the fields keep the order of kSourceColumns; the
// optional ones are columns that may be null.
struct SourceRow {
  std::string id;
  std::optional<std::string> parent_id;
  std::string kind;
  std::string resource_kind;
  std::string name;
  std::optional<std::string> mime_type;
  std::optional<int64_t> size_bytes;
  std::string rel_path;
  std::optional<std::string> tags_json;
};

// Reads id, parent_id, kind, resource_kind, name, mime_type, size_bytes,
// rel_path, tags_json from the statement's current row.
SourceRow read_source_row(const sqlite::Statement& s) {
  return SourceRow{s.get_text(0), s.get_opt_text(1), s.get_text(2),     s.get_text(3),    s.get_text(4),
                   s.get_opt_text(5), s.get_opt_int(6), s.get_text(7), s.get_opt_text(8)};
}

// The order is a contract with read_source_row, which reads columns 0 to 8 by number. A column
// added here moves whatever a query selects after the list.
constexpr std::string_view kSourceColumns =
    "id, parent_id, kind, resource_kind, name, mime_type, size_bytes, rel_path, tags_json";

// The source's descendants, parents before children (rel_path order).
sqlite::Res<std::vector<SourceRow>> read_descendants(sqlite::Connection& db, const std::string& workspace_id,
                                                     const SourceRow& source) {
  std::vector<SourceRow> rows;
  // A file has nothing below it, so the caller gets an empty list and plans a single copy.
  if (source.kind != "folder") return rows;
  static const std::string sql = fmt::format(
      "{}SELECT {} FROM resources WHERE id IN (SELECT id FROM sub) ORDER BY rel_path", kSubtreeCte, kSourceColumns);
  auto s = db.prepare_cached(sql);
  if (!s) return err(s.error());
  auto range = subtree_range(source.rel_path);
  // The values fill the subtree query's parameters ?1 to ?4 in this order; the SELECT added after
  // kSubtreeCte takes none of its own.
  if (auto b = s->bind_all({workspace_id, source.id, range.low, range.high}); !b) return err(b.error());
  while (true) {
    auto step = s->step();
    if (!step) return err(step.error());
    if (!*step) break;
    rows.push_back(read_source_row(*s));
  }
  return rows;
}

// Pairs a new row with what is needed to find the source's stored file. The old name matters
// because the top copy may be renamed: "a.txt" copied as "b.txt" is read under the old id and
// "a.txt", and written under the new id and "b.txt".
struct Copy {
  std::string old_id;
  std::string old_name;
  NewResourceRow row;
};

// Needs p.target_parent_id to be set. The parent's path is handed back through parent_rel, which
// is filled before the later checks and so means something only on success. A failed lookup, an
// absent row and a null column are all answered as parent not found.
MutResult<void> check_target_parent(sqlite::Connection& db, const DeepCopyResourceParams& p, const SourceRow& source,
                                    std::string& parent_rel) {
  const std::string& tp = *p.target_parent_id;
  auto s = db.prepare_cached("SELECT kind, workspace_id, rel_path FROM resources WHERE id = ?1");
  if (!s || !s->bind_all({tp})) return err(MutationError::parent_not_found(tp));
  auto step = s->step();
  if (!step || !*step || s->is_null(0) || s->is_null(1) || s->is_null(2)) return err(MutationError::parent_not_found(tp));
  std::string kind = s->get_text(0), workspace = s->get_text(1);
  parent_rel = s->get_text(2);
  // The texts were copied out above, so the cached statement can be let go before
  // is_self_or_ancestor runs its own query.
  s->reset();
  if (kind != "folder") return err(MutationError::parent_not_folder(kind));
  if (workspace != p.target_workspace_id) {
    return err(MutationError::validation(
        fmt::format("target parent {} is not in target workspace {}", tp, p.target_workspace_id)));
  }
  // Only a folder can contain the target, so a file skips the two checks for copying into itself
  // or below itself.
  if (source.kind != "folder") return {};
  if (tp == source.id) return err(MutationError::validation("cannot copy a folder into itself"));
  auto inside = is_self_or_ancestor(db, source.id, tp);
  if (!inside) return err(MutationError::sqlite(inside.error()));
  if (*inside) return err(MutationError::validation("cannot copy a folder into its own descendant"));
  return {};
}

// Two statements are needed because in SQL `parent_id = NULL` is never true, so the top level has
// to be asked for with IS NULL. NOCASE folds ASCII letters only: "Readme" clashes with "README",
// but "É" does not clash with "é".
MutResult<void> check_name_free(sqlite::Connection& db, const DeepCopyResourceParams& p, const std::string& name) {
  auto n = p.target_parent_id
               ? db.query_int("SELECT COUNT(*) FROM resources WHERE workspace_id = ?1 AND parent_id = ?2 AND "
                              "name = ?3 COLLATE NOCASE",
                              {p.target_workspace_id, *p.target_parent_id, name})
               : db.query_int("SELECT COUNT(*) FROM resources WHERE workspace_id = ?1 AND parent_id IS NULL AND "
                              "name = ?2 COLLATE NOCASE",
                              {p.target_workspace_id, name});
  if (!n) return err(MutationError::sqlite(n.error()));
  if (n->value_or(0) > 0) {
    return err(MutationError::validation(
        fmt::format("target already has a resource named '{}',please rename or remove first", name)));
  }
  return {};
}

// New ids for every row first, so that each copy finds its copied parent
// whatever order the rows came in.
std::vector<Copy> plan_copies(const SourceRow& source, const std::vector<SourceRow>& descendants,
                              const DeepCopyResourceParams& p, const std::string& new_name,
                              const std::optional<std::string>& parent_rel, const std::string& time) {
  std::unordered_map<std::string, std::string> new_ids;
  new_ids[source.id] = new_uuid_v4();
  // try_emplace keeps the first id given to a row, so an id met twice still maps to one copy.
  for (const auto& d : descendants) new_ids.try_emplace(d.id, new_uuid_v4());
  std::string top_path = child_rel_path(parent_rel, new_name);
  // Only the length of this prefix is used below, so each descendant's path has to start with it.
  // With source "docs/old" the prefix has 9 characters, "docs/old/img/1.png" is cut to
  // "img/1.png", and under the top path "new" it becomes "new/img/1.png".
  std::string source_prefix = source.rel_path + "/";
  std::vector<Copy> copies;
  auto add = [&](const SourceRow& r, std::optional<std::string> parent, std::string name, std::string rel_path) {
    copies.push_back(Copy{r.id, r.name, NewResourceRow{new_ids.at(r.id), p.target_workspace_id, std::move(parent), r.kind,
                                               r.resource_kind, std::move(name), r.mime_type, r.size_bytes,
                                               std::move(rel_path), r.tags_json, time}});
  };
  // The source goes in first: stage_copy_files takes the target workspace from copies.front(), and
  // deep_copy_resource answers with that row.
  add(source, p.target_parent_id, new_name, top_path);
  for (const auto& d : descendants) {
    std::optional<std::string> parent;
    if (d.parent_id) {
      // The parent is translated through the map, so links inside the copy point at copied folders
      // and never back into the source.
      if (auto it = new_ids.find(*d.parent_id); it != new_ids.end()) parent = it->second;
    }
    add(d, std::move(parent), d.name, top_path + "/" + d.rel_path.substr(source_prefix.size()));
  }
  return copies;
}

// Inserts the rows inside the caller's transaction.
MutResult<void> insert_copies(sqlite::Connection& db, const std::vector<Copy>& copies,
                              const std::optional<std::string>& target_parent) {
  for (const auto& c : copies) {
    if (auto r = insert_resource_row(db, c.row); !r) return err(MutationError::sqlite(r.error()));
    if (auto r = insert_fts_row(db, c.row.id, c.row.name, c.row.rel_path, fts_tags_text(c.row.tags_json)); !r)
      return err(MutationError::sqlite(r.error()));
  }
  // The existing target folder gains one child, the top copy; at the top level there is no parent
  // row to refresh.
  if (target_parent) {
    if (auto r = refresh_child_count(db, *target_parent); !r) return err(MutationError::sqlite(r.error()));
  }
  // A second pass, because a folder's row goes in before its children's and its count is right
  // only once they are all there.
  for (const auto& c : copies) {
    if (c.row.kind != "folder") continue;
    if (auto r = refresh_child_count(db, c.row.id); !r) return err(MutationError::sqlite(r.error()));
  }
  return {};
}

// The copies' stored files and manifests, written while the rows go in.
// A source without a stored file gives a copy without one. Only the stored
// file is copied, under the copy's name: backups and snapshots stay with
// the source, whose history they are.
struct CopyFiles {
  std::unique_ptr<FileStage> blobs;
  std::unique_ptr<FileStage> manifests;
};

MutResult<CopyFiles> stage_copy_files(const fs::path& profile_dir, const std::string& source_workspace,
                                      const std::vector<Copy>& copies) {
  const std::string& target_workspace = copies.front().row.workspace_id;
  std::error_code ec;
  fs::create_directories(workspace_path(profile_dir, target_workspace, kManifestsDir), ec);
  // Skipped after a first failure, so that the error reported is the one that happened first.
  if (!ec) fs::create_directories(workspace_path(profile_dir, target_workspace, kBlobsDir), ec);
  if (ec) return err(MutationError::io(ec));
  // Both path helpers are copied into the stages, which outlive this call. What they and the
  // stages hold by reference belongs to the caller, so profile_dir, source_workspace and copies
  // must stay alive and unchanged until the stages are gone.
  auto blob_dir = [&profile_dir, &copies](size_t i) {
    return workspace_path(profile_dir, copies[i].row.workspace_id, blob_dir_rel(copies[i].row.id));
  };
  auto manifest_path = [&profile_dir, &copies](size_t i) {
    return workspace_path(profile_dir, copies[i].row.workspace_id, manifest_rel_path(copies[i].row.id));
  };
  CopyFiles files;
  files.blobs = std::make_unique<FileStage>(
      copies.size(),
      [&, blob_dir](size_t i) -> std::error_code {
        if (copies[i].row.kind != "file") return {};
        const Copy& c = copies[i];
        auto from = open_copy_source(workspace_path(profile_dir, source_workspace, blob_rel_path(c.old_id, c.old_name)));
        // An empty error code counts as success here. The return comes before the folder is made,
        // so a copy without a stored file has no blob folder either.
        if (!from) return from.error() == std::errc::no_such_file_or_directory ? std::error_code() : from.error();
        fs::path dir = blob_dir(i);
        std::error_code ec;
        // Makes one level only and relies on the workspace's blob folder created before the stages
        // began.
        fs::create_directory(dir, ec);
        if (ec) return ec;
        return copy_to_new_file_unsynced(from->get(), dir / sanitize_file_name(c.row.name));
      },
      blob_dir);
  files.manifests = std::make_unique<FileStage>(
      copies.size(),
      [&copies, manifest_path](size_t i) {
        if (i == copies.size() / 2) stop_point(kStopMidCopy);
        return write_file(manifest_path(i), manifest_text(new_row_manifest(copies[i].row)));
      },
      manifest_path);
  return files;
}

// The copies' files and manifests synced as one batch before the rows that
// name them are committed: one sync of the file system rather than two per
// file.
MutResult<void> sync_copy_files(const fs::path& profile_dir, const std::string& target_workspace) {
  auto folder = open_folder(workspace_path(profile_dir, target_workspace));
  if (!folder) return err(MutationError::io(folder.error()));
  // Covers only what is already written, so both stages must have been waited for; the stored
  // files were copied unsynced and depend on this call.
  if (auto ec = sync_file_system(folder->get())) return err(MutationError::io(ec));
  return {};
}

}  // namespace

MutResult<query::ResourceNode> deep_copy_resource(sqlite::Connection& db, const fs::path& profile_dir,
                                                  const DeepCopyResourceParams& p) {
  static const std::string source_sql =
      fmt::format("SELECT {}, workspace_id FROM resources WHERE id = ?1", kSourceColumns);
  auto s = db.prepare_cached(source_sql);
  if (!s) return err(MutationError::sqlite(s.error()));
  if (auto b = s->bind_all({p.resource_id}); !b) return err(MutationError::sqlite(b.error()));
  auto step = s->step();
  if (!step) return err(MutationError::sqlite(step.error()));
  if (!*step) return err(MutationError::parent_not_found(p.resource_id));
  SourceRow source = read_source_row(*s);
  // The nine shared columns take 0 to 8, which puts workspace_id at 9.
  std::string source_workspace = s->get_text(9);
  s->reset();

  // A name is kept as given, edge spaces included, as create keeps it; an
  // empty or blank one asks for the source's name.
  bool blank = !p.target_name || trim_white_space(*p.target_name).empty();
  // Without a new name, a copy into the source's own folder is refused by check_name_free, since
  // the source itself holds that name there.
  std::string new_name = blank ? source.name : *p.target_name;
  if (auto r = check_storable_name(new_name); !r) return err(std::move(r).error());
  auto exists = workspace_exists(db, p.target_workspace_id);
  if (!exists) return err(MutationError::sqlite(exists.error()));
  if (!*exists) return err(MutationError::workspace_not_found(p.target_workspace_id));
  std::optional<std::string> parent_rel;
  if (p.target_parent_id) {
    std::string rel;
    if (auto r = check_target_parent(db, p, source, rel); !r) return err(std::move(r).error());
    parent_rel = rel;
  }
  if (auto r = check_name_free(db, p, new_name); !r) return err(std::move(r).error());

  // The subtree is read from the source's workspace, which may differ from the target's.
  auto descendants = read_descendants(db, source_workspace, source);
  if (!descendants) return err(MutationError::sqlite(descendants.error()));
  auto copies = plan_copies(source, *descendants, p, new_name, parent_rel, now_rfc3339());
  // Files first, rows after: the rows are committed only once every copy's
  // stored file and manifest is on disk, and a failure before the commit
  // removes what was written. A kill leaves at worst files no row names,
  // which the batch's journal keeps the next start from putting back in
  // part: a copy nobody was answered about comes back whole or not at all.
  std::vector<std::string> new_ids;
  for (const auto& c : copies) new_ids.push_back(c.row.id);
  // Begun before the first file is written and given every new id, so a kill during staging finds
  // them all listed.
  auto journal = BatchJournal::begin(profile_dir, new_ids, JournalSync::Now);
  if (!journal) return err(MutationError::io(journal.error()));
  auto files = stage_copy_files(profile_dir, source_workspace, copies);
  if (!files) return err(std::move(files).error());
  // Locals are destroyed in reverse order, so on an early return the transaction ends first, then
  // the stages, then the journal. Keep the declarations in this order.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(MutationError::sqlite(tx.error()));
  if (auto r = insert_copies(db, copies, p.target_parent_id); !r) return err(std::move(r).error());
  if (auto r = files->blobs->wait(); !r) return err(std::move(r).error());
  if (auto r = files->manifests->wait(); !r) return err(std::move(r).error());
  if (auto r = sync_copy_files(profile_dir, p.target_workspace_id); !r) return err(std::move(r).error());
  stop_point(kStopBeforeCommit);
  if (auto c = tx->commit(); !c) return err(MutationError::sqlite(c.error()));
  // Reached only when the commit succeeded; a failed one returns above, while the stages still
  // have their files to remove.
  files->blobs->keep();
  files->manifests->keep();
  journal->committed();
  return fetch_resource_node(db, copies.front().row.id);
}

}  // namespace kw::store
