/*
 * Imports files into a workspace so that rows, stored files and manifests appear together.
 * import_resources checks its input, then an Importer assigns ids, and a stage writes the stored
 * files while add inserts the rows and creates folders as needed. Parent counts are refreshed
 * next, the manifests are read back inside the transaction and written by a second stage, and only
 * then does the commit follow. The stages call back into the Importer, so it must outlive both.
 */
#include "mutations_import.h"

#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "file_stage.h"
#include "common/time.h"
#include "common/uuid.h"
#include "store_files.h"
#include "store_rows.h"

namespace kw::store {

namespace fs = std::filesystem;

namespace {

// The path's segments: "\" counts as "/", empty pieces vanish, and the file
// name closes the list unless it is already its last segment.
std::vector<std::string> path_segments(const ImportFile& f) {
  // With file name "c.txt", the path "a\b//c.txt" gives a, b, c.txt, and "a/b" gives the same list
  // because the name is appended. Without a relative path the file name itself is split.
  std::string path = f.relative_path.value_or(f.file_name);
  for (auto& c : path)
    if (c == '\\') c = '/';
  std::vector<std::string> segments;
  size_t start = 0;
  // The bound is inclusive so that a path ending in "/" gets one last pass, whose empty piece is
  // skipped. Moving start past the final position then ends the loop.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (segments.empty() || segments.back() != f.file_name) segments.push_back(f.file_name);
  return segments;
}

struct Folder {
  std::optional<std::string> id;        // none: the workspace's top level
  std::optional<std::string> rel_path;  // none at the top level
};

// The bytes are borrowed from the import parameters, not copied, so the parameters must live until
// the stored files are written.
struct PendingBlob {
  std::string id;
  std::string rel_path;
  const records::Bytes* bytes;
};

// Working state of one import call.
class Importer {
 public:
  // Each file's id is drawn up front, so that its stored file can be
  // written while the rows are inserted.
  Importer(sqlite::Connection& db, const ImportResourcesParams& p, Folder import_folder)
      : db_(db), p_(p), import_folder_(std::move(import_folder)), time_(now_rfc3339()) {
    // Entry i belongs to p.files[i]; add and the stage callbacks rely on the equal indexes.
    blobs_.reserve(p.files.size());
    for (const auto& f : p.files) {
      std::string id = new_uuid_v4();
      // Has to be computed before the id is moved into the list.
      std::string rel_path = blob_rel_path(id, f.file_name);
      blobs_.push_back({std::move(id), std::move(rel_path), &f.bytes});
    }
  }

  // Walks the folders of one file from the import folder downwards, then inserts the file under
  // the last one. For a/b/c.txt it asks for "a" and then "a/b", each with the folder found before
  // as its parent.
  MutResult<void> add(size_t index) {
    const ImportFile& f = p_.files[index];
    auto segments = path_segments(f);
    Folder current = import_folder_;
    std::string key;
    // Stops before the last segment, which is the file itself; a lone file name skips the loop and
    // lands in the import folder.
    for (size_t d = 0; d + 1 < segments.size(); ++d) {
      key += (d ? "/" : "") + segments[d];
      auto folder = folder_for(key, d == 0, segments[d], current);
      if (!folder) return err(std::move(folder).error());
      current = std::move(*folder);
    }
    // Uses the id drawn in the constructor, the same one the stored file's path was built from.
    NewResourceRow row{blobs_[index].id,
                       p_.workspace_id,
                       current.id,
                       "file",
                       classify_resource_kind("file", f.file_name, f.mime_type),
                       f.file_name,
                       f.mime_type,
                       f.size ? std::optional<int64_t>(static_cast<int64_t>(*f.size)) : std::nullopt,
                       child_rel_path(current.rel_path, f.file_name),
                       std::nullopt,
                       time_};
    if (auto r = insert(row); !r) return r;
    // One segment means the file sits directly in the import folder; deeper files are represented
    // by their top folder, if this import created it.
    if (segments.size() == 1) listed_.push_back(row.id);
    return {};
  }

  // Runs once after all the rows are in, so a parent that gained 50 files is passed on once rather
  // than 50 times.
  MutResult<void> refresh_parents() {
    std::vector<std::string> parents(touched_.begin(), touched_.end());
    if (auto r = refresh_child_counts(db_, parents); !r) return err(MutationError::sqlite(r.error()));
    return {};
  }

  // Read inside the import's transaction, so that one read serves every
  // new row and the manifests show the rows as they will be committed.
  MutResult<void> read_manifests() {
    // Covers created folders as well as files, because insert records both.
    manifests_.reserve(created_.size());
    for (const auto& id : created_) {
      auto m = read_resource_manifest(db_, id);
      if (!m) return err(std::move(m).error());
      manifests_.push_back(std::move(*m));
    }
    return {};
  }

  // Every stored file gets a folder of its own under the blob folder; that
  // folder is made once and each file's folder then needs a single mkdir.
  MutResult<std::unique_ptr<FileStage>> stage_blobs(const fs::path& profile_dir) const {
    // The lambdas below keep their own copy of root but reach blobs_ through this, so the list
    // must not change once the stage exists.
    fs::path root = workspace_path(profile_dir, p_.workspace_id);
    std::error_code ec;
    fs::create_directories(root / kBlobsDir, ec);
    if (ec) return err(MutationError::io(ec));
    return std::make_unique<FileStage>(
        blobs_.size(),
        [this, root](size_t i) {
          fs::path path = root / blobs_[i].rel_path;
          std::error_code dir_ec;
          fs::create_directory(path.parent_path(), dir_ec);
          if (dir_ec) return dir_ec;
          return write_file(path, blobs_[i].bytes->data);
        },
        [this, root](size_t i) { return root / blob_dir_rel(blobs_[i].id); });
  }

  // Needs read_manifests to have run; before that the list is empty and nothing would be staged.
  // The folders are created here, so the callbacks only write files.
  MutResult<std::unique_ptr<FileStage>> stage_manifests(const fs::path& profile_dir) const {
    std::unordered_set<std::string> made;
    for (const auto& m : manifests_) {
      fs::path dir = workspace_path(profile_dir, m.manifest.workspace_id, m.manifest_path).parent_path();
      // Manifests often share a folder; the set lets each distinct one be created once.
      if (!made.insert(dir.native()).second) continue;
      std::error_code ec;
      fs::create_directories(dir, ec);
      if (ec) return err(MutationError::io(ec));
    }
    // Holds profile_dir by value because the stage keeps this function after the method has
    // returned.
    auto path_of = [this, profile_dir](size_t i) {
      return workspace_path(profile_dir, manifests_[i].manifest.workspace_id, manifests_[i].manifest_path);
    };
    return std::make_unique<FileStage>(
        manifests_.size(),
        [this, path_of](size_t i) { return write_file(path_of(i), manifest_text(manifests_[i].manifest)); }, path_of);
  }

  const std::vector<std::string>& listed() const { return listed_; }

 private:
  // Tries the folders already met in this call, then the database, and creates a row only when
  // both miss. The result is remembered under its key, so files that share a folder cost one
  // look-up.
  MutResult<Folder> folder_for(const std::string& key, bool top, const std::string& segment, const Folder& parent) {
    if (auto it = folders_.find(key); it != folders_.end()) return it->second;
    // A folder that was there before the import is reused and never added to listed_, which names
    // only what this call created.
    if (auto found = find_folder(parent, segment)) {
      Folder f{*found, rel_path_of(*found)};
      folders_.emplace(key, f);
      return f;
    }
    // The new folder's path extends its parent's, so parents must be resolved before their
    // children, as the loop in add does.
    NewResourceRow row{new_uuid_v4(), p_.workspace_id, parent.id, "folder", "folder", segment, std::nullopt,
                       std::nullopt, child_rel_path(parent.rel_path, segment), std::nullopt, time_};
    if (auto r = insert(row); !r) return err(std::move(r).error());
    if (top && listed_keys_.insert(key).second) listed_.push_back(row.id);
    Folder f{row.id, row.rel_path};
    folders_.emplace(key, f);
    return f;
  }

  // An existing folder of exactly that name under the parent; a failed
  // look-up counts as none.
  std::optional<std::string> find_folder(const Folder& parent, const std::string& name) {
    // Top-level rows need their own query: comparing parent_id with a NULL parameter by "=" would
    // match nothing.
    auto r = parent.id ? db_.query_text("SELECT id FROM resources WHERE workspace_id = ?1 AND parent_id = ?2 AND "
                                        "name = ?3 AND kind = 'folder'",
                                        {p_.workspace_id, *parent.id, name})
                       : db_.query_text("SELECT id FROM resources WHERE workspace_id = ?1 AND parent_id IS NULL AND "
                                        "name = ?2 AND kind = 'folder'",
                                        {p_.workspace_id, name});
    if (!r) return std::nullopt;
    return *r;
  }

  std::optional<std::string> rel_path_of(const std::string& id) {
    auto r = db_.query_text("SELECT rel_path FROM resources WHERE id = ?1", {id});
    if (!r) return std::nullopt;
    return *r;
  }

  // Adds the row and its full-text entry as a pair, and notes the parent for refresh_parents and
  // the id for read_manifests. A new kind of row should go through here, or its parent's count and
  // its manifest are left out.
  MutResult<void> insert(const NewResourceRow& row) {
    if (auto r = insert_resource_row(db_, row); !r) return err(MutationError::sqlite(r.error()));
    if (auto r = insert_fts_row(db_, row.id, row.name, row.rel_path, ""); !r) return err(MutationError::sqlite(r.error()));
    if (row.parent_id) touched_.insert(*row.parent_id);
    created_.push_back(row.id);
    return {};
  }

  sqlite::Connection& db_;
  const ImportResourcesParams& p_;
  Folder import_folder_;
  // One time for the whole import, shared by its folders and files.
  std::string time_;
  // Keyed by the path below the import folder, such as "a/b", so equal names in different folders
  // stay apart.
  std::unordered_map<std::string, Folder> folders_;
  std::unordered_set<std::string> listed_keys_;
  std::unordered_set<std::string> touched_;
  std::vector<std::string> listed_;
  std::vector<std::string> created_;
  std::vector<PendingBlob> blobs_;
  std::vector<RowManifest> manifests_;
};

}  // namespace

// The checks come first and write nothing; once the transaction is open, any error returns before
// the commit and before the stages are told to keep their files.
MutResult<std::vector<query::ResourceNode>> import_resources(sqlite::Connection& db, const fs::path& profile_dir,
                                                             const ImportResourcesParams& p) {
  auto exists = workspace_exists(db, p.workspace_id);
  if (!exists) return err(MutationError::sqlite(exists.error()));
  if (!*exists) return err(MutationError::workspace_not_found(p.workspace_id));
  Folder import_folder;
  if (p.parent_id) {
    // Matching on the workspace as well makes a folder of another workspace count as not found.
    auto s = db.prepare_cached("SELECT kind, rel_path FROM resources WHERE id = ?1 AND workspace_id = ?2");
    if (!s || !s->bind_all({*p.parent_id, p.workspace_id})) return err(MutationError::parent_not_found(*p.parent_id));
    auto step = s->step();
    if (!step || !*step || s->is_null(0) || s->is_null(1)) return err(MutationError::parent_not_found(*p.parent_id));
    std::string kind = s->get_text(0);
    if (kind != "folder") return err(MutationError::parent_not_folder(kind));
    import_folder = Folder{p.parent_id, s->get_text(1)};
  }
  std::vector<query::ResourceNode> nodes;
  // Comes after the workspace and parent checks, so an empty import still reports a bad target.
  if (p.files.empty()) return nodes;
  for (const auto& f : p.files) {
    // An empty name would give a stored-file path that is the blob folder
    // itself, which only fails after the rows are committed.
    if (f.file_name.empty()) return err(MutationError::validation("file name must not be empty"));
    // add casts the size to a signed value for the row; anything above the largest int64_t would
    // not fit.
    if (f.size && *f.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return err(MutationError::validation("size exceeds the signed 64-bit range: " + std::to_string(*f.size)));
  }

  // The stored files are written while the rows go in; the commit comes
  // only after the stored files and manifests are all on disk, so a kill
  // never leaves a row without them, and a failure anywhere before it
  // removes both.
  Importer importer(db, p, import_folder);
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(MutationError::sqlite(tx.error()));
  // Started ahead of the row inserts so that the two can overlap.
  auto blobs = importer.stage_blobs(profile_dir);
  if (!blobs) return err(std::move(blobs).error());
  for (size_t i = 0; i < p.files.size(); ++i) {
    if (auto r = importer.add(i); !r) return err(std::move(r).error());
  }
  // Comes before read_manifests, which has to see the rows in their final state.
  if (auto r = importer.refresh_parents(); !r) return err(std::move(r).error());
  if (auto r = importer.read_manifests(); !r) return err(std::move(r).error());
  // Reports write failures of the stored files before any manifest is staged.
  if (auto r = (*blobs)->wait(); !r) return err(std::move(r).error());
  auto manifests = importer.stage_manifests(profile_dir);
  if (!manifests) return err(std::move(manifests).error());
  if (auto r = (*manifests)->wait(); !r) return err(std::move(r).error());
  // The files are marked as kept only after this succeeds, so a failed commit returns with both
  // stages still unkept.
  if (auto c = tx->commit(); !c) return err(MutationError::sqlite(c.error()));
  (*blobs)->keep();
  (*manifests)->keep();
  // Reads after the commit, so an error from here on does not undo the import.
  for (const auto& id : importer.listed()) {
    auto node = fetch_resource_node(db, id);
    if (!node) return err(std::move(node).error());
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

}  // namespace kw::store
