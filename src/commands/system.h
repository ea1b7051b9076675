// System commands that the native side answers itself: health, platform id,
// opening web addresses, paths and stored files with the desktop, revealing
// them in the file manager, the clipboard's file list and the local Ollama
// server.
//
// None keeps state between calls; the processes they start run on
// independently and are never waited for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/app_state.h"
#include "platform/clipboard.h"
#include "records/record.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace kw::commands {

// The project's version (its CMake project() line), which the web build reads too.
extern const std::string_view kAppVersion;

struct HealthInfo {
  bool ok = true;
  std::string backend;
  std::string version;
  std::string target;
  static constexpr std::string_view record_name = "HealthInfo";
  static auto fields() {
    using records::field;
    return std::tuple{field("ok", &HealthInfo::ok), field("backend", &HealthInfo::backend),
                      field("version", &HealthInfo::version), field("target", &HealthInfo::target)};
  }
};

HealthInfo health();
std::string get_platform_id();

// The trimmed address when it is http(s), else the refusal text.
Result<std::string, std::string> checked_external_url(std::string_view url);
Status open_external_url(const std::string& url);

// Folders are opened; anything else is shown selected in its folder, never
// opened, so the command cannot run a program.
Status open_path_in_explorer(const std::string& path);

Result<std::vector<std::string>, std::string> read_clipboard_file_paths(shell::AppHandle& app);
// The same list with what was left out of it and why (another host's files,
// entries past the list's bounds), for a page that says so.
Result<platform::FileList, std::string> read_clipboard_files(shell::AppHandle& app);

Status open_resource_in_local_app(shell::AppHandle& app, AppState& state, const std::string& workspace_id,
                                  const std::string& resource_id);
Status reveal_resource_in_file_manager(shell::AppHandle& app, AppState& state, const std::string& workspace_id,
                                       const std::string& resource_id);

// The Ollama executable: $LOCALAPPDATA/Programs/Ollama/ollama, else the
// first absolute PATH folder that holds an entry named "ollama"; empty and
// relative PATH parts are skipped, so the current folder is never searched.
std::optional<std::filesystem::path> find_ollama(const char* local_app_data, const char* path_var);
Result<std::string, std::string> start_ollama_service();

std::string open_failed_message(const std::filesystem::path& path, const std::string& error);
std::string reveal_failed_message(const std::string& error);

void register_system_commands(shell::Dispatcher& d);

}  // namespace kw::commands
