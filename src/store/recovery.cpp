#include "store/recovery.h"

#include <sys/stat.h>

#include "common/file_read.h"
#include "common/uuid.h"
#include "json/reader.h"
#include "records/kinds.h"
#include "records/record.h"
#include "store/files.h"
#include "store/rows.h"
#include "store/workspaces.h"

namespace kw::store {

namespace fs = std::filesystem;

namespace {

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

bool row_exists(sqlite::Connection& db, std::string_view table, const std::string& id) {
  auto n = db.query_int(std::string("SELECT COUNT(*) FROM ") + std::string(table) + " WHERE id = ?1", {id});
  return n && n->value_or(0) > 0;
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
  if (ec || write_file(path_, text)) path_.clear();
}

DeletionJournal::~DeletionJournal() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove(path_, ignored);
}

Deleted read_deletion_journals(const fs::path& profile_dir) {
  Deleted out;
  std::error_code ec;
  for (fs::directory_iterator it(profile_dir / kDeletionJournalsDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string text;
    if (read_regular_file(it->path(), text)) continue;
    out.journals.push_back(it->path());
    for (size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string_view line(text.data() + from, nl - from);
      if (line.size() < 3 || line[1] != ' ') continue;
      std::string id(line.substr(2));
      if (line[0] == 'w') out.workspaces.insert(std::move(id));
      if (line[0] == 'r') out.resources.insert(std::move(id));
    }
  }
  return out;
}

bool recover_workspace(sqlite::Connection& db, const fs::path& profile_dir, const std::string& ws) {
  auto m = read_record<WorkspaceManifest>(workspace_path(profile_dir, ws, kWorkspaceManifestPath));
  if (!m || m->id != ws || m->name.empty() || m->type.empty() || m->updated_at.empty()) return false;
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
  if (m->kind == "file") {
    struct stat st {};
    fs::path stored = workspace_path(profile_dir, ws, blob_rel_path(id, m->name));
    if (::stat(stored.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    row.size_bytes = static_cast<int64_t>(st.st_size);
  }
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return false;
  if (!insert_resource_row(db, row)) return false;
  if (!insert_fts_row(db, row.id, row.name, row.rel_path, fts_tags_text(row.tags_json))) return false;
  std::vector<std::string> counted{id};
  if (row.parent_id) counted.push_back(*row.parent_id);
  if (!refresh_child_counts(db, counted)) return false;
  return tx->commit().ok();
}

size_t settle_recovered_parents(sqlite::Connection& db, const fs::path& profile_dir,
                                const std::vector<std::string>& ids) {
  size_t settled = 0;
  for (const auto& id : ids) {
    auto parent = db.query_text("SELECT parent_id FROM resources WHERE id = ?1", {id});
    if (!parent || !*parent || row_exists(db, "resources", **parent)) continue;
    // The path stays as the manifest gave it: the rows below keep theirs,
    // so the subtree is still found under it.
    if (!run(db, "UPDATE resources SET parent_id = NULL WHERE id = ?1", {id})) continue;
    (void)sync_resource_manifest(db, profile_dir, id);
    ++settled;
  }
  return settled;
}

}  // namespace kw::store
