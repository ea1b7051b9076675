#include "store/export.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/stop_point.h"
#include "common/unicode_text.h"
#include "common/unique_fd.h"
#include "platform/file_system.h"
#include "store/copy_faults.h"
#include "store/export_journal.h"
#include "store/files.h"
#include "store/rows.h"

namespace kw::store {

namespace fs = std::filesystem;

std::string ExportError::text() const {
  switch (kind) {
    case Kind::Sqlite: return "sqlite: " + detail;
    case Kind::Io: return "io: " + detail;
    case Kind::WorkspaceNotFound: return "workspace not found: " + detail;
    case Kind::TargetNotDirectory: return "target is not an existing directory: " + detail;
    case Kind::Validation: return "validation: " + detail;
  }
  return detail;
}

Result<ExportConflictPolicy, ExportError> parse_conflict_policy(std::string_view text) {
  if (text == "skip") return ExportConflictPolicy::Skip;
  if (text == "overwrite") return ExportConflictPolicy::Overwrite;
  if (text == "rename") return ExportConflictPolicy::Rename;
  return err(ExportError{ExportError::Kind::Validation,
                         fmt::format("unknown conflict policy: '{}', expected one of skip/overwrite/rename", text)});
}

namespace {

ExportError sql_error(const sqlite::Error& e) { return ExportError{ExportError::Kind::Sqlite, e.message}; }

struct ExportRow {
  std::string id;
  std::string kind;
  std::string name;
  std::string rel_path;
};

struct ExportGroup {
  std::vector<ExportRow> rows;
  size_t strip = 0;
};

struct Root {
  ExportRow row;
  std::optional<std::string> parent_id;
};

Result<std::vector<Root>, ExportError> selected_roots(sqlite::Connection& db, const std::string& workspace_id,
                                                      const std::vector<std::string>& ids) {
  std::vector<Root> roots;
  if (ids.empty()) {
    auto s = db.prepare_cached(
        "SELECT id, kind, name, rel_path, parent_id FROM resources WHERE workspace_id = ?1 AND parent_id IS NULL "
        "ORDER BY rel_path");
    if (!s) return err(sql_error(s.error()));
    if (auto b = s->bind_all({workspace_id}); !b) return err(sql_error(b.error()));
    while (true) {
      auto step = s->step();
      if (!step) return err(sql_error(step.error()));
      if (!*step) break;
      roots.push_back({{s->get_text(0), s->get_text(1), s->get_text(2), s->get_text(3)}, std::nullopt});
    }
    return roots;
  }
  std::unordered_set<std::string> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    auto s = db.prepare_cached(
        "SELECT id, kind, name, rel_path, parent_id FROM resources WHERE id = ?1 AND workspace_id = ?2");
    bool found = s && s->bind_all({id, workspace_id});
    auto step = found ? s->step() : sqlite::Res<bool>(false);
    if (!found || !step || !*step || s->is_null(0) || s->is_null(1) || s->is_null(2) || s->is_null(3)) {
      return err(ExportError{ExportError::Kind::Validation,
                             fmt::format("resource not found in workspace: id={}, workspace={}", id, workspace_id)});
    }
    roots.push_back({{s->get_text(0), s->get_text(1), s->get_text(2), s->get_text(3)}, s->get_opt_text(4)});
  }
  return roots;
}

// Whether one of the kept roots lies on the parent chain above `parent`.
sqlite::Res<bool> below_kept(sqlite::Connection& db, const std::unordered_set<std::string>& kept,
                             std::optional<std::string> parent) {
  std::unordered_set<std::string> seen;
  for (int depth = 0; parent && depth < 4096; ++depth) {
    if (kept.count(*parent)) return true;
    if (!seen.insert(*parent).second) return false;
    auto next = db.query_text("SELECT parent_id FROM resources WHERE id = ?1", {*parent});
    if (!next) return err(next.error());
    parent = std::move(*next);
  }
  return false;
}

sqlite::Res<std::vector<ExportRow>> group_rows(sqlite::Connection& db, const std::string& workspace_id,
                                              const ExportRow& root) {
  std::vector<ExportRow> rows{root};
  if (root.kind != "folder") return rows;
  static const std::string sql = std::string(kSubtreeCte) +
                                 "SELECT id, kind, name, rel_path FROM resources WHERE id IN (SELECT id FROM sub) "
                                 "ORDER BY rel_path";
  auto s = db.prepare_cached(sql);
  if (!s) return err(s.error());
  auto range = subtree_range(root.rel_path);
  if (auto b = s->bind_all({workspace_id, root.id, range.low, range.high}); !b) return err(b.error());
  while (true) {
    auto step = s->step();
    if (!step) return err(step.error());
    if (!*step) break;
    rows.push_back({s->get_text(0), s->get_text(1), s->get_text(2), s->get_text(3)});
  }
  return rows;
}

Result<std::vector<ExportGroup>, ExportError> list_export_rows(sqlite::Connection& db, const std::string& workspace_id,
                                                               const std::vector<std::string>& ids) {
  auto roots = selected_roots(db, workspace_id, ids);
  if (!roots) return err(std::move(roots).error());
  std::stable_sort(roots->begin(), roots->end(),
                   [](const Root& a, const Root& b) { return a.row.rel_path < b.row.rel_path; });
  std::unordered_set<std::string> kept;
  std::vector<ExportGroup> groups;
  for (const auto& root : *roots) {
    auto inside = below_kept(db, kept, root.parent_id);
    if (!inside) return err(sql_error(inside.error()));
    if (*inside || kept.count(root.row.id)) continue;
    kept.insert(root.row.id);
    const auto& rel = root.row.rel_path;
    const auto& name = root.row.name;
    if (rel.size() < name.size() || rel.compare(rel.size() - name.size(), name.size(), name) != 0) {
      return err(ExportError{ExportError::Kind::Validation,
                             fmt::format("rel_path '{}' does not end with name '{}'", rel, name)});
    }
    auto rows = group_rows(db, workspace_id, root.row);
    if (!rows) return err(sql_error(rows.error()));
    groups.push_back(ExportGroup{std::move(*rows), rel.size() - name.size()});
  }
  return groups;
}

std::string exported_path(const std::string& rel_path, size_t strip) {
  if (strip > rel_path.size()) return rel_path;
  if (strip < rel_path.size() && (static_cast<unsigned char>(rel_path[strip]) & 0xC0) == 0x80) return rel_path;
  return rel_path.substr(strip);
}

fs::path destination_of(const fs::path& target, const std::string& exported) {
  fs::path out = target;
  size_t start = 0;
  while (start <= exported.size()) {
    size_t slash = exported.find('/', start);
    if (slash == std::string::npos) slash = exported.size();
    if (slash > start) out /= sanitize_file_name(exported.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

enum class Outcome { Copied, Skipped, Renamed, Pending };

// Why one file could not be written: the step that failed ("fs::copy",
// "create parent dir") and the system's error, or a text of its own.
struct WriteFailure {
  std::string step;
  std::error_code ec;
  std::string text;
};

WriteFailure failure_at(std::string step, std::error_code ec) { return {std::move(step), ec, {}}; }
WriteFailure failure_text(std::string text) { return {{}, {}, std::move(text)}; }

// What a person reads in the answer, in the page's language.
namespace reasons {

const std::string kFull = "目标磁盘已满";
const std::string kRemoved = "目标磁盘已被移除";
const std::string kReadOnly = "目标磁盘是只读的";
const std::string kFatLimit = "这个磁盘只能存放不超过 4 GiB 的文件";
const std::string kTooLarge = "文件超过了目标磁盘能存放的大小";
const std::string kNameTooLong = "文件名超过了目标磁盘允许的长度";
const std::string kNoPermission = "没有写入目标文件夹的权限";
const std::string kFolderInTheWay = "目标位置已有同名的文件夹";

std::string same_place_as(const std::string& other) {
  return fmt::format("与本次导出的「{}」在目标文件夹中是同一个名字，未导出", other);
}

// Which part of the name a drive that refuses it most likely objects to:
// a character FAT and exFAT never hold, or a trailing space or dot.
std::string name_refused(const std::string& name) {
  const std::string refused = "目标磁盘不允许这个文件名";
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos)
      return c < 0x20 ? refused + "（含有控制字符）" : fmt::format("{}（不允许字符“{}”）", refused, static_cast<char>(c));
  }
  if (!name.empty() && name.back() == ' ') return refused + "（名字不能以空格结尾）";
  if (!name.empty() && name.back() == '.') return refused + "（名字不能以句点结尾）";
  return refused;
}

}  // namespace reasons

// The opened folder's entries from the first, through a description of
// its own (the folder's descriptor keeps its place for the *at calls).
DIR* open_listing(int dir_fd) {
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (!dir) ::close(fd);
  return dir;
}

bool is_gone_error(int e) {
  return e == ENOTCONN || e == ENODEV || e == ENXIO || e == ESHUTDOWN || e == ECONNABORTED || e == ESTALE;
}

// The folders of one export inside its target, each opened from the one
// above it without following a link: a symbolic link or another entry in
// the way is refused, never followed, and files are made and renamed
// relative to the opened folder, so nothing is written outside the target
// whatever is swapped in meanwhile.
class TargetFolders {
 public:
  TargetFolders(fs::path target, UniqueFd target_fd) : target_(std::move(target)), target_fd_(std::move(target_fd)) {}

  // The opened folder, made where missing, or the cause it cannot be had.
  Result<UniqueFd, WriteFailure> open(const fs::path& folder) {
    std::optional<UniqueFd> at;
    at.emplace(::dup(target_fd_.get()));
    if (!at->valid()) return err(failure_at("", last_errno()));
    fs::path inside;
    for (const auto& part : folder.lexically_relative(target_)) {
      if (part == ".") continue;
      inside /= part;
      auto next = open_one(at->get(), part.native(), inside);
      if (!next) return err(std::move(next).error());
      at.reset();
      at.emplace(std::move(*next));
    }
    return std::move(*at);
  }

  // Whether the target folder is still there and readable: a drive pulled
  // out answers errors for every name below it, or its mount point shows
  // another folder.
  bool reachable() const {
    struct stat held {}, named {};
    if (::fstat(target_fd_.get(), &held) != 0 || ::stat(target_.c_str(), &named) != 0) return false;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
    DIR* dir = open_listing(target_fd_.get());
    if (!dir) return false;
    errno = 0;
    bool read = ::readdir(dir) != nullptr || errno == 0;
    ::closedir(dir);
    return read;
  }

  int fd() const { return target_fd_.get(); }

 private:
  static std::error_code last_errno() { return {errno, std::generic_category()}; }

  static Result<UniqueFd, WriteFailure> open_one(int parent, const std::string& name, const fs::path& inside) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.valid()) return fd;
      if (errno != ENOENT) {
        auto ec = last_errno();
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISLNK(st.st_mode))
            return err(failure_text(inside.string() + " is a symbolic link; export writes only inside the target folder"));
          if (!S_ISDIR(st.st_mode)) return err(failure_text(inside.string() + " is not a folder"));
        }
        return err(failure_at("", ec));
      }
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return err(failure_at("", last_errno()));
    }
    return err(failure_at("", std::make_error_code(std::errc::file_exists)));
  }

  fs::path target_;
  UniqueFd target_fd_;
};

// The names a folder holds, as written.
std::unordered_set<std::string> names_in(int dir_fd) {
  std::unordered_set<std::string> names;
  DIR* dir = open_listing(dir_fd);
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir)) names.insert(e->d_name);
  ::closedir(dir);
  return names;
}

// A file the batch is done with: its outcome or failure, and a warning when
// it is in place but the drive did not confirm it was saved.
struct Settled {
  std::string exported;
  Result<Outcome, std::string> outcome;
  std::optional<std::string> warning;
};

// A file written to a temporary beside its place, waiting for its batch.
struct PendingFile {
  std::shared_ptr<UniqueFd> dir;
  fs::path dest;
  std::string temp_name;
  bool replace;
  Outcome outcome;
  std::string exported;
};

// A stored file opened to be exported, with its size.
struct StoredFile {
  UniqueFd fd;
  uint64_t size = 0;
};

// One export's copies, paid for once per batch (store/files.h): each stored
// file is copied into a temporary file beside its place (made through the
// journal, so the next open removes it after a kill), the batch's files are
// synced together, put into place by the `Placer` (which says whether the
// name is still the file's to take), then their folders are synced. A kill
// or a failure leaves the old file or the new one, never part of either; a
// copy is counted only once it is in place, and a temporary file that could
// not be removed (a drive pulled or turned read-only) is named.
class ExportBatch {
 public:
  using Sink = std::function<void(Settled)>;
  // Renames the temporary file into place: the outcome, Skipped when the
  // file is not to be placed after all, or the failure as read.
  using Placer = std::function<Result<Outcome, std::string>(const PendingFile&)>;
  using Explain = std::function<std::string(const WriteFailure&, const std::string& name)>;
  ExportBatch(int target_fd, ExportJournal& journal, Sink sink, Placer placer, Explain explain)
      : target_fd_(target_fd),
        journal_(journal),
        sink_(std::move(sink)),
        placer_(std::move(placer)),
        explain_(std::move(explain)) {}

  // Writes the temporary file; its outcome comes to the sink once placed.
  Result<Outcome, WriteFailure> add(const StoredFile& source, const std::shared_ptr<UniqueFd>& dir,
                                    const fs::path& dest, bool replace, Outcome outcome, const std::string& exported) {
    auto made = journal_.make_temp_in(dir->get(), dest.parent_path(), dest.filename().native());
    if (!made) return err(failure_at("fs::copy", made.error()));
    if (auto ec = fill_unsynced(source.fd.get(), dir->get(), std::move(made->fd), made->name)) {
      discard(dir->get(), dest.parent_path(), made->name);
      return err(failure_at("fs::copy", ec));
    }
    bytes_ += source.size;
    if (pending_.empty()) began_ = std::chrono::steady_clock::now();
    pending_.push_back(PendingFile{dir, dest, std::move(made->name), replace, outcome, exported});
    return Outcome::Pending;
  }

  // Whether the batch is to be placed now: enough files or bytes wait for
  // their sync, folders are held open, or its first file has waited long
  // enough (progress is told as files are placed). Each batch costs two
  // syncs of the whole file system, which on a busy disk take a good part of
  // a second: a batch is made as large as the person can wait on.
  bool full(size_t open_folders) const {
    return pending_.size() >= kMaxFiles || bytes_ >= kMaxBytes || open_folders >= kMaxFolders ||
           (!pending_.empty() && std::chrono::steady_clock::now() - began_ >= kMaxWait);
  }

  void place_all() {
    if (pending_.empty()) return;
    std::vector<std::optional<std::string>> failures(pending_.size());
    sync_files(failures);
    stop_point(kStopCopyUnplaced);
    std::vector<Outcome> outcomes(pending_.size(), Outcome::Skipped);
    bool any_placed = false;
    for (size_t i = 0; i < pending_.size(); ++i) {
      const PendingFile& p = pending_[i];
      if (!failures[i]) {
        auto placed = placer_(p);
        if (placed) outcomes[i] = *placed;
        else failures[i] = std::move(placed).error();
      }
      bool in_place = !failures[i] && outcomes[i] != Outcome::Skipped;
      if (in_place) journal_.placed(p.dest.parent_path(), p.temp_name);
      else discard(p.dir->get(), p.dest.parent_path(), p.temp_name);
      any_placed = any_placed || in_place;
    }
    auto warnings = any_placed ? sync_folders(failures, outcomes) : std::map<int, std::string>{};
    for (size_t i = 0; i < pending_.size(); ++i) {
      PendingFile& p = pending_[i];
      if (failures[i]) {
        sink_(Settled{std::move(p.exported), err(std::move(*failures[i])), std::nullopt});
        continue;
      }
      auto warning = outcomes[i] == Outcome::Skipped ? warnings.end() : warnings.find(p.dir->get());
      sink_(Settled{std::move(p.exported), outcomes[i],
                    warning == warnings.end() ? std::nullopt : std::optional(warning->second)});
    }
    pending_.clear();
    bytes_ = 0;
  }

  // The temporary files left where they could not be removed.
  const std::vector<std::string>& leftovers() const { return leftovers_; }

 private:
  static constexpr size_t kMaxFiles = 10000;
  static constexpr uint64_t kMaxBytes = 256ull << 20;
  static constexpr std::chrono::milliseconds kMaxWait{1000};
  static constexpr size_t kMaxFolders = 128;

  void discard(int dir_fd, const fs::path& folder, const std::string& temp_name) {
    if (journal_.discard(dir_fd, folder, temp_name)) leftovers_.push_back((folder / temp_name).string());
  }

  // One sync of the target's file system for the batch; when it fails,
  // each file is synced to learn which the drive did not take.
  void sync_files(std::vector<std::optional<std::string>>& failures) {
    std::error_code ec = copy_fault(CopyFaults::Step::SyncFiles);
    if (!ec) ec = sync_file_system(target_fd_);
    if (!ec) return;
    for (size_t i = 0; i < pending_.size(); ++i) {
      std::error_code one = copy_fault(CopyFaults::Step::SyncFiles);
      if (!one) one = sync_file_in(pending_[i].dir->get(), pending_[i].temp_name);
      if (one) failures[i] = explain_(failure_at("fs::copy", one), pending_[i].dest.filename().string());
    }
  }

  // The renames made durable, one sync for the batch; when it fails, each
  // folder is synced to learn which. A file whose folder was not synced is
  // in place all the same (its old file is gone): it is counted, with a
  // warning. Answers the warning of each such folder by descriptor.
  std::map<int, std::string> sync_folders(const std::vector<std::optional<std::string>>& failures,
                                          const std::vector<Outcome>& outcomes) {
    std::map<int, std::string> warnings;
    std::error_code ec = copy_fault(CopyFaults::Step::SyncFolders);
    if (!ec) ec = sync_file_system(target_fd_);
    if (!ec) return warnings;
    std::map<int, bool> folders;
    for (size_t i = 0; i < pending_.size(); ++i)
      if (!failures[i] && outcomes[i] != Outcome::Skipped) folders.emplace(pending_[i].dir->get(), true);
    for (const auto& [fd, unused] : folders) {
      std::error_code one = copy_fault(CopyFaults::Step::SyncFolders);
      if (!one && ::fsync(fd) != 0) one = std::error_code(errno, std::generic_category());
      if (one) warnings[fd] = "in place, but the drive did not confirm it was saved: " + one.message();
    }
    return warnings;
  }

  int target_fd_;
  ExportJournal& journal_;
  Sink sink_;
  Placer placer_;
  Explain explain_;
  std::vector<PendingFile> pending_;
  uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point began_;
  std::vector<std::string> leftovers_;
};

// One export's files: every place it claimed, so a second file for one of
// them is a clash whatever the target's name rules (invariant 1). A drive
// that folds names (case, NFC and NFD, FAT's) finds an entry under a name
// this export never wrote; that entry is this export's when it is the file
// placed under another name (same device and inode), or, where the file
// system gives each spelling its own inode number, when the folder holds no
// entry of that exact name but does hold one this export claimed under a
// name that folds alike (name_fold_key). Files are placed only when their
// batch is, so a clash among the files of one batch shows only then: a name
// a non-replacing rename finds taken is judged again, and a replacing one
// never goes over a file this export placed.
class ExportWriter {
 public:
  ExportWriter(const fs::path& profile_dir, const std::string& workspace_id, ExportConflictPolicy policy,
               TargetFolders& folders, ExportJournal& journal, ExportBatch::Sink sink)
      : profile_dir_(profile_dir),
        workspace_id_(workspace_id),
        policy_(policy),
        folders_(folders),
        batch_(
            folders.fd(), journal, std::move(sink), [this](const PendingFile& p) { return put_in_place(p); },
            [this](const WriteFailure& f, const std::string& name) { return explain(f, "", name); }) {
    if (auto info = platform::file_system_of(folders_.fd())) largest_file_ = info->largest_file;
  }

  // The outcome, or Pending for a file written to be placed with its batch.
  Result<Outcome, std::string> copy(const ExportRow& row, const std::string& exported, const fs::path& dest) {
    if (stopped_) return err(*stopped_);
    auto stored = open_stored(row);
    if (!stored) return err(explain(stored.error(), "", dest.filename().string()));
    if (largest_file_ && stored->size > *largest_file_) return err(reasons::kFatLimit);
    auto dir = open_folder(dest.parent_path());
    if (!dir) return err(explain(dir.error(), "create parent dir", dest.filename().string()));
    auto outcome = place(*stored, *dir, exported, dest);
    if (batch_.full(dirs_.size())) finish();
    if (!outcome) return err(explain(outcome.error(), "", dest.filename().string()));
    return *outcome;
  }

  // Makes a folder of the export; the reason it cannot be had otherwise.
  std::optional<std::string> make_folder(const fs::path& dest) {
    if (stopped_) return *stopped_;
    auto made = folders_.open(dest);
    if (made) return std::nullopt;
    return explain(made.error(), "create_dir_all", dest.filename().string());
  }

  // Places what is written and lets go of the folders.
  void finish() {
    batch_.place_all();
    dirs_.clear();
  }

  const std::vector<std::string>& leftovers() const { return batch_.leftovers(); }

 private:
  // What holds a name in the target: nothing, a file that was there before
  // this export (or that another program put there), or a file this export
  // claimed (with its exported path).
  struct Holder {
    enum class Kind { Free, Theirs, Ours } kind = Kind::Free;
    std::string other;
    bool folded = false;  // found under another spelling
  };
  struct FolderNames {
    std::optional<std::unordered_set<std::string>> listed;
    std::unordered_multimap<std::string, std::pair<std::string, std::string>> claimed_by_key;
  };

  // Opened once, by the one walk of its long path, for both its size and its copy.
  Result<StoredFile, WriteFailure> open_stored(const ExportRow& row) {
    auto fd = open_copy_source(workspace_path(profile_dir_, workspace_id_, blob_rel_path(row.id, row.name)));
    if (!fd) {
      if (fd.error() == std::errc::no_such_file_or_directory) return err(failure_text("stored file missing"));
      return err(failure_at("fs::copy", fd.error()));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return err(failure_at("fs::copy", std::error_code(errno, std::generic_category())));
    return StoredFile{std::move(*fd), static_cast<uint64_t>(st.st_size)};
  }

  // The folders of a batch stay open until it is placed.
  Result<std::shared_ptr<UniqueFd>, WriteFailure> open_folder(const fs::path& folder) {
    if (auto at = dirs_.find(folder.native()); at != dirs_.end()) return at->second;
    auto opened = folders_.open(folder);
    if (!opened) return err(std::move(opened).error());
    auto shared = std::make_shared<UniqueFd>(std::move(*opened));
    dirs_.emplace(folder.native(), shared);
    return shared;
  }

  FolderNames& names_of(int dir_fd, const fs::path& folder) {
    FolderNames& names = folders_names_[folder.native()];
    if (!names.listed) names.listed = names_in(dir_fd);
    return names;
  }

  // Who holds `dest` as this export sees it when a file is added: its own
  // claims, and what the target holds.
  Holder holder_of(int dir_fd, const fs::path& dest) {
    if (auto exact = written_.find(dest.native()); exact != written_.end())
      return {Holder::Kind::Ours, exact->second, false};
    std::string name = dest.filename().native();
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (auto same = placed_ids_.find({st.st_dev, st.st_ino}); same != placed_ids_.end())
      return {Holder::Kind::Ours, same->second, true};
    FolderNames& folder = names_of(dir_fd, dest.parent_path());
    if (folder.listed->count(name)) return {Holder::Kind::Theirs, {}, false};
    return ours_by_fold(folder.claimed_by_key, *folder.listed, name);
  }

  // Who holds `dest` now that a rename found it taken, leaving out the
  // claim of the file being placed: the folder is read afresh, as what this
  // export remembers of it counts names claimed but not yet placed.
  Holder holder_now(int dir_fd, const fs::path& dest) {
    std::string name = dest.filename().native();
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (auto same = placed_ids_.find({st.st_dev, st.st_ino}); same != placed_ids_.end())
      return {Holder::Kind::Ours, same->second, true};
    auto listing = names_in(dir_fd);
    if (listing.count(name)) return {Holder::Kind::Theirs, {}, false};
    return ours_by_fold(names_of(dir_fd, dest.parent_path()).claimed_by_key, listing, name);
  }

  static Holder ours_by_fold(const std::unordered_multimap<std::string, std::pair<std::string, std::string>>& claimed,
                             const std::unordered_set<std::string>& listing, const std::string& name) {
    auto [from, to] = claimed.equal_range(name_fold_key(name));
    for (auto it = from; it != to; ++it) {
      if (it->second.first != name && listing.count(it->second.first))
        return {Holder::Kind::Ours, it->second.second, true};
    }
    return {Holder::Kind::Theirs, {}, true};
  }

  void note_claimed(int dir_fd, const fs::path& dest, const std::string& exported, const Holder& replaced) {
    written_[dest.native()] = exported;
    std::string name = dest.filename().native();
    FolderNames& folder = names_of(dir_fd, dest.parent_path());
    std::string key = name_fold_key(name);
    // The entry to be replaced under another spelling goes: only this
    // export's file answers to the name then.
    if (replaced.folded && replaced.kind == Holder::Kind::Theirs)
      std::erase_if(*folder.listed, [&](const std::string& n) { return name_fold_key(n) == key; });
    folder.listed->insert(name);
    folder.claimed_by_key.emplace(std::move(key), std::pair{name, exported});
  }

  void note_placed(int dir_fd, const std::string& name, const std::string& exported) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) placed_ids_[{st.st_dev, st.st_ino}] = exported;
  }

  // Writes the temporary file for `dest`, claiming the name.
  Result<Outcome, WriteFailure> claim(const StoredFile& stored, const std::shared_ptr<UniqueFd>& dir,
                                      const std::string& exported, const fs::path& dest, const Holder& holder,
                                      Outcome outcome) {
    bool replace = holder.kind == Holder::Kind::Theirs;
    auto added = batch_.add(stored, dir, dest, replace, outcome, exported);
    if (added) note_claimed(dir->get(), dest, exported, holder);
    return added;
  }

  Result<Outcome, WriteFailure> place(const StoredFile& stored, const std::shared_ptr<UniqueFd>& dir,
                                      const std::string& exported, const fs::path& dest) {
    Holder holder = holder_of(dir->get(), dest);
    if (holder.kind == Holder::Kind::Free) return claim(stored, dir, exported, dest, holder, Outcome::Copied);
    switch (policy_) {
      case ExportConflictPolicy::Skip:
        if (holder.kind == Holder::Kind::Ours) return err(failure_text(reasons::same_place_as(holder.other)));
        return Outcome::Skipped;
      case ExportConflictPolicy::Overwrite:
        if (holder.kind == Holder::Kind::Ours) return err(failure_text(reasons::same_place_as(holder.other)));
        return claim(stored, dir, exported, dest, holder, Outcome::Copied);
      case ExportConflictPolicy::Rename: break;
    }
    int n = 1;
    auto candidate = free_candidate(dir->get(), dest, n);
    if (!candidate) return err(std::move(candidate).error());
    return claim(stored, dir, exported, *candidate, Holder{}, Outcome::Renamed);
  }

  // The first "name (n).ext" nobody holds, from the `n` given on; `n` is
  // left at the one answered.
  Result<fs::path, WriteFailure> free_candidate(int dir_fd, const fs::path& dest, int& n) {
    std::string stem = dest.stem().string();
    if (stem.empty()) return err(failure_text("invalid file_stem"));
    std::string ext = dest.extension().string();
    for (; n <= 1000; ++n) {
      fs::path candidate = dest.parent_path() / derived_name(stem, fmt::format(" ({}){}", n, ext));
      if (holder_of(dir_fd, candidate).kind == Holder::Kind::Free) return candidate;
    }
    return err(failure_text("rename exhausted (1..=1000 all taken)"));
  }

  // Puts a file of the batch into place under the name it claimed, unless
  // that name turns out to be held: never over a file this export placed.
  Result<Outcome, std::string> put_in_place(const PendingFile& p) {
    if (stopped_) return err(*stopped_);
    auto placed = rename_claimed(p);
    if (!placed) return err(explain(placed.error(), "", p.dest.filename().string()));
    return *placed;
  }

  Result<Outcome, WriteFailure> rename_claimed(const PendingFile& p) {
    int dir_fd = p.dir->get();
    std::string name = p.dest.filename().native();
    if (p.replace) {
      Holder now = holder_now(dir_fd, p.dest);
      if (now.kind == Holder::Kind::Ours) return err(failure_text(reasons::same_place_as(now.other)));
      return rename_to(p, name, true, p.outcome);
    }
    auto renamed = rename_to(p, name, false, p.outcome);
    if (renamed || renamed.error().ec != std::errc::file_exists) return renamed;
    Holder now = holder_now(dir_fd, p.dest);
    if (now.kind == Holder::Kind::Free) return renamed;
    switch (policy_) {
      case ExportConflictPolicy::Skip:
        if (now.kind == Holder::Kind::Ours) return err(failure_text(reasons::same_place_as(now.other)));
        return Outcome::Skipped;
      case ExportConflictPolicy::Overwrite:
        if (now.kind == Holder::Kind::Ours) return err(failure_text(reasons::same_place_as(now.other)));
        return rename_to(p, name, true, p.outcome);
      case ExportConflictPolicy::Rename: break;
    }
    for (int n = 1;; ++n) {
      auto candidate = free_candidate(dir_fd, p.dest, n);
      if (!candidate) return err(std::move(candidate).error());
      std::string candidate_name = candidate->filename().native();
      auto moved = rename_to(p, candidate_name, false, Outcome::Renamed);
      if (moved) {
        note_claimed(dir_fd, *candidate, p.exported, Holder{});
        return moved;
      }
      // Taken meanwhile: the search goes on past it.
      if (moved.error().ec != std::errc::file_exists) return moved;
    }
  }

  // A non-replacing rename is refused when any entry answers to the name,
  // also where the drive cannot refuse it itself.
  Result<Outcome, WriteFailure> rename_to(const PendingFile& p, const std::string& name, bool replace,
                                          Outcome outcome) {
    int dir_fd = p.dir->get();
    struct stat st {};
    std::error_code ec;
    if (!replace && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      ec = std::make_error_code(std::errc::file_exists);
    else
      ec = rename_in_folder(dir_fd, p.temp_name, name, replace);
    if (ec) return err(failure_at("fs::copy", ec));
    note_placed(dir_fd, name, p.exported);
    return outcome;
  }

  // The failure as the person reads it; a drive that is gone or read-only
  // stops the export's writing, and every later file is said to fail for
  // that one reason.
  std::string explain(const WriteFailure& failure, std::string_view step, const std::string& name) {
    if (!failure.text.empty()) return step.empty() ? failure.text : std::string(step) + ": " + failure.text;
    int e = failure.ec.value();
    if (e == EROFS) return stop(reasons::kReadOnly);
    if (is_gone_error(e) || ((e == EIO || e == ENOENT) && !folders_.reachable())) return stop(reasons::kRemoved);
    if (e == ENOSPC || e == EDQUOT) return reasons::kFull;
    if (e == EFBIG) return largest_file_ ? reasons::kFatLimit : reasons::kTooLarge;
    if (e == ENAMETOOLONG) return reasons::kNameTooLong;
    if (e == EINVAL || e == EILSEQ) return reasons::name_refused(name);
    if (e == EACCES || e == EPERM) return reasons::kNoPermission;
    if (e == EISDIR) return reasons::kFolderInTheWay;
    std::string where(step.empty() ? failure.step : std::string(step));
    return (where.empty() ? "" : where + ": ") + failure.ec.message();
  }

  std::string stop(const std::string& reason) {
    stopped_ = reason;
    return reason;
  }

  struct IdHash {
    size_t operator()(const std::pair<dev_t, ino_t>& id) const { return std::hash<uint64_t>()(id.first * 31 + id.second); }
  };

  const fs::path& profile_dir_;
  const std::string& workspace_id_;
  ExportConflictPolicy policy_;
  TargetFolders& folders_;
  std::optional<uint64_t> largest_file_;
  std::optional<std::string> stopped_;
  // Each name claimed, with the exported path of its file.
  std::unordered_map<std::string, std::string> written_;
  std::unordered_map<std::pair<dev_t, ino_t>, std::string, IdHash> placed_ids_;
  std::unordered_map<std::string, FolderNames> folders_names_;
  std::unordered_map<std::string, std::shared_ptr<UniqueFd>> dirs_;
  ExportBatch batch_;
};

}  // namespace

Result<ExportReport, ExportError> export_resources(sqlite::Connection& db, const fs::path& profile_dir,
                                                   const std::string& workspace_id,
                                                   const std::vector<std::string>& resource_ids,
                                                   const fs::path& target_dir, ExportConflictPolicy policy,
                                                   const ExportProgressSink& progress) {
  auto started = std::chrono::steady_clock::now();
  auto exists = workspace_exists(db, workspace_id);
  if (!exists) return err(sql_error(exists.error()));
  if (!*exists) return err(ExportError{ExportError::Kind::WorkspaceNotFound, workspace_id});
  std::error_code ec;
  if (!fs::is_directory(target_dir, ec))
    return err(ExportError{ExportError::Kind::TargetNotDirectory, target_dir.string()});
  auto groups = list_export_rows(db, workspace_id, resource_ids);
  if (!groups) return err(std::move(groups).error());
  auto target_fd = open_folder(target_dir);
  if (!target_fd) return err(ExportError{ExportError::Kind::TargetNotDirectory, target_dir.string()});
  // What an earlier export to this target could not remove goes first.
  remove_export_leftovers(profile_dir, target_dir);
  auto journal = ExportJournal::begin(profile_dir);
  if (!journal) return err(ExportError{ExportError::Kind::Io, "export journal: " + journal.error().message()});
  TargetFolders folders(target_dir, std::move(*target_fd));

  ExportReport report;
  report.target_dir = target_dir.string();
  for (const auto& g : *groups)
    report.total_files += static_cast<uint64_t>(std::count_if(g.rows.begin(), g.rows.end(),
                                                              [](const ExportRow& r) { return r.kind == "file"; }));
  auto settle = [&](Settled done) {
    if (!done.outcome) report.failed.push_back({done.exported, std::move(done.outcome).error()});
    else if (*done.outcome == Outcome::Copied) ++report.copied;
    else if (*done.outcome == Outcome::Skipped) ++report.skipped;
    else ++report.renamed;
    if (done.warning) report.warnings.push_back({done.exported, std::move(*done.warning)});
    if (progress) {
      progress(ExportProgress{"copying", report.copied + report.skipped + report.renamed + report.failed.size(),
                              report.total_files, done.exported});
    }
  };
  ExportWriter writer(profile_dir, workspace_id, policy, folders, *journal, settle);
  for (const auto& g : *groups) {
    for (const auto& row : g.rows) {
      std::string exported = exported_path(row.rel_path, g.strip);
      fs::path dest = destination_of(target_dir, exported);
      if (row.kind == "file") {
        auto outcome = writer.copy(row, exported, dest);
        if (!outcome || *outcome != Outcome::Pending) settle(Settled{exported, std::move(outcome), std::nullopt});
      } else if (row.kind == "folder") {
        if (auto failure = writer.make_folder(dest)) report.failed.push_back({exported, std::move(*failure)});
      } else {
        report.failed.push_back({exported, "unknown kind: " + row.kind});
      }
    }
  }
  writer.finish();
  report.leftovers = writer.leftovers();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  report.elapsed_ms = static_cast<unsigned __int128>(elapsed.count());
  return report;
}

}  // namespace kw::store
