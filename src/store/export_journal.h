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
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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
  // The journal goes: every temporary file it names is renamed or removed
  // by then.
  ~ExportJournal();

  // A new, empty temporary file made exclusively, never through a link, in
  // the opened folder `dir_fd` (whose path is `folder`) for the file
  // `dest_name` there, after noting its path in the journal: its name and
  // the descriptor it was made with, which the export writes through.
  struct Temp {
    std::string name;
    UniqueFd fd;
  };
  Result<Temp, std::error_code> make_temp_in(int dir_fd, const std::filesystem::path& folder,
                                             std::string_view dest_name);

 private:
  ExportJournal(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

// Removes the temporary files that the journals of ended exports name, then
// those journals. Answers the number of files removed.
size_t remove_export_leftovers(const std::filesystem::path& profile_dir);

}  // namespace kw::store
