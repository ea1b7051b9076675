/*
 * Gives commands the active profile's folder and, where they need it, the locked index connection
 * that belongs to it. Work that outlives a session carries its own copy of the folder and a
 * profile lock.
 */
#include "commands/profile_guard.h"

#include "index/profile_state.h"

namespace kw::commands {

Result<std::filesystem::path, std::string> require_profile_dir(shell::AppHandle& app) {
  auto* profile = app.try_state<ProfileState>();
  if (!profile) return err("ProfileState 未初始化");
  auto dir = profile->dir.lock();
  if (!dir) return err("profile dir lock poisoned: " + dir.error());
  if (!**dir) return err("请先登录后再操作本地文件");
  // Peels the result, the lock and the optional; the path is copied while the lock is still held.
  return ***dir;
}

Result<ProfileSession, std::string> open_profile_session(shell::AppHandle& app, AppState& state) {
  auto first = require_profile_dir(app);
  if (!first) return err(std::move(first).error());
  auto lock = state.db.lock();
  if (!lock) return err("db lock poisoned: " + lock.error());
  // The first look refuses before any wait for the database; a switch may have finished during
  // that wait, so only this second answer is kept.
  auto dir = require_profile_dir(app);
  if (!dir) return err(std::move(dir).error());
  return ProfileSession{std::move(*dir), std::move(*lock)};
}

ProfileWork begin_profile_work(const ProfileSession& session) {
  return ProfileWork{session.profile_dir, db::ProfileLock::held(session.profile_dir)};
}

Result<std::unique_ptr<sqlite::Connection>, std::string> open_inactive_profile_index(const std::filesystem::path& dir) {
  auto opened = sqlite::Connection::open((dir / "index.sqlite").string());
  if (!opened) return err("sqlite: " + opened.error().message);
  return std::move(opened).value();
}

Result<std::filesystem::path, std::string> resolve_app_data_dir(shell::AppHandle& app) {
  auto root = app.data_root();
  if (!root) return err("无法获取 app_data_dir: " + root.error());
  return *root;
}

}  // namespace kw::commands
