#include "store/orphans.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/file_read.h"
#include "common/log.h"
#include "common/time.h"
#include "json/reader.h"
#include "store/batch_journal.h"
#include "store/collection_resume.h"
#include "store/export_journal.h"
#include "store/files.h"
#include "store/recovery.h"
#include "store/resource_text.h"
#include "store/rows.h"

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
  // A manifest's manifest_digest, nothing when it is empty or not a JSON
  // object; a blob folder's name_digest of its one stored file, nothing
  // when it holds none or several.
  std::optional<uint64_t> digest{};
  // A blob folder's one stored file's size; nothing when it holds none or
  // several, or the size cannot be read.
  std::optional<int64_t> size{};
};

uint64_t name_digest(std::string_view file_name) { return std::hash<std::string_view>{}(file_name); }

// What a write in a blob folder keeps there only while it is under way.
bool is_leftover_name(std::string_view name) { return is_temp_file_name(name) || is_tool_temp_name(name); }

std::optional<int64_t> size_of(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  return static_cast<int64_t>(size);
}

// The manifest as its file holds it; nothing when it is empty or does not
// read as JSON (one cut short by a kill while an earlier program wrote it
// in place).
std::optional<json::Value> read_manifest(const fs::path& path) {
  std::string text;
  if (read_regular_file(path, text)) return std::nullopt;
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

std::optional<uint64_t> manifest_file_digest(const fs::path& path) {
  auto manifest = read_manifest(path);
  return manifest ? manifest_digest(*manifest) : std::nullopt;
}

uint64_t row_digest(const ResourceManifest& row) {
  return manifest_digest(records::Kind<ResourceManifest>::to_value(row)).value_or(0);
}

// The names of a folder's folders or other entries; those listed so far
// once `ending` is asked to stop (a blob folder holds a million entries).
std::vector<std::string> names_in(const fs::path& dir, bool folders, const std::stop_token& ending = {}) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && !ending.stop_requested() && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    bool is_folder = it->is_directory(type_ec) && !it->is_symlink(type_ec);
    if (!type_ec && is_folder == folders) names.push_back(it->path().filename().string());
  }
  return names;
}

Entry blob_entry(const fs::path& blobs, const std::string& ws, const std::string& id) {
  Entry e{EntryKind::Blob, ws, id};
  size_t stored = 0;
  std::string lone;
  for (auto& name : names_in(blobs / id, false)) {
    if (is_leftover_name(name)) {
      e.holds_temp = true;
    } else if (++stored == 1) {
      lone = std::move(name);
    }
  }
  if (stored == 1) {
    e.digest = name_digest(lone);
    e.size = size_of(blobs / id / lone);
  }
  return e;
}

EntryPosition position_of(const Entry& e) {
  using Section = EntryPosition::Section;
  switch (e.kind) {
    case EntryKind::Workspace: return {e.workspace, Section::Workspace, {}};
    case EntryKind::Blob: return {e.workspace, Section::Blobs, e.id};
    case EntryKind::Manifest: return {e.workspace, Section::Manifests, e.id + ".json"};
    case EntryKind::Temp: return {e.workspace, Section::Manifests, e.id};
  }
  return {};
}

// A listing in the order of positions, so that a resume point names the
// same place at the next open.
std::vector<std::string> sorted_names_in(const fs::path& dir, bool folders, const std::stop_token& ending) {
  auto names = names_in(dir, folders, ending);
  std::sort(names.begin(), names.end());
  return names;
}

// What the folder holds after `from` (everything without it), read without
// the lock; every entry is judged again under it. What lies at or before
// `from` is neither looked into nor read. Given up, with what was listed so
// far, once `ending` is asked to stop: every loop asks at each entry, so
// that a million manifests never keep the program from ending.
// `manifests_read` counts the manifests read.
std::vector<Entry> list_entries(const fs::path& profile_dir, const std::stop_token& ending, size_t& manifests_read,
                                const std::optional<EntryPosition>& from) {
  using Section = EntryPosition::Section;
  auto judged = [&from](const EntryPosition& at) { return from && at <= *from; };
  std::vector<Entry> entries;
  for (const auto& ws : sorted_names_in(profile_dir / "workspaces", true, ending)) {
    if (from && ws < from->workspace) continue;
    if (!judged({ws, Section::Workspace, {}})) entries.push_back({EntryKind::Workspace, ws, {}});
    fs::path blobs = workspace_path(profile_dir, ws, kBlobsDir);
    for (const auto& id : sorted_names_in(blobs, true, ending)) {
      if (ending.stop_requested()) return entries;
      if (judged({ws, Section::Blobs, id})) continue;
      entries.push_back(blob_entry(blobs, ws, id));
    }
    fs::path manifests = workspace_path(profile_dir, ws, kManifestsDir);
    for (const auto& name : sorted_names_in(manifests, false, ending)) {
      if (ending.stop_requested()) return entries;
      if (judged({ws, Section::Manifests, name})) continue;
      if (is_temp_file_name(name)) {
        entries.push_back({EntryKind::Temp, ws, name});
      } else if (name.size() > 5 && name.ends_with(".json")) {
        ++manifests_read;
        entries.push_back(
            {EntryKind::Manifest, ws, name.substr(0, name.size() - 5), false, manifest_file_digest(manifests / name)});
      }
    }
  }
  return entries;
}

std::optional<ResourceManifest> row_of(sqlite::Connection& db, const std::string& id) {
  auto read = read_resource_manifest(db, id);
  if (!read) return std::nullopt;
  return std::move(read->manifest);
}

using Rows = std::unordered_map<std::string, ResourceManifest>;

std::string rows_by_id_sql() {
  std::string sql = fmt::format("SELECT {} FROM resources WHERE id IN (", kManifestColumns);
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
      auto row = manifest_from_row(*s);
      rows.emplace(row.manifest.id, std::move(row.manifest));
    }
  }
  return rows;
}

// Whether an entry may need a change: those that the rows show in place
// need none: a manifest that describes its row, a blob folder that holds
// its stored file under the row's name and no temporary file. Judged
// without the lock, from rows read under it.
bool needs_a_look(const Entry& e, const std::optional<Rows>& rows) {
  if (e.kind == EntryKind::Workspace || e.kind == EntryKind::Temp || !rows) return true;
  auto row = rows->find(e.id);
  if (row == rows->end() || row->second.workspace_id != e.workspace) return true;
  if (e.kind == EntryKind::Manifest) return e.digest != row_digest(row->second);
  return row->second.kind != "file" || e.holds_temp || e.digest != name_digest(sanitize_file_name(row->second.name)) ||
         e.size != row->second.size;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

class Collector {
 public:
  Collector(const fs::path& profile_dir, const std::string& date)
      : profile_(profile_dir),
        date_(date),
        began_(fs::file_time_type::clock::now()),
        deleted_(read_deletion_journals(profile_dir)),
        uncommitted_(read_batch_journals(profile_dir)) {}

  void handle(sqlite::Connection& db, const Entry& e) {
    switch (e.kind) {
      case EntryKind::Workspace: return handle_workspace(db, e.workspace);
      case EntryKind::Blob: return handle_placed(db, e, blob_dir_rel(e.id));
      case EntryKind::Manifest: return handle_placed(db, e, manifest_rel_path(e.id));
      case EntryKind::Temp: return remove_temp(workspace_path(profile_, e.workspace, kManifestsDir) / e.id);
    }
  }

  // What the collection put back, settled once every entry was judged:
  // a row whose parent did not come back goes to the top level; the
  // journals of the deletions it honoured go.
  void finish(sqlite::Connection& db, bool ended) {
    settle_recovered_parents(db, profile_, recovered_);
    recovered_.clear();
    if (!ended) return;
    for (const auto& journal : deleted_.journals) {
      std::error_code ignored;
      fs::remove(journal, ignored);
    }
    for (const auto& journal : uncommitted_.journals) {
      std::error_code ignored;
      fs::remove(journal, ignored);
    }
  }
  bool has_recovered() const { return !recovered_.empty(); }

  OrphanReport report;

 private:
  void handle_workspace(sqlite::Connection& db, const std::string& ws) {
    auto n = db.query_int("SELECT COUNT(*) FROM workspaces WHERE id = ?1", {ws});
    if (!n || n->value_or(0) > 0) return;
    if (!deleted_.workspaces.count(ws) && recover_workspace(db, profile_, ws)) {
      ++report.workspaces_recovered;
      log::warn(kLogTarget, "[profile] put back the workspace {} from its workspace.json", ws);
      return;
    }
    quarantine(workspace_path(profile_, ws));
  }

  // A blob folder or manifest: left where its row is, completed where its
  // row moved to another workspace, set aside where no row names it.
  void handle_placed(sqlite::Connection& db, const Entry& e, const std::string& rel) {
    fs::path path = workspace_path(profile_, e.workspace, rel);
    if (!entry_exists(path)) return;
    auto row = row_of(db, e.id);
    if (!row && !deleted_.resources.count(e.id) && !uncommitted_.resources.count(e.id) &&
        recover_resource(db, profile_, e.workspace, e.id)) {
      ++report.resources_recovered;
      recovered_.push_back(e.id);
      log::warn(kLogTarget, "[profile] put back the resource {} of {} from its manifest", e.id, e.workspace);
      row = row_of(db, e.id);
    }
    bool blob = e.kind == EntryKind::Blob;
    if (!row || (blob && row->kind != "file")) return quarantine(path);
    if (row->workspace_id != e.workspace) {
      fs::path target = workspace_path(profile_, row->workspace_id, rel);
      if (entry_exists(target)) return quarantine(path);
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      fs::rename(path, target, ec);
      if (ec) return;
      ++report.moves_completed;
      log::info(kLogTarget, "[profile] completed an interrupted move: {} → {}", path.string(), target.string());
      path = target;
    }
    if (blob) {
      finish_writes(path, *row);
      put_size_in_row(db, resolve_blob_path(profile_, row->workspace_id, row->id, row->name), *row);
    } else {
      repair_manifest(path, *row);
    }
  }

  // A temporary file whose row already carries its stamp and size is the
  // text of a write cut short after the row was stamped: it is put in place.
  // Other temporary files (a text write, a backup or snapshot copy, the
  // office tool's replacement, each cut short) go, once written before this
  // collection began: a later one is a write under way.
  // Only names no stored file can have are judged (common/temp_names.h);
  // the stored file the row names is never among them.
  void finish_writes(const fs::path& blob_dir, const ResourceManifest& row) {
    std::string base = sanitize_file_name(row.name);
    for (const auto& name : names_in(blob_dir, false)) {
      if (name == base) continue;
      if (is_tool_temp_name(name)) {
        remove_leftover(blob_dir / name);
        continue;
      }
      if (!is_temp_file_name(name)) continue;
      fs::path temp = blob_dir / name;
      std::error_code ec;
      auto size = fs::file_size(temp, ec);
      bool stamped = !ec && is_temp_of(name, base) && row.size &&
                     static_cast<uint64_t>(*row.size) == size &&
                     temp_file_stamp(name) == file_name_stamp(row.updated_at);
      if (!stamped) {
        remove_leftover(temp);
        continue;
      }
      fs::rename(temp, blob_dir / base, ec);
      if (ec) continue;
      ++report.writes_completed;
      log::info(kLogTarget, "[profile] completed an interrupted write: {}", (blob_dir / base).string());
    }
  }

  // A manifest that does not describe its row is written again from it:
  // one left empty or cut short by a kill while an earlier program wrote
  // it in place, or one that a kill kept from being rewritten after its
  // row changed (a move, a rename).
  void repair_manifest(const fs::path& path, const ResourceManifest& row) {
    auto held = read_manifest(path);
    if (held && manifest_describes(*held, row)) return;
    if (!write_resource_manifest(path, row)) return;
    ++report.manifests_repaired;
    log::info(kLogTarget, "[profile] rewrote a manifest that did not describe its row: {}", path.string());
  }

  void remove_temp(const fs::path& temp) {
    std::error_code ec;
    if (fs::remove(temp, ec)) ++report.temp_files_removed;
  }

  void remove_leftover(const fs::path& temp) {
    std::error_code ec;
    auto written = fs::last_write_time(temp, ec);
    if (!ec && written <= began_) remove_temp(temp);
  }

  // The stored file's size and time put in its row when the row's size is
  // not the file's: a change of the file whose row a kill kept from being
  // told (an office edit between the tool's run and the row's update). A
  // file shorter than its row is never taken for such a change.
  void put_size_in_row(sqlite::Connection& db, const fs::path& stored, const ResourceManifest& row) {
    struct stat st {};
    if (::stat(stored.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (row.size && *row.size == static_cast<int64_t>(st.st_size)) return;
    if (row.size && *row.size > static_cast<int64_t>(st.st_size))
      return list_short_file(stored, row, static_cast<int64_t>(st.st_size));
    if (!update_size_and_time(db, static_cast<int64_t>(st.st_size), modification_time_text(st), row.id,
                              row.workspace_id))
      return;
    ++report.sizes_repaired;
    log::info(kLogTarget, "[profile] put the size of {} back in its row", stored.string());
  }

  // A stored file shorter than its row lost bytes its row promised (a
  // power cut before they were on disk): an empty file would pass for an
  // empty document. The row keeps its size, and the file is named in a
  // listing among what is set aside, where a person looks for what the
  // program could not place; once a day.
  void list_short_file(const fs::path& stored, const ResourceManifest& row, int64_t size) {
    fs::path listing = profile_ / kOrphansDir / date_ / kShortFilesListing;
    std::string line = fmt::format("{}\t{}\t{}\t{} of {} bytes\t{}\n", row.workspace_id, row.id, row.rel_path, size,
                                   *row.size, stored.string());
    std::string listed;
    (void)read_regular_file(listing, listed);
    if (listed.find(line) != std::string::npos) return;
    std::error_code ec;
    fs::create_directories(listing.parent_path(), ec);
    std::ofstream(listing, std::ios::binary | std::ios::app) << line;
    ++report.short_files;
    log::warn(kLogTarget, "[profile] the stored file {} holds {} of the {} bytes its row records; listed in {}",
              stored.string(), size, *row.size, listing.string());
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
  fs::file_time_type began_;
  Deleted deleted_;
  UncommittedBatches uncommitted_;
  std::vector<std::string> recovered_;
};

// What exports cut short left beside a person's files, outside the
// profile, found through the journals in it.
void remove_export_temps(const fs::path& profile_dir) {
  size_t removed = remove_export_leftovers(profile_dir);
  if (removed > 0) log::info(kLogTarget, "[profile] removed {} temporary files of interrupted exports", removed);
}

bool still_active(ProfileState& profile, const fs::path& dir) {
  auto active = profile.dir.lock();
  return active && **active && **active == dir;
}

}  // namespace

OrphanReport collect_orphans(AppState& db, ProfileState& profile, const fs::path& profile_dir,
                             const std::string& date, std::stop_token ending,
                             const std::function<void(size_t)>& after_batch, CollectFrom from) {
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

  auto resume_point = take_resume_point(profile_dir, from == CollectFrom::ResumePoint);
  auto entries = list_entries(profile_dir, ending, collector.report.manifests_read, resume_point);
  if (ending.stop_requested()) {
    collector.report.stopped = true;
    return collector.report;
  }
  for (size_t start = 0; start < entries.size(); start += kBatch) {
    size_t end = std::min(entries.size(), start + kBatch);
    std::optional<Rows> rows;
    bool active = held([&](sqlite::Connection& conn, auto) { rows = rows_of(conn, entries, start, end); });
    // Comparing a batch's manifests with their rows takes longer than
    // reading the rows: it is done without the lock.
    std::vector<const Entry*> pending;
    for (size_t i = start; active && i < end; ++i)
      if (needs_a_look(entries[i], rows)) pending.push_back(&entries[i]);
    size_t done = 0;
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
    if (end < entries.size()) save_resume_point(profile_dir, position_of(entries[end - 1]));
    if (after_batch) after_batch(end);
  }
  bool ended = !collector.report.stopped;
  if (ended || collector.has_recovered()) held([&](sqlite::Connection& conn, auto) { collector.finish(conn, ended); });
  if (ended) remove_resume_point(profile_dir);
  return collector.report;
}

void start_orphan_collection(shell::AppHandle& app, AppState& db, ProfileState& profile, const fs::path& profile_dir,
                             std::shared_ptr<db::IndexSession> session) {
  if (session && session->closed_cleanly && session->swept_before) {
    session->swept = true;
    return;
  }
  app.spawn([&db, &profile, profile_dir, session, ending = app.ending()] {
    auto began = std::chrono::steady_clock::now();
    remove_export_temps(profile_dir);
    // Only a session that closed cleanly can have left nothing new before
    // where the last collection stopped.
    auto from = session && session->closed_cleanly ? CollectFrom::ResumePoint : CollectFrom::Beginning;
    auto r = collect_orphans(db, profile, profile_dir, now_rfc3339().substr(0, 10), ending, {}, from);
    if (session && !r.stopped) session->swept = true;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    log::info(kLogTarget,
              "[profile] collection of {} {} after {} ms: {} temporary files removed, {} writes and {} moves "
              "completed, {} entries set aside, {} manifests rewritten, {} sizes put back in their rows, {} stored files "
              "shorter than their rows listed, {} workspaces and {} resources put back from their manifests",
              profile_dir.string(), r.stopped ? "stopped" : "ended", took.count(), r.temp_files_removed,
              r.writes_completed, r.moves_completed, r.quarantined, r.manifests_repaired, r.sizes_repaired,
              r.short_files, r.workspaces_recovered, r.resources_recovered);
  });
}

}  // namespace kw::store
