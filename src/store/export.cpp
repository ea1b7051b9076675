#include "store/export.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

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

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The folders of one export inside its target. Each folder on the way from
// the target down is a real folder, made where missing: a symbolic link or
// another entry in the way is refused, never followed, as a linked file in
// a file's place is replaced and never written through, so nothing is
// written outside the target.
class TargetFolders {
 public:
  explicit TargetFolders(fs::path target) : target_(std::move(target)) {}

  // The cause when `folder` cannot be had as a real folder.
  std::optional<std::string> make(const fs::path& folder) {
    fs::path at = target_;
    for (const auto& part : folder.lexically_relative(target_)) {
      if (part == ".") continue;
      at /= part;
      if (known_.count(at.native())) continue;
      if (auto cause = make_one(at)) return cause;
      known_.insert(at.native());
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> make_one(const fs::path& folder) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      struct stat st {};
      if (::lstat(folder.c_str(), &st) == 0) {
        std::string inside = folder.lexically_relative(target_).string();
        if (S_ISLNK(st.st_mode)) return inside + " is a symbolic link; export writes only inside the target folder";
        if (!S_ISDIR(st.st_mode)) return inside + " is not a folder";
        return std::nullopt;
      }
      if (errno != ENOENT) return std::error_code(errno, std::generic_category()).message();
      if (::mkdir(folder.c_str(), 0777) == 0) return std::nullopt;
      if (errno != EEXIST) return std::error_code(errno, std::generic_category()).message();
    }
    return std::make_error_code(std::errc::file_exists).message();
  }

  fs::path target_;
  std::unordered_set<std::string> known_;
};

// A temporary file of the export that goes unless it was put in place.
class TempBeside {
 public:
  explicit TempBeside(fs::path path) : path_(std::move(path)) {}
  TempBeside(const TempBeside&) = delete;
  TempBeside& operator=(const TempBeside&) = delete;
  ~TempBeside() {
    if (!placed_) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  void placed() { placed_ = true; }

 private:
  fs::path path_;
  bool placed_ = false;
};

// The stored file is copied beside `dest` under a temporary name and renamed
// into place (over what is there when `replace`), so a kill leaves the old
// file or the new one, never part of either; the journal lets the next open
// remove a temporary file a kill left.
Result<Outcome, std::string> write_beside(ExportJournal& journal, const fs::path& stored, const fs::path& dest,
                                          bool replace, Outcome outcome) {
  auto made = journal.make_temp_beside(dest);
  if (!made) return err("fs::copy: " + made.error().message());
  TempBeside temp(std::move(*made));
  std::error_code ec;
  fs::copy_file(stored, temp.path(), fs::copy_options::overwrite_existing, ec);
  if (ec) return err("fs::copy: " + ec.message());
  if (auto placed = place_file(temp.path(), dest, replace)) return err("fs::copy: " + placed.message());
  temp.placed();
  return outcome;
}

Result<Outcome, std::string> copy_blob_with_rename(const fs::path& profile_dir, const std::string& workspace_id,
                                                   const ExportRow& row, const fs::path& dest,
                                                   ExportConflictPolicy policy, TargetFolders& folders,
                                                   ExportJournal& journal) {
  fs::path stored = workspace_path(profile_dir, workspace_id, blob_rel_path(row.id, row.name));
  std::error_code ec;
  if (!fs::exists(fs::status(stored, ec))) return err(std::string("stored file missing"));
  if (auto cause = folders.make(dest.parent_path())) return err("create parent dir: " + *cause);
  if (!exists_at(dest)) return write_beside(journal, stored, dest, false, Outcome::Copied);
  switch (policy) {
    case ExportConflictPolicy::Skip: return Outcome::Skipped;
    case ExportConflictPolicy::Overwrite: return write_beside(journal, stored, dest, true, Outcome::Copied);
    case ExportConflictPolicy::Rename: break;
  }
  if (!dest.has_parent_path()) return err(std::string("target has no parent dir"));
  std::string stem = dest.stem().string();
  if (stem.empty()) return err(std::string("invalid file_stem"));
  std::string ext = dest.extension().string();
  for (int n = 1; n <= 1000; ++n) {
    fs::path candidate = dest.parent_path() / fmt::format("{} ({}){}", stem, n, ext);
    if (!exists_at(candidate)) return write_beside(journal, stored, candidate, false, Outcome::Renamed);
  }
  return err(std::string("rename exhausted (1..=1000 all taken)"));
}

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
  auto journal = ExportJournal::begin(profile_dir);
  if (!journal) return err(ExportError{ExportError::Kind::Io, "export journal: " + journal.error().message()});
  TargetFolders folders(target_dir);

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
        auto outcome = copy_blob_with_rename(profile_dir, workspace_id, row, dest, policy, folders, *journal);
        if (!outcome) report.failed.push_back({exported, std::move(outcome).error()});
        else if (*outcome == Outcome::Copied) ++report.copied;
        else if (*outcome == Outcome::Skipped) ++report.skipped;
        else ++report.renamed;
        if (progress) {
          progress(ExportProgress{"copying", report.copied + report.skipped + report.renamed + report.failed.size(),
                                  report.total_files, exported});
        }
      } else if (row.kind == "folder") {
        if (auto cause = folders.make(dest)) report.failed.push_back({exported, "create_dir_all: " + *cause});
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
