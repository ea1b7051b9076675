// Export writes a person's files outside the store, each one beside its
// place under a temporary name and renamed over it, so a kill leaves the
// old file or the new one. The temporary files a kill leaves behind are
// found again through a journal in the profile: each running export lists
// there every temporary file before it makes it, and the next open of the
// profile removes what the journals of ended exports name.
//
//   <profile>/.export-journals/<uuid>   paths, each followed by a NUL byte
//
// Invariants:
//  1. A journal is locked (flock) by its export for as long as the export
//     runs; one that can be locked belongs to an export that ended.
//  2. Only entries named like an export's temporary file
//     (".<name>.kw-export-XXXXXX") and that are regular files are ever
//     removed, whatever a journal holds.
//  3. An entry stays until its file is known to be gone: renamed into
//     place, removed, or missing from a folder that is there. A drive that
//     was pulled or turned read-only keeps the entries of what is left on
//     it, tried again at each start and at each export to that target.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "common/result.h"
#include "common/unique_fd.h"

namespace kw::store {

inline constexpr std::string_view kExportJournalsDir = ".export-journals";
inline constexpr std::string_view kExportTempMarker = ".kw-export-";

// ".<name>.kw-export-" and six letters or digits; the name is cut so the
// whole fits a folder entry.
bool is_export_temp_name(std::string_view file_name);

class ExportJournal {
 public:
  static Result<ExportJournal, std::error_code> begin(const std::filesystem::path& profile_dir);
  ExportJournal(ExportJournal&&) noexcept = default;
  ExportJournal& operator=(ExportJournal&&) = delete;
  // The journal goes once every temporary file it names was renamed or
  // removed; it stays, for the next start, while any may be left.
  ~ExportJournal();

  // A new, empty temporary file made exclusively, never through a link, in
  // the opened folder `dir_fd` (whose path is `folder`) for the file
  // `dest_name` there, after noting its path in the journal: its name and
  // the descriptor it was made with, which the export writes through.
  struct Temp {
    std::string name;
    UniqueFd fd;
  };
  // New files follow the umask, as those of `cp` do.
  Result<Temp, std::error_code> make_temp_in(int dir_fd, const std::filesystem::path& folder,
                                             std::string_view dest_name);
  // The temporary file `name` of `folder` was renamed into place.
  void placed(const std::filesystem::path& folder, std::string_view name);
  // Removes the temporary file `name` of the opened folder `dir_fd` (whose
  // path is `folder`); answers the error that keeps it there (a drive
  // pulled or read-only), none once it is gone.
  std::error_code discard(int dir_fd, const std::filesystem::path& folder, std::string_view name);

 private:
  ExportJournal(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
  // Temporary files made and not yet known to be gone.
  std::unordered_set<std::string> outstanding_;
};

// Removes the temporary files that the journals of ended exports name (only
// those below `under`, when given); a journal goes once nothing it names is
// left, else it keeps what is. Answers the number of files removed.
size_t remove_export_leftovers(const std::filesystem::path& profile_dir, const std::filesystem::path& under = {});

}  // namespace kw::store
