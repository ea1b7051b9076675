/*
 * Reports on the open index database, imports legacy state into it, and registers these calls
 * together with those that switch, bind, unload and query profiles. The health check and the
 * import both take the database lock and find the profile folder while holding it, so that folder
 * and index belong together. The commands that change the active profile are passed on to the
 * profiles functions and run one after another under a shared order key; the others are registered
 * without it.
 */
#include "commands/profile.h"

#include <filesystem>

#include "commands/profile_guard.h"
#include "common/unicode_text.h"
#include "index/profile_state.h"
#include "index/profiles.h"

namespace kw::commands {

namespace {

namespace fs = std::filesystem;

std::string db_lock_poisoned(const std::string& cause) { return "db lock poisoned: " + cause; }

// Falls back step by step, so a health report has a path to name even when no profile is active:
// the profile's folder, then the data root, then the bare file name.
fs::path reported_index_path(shell::AppHandle& app) {
  if (auto dir = require_profile_dir(app)) return *dir / "index.sqlite";
  if (auto root = app.data_root()) return *root / "index.sqlite";
  return "index.sqlite";
}

fs::path legacy_source(const std::optional<std::string>& source_path) {
  // Trimming serves only the test: a source of nothing but spaces counts as none and gives the
  // default, while any other path is used exactly as sent.
  if (source_path && !trim_white_space(*source_path).empty()) return fs::path(*source_path);
  return legacy::default_legacy_source();
}

}  // namespace

Result<db::DbHealth, std::string> db_health(shell::AppHandle& app, AppState& state) {
  auto lock = state.db.lock();
  // A lock that cannot be taken ends the call with its cause in the text, before anything is read.
  if (!lock) return err(db_lock_poisoned(lock.error()));
  // Read under the database lock, the profile folder is that of the
  // installed index.
  auto path = reported_index_path(app);
  auto health = db::table_row_counts(***lock, path.string());
  if (!health) return err(health.error().text());
  return std::move(health).value();
}

Result<legacy::LegacyMigrationReport, std::string> migrate_legacy_state(shell::AppHandle& app, AppState& state,
                                                                        const std::optional<std::string>& source_path) {
  // This first look only turns the call away early, without waiting for the lock, when there is no
  // profile to import into. Its folder is not kept, because the active profile may change before
  // the lock is held.
  if (auto guard = require_profile_dir(app); !guard) return err(std::move(guard).error());
  fs::path source = legacy_source(source_path);
  auto lock = state.db.lock();
  if (!lock) return err(db_lock_poisoned(lock.error()));
  // The folder is taken again under the lock so that it belongs to the
  // index the import writes to, even if a switch ran in between.
  auto dir = require_profile_dir(app);
  if (!dir) return err(std::move(dir).error());
  // The lock is held until the function returns, so it covers the whole import and not just the
  // folder lookup.
  auto report = legacy::migrate_legacy_state(***lock, source, *dir);
  if (!report) return err(report.error().text());
  return std::move(report).value();
}

void register_profile_commands(shell::Dispatcher& d) {
  using shell::Mode;
  using shell::app;
  using shell::arg;
  using shell::state;
  // Switches, binds and unloads take effect in the order they were sent, so
  // the last one asked for is the profile that stays active.
  constexpr std::string_view kProfileOrder = "profile";
  // The three commands that change the active profile must share this key: if a switch to A and
  // then one to B were free to overtake each other, A could end up active.
  d.add(shell::in_order(kProfileOrder, shell::command(
      "switch_data_profile", Mode::Async,
      [](shell::AppHandle& a, AppState& db, ProfileState& profile, const profiles::SwitchProfileRequest& req) {
        return profiles::switch_data_profile(a, db, profile, req.profile_key);
      },
      app(), state<AppState>("dbState"), state<ProfileState>("profile"), arg<profiles::SwitchProfileRequest>("req"))));
  d.add(shell::in_order(kProfileOrder, shell::command(
      "bind_pending_legacy", Mode::Async,
      [](shell::AppHandle& a, AppState& db, ProfileState& profile, const profiles::BindLegacyRequest& req) {
        return profiles::bind_pending_legacy(a, db, profile, req.profile_key);
      },
      app(), state<AppState>("dbState"), state<ProfileState>("profile"), arg<profiles::BindLegacyRequest>("req"))));
  d.add(shell::in_order(kProfileOrder, shell::command(
      "unload_data_profile", Mode::Async,
      [](AppState& db, ProfileState& profile) { return profiles::unload_data_profile(db, profile); },
      state<AppState>("dbState"), state<ProfileState>("profile"))));
  d.add(shell::command(
      "get_active_profile", Mode::Sync,
      [](ProfileState& profile) -> Result<profiles::ActiveProfile, std::string> {
        auto key = profiles::active_profile(profile);
        // A failed lookup goes back as the command's error; only a key that was found is wrapped
        // in the record the page receives.
        if (!key) return err(std::move(key).error());
        return profiles::ActiveProfile{std::move(key).value()};
      },
      state<ProfileState>("profile")));
  d.add(shell::command("has_pending_legacy", Mode::Sync, [](shell::AppHandle& a) { return profiles::has_pending_legacy(a); },
                       app()));
  // Outside the profile order, so a switch may run beside it; the second folder lookup, made under
  // the database lock, is what keeps the import in one profile.
  d.add(shell::command("migrate_legacy_state", Mode::Sync, migrate_legacy_state, app(), state<AppState>("state"),
                       arg<std::optional<std::string>>("sourcePath")));
  d.add(shell::command("db_health", Mode::Sync, db_health, app(), state<AppState>("state")));
}

}  // namespace kw::commands
