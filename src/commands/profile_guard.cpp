#include "commands/profile_guard.h"

#include "profile_state.h"

namespace kw::commands {

Result<std::filesystem::path, std::string> require_profile_dir(shell::AppHandle& app) {
  auto* profile = app.try_state<ProfileState>();
  if (!profile) return err("ProfileState 未初始化");
  auto dir = profile->dir.lock();
  if (!dir) return err("profile dir lock poisoned: " + dir.error());
  if (!**dir) return err("请先登录后再操作本地文件");
  return ***dir;
}

Result<std::filesystem::path, std::string> resolve_app_data_dir(shell::AppHandle& app) {
  auto root = app.data_root();
  if (!root) return err("无法获取 app_data_dir: " + root.error());
  return *root;
}

}  // namespace kw::commands
