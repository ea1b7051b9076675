// Shared between the updater's own files.
#pragma once

#include <filesystem>
#include <string>

#include "commands/updater/updater.h"

namespace kw::commands {

// The program the hand-over scripts are started through.
inline constexpr std::string_view kHandOverShell = "cmd.exe";

// The app's record of verified installers, made on first use.
VerifiedInstallers& verified_installers(shell::AppHandle& app);

// The app's running downloads, made on first use.
RunningDownloads& running_downloads(shell::AppHandle& app);

// `updates` under the data root, created with its parents.
Result<std::filesystem::path, std::string> updates_dir(shell::AppHandle& app);

}  // namespace kw::commands
