// The two shared look-ups between commands and the profile folders.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "shell/app_handle.h"

namespace kw::commands {

// The active profile folder (a copy), or the guard's refusal text:
// "ProfileState 未初始化", "profile dir lock poisoned: ...",
// "请先登录后再操作本地文件". Holds no lock when it returns.
Result<std::filesystem::path, std::string> require_profile_dir(shell::AppHandle& app);

// The data root, or "无法获取 app_data_dir: " and the cause.
Result<std::filesystem::path, std::string> resolve_app_data_dir(shell::AppHandle& app);

}  // namespace kw::commands
