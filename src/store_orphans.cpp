#include "store_orphans.h"

#include <optional>
#include <unordered_set>
#include <vector>

#include "common/file_read.h"
#include "common/log.h"
#include "common/time.h"
#include "json/reader.h"
#include "store_files.h"
#include "store_rows.h"

namespace kw::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "torva_explorer_lib::commands::profile";
constexpr size_t kBatch = 256;

enum class EntryKind { Workspace, Blob, Manifest, Temp };

struct Entry {
  EntryKind kind;
  std::string workspace;
  std::string id;  // resource id; the file name for Temp
};

std::vector<std::string> names_in(const fs::path& dir, bool folders) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    bool is_folder = it->is_directory(type_ec) && !it->is_symlink(type_ec);
    if (!type_ec && is_folder == folders) names.push_back(it->path().filename().string());
  }
  return names;
}

// What the folder holds, read without the lock; every entry is judged again
// under it.
std::vector<Entry> list_entries(const fs::path& profile_dir) {
  std::vector<Entry> entries;
  for (const auto& ws : names_in(profile_dir / "workspaces", true)) {
    entries.push_back({EntryKind::Workspace, ws, {}});
    for (const auto& id : names_in(workspace_path(profile_dir, ws, kBlobsDir), true))
      entries.push_back({EntryKind::Blob, ws, id});
    for (const auto& name : names_in(workspace_path(profile_dir, ws, kManifestsDir), false)) {
      if (is_temp_file_name(name)) entries.push_back({EntryKind::Temp, ws, name});
      else if (name.size() > 5 && name.ends_with(".json"))
        entries.push_back({EntryKind::Manifest, ws, name.substr(0, name.size() - 5)});
    }
  }
  return entries;
}

struct RowFacts {
  std::string workspace;
  std::string kind;
  std::string name;
  std::optional<int64_t> size;
  std::string updated_at;
};

std::optional<RowFacts> row_facts(sqlite::Connection& db, const std::string& id) {
  auto s = db.prepare_cached("SELECT workspace_id, kind, name, size_bytes, updated_at FROM resources WHERE id = ?1");
  if (!s || !s->bind_all({id})) return std::nullopt;
  auto step = s->step();
  if (!step || !*step) return std::nullopt;
  RowFacts facts{s->get_text(0), s->get_text(1), s->get_text(2), s->get_opt_int(3), s->get_text(4)};
  s->reset();
  return facts;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

class Collector {
 public:
  Collector(const fs::path& profile_dir, const std::string& date) : profile_(profile_dir), date_(date) {}

  void handle(sqlite::Connection& db, const Entry& e) {
    switch (e.kind) {
      case EntryKind::Workspace: return handle_workspace(db, e.workspace);
      case EntryKind::Blob: return handle_placed(db, e, blob_dir_rel(e.id));
      case EntryKind::Manifest: return handle_placed(db, e, manifest_rel_path(e.id));
      case EntryKind::Temp: return remove_temp(workspace_path(profile_, e.workspace, kManifestsDir) / e.id);
    }
  }

  OrphanReport report;

 private:
  void handle_workspace(sqlite::Connection& db, const std::string& ws) {
    auto n = db.query_int("SELECT COUNT(*) FROM workspaces WHERE id = ?1", {ws});
    if (!n || n->value_or(0) > 0) return;
    quarantine(workspace_path(profile_, ws));
  }

  // A blob folder or manifest: left where its row is, completed where its
  // row moved to another workspace, set aside where no row names it.
  void handle_placed(sqlite::Connection& db, const Entry& e, const std::string& rel) {
    fs::path path = workspace_path(profile_, e.workspace, rel);
    if (!entry_exists(path)) return;
    auto row = row_facts(db, e.id);
    bool blob = e.kind == EntryKind::Blob;
    if (!row || (blob && row->kind != "file")) return quarantine(path);
    if (row->workspace == e.workspace) {
      if (blob) finish_writes(path, *row);
      else repair_manifest(db, path, e.id);
      return;
    }
    fs::path target = workspace_path(profile_, row->workspace, rel);
    if (entry_exists(target)) return quarantine(path);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    fs::rename(path, target, ec);
    if (ec) return;
    ++report.moves_completed;
    log::info(kLogTarget, "[profile] completed an interrupted move: {} → {}", path.string(), target.string());
  }

  // A temporary file whose row already carries its stamp and size is the
  // text of a write cut short after the row was stamped: it is put in place.
  void finish_writes(const fs::path& blob_dir, const RowFacts& row) {
    for (const auto& name : names_in(blob_dir, false)) {
      if (!is_temp_file_name(name)) continue;
      fs::path temp = blob_dir / name;
      std::string base = name.substr(0, name.rfind(kTempMarker));
      std::error_code ec;
      auto size = fs::file_size(temp, ec);
      bool stamped = !ec && base == sanitize_file_name(row.name) && row.size &&
                     static_cast<uint64_t>(*row.size) == size &&
                     temp_file_stamp(name) == file_name_stamp(row.updated_at);
      if (!stamped) {
        remove_temp(temp);
        continue;
      }
      fs::rename(temp, blob_dir / base, ec);
      if (ec) continue;
      ++report.writes_completed;
      log::info(kLogTarget, "[profile] completed an interrupted write: {}", (blob_dir / base).string());
    }
  }

  // A manifest left empty or cut short (by a kill during a write of an
  // earlier program) is written again from its row.
  void repair_manifest(sqlite::Connection& db, const fs::path& path, const std::string& id) {
    std::string text;
    if (!read_regular_file(path, text)) {
      auto parsed = json::parse(text);
      if (parsed && parsed->is_object()) return;
    }
    if (!sync_resource_manifest(db, profile_, id)) return;
    ++report.manifests_repaired;
    log::info(kLogTarget, "[profile] rewrote an unreadable manifest: {}", path.string());
  }

  void remove_temp(const fs::path& temp) {
    std::error_code ec;
    if (fs::remove(temp, ec)) ++report.temp_files_removed;
  }

  void quarantine(const fs::path& path) {
    fs::path target = profile_ / kOrphansDir / date_ / path.lexically_relative(profile_);
    fs::path free = target;
    for (int n = 1; entry_exists(free); ++n) free = target.string() + "-" + std::to_string(n);
    std::error_code ec;
    fs::create_directories(free.parent_path(), ec);
    fs::rename(path, free, ec);
    if (ec) {
      log::warn(kLogTarget, "[profile] could not set aside {}: {}", path.string(), ec.message());
      return;
    }
    ++report.quarantined;
    log::info(kLogTarget, "[profile] moved unreferenced {} to {}", path.string(), free.string());
  }

  fs::path profile_;
  std::string date_;
};

bool still_active(ProfileState& profile, const fs::path& dir) {
  auto active = profile.dir.lock();
  return active && **active && **active == dir;
}

}  // namespace

OrphanReport collect_orphans(AppState& db, ProfileState& profile, const fs::path& profile_dir,
                             const std::string& date) {
  Collector collector(profile_dir, date);
  auto entries = list_entries(profile_dir);
  for (size_t start = 0; start < entries.size(); start += kBatch) {
    auto lock = db.db.lock();
    if (!lock || !still_active(profile, profile_dir)) {
      collector.report.stopped = true;
      break;
    }
    for (size_t i = start; i < std::min(entries.size(), start + kBatch); ++i) collector.handle(***lock, entries[i]);
  }
  return collector.report;
}

void start_orphan_collection(shell::AppHandle& app, AppState& db, ProfileState& profile, const fs::path& profile_dir) {
  app.spawn([&db, &profile, profile_dir] {
    auto r = collect_orphans(db, profile, profile_dir, now_rfc3339().substr(0, 10));
    if (r.temp_files_removed + r.writes_completed + r.moves_completed + r.quarantined + r.manifests_repaired == 0) return;
    log::info(kLogTarget,
              "[profile] collection of {}: {} temporary files removed, {} writes and {} moves completed, {} entries "
              "set aside, {} manifests rewritten",
              profile_dir.string(), r.temp_files_removed, r.writes_completed, r.moves_completed, r.quarantined,
              r.manifests_repaired);
  });
}

}  // namespace kw::store
