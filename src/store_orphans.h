// Collection of what a killed or half-failed mutation leaves in a profile's
// folder, run in the background after the profile opens.
//
// Mutations write files first and commit rows after (import, deep copy) or
// commit rows first and touch files after (move, delete, workspace delete,
// text writes). A kill between the two halves leaves:
//   - temporary files ("*.kw-tmp-*") in blob folders: a text write whose row
//     was already stamped is completed, any other is removed;
//   - blob folders and manifests whose resource row lives in another
//     workspace (a cross-workspace move cut short): moved to that workspace
//     when it has none of its own;
//   - manifests that are empty or do not read as JSON (a write cut short):
//     written again from their rows;
//   - blob folders, manifests and workspace folders that no row names:
//     moved to "<profile>/.orphans/<YYYY-MM-DD>/" under their path within
//     the profile, never deleted.
// Every move is logged.
//
// Invariants:
//  1. Each decision is taken and carried out under the AppState lock while
//     the profile is still the active one, so it never races a mutation and
//     never pairs this folder with another profile's index.
//  2. The lock is taken for one batch of entries at a time, so commands are
//     not held up by a large profile.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "app_state.h"
#include "profile_state.h"
#include "shell/app_handle.h"

namespace kw::store {

inline constexpr std::string_view kOrphansDir = ".orphans";

struct OrphanReport {
  size_t temp_files_removed = 0;
  size_t writes_completed = 0;
  size_t moves_completed = 0;
  size_t quarantined = 0;
  size_t manifests_repaired = 0;
  bool stopped = false;  // the profile stopped being active
};

// Runs one collection on the calling thread. `date` names the quarantine
// folder.
OrphanReport collect_orphans(AppState& db, ProfileState& profile, const std::filesystem::path& profile_dir,
                             const std::string& date);

// Starts a collection as a background task of the application.
void start_orphan_collection(shell::AppHandle& app, AppState& db, ProfileState& profile,
                             const std::filesystem::path& profile_dir);

}  // namespace kw::store
