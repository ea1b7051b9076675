#include "shell/sidecar.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "shell/platform_server.h"

namespace kw::shell {

namespace {

constexpr const char* kLogTarget = "torva_explorer_lib";

void log_start_failure(const std::string& cause) {
  log::error(kLogTarget, "启动 torva-backend sidecar 失败: {} — AI 调用将 ERR_CONNECTION_REFUSED", cause);
}

}  // namespace

void start_sidecar(AppHandle& app, const std::filesystem::path& exe_dir, const http::PageOrigins& pages) {
  auto state = std::make_unique<SidecarState>();
  auto root = app.data_root();
  if (!root) {
    log_start_failure(root.error());
    app.manage(std::move(state));
    return;
  }
  // The backend ends with this process; the pid lets it see that it has
  // lost its parent already when it starts too late to be told.
  std::map<std::string, std::string> env{{"TORVA_DATA_ROOT", (*root / "backend-data").string()},
                                         {"PORT", kSidecarPort},
                                         {"TORVA_PARENT_PID", std::to_string(::getpid())},
                                         {"TORVA_PAGE_ORIGINS", fmt::format("{}", fmt::join(pages.named(), " "))}};
  auto child = platform::spawn_child(exe_dir / kSidecarName, {}, env);
  if (!child) {
    log_start_failure(child.error());
  } else {
    log::info(kLogTarget, "torva-backend sidecar 已启动 PID={}", child->pid());
    if (auto held = state->child.lock()) **held = std::move(*child);
  }
  app.manage(std::move(state));
  start_platform_server(app, exe_dir, pages);
}

void start_sidecar(AppHandle& app, const http::PageOrigins& pages) {
  auto dir = platform::executable_dir();
  if (!dir) {
    log_start_failure(dir.error());
    app.manage(std::make_unique<SidecarState>());
    app.manage(std::make_unique<PlatformServerState>());
    return;
  }
  start_sidecar(app, *dir, pages);
}

void stop_sidecar(AppHandle& app) {
  stop_platform_server(app);
  auto* state = app.try_state<SidecarState>();
  if (!state) return;
  auto held = state->child.lock();
  if (!held) return;
  if (!**held) return;
  platform::ChildProcess child = std::move(***held);
  (**held).reset();
  pid_t pid = child.pid();
  auto killed = child.kill();
  if (killed) log::info(kLogTarget, "torva-backend sidecar 已 kill PID={}", pid);
  else log::error(kLogTarget, "kill sidecar PID={} 失败: {}", pid, killed.error());
}

}  // namespace kw::shell
