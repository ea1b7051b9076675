#include "store/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "common/unique_fd.h"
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

enum class Outcome { Copied, Skipped, Renamed };

std::string system_message(int error) { return std::error_code(error, std::generic_category()).message(); }

// The folders of one export inside its target, each opened from the one
// above it without following a link: a symbolic link or another entry in
// the way is refused, never followed, and files are made and renamed
// relative to the opened folder, so nothing is written outside the target
// whatever is swapped in meanwhile.
class TargetFolders {
 public:
  TargetFolders(fs::path target, UniqueFd target_fd) : target_(std::move(target)), target_fd_(std::move(target_fd)) {}

  // The opened folder, made where missing, or the cause it cannot be had.
  Result<UniqueFd, std::string> open(const fs::path& folder) {
    std::optional<UniqueFd> at;
    at.emplace(::dup(target_fd_.get()));
    if (!at->valid()) return err(system_message(errno));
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

 private:
  static Result<UniqueFd, std::string> open_one(int parent, const std::string& name, const fs::path& inside) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.valid()) return fd;
      if (errno != ENOENT) {
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISLNK(st.st_mode))
            return err(inside.string() + " is a symbolic link; export writes only inside the target folder");
          if (!S_ISDIR(st.st_mode)) return err(inside.string() + " is not a folder");
        }
        return err(system_message(errno));
      }
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return err(system_message(errno));
    }
    return err(system_message(EEXIST));
  }

  fs::path target_;
  UniqueFd target_fd_;
};

bool exists_in(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The stored file is copied into a temporary file beside `name` (made
// through the journal, so the next open removes it after a kill) and
// renamed into place, over what is there when `replace`: a kill leaves the
// old file or the new one, never part of either.
Result<Outcome, std::string> write_beside(ExportJournal& journal, const fs::path& stored, int dir_fd,
                                          const fs::path& folder, const std::string& name, bool replace,
                                          Outcome outcome) {
  auto source = open_copy_source(stored);
  if (!source) return err("fs::copy: " + source.error().message());
  auto made = journal.make_temp_in(dir_fd, folder, name);
  if (!made) return err("fs::copy: " + made.error().message());
  struct stat st {};
  if (::fstat(source->get(), &st) == 0) ::fchmod(made->fd.get(), st.st_mode & 0777);
  if (auto ec = fill_and_place(source->get(), dir_fd, std::move(made->fd), made->name, name, replace))
    return err("fs::copy: " + ec.message());
  return outcome;
}

// One export's files: every place it wrote, so a second file for one of
// them is a clash like a file found there (invariant 1).
class ExportWriter {
 public:
  ExportWriter(const fs::path& profile_dir, const std::string& workspace_id, ExportConflictPolicy policy,
               TargetFolders& folders, ExportJournal& journal)
      : profile_dir_(profile_dir), workspace_id_(workspace_id), policy_(policy), folders_(folders),
        journal_(journal) {}

  Result<Outcome, std::string> copy(const ExportRow& row, const fs::path& dest) {
    fs::path stored = workspace_path(profile_dir_, workspace_id_, blob_rel_path(row.id, row.name));
    std::error_code ec;
    if (!fs::exists(fs::status(stored, ec))) return err(std::string("stored file missing"));
    auto dir = folders_.open(dest.parent_path());
    if (!dir) return err("create parent dir: " + dir.error());
    return place(stored, dir->get(), dest);
  }

 private:
  bool taken(int dir_fd, const fs::path& dest) const {
    return written_.count(dest.native()) > 0 || exists_in(dir_fd, dest.filename().native());
  }

  Result<Outcome, std::string> write(const fs::path& stored, int dir_fd, const fs::path& dest, bool replace,
                                     Outcome outcome) {
    auto done = write_beside(journal_, stored, dir_fd, dest.parent_path(), dest.filename().native(), replace, outcome);
    if (done) written_.insert(dest.native());
    return done;
  }

  Result<Outcome, std::string> place(const fs::path& stored, int dir_fd, const fs::path& dest) {
    if (!taken(dir_fd, dest)) return write(stored, dir_fd, dest, false, Outcome::Copied);
    switch (policy_) {
      case ExportConflictPolicy::Skip: return Outcome::Skipped;
      case ExportConflictPolicy::Overwrite:
        if (written_.count(dest.native()))
          return err(std::string("another file of this export was already written under this name"));
        return write(stored, dir_fd, dest, true, Outcome::Copied);
      case ExportConflictPolicy::Rename: break;
    }
    std::string stem = dest.stem().string();
    if (stem.empty()) return err(std::string("invalid file_stem"));
    std::string ext = dest.extension().string();
    for (int n = 1; n <= 1000; ++n) {
      fs::path candidate = dest.parent_path() / derived_name(stem, fmt::format(" ({}){}", n, ext));
      if (!taken(dir_fd, candidate)) return write(stored, dir_fd, candidate, false, Outcome::Renamed);
    }
    return err(std::string("rename exhausted (1..=1000 all taken)"));
  }

  const fs::path& profile_dir_;
  const std::string& workspace_id_;
  ExportConflictPolicy policy_;
  TargetFolders& folders_;
  ExportJournal& journal_;
  std::unordered_set<std::string> written_;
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
  auto journal = ExportJournal::begin(profile_dir);
  if (!journal) return err(ExportError{ExportError::Kind::Io, "export journal: " + journal.error().message()});
  TargetFolders folders(target_dir, std::move(*target_fd));
  ExportWriter writer(profile_dir, workspace_id, policy, folders, *journal);

  ExportReport report;
  report.target_dir = target_dir.string();
  for (const auto& g : *groups)
    report.total_files += static_cast<uint64_t>(std::count_if(g.rows.begin(), g.rows.end(),
                                                              [](const ExportRow& r) { return r.kind == "file"; }));
  for (const auto& g : *groups) {
    for (const auto& row : g.rows) {
      std::string exported = exported_path(row.rel_path, g.strip);
      fs::path dest = destination_of(target_dir, exported);
      if (row.kind == "file") {
        auto outcome = writer.copy(row, dest);
        if (!outcome) report.failed.push_back({exported, std::move(outcome).error()});
        else if (*outcome == Outcome::Copied) ++report.copied;
        else if (*outcome == Outcome::Skipped) ++report.skipped;
        else ++report.renamed;
        if (progress) {
          progress(ExportProgress{"copying", report.copied + report.skipped + report.renamed + report.failed.size(),
                                  report.total_files, exported});
        }
      } else if (row.kind == "folder") {
        if (auto made = folders.open(dest); !made) report.failed.push_back({exported, "create_dir_all: " + made.error()});
      } else {
        report.failed.push_back({exported, "unknown kind: " + row.kind});
      }
    }
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  report.elapsed_ms = static_cast<unsigned __int128>(elapsed.count());
  return report;
}

}  // namespace kw::store
