#include "store_orphans.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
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
// Entries whose rows one hold of the lock reads, and ids per statement.
constexpr size_t kBatch = 512;
constexpr size_t kIdsPerRead = 64;
// The longest the lock is held at a time for changes.
constexpr auto kMaxHold = std::chrono::milliseconds(4);

enum class EntryKind { Workspace, Blob, Manifest, Temp };

struct Entry {
  EntryKind kind;
  std::string workspace;
  std::string id;            // resource id; the file name for Temp
  bool holds_temp = false;   // a blob folder with temporary files in it
  bool unreadable = false;   // a manifest that is empty or not a JSON object
};

// A manifest written whole is a JSON object; one cut short by a kill while
// an earlier program wrote it in place is empty or does not parse.
bool manifest_reads(const fs::path& path) {
  std::string text;
  if (read_regular_file(path, text)) return false;
  auto parsed = json::parse(text);
  return parsed && parsed->is_object();
}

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
// under it. Given up, with what was listed so far, once `ending` is asked
// to stop.
std::vector<Entry> list_entries(const fs::path& profile_dir, const std::stop_token& ending) {
  std::vector<Entry> entries;
  for (const auto& ws : names_in(profile_dir / "workspaces", true)) {
    entries.push_back({EntryKind::Workspace, ws, {}});
    fs::path blobs = workspace_path(profile_dir, ws, kBlobsDir);
    for (const auto& id : names_in(blobs, true)) {
      if (ending.stop_requested()) return entries;
      auto files = names_in(blobs / id, false);
      bool temp = std::any_of(files.begin(), files.end(), [](const std::string& n) { return is_temp_file_name(n); });
      entries.push_back({EntryKind::Blob, ws, id, temp});
    }
    for (const auto& name : names_in(workspace_path(profile_dir, ws, kManifestsDir), false)) {
      if (is_temp_file_name(name)) entries.push_back({EntryKind::Temp, ws, name});
      else if (name.size() > 5 && name.ends_with(".json"))
        entries.push_back({EntryKind::Manifest, ws, name.substr(0, name.size() - 5), false,
                           !manifest_reads(workspace_path(profile_dir, ws, kManifestsDir) / name)});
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

using Rows = std::unordered_map<std::string, RowFacts>;

std::string rows_by_id_sql() {
  std::string sql = "SELECT id, workspace_id, kind, name, size_bytes, updated_at FROM resources WHERE id IN (";
  for (size_t i = 1; i <= kIdsPerRead; ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
  return sql + ")";
}

// The rows of the entries' resource ids, a statement per kIdsPerRead ids.
// Nothing on a failure: every entry is then judged on its own.
std::optional<Rows> rows_of(sqlite::Connection& db, const std::vector<Entry>& entries, size_t from, size_t to) {
  static const std::string sql = rows_by_id_sql();
  std::vector<const std::string*> ids;
  for (size_t i = from; i < to; ++i)
    if (entries[i].kind == EntryKind::Blob || entries[i].kind == EntryKind::Manifest) ids.push_back(&entries[i].id);
  Rows rows;
  for (size_t at = 0; at < ids.size(); at += kIdsPerRead) {
    auto s = db.prepare_cached(sql);
    if (!s) return std::nullopt;
    for (size_t k = 0; k < kIdsPerRead; ++k) {
      auto bound = at + k < ids.size() ? s->bind(static_cast<int>(k + 1), sqlite::param(*ids[at + k]))
                                       : s->bind(static_cast<int>(k + 1), sqlite::param(nullptr));
      if (!bound) return std::nullopt;
    }
    while (true) {
      auto step = s->step();
      if (!step) return std::nullopt;
      if (!*step) break;
      rows.emplace(s->get_text(0),
                   RowFacts{s->get_text(1), s->get_text(2), s->get_text(3), s->get_opt_int(4), s->get_text(5)});
    }
  }
  return rows;
}

// Whether an entry may need a change: those that the rows show in place
// (and that hold no temporary file or read whole) need none.
bool needs_a_look(const Entry& e, const std::optional<Rows>& rows) {
  if (e.kind == EntryKind::Workspace || e.kind == EntryKind::Temp || !rows) return true;
  auto row = rows->find(e.id);
  if (row == rows->end() || row->second.workspace != e.workspace) return true;
  if (e.kind == EntryKind::Manifest) return e.unreadable;
  return row->second.kind != "file" || e.holds_temp;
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
    if (manifest_reads(path)) return;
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
                             const std::string& date, std::stop_token ending,
                             const std::function<void(size_t)>& after_batch) {
  Collector collector(profile_dir, date);
  // One hold of the lock while the profile is still active, then a pause at
  // least as long as the hold (invariant 2). False when the program is
  // ending, the profile is no longer active or the lock is poisoned.
  auto held = [&](const std::function<void(sqlite::Connection&, std::chrono::steady_clock::time_point)>& work) {
    std::chrono::steady_clock::duration hold{};
    {
      auto lock = db.db.lock();
      if (ending.stop_requested() || !lock || !still_active(profile, profile_dir)) return false;
      auto start = std::chrono::steady_clock::now();
      work(***lock, start);
      hold = std::chrono::steady_clock::now() - start;
    }
    std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(hold, std::chrono::milliseconds(1)));
    return true;
  };
  auto within_hold = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::steady_clock::now() - start < kMaxHold;
  };

  auto entries = list_entries(profile_dir, ending);
  if (ending.stop_requested()) {
    collector.report.stopped = true;
    return collector.report;
  }
  for (size_t start = 0; start < entries.size(); start += kBatch) {
    size_t end = std::min(entries.size(), start + kBatch);
    std::vector<const Entry*> pending;
    size_t done = 0;
    bool active = held([&](sqlite::Connection& conn, auto began) {
      auto rows = rows_of(conn, entries, start, end);
      for (size_t i = start; i < end; ++i)
        if (needs_a_look(entries[i], rows)) pending.push_back(&entries[i]);
      for (; done < pending.size() && within_hold(began); ++done) collector.handle(conn, *pending[done]);
    });
    while (active && done < pending.size()) {
      active = held([&](sqlite::Connection& conn, auto began) {
        do collector.handle(conn, *pending[done++]);
        while (done < pending.size() && within_hold(began));
      });
    }
    if (!active) {
      collector.report.stopped = true;
      break;
    }
    if (after_batch) after_batch(end);
  }
  return collector.report;
}

void start_orphan_collection(shell::AppHandle& app, AppState& db, ProfileState& profile, const fs::path& profile_dir,
                             std::shared_ptr<db::IndexSession> session) {
  if (session && session->closed_cleanly && session->swept_before) {
    session->swept = true;
    return;
  }
  app.spawn([&db, &profile, profile_dir, session, ending = app.ending()] {
    auto r = collect_orphans(db, profile, profile_dir, now_rfc3339().substr(0, 10), ending);
    if (session && !r.stopped) session->swept = true;
    if (r.temp_files_removed + r.writes_completed + r.moves_completed + r.quarantined + r.manifests_repaired == 0) return;
    log::info(kLogTarget,
              "[profile] collection of {}: {} temporary files removed, {} writes and {} moves completed, {} entries "
              "set aside, {} manifests rewritten",
              profile_dir.string(), r.temp_files_removed, r.writes_completed, r.moves_completed, r.quarantined,
              r.manifests_repaired);
  });
}

}  // namespace kw::store
