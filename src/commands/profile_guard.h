// The two shared look-ups between commands and the profile folders.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "index/app_state.h"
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

// The data root, or "无法获取 app_data_dir: " and the cause.
Result<std::filesystem::path, std::string> resolve_app_data_dir(shell::AppHandle& app);

}  // namespace kw::commands
