/*
 * Puts rows back in the index from the manifests on disk, and keeps the journals that name what a
 * deletion took out on purpose. A workspace's row has to be back before those of its resources,
 * since recover_resource refuses a workspace the index does not have. A recovered row takes its
 * parent and path from the manifest as written; settle_recovered_parents, run over the ids
 * afterwards, checks both against the index and corrects them. The recovery functions do not
 * consult the journals, so their caller has to leave out the ids that read_deletion_journals
 * answers.
 */
#include "store/recovery.h"

#include <sys/stat.h>


#include "common/file_read.h"
#include "common/uuid.h"
#include "json/reader.h"
#include "records/kinds.h"
#include "records/record.h"
#include "store/batch_journal.h"
#include "store/files.h"
#include "store/rows.h"
#include "store/workspaces.h"

namespace kw::store {

namespace fs = std::filesystem;

namespace {

// An unreadable file, text that does not parse, a value that is not an object and a record that
// its Kind refuses all come back as nothing, so callers need one test for a manifest that is not
// whole.
template <class Record>
std::optional<Record> read_record(const fs::path& file) {
  std::string text;
  if (read_regular_file(file, text)) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto record = records::Kind<Record>::from_value(*parsed);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

// `table` goes into the SQL as text, because a table name cannot be a bound parameter: pass fixed
// names only. A failed query counts as a missing row.
bool row_exists(sqlite::Connection& db, std::string_view table, const std::string& id) {
  auto n = db.query_int(std::string("SELECT COUNT(*) FROM ") + std::string(table) + " WHERE id = ?1", {id});
  return n && n->value_or(0) > 0;
}

void read_journals_in(const fs::path& dir, Deleted& out) {
  auto journals = read_journal_lines(dir, [&](std::string_view line) {
    // The shortest line that counts has three characters, such as "w a": a letter, one space and
    // an id. Lines with other letters are passed over.
    if (line.size() < 3 || line[1] != ' ') return;
    std::string id(line.substr(2));
    if (line[0] == 'w') out.workspaces.insert(std::move(id));
    if (line[0] == 'r') out.resources.insert(std::move(id));
  });
  out.journals.insert(out.journals.end(), journals.begin(), journals.end());
}

}  // namespace

DeletionJournal::DeletionJournal(const fs::path& profile_dir, const std::vector<std::string>& workspace_ids,
                                 const std::vector<std::string>& resource_ids)
    : path_(profile_dir / kDeletionJournalsDir / new_uuid_v4()) {
  std::string text;
  for (const auto& id : workspace_ids) text += "w " + id + "\n";
  for (const auto& id : resource_ids) text += "r " + id + "\n";
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  // An empty path_ means there is no journal to remove, the same state that keep() sets.
  if (ec || write_file(path_, text)) path_.clear();
}

DeletionJournal::~DeletionJournal() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove(path_, ignored);
}

Deleted read_deletion_journals(const fs::path& profile_dir) {
  Deleted out;
  read_journals_in(profile_dir / kDeletionJournalsDir, out);
  return out;
}

bool recover_workspace(sqlite::Connection& db, const fs::path& profile_dir, const std::string& ws) {
  auto m = read_record<WorkspaceManifest>(workspace_path(profile_dir, ws, kWorkspaceManifestPath));
  // The id inside must be the folder's own, so a manifest copied into another folder brings no row
  // back under the wrong id.
  if (!m || m->id != ws || m->name.empty() || m->type.empty() || m->updated_at.empty()) return false;
  // Nine values fill eleven columns: the manifest's updated_at (?9) serves as created_at too, and
  // locked is written as 0, so neither the creation time nor a lock of the lost row comes back.
  auto put = run(db,
                 "INSERT INTO workspaces (id, name, type, icon, description, section, star, locked, manifest_path, "
                 "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?9)",
                 {ws, m->name, m->type, m->icon, m->description, section_for_type(m->type), sqlite::param(m->star),
                  kWorkspaceManifestPath, m->updated_at});
  return put.ok();
}

bool recover_resource(sqlite::Connection& db, const fs::path& profile_dir, const std::string& ws,
                      const std::string& id) {
  auto m = read_record<ResourceManifest>(workspace_path(profile_dir, ws, manifest_rel_path(id)));
  if (!m || m->id != id || m->workspace_id != ws || (m->kind != "file" && m->kind != "folder")) return false;
  if (m->name.empty() || !check_storable_name(m->name) || m->rel_path.empty() || m->updated_at.empty()) return false;
  if (!row_exists(db, "workspaces", ws)) return false;
  std::string kind_of_file =
      m->resource_kind.empty() ? classify_resource_kind(m->kind, m->name, m->mime_type) : m->resource_kind;
  NewResourceRow row{id,      ws,          m->parent_id, m->kind, kind_of_file,
                     m->name, m->mime_type, std::nullopt, m->rel_path,
                     m->tags.empty() ? std::nullopt : std::optional(records::to_json_text(m->tags)), m->updated_at};
  // A folder's size stays empty. A file's size comes from the disk, and a missing stored file, or
  // a directory in its place, ends the recovery before anything is inserted.
  if (m->kind == "file") {
    struct stat st {};
    fs::path stored = workspace_path(profile_dir, ws, blob_rel_path(id, m->name));
    if (::stat(stored.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    row.size_bytes = static_cast<int64_t>(st.st_size);
  }
  // The row, its search entry and the child counts belong together, so the commit comes only after
  // all of them have succeeded.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return false;
  if (!insert_resource_row(db, row)) return false;
  if (!insert_fts_row(db, row.id, row.name, row.rel_path, fts_tags_text(row.tags_json))) return false;
  std::vector<std::string> counted{id};
  if (row.parent_id) counted.push_back(*row.parent_id);
  if (!refresh_child_counts(db, counted)) return false;
  return tx->commit().ok();
}

namespace {

struct PlacedRow {
  std::string workspace_id;
  std::optional<std::string> parent_id;
  std::string name;
  std::string rel_path;
};

std::optional<PlacedRow> placed_row(sqlite::Connection& db, const std::string& id) {
  auto s = db.prepare_cached("SELECT workspace_id, parent_id, name, rel_path FROM resources WHERE id = ?1");
  if (!s || !s->bind_all({id})) return std::nullopt;
  auto step = s->step();
  if (!step || !*step) return std::nullopt;
  PlacedRow row{s->get_text(0), s->get_opt_text(1), s->get_text(2), s->get_text(3)};
  // The cached statement outlives this call; without the reset its read would stay open on the
  // connection.
  s->reset();
  return row;
}

// The path of a folder of `ws` that `parent` names; nothing when there is
// no such folder in that workspace.
std::optional<std::string> folder_path_in(sqlite::Connection& db, const std::string& ws, const std::string& parent) {
  auto path = db.query_text("SELECT rel_path FROM resources WHERE id = ?1 AND workspace_id = ?2 AND kind = 'folder'",
                            {parent, ws});
  if (!path || !*path) return std::nullopt;
  return **path;
}

// `id` given the path `rel_path`, and every row below it (through their
// parents, in its workspace) the path that follows from it; answers the ids
// whose rows changed.
std::vector<std::string> place_subtree(sqlite::Connection& db, const std::string& id, const std::string& ws,
                                       const std::string& rel_path) {
  // t starts with (id, rel_path) and adds each child as its parent's path, a slash and its own
  // name: with the folder placed at "Docs/A", its child "b.txt" gets "Docs/A/b.txt", and so on
  // down. Stale paths stored below do not matter, since only names are read.
  static constexpr std::string_view kBelow =
      "WITH RECURSIVE t(id, path) AS (SELECT ?1, ?2 UNION ALL SELECT r.id, t.path || '/' || r.name FROM resources r "
      "JOIN t ON r.parent_id = t.id AND r.workspace_id = ?3) ";
  // The ids are collected before the UPDATE, because afterwards the rows match their paths in t
  // and the query would find none. IS NOT also catches a NULL rel_path, which <> would miss.
  std::vector<std::string> changed;
  auto s = db.prepare(std::string(kBelow) +
                      "SELECT t.id FROM t JOIN resources r ON r.id = t.id WHERE r.rel_path IS NOT t.path");
  if (!s || !s->bind_all({id, rel_path, ws})) return changed;
  while (true) {
    auto step = s->step();
    if (!step || !*step) break;
    changed.push_back(s->get_text(0));
  }
  if (changed.empty()) return changed;
  auto updated = run(db, std::string(kBelow) + "UPDATE resources SET rel_path = (SELECT path FROM t WHERE t.id = "
                                                   "resources.id) WHERE id IN (SELECT id FROM t)",
                     {id, rel_path, ws});
  if (!updated) changed.clear();
  return changed;
}

}  // namespace

// A child may come before its parent in `ids`: it first takes the parent's path as it stands, and
// when the parent is placed later, place_subtree carries the child along.
size_t settle_recovered_parents(sqlite::Connection& db, const fs::path& profile_dir,
                                const std::vector<std::string>& ids) {
  size_t settled = 0;
  for (const auto& id : ids) {
    auto row = placed_row(db, id);
    if (!row) continue;
    // A parent counts only as a folder of the row's own workspace: a move
    // across workspaces that a power cut lost may have left the parent in
    // the other one.
    std::optional<std::string> parent_path;
    if (row->parent_id) parent_path = folder_path_in(db, row->workspace_id, *row->parent_id);
    bool detached = row->parent_id && !parent_path;
    std::string path = child_rel_path(parent_path, row->name);
    // A detached row goes on even when its path is already right, since its parent_id still has to
    // be cleared.
    if (!detached && path == row->rel_path) continue;
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) continue;
    if (detached && !run(db, "UPDATE resources SET parent_id = NULL WHERE id = ?1", {id})) continue;
    auto changed = place_subtree(db, id, row->workspace_id, path);
    if (!refresh_fts_rows(db, changed)) continue;
    if (detached && !refresh_child_counts(db, {*row->parent_id})) continue;
    if (!tx->commit()) continue;
    // place_subtree answers only rows whose path changed. A detached row already stored under its
    // top-level path is not among them, yet its manifest still names the old parent.
    if (detached) changed.push_back(id);
    // Manifests follow the commit, so they are written from rows that are really in the index. A
    // failed rewrite does not undo the placement, and the id still counts as settled.
    for (const auto& moved : changed) (void)sync_resource_manifest(db, profile_dir, moved);
    ++settled;
  }
  return settled;
}

}  // namespace kw::store
