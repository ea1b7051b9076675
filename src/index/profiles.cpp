/*
 * Decides which index the program works on. A switch checks the key, takes the folder's process
 * lock, opens the index there and swaps it into AppState; unloading swaps in an in-memory database
 * instead. Old-layout data travels in two steps: a migration parks it in one pending folder, and a
 * later bind moves it into the profile that asks, provided that profile is empty or holds just the
 * untouched seed. A marker file records that each step is done. Swaps happen under the AppState
 * lock, and ProfileState changes before that lock is released, so connection and folder stay a
 * pair.
 */
#include "index/profiles.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "commands/profile_guard.h"
#include "common/log.h"
#include "index/cache_warm_up.h"
#include "index/database.h"
#include "index/profile_lock.h"
#include "index/seed.h"
#include "metadata/summary_mutations.h"
#include "store/orphans.h"
#include "store/space_reserve.h"

namespace kw::profiles {

namespace {

constexpr std::string_view kLogTarget = "torva_explorer_lib::commands::profile";
constexpr std::string_view kIndexFile = "index.sqlite";
constexpr std::string_view kWorkspacesDir = "workspaces";
constexpr std::string_view kProfileHoldsData = "当前账户已有本地数据，无法绑定旧数据";
// Journal files first: an index that has moved never leaves committed
// pages behind in a -wal that did not. The closed stamp goes with its index.
constexpr std::string_view kIndexFilesInMoveOrder[] = {db::kClosedStampFile, "index.sqlite-wal", "index.sqlite-shm",
                                                       "index.sqlite"};

// An entry exists when its metadata can be read, links followed.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

Status os_failure(const std::error_code& ec) { return err(ec.message()); }

// Succeeds when the folder is already there, so callers need not test for it first.
Status create_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return os_failure(ec);
  return {};
}

// A plain rename: it replaces an existing file at `to`, but fails when `to` is a folder with
// entries or lies on another file system.
Status rename_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return os_failure(ec);
  return {};
}

Status write_text_file(const fs::path& path, std::string_view text) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!f) return os_failure(std::error_code(errno, std::generic_category()));
  if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size()) {
    return os_failure(std::error_code(errno, std::generic_category()));
  }
  // Buffered bytes may reach the disk only at the close, so its result counts as part of the
  // write. release() comes first so that the deleter, which serves the early returns, does not
  // close the file a second time.
  if (std::fclose(f.release()) != 0) return os_failure(std::error_code(errno, std::generic_category()));
  return {};
}

// Moves an index with its journal files, then the workspaces folder.
Status move_profile_data(const fs::path& from, const fs::path& to) {
  // The index file is the gate for its companions. As it moves last, a rename that fails among
  // these files leaves it at the source, and a second call enters here again and skips the names
  // that have already gone.
  if (entry_exists(from / kIndexFile)) {
    for (auto name : kIndexFilesInMoveOrder) {
      if (!entry_exists(from / name)) continue;
      if (auto moved = rename_entry(from / name, to / name); !moved) return moved;
    }
  }
  // Tested apart from the index, because a source may hold workspaces without one.
  if (entry_exists(from / kWorkspacesDir)) return rename_entry(from / kWorkspacesDir, to / kWorkspacesDir);
  return {};
}

// Names that do not exist are no error to fs::remove or fs::remove_all, so a profile with no
// journal files passes. The first real failure stops the removal and leaves the rest in place.
Status remove_profile_data(const fs::path& dir) {
  std::error_code ec;
  for (auto name : kIndexFilesInMoveOrder) {
    fs::remove(dir / name, ec);
    if (ec) return os_failure(ec);
  }
  fs::remove_all(dir / kWorkspacesDir, ec);
  if (ec) return os_failure(ec);
  return {};
}

// Joins the key as it is, so it must have passed is_valid_profile_key: a key beginning with "/"
// would replace the whole path instead of extending it.
fs::path profile_dir(const fs::path& data_root, const std::string& key) { return profiles_dir(data_root) / key; }

std::string db_lock_poisoned(const std::string& cause) { return "db lock poisoned: " + cause; }

// Percent-escapes a path for a "file:" name, so that "?", "#" and "%" in a
// folder name stay part of the path.
std::string file_uri(const fs::path& p) {
  std::string out = "file:";
  for (unsigned char c : p.string()) {
    // Works on bytes, not characters: "/a b?" becomes "file:/a%20b%3F?mode=ro", and a two-byte
    // letter such as "é" becomes "%C3%A9". The unsigned type keeps bytes above 127 from turning
    // negative in the hex format.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos;
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out + "?mode=ro";
}

// Whether a profile folder that is not empty holds nothing but the
// untouched first-run seed. Reads through a connection of its own, so it
// never writes to the index it judges.
bool holds_only_seed(const fs::path& dir) {
  // Without an index there is nothing to judge the files by, so workspaces on their own count as
  // the user's data. An index that can't be opened gets the same answer below, and the caller then
  // refuses to replace it.
  if (!entry_exists(dir / kIndexFile)) return false;
  auto db = sqlite::Connection::open(file_uri(dir / kIndexFile));
  return db && seed::holds_only_untouched_seed(**db, dir);
}

bool pending_legacy_available(const fs::path& data_root, sqlite::Connection& db, const fs::path& dir) {
  // The two file tests come first, so the database is queried only when legacy data is waiting and
  // no profile has taken it.
  return has_pending_legacy_data(data_root) && !entry_exists(legacy_bound_marker_path(data_root)) &&
         seed::holds_only_untouched_seed(db, dir);
}

// Installs a connection and the profile that goes with it in one hold of
// the AppState lock (invariant 1). `while_locked` runs with the new
// connection before the lock is released.
template <class F>
Status install(AppState& db, ProfileState& profile, db::ConnectionPtr next, const std::optional<std::string>& key,
               const fs::path& dir, F&& while_locked) {
  auto lock = db.db.lock();
  if (!lock) return err(db::DbError::io("db lock poisoned").text());
  db.reads.follow(next->file());
  // After the swap `next` holds the previous connection. Resetting it here gives that connection
  // up while the lock is still held; otherwise it would last until after the lock is released.
  std::swap(**lock, next);
  next.reset();
  if (key) summary::settle_abandoned_summaries(***lock);
  // ProfileState still names the previous profile while this runs, so the callback must bring its
  // own folder and not look it up there.
  while_locked(***lock);
  if (key) set_active_profile(profile, *key, dir);
  else clear_active_profile(profile);
  return {};
}

// Before the seed of an active profile is replaced, its index is closed and
// the profile unloaded, so no command works on files about to vanish.
Status detach_if_active(AppState& db, ProfileState& profile, const fs::path& dir) {
  // Opened before the lock is taken: a failure here changes nothing, and other users of the
  // database don't wait for it.
  auto memory = db::open_memory_database();
  if (!memory) return err(memory.error().text());
  auto lock = db.db.lock();
  if (!lock) return err(db_lock_poisoned(lock.error()));
  // The lambda ends the hold on profile.dir before clear_active_profile locks it again further
  // down.
  bool is_active = [&] {
    auto active = profile.dir.lock();
    return active && **active && **active == dir;
  }();
  if (!is_active) return {};
  db.reads.follow((*memory)->file());
  std::swap(**lock, *memory);
  memory->reset();
  clear_active_profile(profile);
  return {};
}

}  // namespace

fs::path profiles_dir(const fs::path& data_root) { return data_root / "profiles"; }
fs::path pending_legacy_dir(const fs::path& data_root) { return profiles_dir(data_root) / "_pending-legacy"; }
fs::path migrated_marker_path(const fs::path& data_root) { return profiles_dir(data_root) / ".migrated-v101"; }
fs::path legacy_bound_marker_path(const fs::path& data_root) { return profiles_dir(data_root) / ".legacy-bound"; }

Status migrate_legacy_layout(const fs::path& data_root) {
  // Comes before the marker test because the marker is itself written into this folder.
  if (auto made = create_dirs(profiles_dir(data_root)); !made) return made;
  if (entry_exists(migrated_marker_path(data_root))) return {};
  bool old_layout = entry_exists(data_root / kIndexFile) || entry_exists(data_root / kWorkspacesDir);
  // Data already waiting in the pending folder is never overwritten by a second move.
  if (old_layout && !has_pending_legacy_data(data_root)) {
    if (auto made = create_dirs(pending_legacy_dir(data_root)); !made) return made;
    if (auto moved = move_profile_data(data_root, pending_legacy_dir(data_root)); !moved) return moved;
  }
  // Written last: a failed move returns above without it, so the next call examines the layout
  // again. A fresh installation gets the marker too, and nothing in the data root is treated as
  // old layout from then on.
  return write_text_file(migrated_marker_path(data_root), "1");
}

bool has_pending_legacy_data(const fs::path& data_root) {
  auto pending = pending_legacy_dir(data_root);
  return entry_exists(pending / kIndexFile) || entry_exists(pending / kWorkspacesDir);
}

// Looks at the index and the workspaces only. The lock file, which bind_pending_legacy has already
// taken in the folder by the time it asks, does not count, nor does a `workspaces` folder with no
// entries.
bool is_profile_empty(const fs::path& dir) {
  if (entry_exists(dir / kIndexFile)) return false;
  if (!entry_exists(dir / kWorkspacesDir)) return true;
  std::error_code ec;
  fs::directory_iterator it(dir / kWorkspacesDir, ec);
  if (ec) return true;
  return it == fs::directory_iterator();
}

bool is_valid_profile_key(std::string_view key) {
  constexpr std::string_view prefix = "user-";
  // "user-7" passes this test, while "user-" alone and "admin-7" fail it.
  if (key.size() <= prefix.size() || !key.starts_with(prefix)) return false;
  // The folder name always starts with "user-", so ".." inside a key can
  // never name a parent folder; a NUL would cut the path short.
  auto rest = key.substr(prefix.size());
  // The length 3 is given explicitly because a view built from the bare literal would end at the
  // NUL and never search for it.
  return rest.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string invalid_profile_key_text(std::string_view key) {
  return fmt::format("无效的 profileKey: {}（须为 user-{{userId}}）", key);
}

// Key and folder are locked one after the other, not together. They match for a reader only if
// caller and reader both hold the AppState lock, as install does around this call.
void set_active_profile(ProfileState& profile, const std::string& key, const fs::path& dir) {
  if (auto k = profile.key.lock()) **k = key;
  if (auto d = profile.dir.lock()) **d = dir;
}

void clear_active_profile(ProfileState& profile) {
  if (auto k = profile.key.lock()) (*k)->reset();
  if (auto d = profile.dir.lock()) (*d)->reset();
}

Result<std::optional<std::string>, std::string> active_profile(ProfileState& profile) {
  auto k = profile.key.lock();
  if (!k) return err("profile lock poisoned: " + k.error());
  return **k;
}

Result<SwitchProfileResult, std::string> switch_data_profile(shell::AppHandle& app, AppState& db, ProfileState& profile,
                                                             const std::string& key) {
  if (!is_valid_profile_key(key)) return err(invalid_profile_key_text(key));
  auto root = commands::resolve_app_data_dir(app);
  if (!root) return err(std::move(root).error());
  auto dir = profile_dir(*root, key);
  // ProfileLock::take needs an existing folder, so this precedes it; for a profile used before it
  // does nothing.
  if (auto made = create_dirs(dir); !made) return err(std::move(made).error());
  // Refused plainly, before anything changes, while another copy has it.
  auto hold = db::ProfileLock::take(dir);
  if (!hold) return err(std::move(hold).error());
  // Opened before anything is swapped, so a failure leaves the previous profile installed and
  // active.
  auto opened = db::open_profile_index(dir);
  if (!opened) return err(opened.error().text());
  SwitchProfileResult result;
  // Noted now because the move into install leaves opened->db empty.
  const sqlite::Connection* installed_db = opened->db.get();
  // Seeding runs before the pending test, and the seed passes that test: a new user with legacy
  // data waiting gets the default workspace and pending_legacy_available = true. Once a second
  // workspace exists the answer is false. A failed seed is logged and the switch still succeeds.
  auto installed = install(db, profile, std::move(opened->db), key, dir, [&](sqlite::Connection& conn) {
    if (auto seeded = seed::seed_default_workspace(conn, dir); !seeded) {
      log::warn(kLogTarget, "[profile] seed failed for {}: {}", key, seeded.error().message);
    }
    result.pending_legacy_available = pending_legacy_available(*root, conn, dir);
  });
  if (!installed) return err(std::move(installed).error());
  // Captures the folder by value, since the task may outlive this call.
  app.spawn([dir] { store::keep_space_reserve(dir); });
  store::start_orphan_collection(app, db, profile, dir, opened->session);
  db::start_cache_warm_up(app, db, installed_db);
  return result;
}

Result<BindLegacyResult, std::string> bind_pending_legacy(shell::AppHandle& app, AppState& db, ProfileState& profile,
                                                          const std::string& key) {
  if (!is_valid_profile_key(key)) return err(invalid_profile_key_text(key));
  auto root = commands::resolve_app_data_dir(app);
  if (!root) return err(std::move(root).error());
  // Legacy data is bound once, to one profile. A later request, or one with nothing waiting, is
  // answered with moved = false and not with an error.
  if (entry_exists(legacy_bound_marker_path(*root))) return BindLegacyResult{false};
  if (!has_pending_legacy_data(*root)) return BindLegacyResult{false};
  auto dir = profile_dir(*root, key);
  if (auto made = create_dirs(dir); !made) return err(std::move(made).error());
  // Another copy's profile is neither replaced nor given the legacy data.
  auto hold = db::ProfileLock::take(dir);
  if (!hold) return err(std::move(hold).error());
  // A profile that was switched to before has usually been seeded and so isn't empty. The seed may
  // be given up, anything more may not. The order matters: judge, detach the open index, then
  // delete.
  if (!is_profile_empty(dir)) {
    if (!holds_only_seed(dir)) return err(std::string(kProfileHoldsData));
    if (auto detached = detach_if_active(db, profile, dir); !detached) return err(std::move(detached).error());
    // Clears the way for the move, because a rename onto a `workspaces` folder with entries would
    // fail. If a later step fails after an active profile was detached, the in-memory database
    // stays installed with no active profile.
    if (auto removed = remove_profile_data(dir); !removed) return err(std::move(removed).error());
  }
  if (auto moved = move_profile_data(pending_legacy_dir(*root), dir); !moved) return err(std::move(moved).error());
  // Follows the move, so a failed move leaves the data unmarked and a later request can try again.
  if (auto marked = write_text_file(legacy_bound_marker_path(*root), key); !marked) return err(std::move(marked).error());
  auto opened = db::open_profile_index(dir);
  if (!opened) return err(opened.error().text());
  const sqlite::Connection* installed_db = opened->db.get();
  // Nothing is seeded here: the legacy data is the profile's content.
  auto installed = install(db, profile, std::move(opened->db), key, dir, [](sqlite::Connection&) {});
  if (!installed) return err(std::move(installed).error());
  app.spawn([dir] { store::keep_space_reserve(dir); });
  store::start_orphan_collection(app, db, profile, dir, opened->session);
  db::start_cache_warm_up(app, db, installed_db);
  return BindLegacyResult{true};
}

// The in-memory database gives commands a connection to work on while no profile is active. The
// missing key makes install clear ProfileState and skip the settling of summaries.
Status unload_data_profile(AppState& db, ProfileState& profile) {
  auto memory = db::open_memory_database();
  if (!memory) return err(memory.error().text());
  return install(db, profile, std::move(memory).value(), std::nullopt, {}, [](sqlite::Connection&) {});
}

Result<PendingLegacyStatus, std::string> has_pending_legacy(shell::AppHandle& app) {
  auto root = commands::resolve_app_data_dir(app);
  if (!root) return err(std::move(root).error());
  return PendingLegacyStatus{has_pending_legacy_data(*root), entry_exists(legacy_bound_marker_path(*root))};
}

}  // namespace kw::profiles
