// Collection of what a killed or half-failed mutation leaves in a profile's
// folder, run in the background after the profile opens.
//
// Mutations write files first and commit rows after (import, deep copy) or
// commit rows first and touch files after (move, delete, workspace delete,
// text writes). A kill between the two halves leaves:
//   - temporary files ("*:kw-tmp-*", and the office tool's ".*:docwright-*",
//     names no stored file can have) in blob folders: a text write whose row was already stamped is
//     completed, any other written before the collection began is removed
//     (a backup or snapshot copy cut short among them);
//   - a row whose size is not its stored file's (an office change whose row
//     a kill kept from being told): the file's size and time put in it;
//     never a smaller size: a file shorter than its row lost bytes in a
//     power cut, and is listed, with a warning, in
//     "<profile>/.orphans/<YYYY-MM-DD>/shorter-than-their-rows.txt";
//   - blob folders and manifests whose resource row lives in another
//     workspace (a cross-workspace move cut short): moved to that workspace
//     when it has none of its own;
//   - manifests that do not describe their rows (a write cut short, or a
//     move or rename whose rewrite of the manifests a kill prevented):
//     written again from their rows; a stored file under its former name
//     (a rename cut short) is given the row's name;
//   - blob folders, manifests and workspace folders that no row names but
//     whose manifest is whole (a lost transaction: store/recovery.h): their
//     rows put back from the manifests, unless a deletion's journal names
//     them or the journal of a batch cut short before its commit does
//     (store/batch_journal.h);
//   - other blob folders, manifests and workspace folders that no row
//     names: moved to "<profile>/.orphans/<YYYY-MM-DD>/" under their path
//     within the profile, never deleted;
//   - temporary files of an export beside a person's files: removed, as
//     the export's journal in the profile names them
//     (store/export_journal.h).
// Every move is logged.
//
// Invariants:
//  1. Each decision is taken and carried out under the AppState lock while
//     the profile is still the active one, so it never races a mutation and
//     never pairs this folder with another profile's index.
//  2. Background work never holds up what a person asked for: the folders
//     are listed and looked into without the lock; the lock is held for one
//     read of a batch's rows, and for the few entries that need a change, a
//     few milliseconds at a time; after each hold the collection waits at
//     least as long, so a command waiting for the lock takes it.
//  3. A profile whose last session closed cleanly after a finished
//     collection is not collected again (db::IndexSession): only a kill, a
//     crash or a collection cut short can have left anything behind.
//  4. Quitting never waits for the collection: once the program is ending
//     it stops at its next batch (or entry, while listing) and the session
//     stays unswept, so the next open collects again: after a clean close
//     from the entry after the last batch it finished (store/
//     collection_resume.h), after a kill from the beginning.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "index/app_state.h"
#include "index/database.h"
#include "index/profile_state.h"
#include "shell/app_handle.h"

namespace kw::store {

inline constexpr std::string_view kOrphansDir = ".orphans";
inline constexpr std::string_view kShortFilesListing = "shorter-than-their-rows.txt";

struct OrphanReport {
  size_t temp_files_removed = 0;
  size_t writes_completed = 0;
  size_t moves_completed = 0;
  size_t quarantined = 0;
  size_t manifests_repaired = 0;
  size_t sizes_repaired = 0;
  size_t short_files = 0;  // shorter than their rows: listed, their rows kept
  size_t workspaces_recovered = 0;  // put back from their workspace.json
  size_t resources_recovered = 0;   // put back from their manifests
  size_t manifests_read = 0;  // while the folders were listed, without the lock
  bool stopped = false;  // the profile stopped being active or the program is ending
};

// Where a collection begins: after the resume point that one cut short
// left, or at the first entry (the resume point is then dropped).
enum class CollectFrom { Beginning, ResumePoint };

// Runs one collection on the calling thread. `date` names the quarantine
// folder. A stop requested on `ending` stops it at its next step.
// `after_batch`, when given, is called without the lock after each batch of
// entries with the number of entries judged so far. Each finished batch
// but the last saves a resume point; a collection that finishes removes it.
OrphanReport collect_orphans(AppState& db, ProfileState& profile, const std::filesystem::path& profile_dir,
                             const std::string& date, std::stop_token ending = {},
                             const std::function<void(size_t)>& after_batch = {},
                             CollectFrom from = CollectFrom::Beginning);

// Starts a collection as a background task of the application, unless the
// session's open found the folder collected and cleanly closed; it resumes
// where the last one stopped when the last session closed cleanly; marks the
// session swept when the collection finishes, not when the program's
// ending stopped it.
void start_orphan_collection(shell::AppHandle& app, AppState& db, ProfileState& profile,
                             const std::filesystem::path& profile_dir, std::shared_ptr<db::IndexSession> session);

}  // namespace kw::store
