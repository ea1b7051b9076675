#include "store/import.h"

#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/stop_point.h"
#include "common/time.h"
#include "common/uuid.h"
#include "store/batch_journal.h"
#include "store/durability.h"
#include "store/file_stage.h"
#include "store/files.h"
#include "store/recovery.h"
#include "store/rows.h"

namespace kw::store {

namespace fs = std::filesystem;

namespace {

// The path's segments: empty pieces vanish, and the file name closes the
// list unless it is already its last segment. Only "/" separates: on this
// system "\" is a character of a name.
std::vector<std::string> path_segments(const ImportFile& f) {
  const std::string& path = f.relative_path.value_or(f.file_name);
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (segments.empty() || segments.back() != f.file_name) segments.push_back(f.file_name);
  return segments;
}

std::string_view longest_segment(std::string_view path) {
  std::string_view longest;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    if (segment.size() > longest.size()) longest = segment;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return longest;
}

struct Folder {
  std::optional<std::string> id;        // none: the workspace's top level
  std::optional<std::string> rel_path;  // none at the top level
};

struct PendingBlob {
  std::string id;
  std::string stored_name;
};

// A batch whose stored files are being written: they are written while its
// rows go in and while the next batch is prepared, so the batch is kept
// until they are all on disk.
struct PendingBlobs {
  std::vector<ImportFile> files;
  std::vector<PendingBlob> blobs;
  std::unique_ptr<FileStage> stage;  // ends first
};

// Manifests being written, and what they are written from: rows read
// back, then rows this run inserted. Nothing in the run changes a file's
// row once it is in, so its manifest is built from the row, on the writing
// threads.
struct PendingManifests {
  std::vector<RowManifest> read;
  std::vector<NewResourceRow> inserted;
  std::unique_ptr<FileStage> stage;  // ends first

  size_t size() const { return read.size() + inserted.size(); }
  fs::path path(const fs::path& profile_dir, size_t i) const {
    if (i < read.size()) return workspace_path(profile_dir, read[i].manifest.workspace_id, read[i].manifest_path);
    const auto& row = inserted[i - read.size()];
    return workspace_path(profile_dir, row.workspace_id, manifest_rel_path(row.id));
  }
  std::string text(size_t i) const {
    if (i < read.size()) return manifest_text(read[i].manifest);
    return manifest_text(new_row_manifest(inserted[i - read.size()]));
  }
};

// Waits for a stage's files and keeps them: the files of rows that are not
// committed yet are found again through the rows if a later step fails (see
// undo()). A failed stage removes what it wrote.
template <class Pending>
MutResult<void> keep_when_written(std::unique_ptr<Pending>& pending) {
  if (!pending) return {};
  auto ending = std::move(pending);
  if (auto r = ending->stage->wait(); !r) return r;
  ending->stage->keep();
  return {};
}

MutResult<void> check_files(const std::vector<ImportFile>& files) {
  for (const auto& f : files) {
    // An empty name would give a stored-file path that is the blob folder
    // itself, which only fails after the rows are committed.
    if (f.file_name.empty()) return err(MutationError::validation("file name must not be empty"));
    if (auto r = check_storable_name(f.file_name); !r) return r;
    if (auto r = check_storable_name(longest_segment(f.relative_path.value_or(""))); !r) return r;
    if (f.size && *f.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return err(MutationError::validation("size exceeds the signed 64-bit range: " + std::to_string(*f.size)));
  }
  return {};
}

}  // namespace

// The state of one import that lasts for the whole run is per folder (the
// folders found or made, the parents to recount) plus the nodes answered;
// everything per file lives for one batch, until the next one is in.
class ImportRun::Importer {
 public:
  Importer(sqlite::Connection& db, fs::path profile_dir, std::string workspace_id, Folder import_folder,
           int64_t rowid_before, int64_t full_text_rows_per_statement, DurableCommits durable,
           sqlite::Transaction tx)
      : db_(db),
        profile_dir_(std::move(profile_dir)),
        workspace_id_(std::move(workspace_id)),
        import_folder_(std::move(import_folder)),
        time_(now_rfc3339()),
        rowid_before_(rowid_before),
        full_text_through_(rowid_before),
        full_text_rows_per_statement_(full_text_rows_per_statement),
        durable_(std::move(durable)),
        tx_(std::move(tx)) {}

  // Each file's id is drawn up front, so that its stored file can be
  // written while the rows are inserted. The commit comes only after the
  // stored files and manifests are all on disk, so a kill never leaves a
  // row without them.
  MutResult<void> add_batch(std::vector<ImportFile> files) {
    if (auto r = check_files(files); !r) return r;
    auto batch = std::make_unique<PendingBlobs>();
    batch->files = std::move(files);
    batch->blobs.reserve(batch->files.size());
    for (const auto& f : batch->files) batch->blobs.push_back({new_uuid_v4(), sanitize_file_name(f.file_name)});
    std::vector<std::string> ids;
    ids.reserve(batch->blobs.size());
    for (const auto& b : batch->blobs) ids.push_back(b.id);
    note(ids);
    if (auto r = stage_blobs(*batch); !r) return r;
    for (size_t i = 0; i < batch->files.size(); ++i) {
      if (auto r = add(batch->files[i], batch->blobs[i].id); !r) return r;
    }
    if (auto r = insert_resource_rows(db_, rows_); !r) return err(MutationError::sqlite(r.error()));
    if (auto r = index_text(full_text_rows_per_statement_); !r) return r;
    if (auto r = wait_for_blobs(); !r) return r;
    blobs_ = std::move(batch);
    auto manifests = std::make_unique<PendingManifests>();
    manifests->inserted = take_file_rows();
    return start_manifests(std::move(manifests));
  }

  // Folder manifests come last: recounting their children stamps them. The
  // remaining full-text rows and the counts go in while the last batch's
  // files are still being written. The files are synced together before
  // the commit, which is on disk before the journal goes: after a power cut
  // no row is left without its file's bytes, and the import comes back
  // whole or not at all.
  MutResult<std::vector<query::ResourceNode>> finish() {
    if (auto r = index_text(1); !r) return err(std::move(r).error());
    std::vector<std::string> parents(touched_.begin(), touched_.end());
    if (auto r = refresh_child_counts(db_, parents); !r) return err(MutationError::sqlite(r.error()));
    if (auto r = wait_for_blobs(); !r) return err(std::move(r).error());
    staging_.reset();
    auto folders = read_manifests(new_folders_);
    if (!folders) return err(std::move(folders).error());
    auto manifests = std::make_unique<PendingManifests>();
    manifests->read = std::move(*folders);
    note(new_folders_);
    if (auto r = start_manifests(std::move(manifests)); !r) return err(std::move(r).error());
    if (auto r = wait_for_manifests(); !r) return err(std::move(r).error());
    if (auto ec = sync_file_system(profile_dir_)) return err(MutationError::io(ec));
    stop_point(kStopBeforeCommit);
    if (auto c = tx_->commit(); !c) return err(MutationError::sqlite(c.error()));
    committed_ = true;
    if (journal_) journal_->committed();
    std::vector<query::ResourceNode> nodes;
    for (const auto& id : listed_) {
      auto node = fetch_resource_node(db_, id);
      if (!node) return err(std::move(node).error());
      nodes.push_back(std::move(*node));
    }
    return nodes;
  }

  // Removes the stored files and manifests of every row this run inserted
  // (new rows take rowids above the largest one before the run), then the
  // transaction rolls back.
  void undo() {
    if (committed_) return;
    // A file still being written would land after its removal below.
    manifests_.reset();
    blobs_.reset();
    auto s = db_.prepare("SELECT id, kind, manifest_path FROM resources WHERE rowid > ?1");
    if (!s || !s->bind_all({rowid_before_})) return;
    fs::path root = workspace_path(profile_dir_, workspace_id_);
    while (true) {
      auto step = s->step();
      if (!step || !*step) break;
      std::error_code ignored;
      if (s->get_text(1) == "file") fs::remove_all(root / blob_dir_rel(s->get_text(0)), ignored);
      fs::remove(root / s->get_text(2), ignored);
    }
  }

 private:
  // The journal begins with the first files: an import that writes none
  // leaves none.
  void note(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    if (journal_) {
      journal_->note(ids);
      return;
    }
    if (journal_failed_) return;
    auto journal = BatchJournal::begin(profile_dir_, ids, JournalSync::WithBatch);
    if (journal) journal_.emplace(std::move(*journal));
    else journal_failed_ = true;
  }

  MutResult<void> add(const ImportFile& f, const std::string& id) {
    auto segments = path_segments(f);
    Folder current = import_folder_;
    std::string key;
    for (size_t d = 0; d + 1 < segments.size(); ++d) {
      key += (d ? "/" : "") + segments[d];
      auto folder = folder_for(key, d == 0, segments[d], current);
      if (!folder) return err(std::move(folder).error());
      current = std::move(*folder);
    }
    NewResourceRow row{id,
                       workspace_id_,
                       current.id,
                       "file",
                       classify_resource_kind("file", f.file_name, f.mime_type),
                       f.file_name,
                       f.mime_type,
                       f.size ? std::optional<int64_t>(static_cast<int64_t>(*f.size)) : std::nullopt,
                       child_rel_path(current.rel_path, f.file_name),
                       std::nullopt,
                       time_};
    if (segments.size() == 1) listed_.push_back(row.id);
    insert(std::move(row));
    return {};
  }

  // Every stored file gets a folder of its own under the blob folder, made
  // through the run's staging folders.
  MutResult<void> stage_blobs(PendingBlobs& batch) {
    fs::path root = workspace_path(profile_dir_, workspace_id_);
    if (!staging_) {
      auto staging = BlobStaging::begin(root);
      if (!staging) return err(MutationError::io(staging.error()));
      staging_ = std::move(*staging);
    }
    const auto& b = batch;
    batch.stage = std::make_unique<FileStage>(
        b.blobs.size(),
        [this, &b](size_t i) { return staging_->write(b.blobs[i].id, b.blobs[i].stored_name, b.files[i].bytes.data, i); },
        [&b, root](size_t i) { return root / blob_dir_rel(b.blobs[i].id); });
    return {};
  }

  MutResult<void> wait_for_blobs() { return keep_when_written(blobs_); }

  // The full-text rows of the rows inserted so far, once at least `least`
  // of them wait.
  MutResult<void> index_text(int64_t least) {
    auto last = db_.query_int("SELECT COALESCE(MAX(rowid), 0) FROM resources");
    if (!last) return err(MutationError::sqlite(last.error()));
    int64_t through = last->value_or(0);
    if (through - full_text_through_ < least) return {};
    if (auto r = insert_fts_rows_between(db_, full_text_through_, through); !r)
      return err(MutationError::sqlite(r.error()));
    full_text_through_ = through;
    return {};
  }

  // Read inside the import's transaction, so that the manifests show the
  // rows as they will be committed.
  MutResult<std::vector<RowManifest>> read_manifests(const std::vector<std::string>& ids) {
    std::vector<RowManifest> manifests;
    manifests.reserve(ids.size());
    for (const auto& id : ids) {
      auto m = read_resource_manifest(db_, id);
      if (!m) return err(std::move(m).error());
      manifests.push_back(std::move(*m));
    }
    return manifests;
  }

  // Manifests are written while the next batch is read and its stored files
  // written: those go to the blob folder, the manifests to a folder of their
  // own, so the two do not wait on the same folder. One batch's manifests at
  // a time. Every row of the run lies in its workspace.
  MutResult<void> start_manifests(std::unique_ptr<PendingManifests> pending) {
    if (auto r = wait_for_manifests(); !r) return r;
    if (!manifest_dir_made_) {
      std::error_code ec;
      fs::create_directories(workspace_path(profile_dir_, workspace_id_, kManifestsDir), ec);
      if (ec) return err(MutationError::io(ec));
      manifest_dir_made_ = true;
    }
    const auto& p = *pending;
    pending->stage = std::make_unique<FileStage>(
        p.size(), [this, &p](size_t i) { return write_file(p.path(profile_dir_, i), p.text(i)); },
        [this, &p](size_t i) { return p.path(profile_dir_, i); });
    manifests_ = std::move(pending);
    return {};
  }

  MutResult<void> wait_for_manifests() { return keep_when_written(manifests_); }

  MutResult<Folder> folder_for(const std::string& key, bool top, const std::string& segment, const Folder& parent) {
    if (auto it = folders_.find(key); it != folders_.end()) return it->second;
    if (auto found = find_folder(parent, segment)) {
      Folder f{*found, rel_path_of(*found)};
      folders_.emplace(key, f);
      return f;
    }
    NewResourceRow row{new_uuid_v4(), workspace_id_, parent.id, "folder", "folder", segment, std::nullopt,
                       std::nullopt, child_rel_path(parent.rel_path, segment), std::nullopt, time_};
    insert(row);
    if (top && listed_keys_.insert(key).second) listed_.push_back(row.id);
    new_folders_.push_back(row.id);
    Folder f{row.id, row.rel_path};
    folders_.emplace(key, f);
    return f;
  }

  // An existing folder of exactly that name under the parent; a failed
  // look-up counts as none.
  std::optional<std::string> find_folder(const Folder& parent, const std::string& name) {
    auto r = parent.id ? db_.query_text("SELECT id FROM resources WHERE workspace_id = ?1 AND parent_id = ?2 AND "
                                        "name = ?3 AND kind = 'folder'",
                                        {workspace_id_, *parent.id, name})
                       : db_.query_text("SELECT id FROM resources WHERE workspace_id = ?1 AND parent_id IS NULL AND "
                                        "name = ?2 AND kind = 'folder'",
                                        {workspace_id_, name});
    if (!r) return std::nullopt;
    return *r;
  }

  std::optional<std::string> rel_path_of(const std::string& id) {
    auto r = db_.query_text("SELECT rel_path FROM resources WHERE id = ?1", {id});
    if (!r) return std::nullopt;
    return *r;
  }

  // Rows wait for the end of the batch, then go in several to a statement;
  // until then only the folders found or made so far are looked up, and
  // those this run makes are known without their rows. Their full-text
  // rows follow in larger runs (see index_text): the full-text table writes
  // out its pending terms at each statement.
  void insert(NewResourceRow row) {
    if (row.parent_id) touched_.insert(*row.parent_id);
    rows_.push_back(std::move(row));
  }

  // The batch's file rows, once inserted; folders get their manifests at the
  // end of the run.
  std::vector<NewResourceRow> take_file_rows() {
    std::vector<NewResourceRow> files;
    files.reserve(rows_.size());
    for (auto& row : rows_)
      if (row.kind == "file") files.push_back(std::move(row));
    rows_.clear();
    return files;
  }

  sqlite::Connection& db_;
  fs::path profile_dir_;
  std::string workspace_id_;
  Folder import_folder_;
  std::string time_;
  int64_t rowid_before_;
  int64_t full_text_through_;  // the run's rows up to here have their full-text rows
  int64_t full_text_rows_per_statement_;
  DurableCommits durable_;  // outlives the transaction
  std::optional<sqlite::Transaction> tx_;
  // Until the commit is on disk. A journal that cannot be written keeps the
  // import from nothing: a kill may then leave part of it to be put back.
  std::optional<BatchJournal> journal_;
  bool journal_failed_ = false;
  bool committed_ = false;
  std::unordered_map<std::string, Folder> folders_;
  std::unordered_set<std::string> listed_keys_;
  std::unordered_set<std::string> touched_;
  bool manifest_dir_made_ = false;
  std::unique_ptr<BlobStaging> staging_;
  std::unique_ptr<PendingManifests> manifests_;
  std::unique_ptr<PendingBlobs> blobs_;  // the last batch's
  std::vector<std::string> listed_;
  std::vector<std::string> new_folders_;
  // This batch only.
  std::vector<NewResourceRow> rows_;
};

ImportRun::ImportRun(std::unique_ptr<Importer> importer) : importer_(std::move(importer)) {}
ImportRun::ImportRun(ImportRun&&) noexcept = default;
ImportRun::~ImportRun() {
  if (importer_) importer_->undo();
}

MutResult<ImportRun> ImportRun::begin(sqlite::Connection& db, const fs::path& profile_dir,
                                      const std::string& workspace_id, const std::optional<std::string>& parent_id,
                                      int64_t full_text_rows_per_statement) {
  auto exists = workspace_exists(db, workspace_id);
  if (!exists) return err(MutationError::sqlite(exists.error()));
  if (!*exists) return err(MutationError::workspace_not_found(workspace_id));
  Folder import_folder;
  if (parent_id) {
    auto s = db.prepare_cached("SELECT kind, rel_path FROM resources WHERE id = ?1 AND workspace_id = ?2");
    if (!s || !s->bind_all({*parent_id, workspace_id})) return err(MutationError::parent_not_found(*parent_id));
    auto step = s->step();
    if (!step || !*step || s->is_null(0) || s->is_null(1)) return err(MutationError::parent_not_found(*parent_id));
    std::string kind = s->get_text(0);
    if (kind != "folder") return err(MutationError::parent_not_folder(kind));
    import_folder = Folder{parent_id, s->get_text(1)};
  }
  auto durable = DurableCommits::begin(db);
  if (!durable) return err(MutationError::sqlite(durable.error()));
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return err(MutationError::sqlite(tx.error()));
  auto before = db.query_int("SELECT COALESCE(MAX(rowid), 0) FROM resources");
  if (!before) return err(MutationError::sqlite(before.error()));
  return ImportRun(std::make_unique<Importer>(db, profile_dir, workspace_id, std::move(import_folder),
                                              before->value_or(0), full_text_rows_per_statement, std::move(*durable),
                                              std::move(*tx)));
}

MutResult<void> ImportRun::add(std::vector<ImportFile> files) { return importer_->add_batch(std::move(files)); }

MutResult<std::vector<query::ResourceNode>> ImportRun::finish() { return importer_->finish(); }

MutResult<std::vector<query::ResourceNode>> import_resources(sqlite::Connection& db, const fs::path& profile_dir,
                                                             ImportResourcesParams p) {
  auto run = ImportRun::begin(db, profile_dir, p.workspace_id, p.parent_id);
  if (!run) return err(std::move(run).error());
  if (p.files.empty()) return std::vector<query::ResourceNode>{};
  if (auto r = run->add(std::move(p.files)); !r) return err(std::move(r).error());
  return run->finish();
}

}  // namespace kw::store
