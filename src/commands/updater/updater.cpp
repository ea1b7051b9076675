#include "commands/updater/updater.h"

#include "commands/updater/internal.h"
#include "platform/opener.h"
#include "platform/process.h"

namespace kw::commands {

namespace fs = std::filesystem;

namespace {

Result<fs::path, std::string> system_temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return err(ec.message());
  return dir;
}

fs::path comparable(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

UpdaterEnvironment machine_updater_environment() {
  UpdaterEnvironment env;
  env.temp_dir = system_temp_dir;
  env.current_exe = platform::executable_path;
  env.open_with_default = platform::open_path;
  env.start_hidden = platform::spawn_windows_console;
  env.can_start_hidden = platform::windows_console_available;
  return env;
}

const UpdaterEnvironment& updater_environment(shell::AppHandle& app) {
  if (const auto* env = app.try_state<UpdaterEnvironment>()) return *env;
  static const UpdaterEnvironment machine = machine_updater_environment();
  return machine;
}

VerifiedInstallers& verified_installers(shell::AppHandle& app) {
  if (auto* v = app.try_state<VerifiedInstallers>()) return *v;
  app.manage(std::make_unique<VerifiedInstallers>());
  return *app.try_state<VerifiedInstallers>();
}

void VerifiedInstallers::remember(const fs::path& path, std::string sha256) {
  fs::path key = comparable(path);
  std::lock_guard lock(mutex_);
  digests_[key] = std::move(sha256);
}

void VerifiedInstallers::forget(const fs::path& path) {
  fs::path key = comparable(path);
  std::lock_guard lock(mutex_);
  digests_.erase(key);
}

std::optional<std::string> VerifiedInstallers::digest_of(const fs::path& path) const {
  fs::path key = comparable(path);
  std::lock_guard lock(mutex_);
  auto it = digests_.find(key);
  if (it == digests_.end()) return std::nullopt;
  return it->second;
}

void register_updater_commands(shell::Dispatcher& d) {
  using shell::app;
  using shell::arg;
  using shell::Mode;
  d.add(shell::command("check_for_update", Mode::Async, check_for_update, app(),
                       arg<VersionCheckInvokeRequest>("req")));
  d.add(shell::command("download_installer", Mode::Async, download_installer, app(), arg<std::string>("url"),
                       arg<std::string>("expectedSha256"), arg<uint64_t>("expectedSize"), arg<std::string>("filename")));
  d.add(shell::command("launch_installer", Mode::Sync, launch_installer, app(), arg<std::string>("path"),
                       arg<std::optional<InstallerReportContext>>("reportCtx")));
  d.add(shell::command("open_updates_dir", Mode::Sync, open_updates_dir, app()));
}

}  // namespace kw::commands
