// The updater: the version check against the platform server, the
// verified installer download into the data root's `updates` folder with
// progress events, and the hand-over to an MSI or NSIS installer through
// generated PowerShell scripts, after which the application exits.
//
// Invariants:
//  1. An installer is only ever started when it lies in `updates` and its
//     SHA-256 was checked against the server's announcement by a download
//     (or cache reuse) in this run, and the file still has that digest.
//  2. Each download writes a temporary file of its own in `updates`
//     (".kw-download..<uuid>": created exclusively, mode 0600, locked while
//     the download lives) and gives it the final name only once the size
//     and digest of what it wrote have been checked; every failure removes
//     that file and no other. In this process one download of a name runs at
//     a time: a second waits for the first and then takes what it placed
//     when its digest is the one expected.
//  3. A download that receives no byte for the stall time-out (60 s) fails,
//     one that receives more bytes than announced, or more than the limit
//     (2 GiB) whatever was announced, fails at that piece, and one that is
//     cancelled fails within about a second; each leaves no temporary file.
//     A cancel that names a download reaches it even when it comes before
//     the download has started: it then ends as it starts. Temporary files
//     that a killed program left are removed at the next start, unless a
//     running copy of the program still holds their lock.
//  4. Only an installer type the machine hands over (UpdaterEnvironment::
//     installer_types) is ever started; any other file is refused, never
//     given to the desktop's default handler.
//  5. The version-check reply is read up to a limit (512 KiB) and refused
//     past it, so the reply never takes more memory than that.
//
// Everything the updater asks of the machine (clock, time-outs, the TLS
// trust file, the temporary folder, the running executable, starting
// programs) goes through UpdaterEnvironment, which a test may register on
// the AppHandle in place of the defaults.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/updater/records.h"
#include "common/result.h"
#include "platform/http_client.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace kw::commands {

inline constexpr std::string_view kUpdaterLog = "torva_explorer_lib::commands::updater";
inline constexpr std::string_view kDownloadProgressEvent = "kw-update-download-progress";

struct UpdaterEnvironment {
  std::string ca_file;  // empty: the system's CA bundle
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds download_stall_timeout{60'000};
  // No installer comes near these; they keep a wrong or endless reply from
  // filling the disk or the memory.
  uint64_t download_limit = uint64_t{2} << 30;
  size_t check_reply_limit = size_t{512} << 10;
  platform::SteadyNow steady_now = std::chrono::steady_clock::now;
  std::function<std::chrono::system_clock::time_point()> wall_now = std::chrono::system_clock::now;
  std::function<Result<std::filesystem::path, std::string>()> temp_dir;
  std::function<Result<std::filesystem::path, std::string>()> current_exe;
  std::function<Result<void, std::string>(const std::filesystem::path&)> open_with_default;
  // Starts a console program without a window and without waiting for it.
  std::function<Result<void, std::string>(const std::filesystem::path& program, const std::vector<std::string>& args)>
      start_hidden;
  // Whether start_hidden can start the program at all; asked before any
  // script is written, so a hand-over that cannot happen leaves none behind.
  std::function<Result<void, std::string>(const std::filesystem::path& program)> can_start_hidden;
  // The installer types handed over here, as lower-case file extensions
  // without the dot ("msi", "exe"); none where no hand-over can run.
  std::function<std::vector<std::string>()> installer_types;
};

// This machine's: the system clock, CA bundle and temporary folder, the
// desktop's default handler; no Windows hand-over, so no installer type.
UpdaterEnvironment machine_updater_environment();

// The registered environment, else the machine's.
const UpdaterEnvironment& updater_environment(shell::AppHandle& app);

// Installers whose digest a download checked in this run, by full path.
class VerifiedInstallers {
 public:
  void remember(const std::filesystem::path& path, std::string sha256);
  void forget(const std::filesystem::path& path);
  std::optional<std::string> digest_of(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::string> digests_;  // guarded by mutex_
};

// The downloads in progress, so that a person's cancel reaches them.
class RunningDownloads {
 public:
  // One download, counted as running for the mark's lifetime; `id` (empty:
  // none) names it for a cancel, which may have come already.
  class Mark {
   public:
    Mark(RunningDownloads& all, std::string id);
    ~Mark();
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    bool cancelled() const { return cancelled_; }
    // Holds the final name `name` for this download once no other running
    // download of this process holds it, waiting for that one to end; false
    // when this download was cancelled first.
    bool hold_name(const std::filesystem::path& name);

   private:
    friend class RunningDownloads;
    RunningDownloads& all_;
    std::string id_;
    std::filesystem::path name_;  // guarded by all_.mutex_; empty: none held
    std::atomic<bool> cancelled_{false};
  };

  // Cancels every running download; false when none was running.
  bool cancel_all();
  // Cancels the download named `id`; one that has not started yet is
  // remembered and ends as it starts. True when it was running.
  bool cancel(const std::string& id);

 private:
  // A page asks for a download and may cancel it before the command has
  // started; ids are fresh per download, so only the last few matter.
  static constexpr size_t kRememberedCancels = 16;

  std::mutex mutex_;
  std::condition_variable changed_;             // a name freed, a download cancelled
  std::vector<Mark*> running_;                  // guarded by mutex_
  std::deque<std::string> cancelled_early_;     // guarded by mutex_
};

Result<VersionCheckInvokeResponse, std::string> check_for_update(shell::AppHandle& app,
                                                                 const VersionCheckInvokeRequest& req);

// `download_id` names the download for cancel_installer_download.
Result<DownloadInstallerResult, std::string> download_installer(shell::AppHandle& app, const std::string& url,
                                                                const std::string& expected_sha256,
                                                                uint64_t expected_size, const std::string& filename,
                                                                const std::optional<std::string>& download_id = {});

Result<std::string, std::string> open_updates_dir(shell::AppHandle& app);

// Start-up upkeep: removes the download temporaries a killed program left in
// `updates` (only files named as this program names them, and only those
// whose lock no running download holds). Makes no folder.
void remove_leftover_downloads(shell::AppHandle& app);

// Ends the running download (its temporary file removed); false when none
// ran. With `download_id`, only that download, also one not started yet.
bool cancel_installer_download(shell::AppHandle& app, const std::optional<std::string>& download_id = {});

std::vector<std::string> installer_types(shell::AppHandle& app);

Result<void, std::string> launch_installer(shell::AppHandle& app, const std::string& path,
                                           const std::optional<InstallerReportContext>& report_ctx);

void register_updater_commands(shell::Dispatcher& d);

}  // namespace kw::commands
