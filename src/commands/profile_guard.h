// The two shared look-ups between commands and the profile folders.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "common/result.h"
#include "index/app_state.h"
#include "index/profile_lock.h"
#include "shell/app_handle.h"

namespace kw::commands {

// The active profile folder (a copy), or the guard's refusal text:
// "ProfileState 未初始化", "profile dir lock poisoned: ...",
// "请先登录后再操作本地文件". Holds no lock when it returns.
Result<std::filesystem::path, std::string> require_profile_dir(shell::AppHandle& app);

// A command's hold on the index together with the profile folder that
// belongs to it. The folder is read again under the database lock: a
// profile switch exchanges both under that lock, so the pair never mixes
// one profile's folder with another's index.
struct ProfileSession {
  std::filesystem::path profile_dir;
  Guarded<std::unique_ptr<sqlite::Connection>>::Lock lock;
  sqlite::Connection& db() { return **lock; }
};

// The guard's refusal, "db lock poisoned: " and the lock's text, or the session.
Result<ProfileSession, std::string> open_profile_session(shell::AppHandle& app, AppState& state);

// Work started in a profile that goes on with the index let go (an office
// change while its tool runs): the profile it began in, and a hold on that
// profile's lock, so that neither another copy of the program nor this
// one's closed stamp meets the work while it runs, whatever profile is
// switched to meanwhile.
struct ProfileWork {
  std::filesystem::path profile_dir;
  std::shared_ptr<db::ProfileLock> hold;
};
// Taken while the session holds the index, so the profile cannot change
// in between.
ProfileWork begin_profile_work(const ProfileSession& session);

// A connection of its own to the index of a profile that is not the active
// one, for work that began there; "sqlite: " and the engine's text.
Result<std::unique_ptr<sqlite::Connection>, std::string> open_inactive_profile_index(const std::filesystem::path& dir);

// Runs `finish` (sqlite::Connection& -> Result<T, std::string>) on the index
// of the profile the work began in: the active index while that profile is
// still active, else a connection of its own to it.
template <class Finish>
auto finish_in_profile(shell::AppHandle& app, AppState& state, const ProfileWork& work, Finish&& finish)
    -> decltype(finish(std::declval<sqlite::Connection&>())) {
  if (auto session = open_profile_session(app, state); session && session->profile_dir == work.profile_dir)
    return finish(session->db());
  auto own = open_inactive_profile_index(work.profile_dir);
  if (!own) return err(std::move(own).error());
  return finish(**own);
}

// The data root, or "无法获取 app_data_dir: " and the cause.
Result<std::filesystem::path, std::string> resolve_app_data_dir(shell::AppHandle& app);

}  // namespace kw::commands
