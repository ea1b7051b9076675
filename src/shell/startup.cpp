/*
 * Prepares the data folder, the profile state and the in-memory index before commands run, and
 * turns a fatal failure into a dialog and an exit code. prepare_app() only returns the failure, so
 * a caller can examine it without losing the process; setup_app() passes it to end_startup(),
 * which does not return.
 */
#include "shell/startup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "index/app_state.h"
#include "index/profile_state.h"
#include "index/profiles.h"
#include "platform/data_dir.h"
#include "platform/fatal_dialog.h"
#include "shell/crash_log.h"

namespace kw::startup {

namespace {

constexpr std::string_view kLogTarget = "torva_explorer_lib";

std::string fatal_text(std::string_view headline, std::string_view details, std::string_view advice) {
  return fmt::format("Kestrelwin 启动失败:{}\n\n详情:{}\n\n{}", headline, details, advice);
}

// The result of the log write is dropped on purpose: a folder that cannot take the entry must not
// hide the failure being reported.
StartupFailure logged_failure(const std::filesystem::path& data_root, int code, std::string message) {
  (void)append_crash_log(data_root, message);
  return StartupFailure{code, std::move(message)};
}

void create_backend_data(const std::filesystem::path& data_root) {
  std::error_code ec;
  std::filesystem::create_directories(data_root / "backend-data", ec);
  if (ec) log::error(kLogTarget, "创建 backend-data 目录失败: {}", ec.message());
}

}  // namespace

Result<void, StartupFailure> prepare_app(shell::AppHandle& app, const MemoryDatabaseOpener& open_memory) {
  auto root = app.data_root();
  if (!root) {
    return err(StartupFailure{1, fatal_text("无法定位用户数据目录", root.error(), "请联系管理员或重新安装。")});
  }
  // Everything below holds the person's files, accounts and keys: a folder
  // that another account put in place, or can change, is refused before
  // anything is written to it (not even a crash-log entry).
  if (auto made = platform::make_private_folder(*root); !made) {
    return err(StartupFailure{1, fatal_text("无法定位用户数据目录", made.error(), "请联系管理员或重新安装。")});
  }
  if (auto moved = profiles::migrate_legacy_layout(*root); !moved) {
    return err(logged_failure(*root, 4, fatal_text("数据目录迁移错误", moved.error(), "请联系管理员。")));
  }
  // Registered only after the old layout has been moved, so a failed move leaves no state behind.
  app.manage(std::make_unique<ProfileState>());
  auto memory = open_memory();
  if (!memory) {
    return err(logged_failure(*root, 2, fatal_text("数据库初始化错误", memory.error().text(), "请联系管理员或重装。")));
  }
  auto state = std::make_unique<AppState>();
  if (auto lock = state->db.lock()) **lock = std::move(memory).value();
  app.manage(std::move(state));
  create_backend_data(*root);
  return {};
}

void end_startup(const StartupFailure& failure) {
  platform::show_fatal_startup_dialog(failure.message);
  // _Exit runs no destructors or atexit handlers and need not flush streams, so buffered C++ and C
  // output is written out first.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(failure.exit_code);
}

void setup_app(shell::AppHandle& app) {
  if (auto prepared = prepare_app(app); !prepared) end_startup(prepared.error());
}

}  // namespace kw::startup
