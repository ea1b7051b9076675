// Data profiles: the layout under the data root, the start-up move of the
// old layout, and switching, binding and unloading a profile.
//
//   <data root>/profiles/<key>/index.sqlite        one profile's index
//   <data root>/profiles/<key>/workspaces/         its workspace folders
//   <data root>/profiles/_pending-legacy/          old-layout data not yet bound
//   <data root>/profiles/.migrated-v101            "1": the old layout is handled
//   <data root>/profiles/.legacy-bound             the key that took the legacy data
//
// Invariants:
//  1. A profile's folder and its index are installed together: ProfileState
//     changes while the AppState lock is held, so a command that reads the
//     folder under that lock sees the folder of the installed index.
//  2. An index always moves together with its -wal and -shm files, and they
//     move before it, so a failed move never strands committed pages.
//  3. A profile key names one folder directly under `profiles`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "index/app_state.h"
#include "index/profile_state.h"
#include "records/record.h"
#include "shell/app_handle.h"

namespace kw::profiles {

namespace fs = std::filesystem;

fs::path profiles_dir(const fs::path& data_root);
fs::path pending_legacy_dir(const fs::path& data_root);
fs::path migrated_marker_path(const fs::path& data_root);
fs::path legacy_bound_marker_path(const fs::path& data_root);

// Moves an old-layout index and workspaces folder into _pending-legacy, once.
// Fails with the operating system's text.
Status migrate_legacy_layout(const fs::path& data_root);

bool has_pending_legacy_data(const fs::path& data_root);
// No index file and no entry in `workspaces`.
bool is_profile_empty(const fs::path& profile_dir);

// "user-" and at least one more byte, with no "/", "\", ".." or NUL after it.
bool is_valid_profile_key(std::string_view key);
std::string invalid_profile_key_text(std::string_view key);

void set_active_profile(ProfileState& profile, const std::string& key, const fs::path& dir);
void clear_active_profile(ProfileState& profile);
Result<std::optional<std::string>, std::string> active_profile(ProfileState& profile);

struct SwitchProfileRequest {
  std::string profile_key;
  static constexpr std::string_view record_name = "SwitchProfileRequest";
  static auto fields() { return std::tuple{records::field("profileKey", &SwitchProfileRequest::profile_key)}; }
};

struct BindLegacyRequest {
  std::string profile_key;
  static constexpr std::string_view record_name = "BindLegacyRequest";
  static auto fields() { return std::tuple{records::field("profileKey", &BindLegacyRequest::profile_key)}; }
};

struct SwitchProfileResult {
  bool ok = true;
  bool pending_legacy_available = false;
  static constexpr std::string_view record_name = "SwitchProfileResult";
  static auto fields() {
    return std::tuple{records::field("ok", &SwitchProfileResult::ok),
                      records::field("pendingLegacyAvailable", &SwitchProfileResult::pending_legacy_available)};
  }
};

struct BindLegacyResult {
  bool moved = false;
  static constexpr std::string_view record_name = "BindLegacyResult";
  static auto fields() { return std::tuple{records::field("moved", &BindLegacyResult::moved)}; }
};

struct PendingLegacyStatus {
  bool has_pending = false;
  bool already_bound = false;
  static constexpr std::string_view record_name = "PendingLegacyStatus";
  static auto fields() {
    return std::tuple{records::field("hasPending", &PendingLegacyStatus::has_pending),
                      records::field("alreadyBound", &PendingLegacyStatus::already_bound)};
  }
};

struct ActiveProfile {
  std::optional<std::string> profile_key;
  static constexpr std::string_view record_name = "ActiveProfile";
  static auto fields() { return std::tuple{records::field("profileKey", &ActiveProfile::profile_key)}; }
};

Result<SwitchProfileResult, std::string> switch_data_profile(shell::AppHandle& app, AppState& db, ProfileState& profile,
                                                             const std::string& key);
Result<BindLegacyResult, std::string> bind_pending_legacy(shell::AppHandle& app, AppState& db, ProfileState& profile,
                                                          const std::string& key);
Status unload_data_profile(AppState& db, ProfileState& profile);
Result<PendingLegacyStatus, std::string> has_pending_legacy(shell::AppHandle& app);

}  // namespace kw::profiles
