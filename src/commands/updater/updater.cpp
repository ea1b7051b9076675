/*
 * Holds the updater's shared state and ties its commands to the dispatcher. The digests of checked
 * installers and the list of running downloads live on the AppHandle and are made on first use. A
 * download is listed as long as its Mark lives; a cancel only sets the mark's flag, which the
 * download has to notice itself, and the mark's end frees its name for a waiting download. One
 * mutex and one condition variable serve all marks.
 */
#include "commands/updater/updater.h"

#include <algorithm>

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

// Resolves links and dots, so different spellings of a path give one key; weakly_canonical also
// accepts a file that does not exist. On an error the path is used as given.
fs::path comparable(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return ec ? p : c;
}

// Two callers may both make one; manage keeps the first, and both use it.
template <class T>
T& made_on_first_use(shell::AppHandle& app) {
  if (auto* state = app.try_state<T>()) return *state;
  app.manage(std::make_unique<T>());
  return *app.try_state<T>();
}

}  // namespace

UpdaterEnvironment machine_updater_environment() {
  UpdaterEnvironment env;
  env.temp_dir = system_temp_dir;
  env.current_exe = platform::executable_path;
  env.open_with_default = platform::open_path;
  env.start_hidden = platform::spawn_windows_console;
  env.can_start_hidden = platform::windows_console_available;
  // Asked anew on each call, so the answer follows the machine's present state.
  env.installer_types = []() -> std::vector<std::string> {
    if (!platform::windows_console_available(fs::path(kHandOverShell))) return {};
    return {"msi", "exe"};
  };
  return env;
}

const UpdaterEnvironment& updater_environment(shell::AppHandle& app) {
  if (const auto* env = app.try_state<UpdaterEnvironment>()) return *env;
  // Built once, even with concurrent callers, and kept until the program ends, so the returned
  // reference stays valid.
  static const UpdaterEnvironment machine = machine_updater_environment();
  return machine;
}

VerifiedInstallers& verified_installers(shell::AppHandle& app) { return made_on_first_use<VerifiedInstallers>(app); }

RunningDownloads& running_downloads(shell::AppHandle& app) { return made_on_first_use<RunningDownloads>(app); }

RunningDownloads::Mark::Mark(RunningDownloads& all, std::string id) : all_(all), id_(std::move(id)) {
  // Joining the list and looking for an early cancel share one lock, so a cancel either finds this
  // mark or has already left its id. A remembered id is used up by the first match.
  std::lock_guard lock(all_.mutex_);
  all_.running_.push_back(this);
  if (id_.empty()) return;
  if (auto early = std::ranges::find(all_.cancelled_early_, id_); early != all_.cancelled_early_.end()) {
    all_.cancelled_early_.erase(early);
    cancelled_ = true;
  }
}

RunningDownloads::Mark::~Mark() {
  {
    std::lock_guard lock(all_.mutex_);
    // Leaving the list also frees the name, as hold_name looks only at listed marks.
    std::erase(all_.running_, this);
  }
  all_.changed_.notify_all();
}

bool RunningDownloads::Mark::hold_name(const fs::path& name) {
  std::unique_lock lock(all_.mutex_);
  auto held_by_another = [&] {
    return std::ranges::any_of(all_.running_, [&](const Mark* m) { return m != this && m->name_ == name; });
  };
  // Tests again after each wake-up, because the change may concern another name or download.
  all_.changed_.wait(lock, [&] { return cancelled_ || !held_by_another(); });
  if (cancelled_) return false;
  name_ = name;
  return true;
}

bool RunningDownloads::cancel_all() {
  std::lock_guard lock(mutex_);
  for (Mark* mark : running_) mark->cancelled_ = true;
  changed_.notify_all();
  // Marks stay listed until their downloads end, so a second call in the meantime also returns
  // true.
  return !running_.empty();
}

bool RunningDownloads::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  bool found = false;
  for (Mark* mark : running_) {
    if (mark->id_ != id) continue;
    mark->cancelled_ = true;
    found = true;
  }
  if (found) changed_.notify_all();
  if (!found && !id.empty()) {
    // Checked before each insertion, so at most 16 ids are kept and a 17th pushes out the oldest.
    // A cancel that arrives after its download ended is stored here too.
    if (cancelled_early_.size() == kRememberedCancels) cancelled_early_.pop_front();
    cancelled_early_.push_back(id);
  }
  return found;
}

bool cancel_installer_download(shell::AppHandle& app, const std::optional<std::string>& download_id) {
  auto& running = running_downloads(app);
  return download_id ? running.cancel(*download_id) : running.cancel_all();
}

std::vector<std::string> installer_types(shell::AppHandle& app) { return updater_environment(app).installer_types(); }

void VerifiedInstallers::remember(const fs::path& path, std::string sha256) {
  // Worked out before locking, since it reads the file system.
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
  // The arguments stand in the order of the handler's parameters; the strings are the names the
  // caller uses.
  d.add(shell::command("check_for_update", Mode::Async, check_for_update, app(),
                       arg<VersionCheckInvokeRequest>("req")));
  d.add(shell::command("download_installer", Mode::Async, download_installer, app(), arg<std::string>("url"),
                       arg<std::string>("expectedSha256"), arg<uint64_t>("expectedSize"), arg<std::string>("filename"),
                       arg<std::optional<std::string>>("downloadId")));
  d.add(shell::command("launch_installer", Mode::Sync, launch_installer, app(), arg<std::string>("path"),
                       arg<std::optional<InstallerReportContext>>("reportCtx")));
  d.add(shell::command("open_updates_dir", Mode::Sync, open_updates_dir, app()));
  d.add(shell::command("cancel_installer_download", Mode::Sync, cancel_installer_download, app(),
                       arg<std::optional<std::string>>("downloadId")));
  d.add(shell::command("installer_types", Mode::Sync, installer_types, app()));
}

}  // namespace kw::commands
