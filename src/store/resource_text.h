// A file resource's stored text and file facts: read it, write it, bring
// the row's size and time up to date from the file, and keep its archival
// record. These bodies take the profile guard and the database lock
// themselves and answer with plain error texts.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "common/result.h"
#include "index/app_state.h"
#include "records/record.h"
#include "shell/app_handle.h"

namespace kw::store {

inline constexpr uint64_t kTextLimitBytes = 10'485'760;
inline constexpr uint64_t kArchivalLimitBytes = 65'536;

struct ResourceFileStat {
  std::string resource_id;
  int64_t size_bytes = 0;
  std::string updated_at;
  bool changed = false;

  static constexpr std::string_view record_name = "ResourceFileStat";
  static auto fields() {
    using records::field;
    using S = ResourceFileStat;
    return std::tuple{field("resourceId", &S::resource_id), field("sizeBytes", &S::size_bytes),
                      field("updatedAt", &S::updated_at), field("changed", &S::changed)};
  }
};

struct ArchivalJsonResult {
  std::string resource_id;
  std::optional<std::string> archival_json;

  static constexpr std::string_view record_name = "ArchivalJsonResult";
  static auto fields() {
    using records::field;
    return std::tuple{field("resourceId", &ArchivalJsonResult::resource_id),
                      field("archivalJson", &ArchivalJsonResult::archival_json)};
  }
};

struct ResourceBlob {
  std::string kind;
  std::string name;
  // The resource's path in its workspace: what error texts name, since they
  // reach the model and the person, who know nothing of the data folder.
  std::string rel_path;
  std::filesystem::path path;
  // None until the resource was first given content: a file created empty
  // has no stored file yet.
  std::optional<int64_t> size_bytes;
};

// The row's kind, name and workspace path and its stored file's path, or
// "resource not found: workspace=..., id=...".
Result<ResourceBlob, std::string> lookup_resource_blob(sqlite::Connection& db, const std::filesystem::path& profile_dir,
                                                       const std::string& workspace_id, const std::string& resource_id);

// The row's size and time set, as after every change of its stored file.
sqlite::Done update_size_and_time(sqlite::Connection& db, int64_t size, const std::string& time,
                                  const std::string& resource_id, const std::string& workspace_id);
// A stored file's modification time in whole seconds, as its row keeps it
// once read back from the file; now when it lies before the epoch.
std::string modification_time_text(const struct stat& st);

// What kept a stamped replacement from happening: the row could not be read
// or stamped, or the file could not be renamed into place.
using StampedRenameError = std::variant<sqlite::Error, std::error_code>;

// Puts a file's new text in place so that a kill at any moment leaves a row
// and a file that agree, now or once the profile's next open ran
// (store/orphans.h): `temp`, a sibling of `target` named for `time`, is
// renamed over `target` only after the row took `size` and `time`. When the
// row cannot be stamped, or the rename fails, the temporary file goes and
// the row keeps (or gets back) its former size and time. `after_stamp` runs
// between the stamp and the rename.
Result<void, StampedRenameError> stamp_row_and_rename(sqlite::Connection& db, const std::string& resource_id,
                                                      const std::string& workspace_id, int64_t size,
                                                      const std::string& time, const std::filesystem::path& temp,
                                                      const std::filesystem::path& target,
                                                      const std::function<void()>& after_stamp = {});

// A file resource never given content reads as empty text; one whose
// stored file cannot be found is an error.
Result<std::string, std::string> read_resource_text(shell::AppHandle& app, AppState& state,
                                                    const std::string& workspace_id, const std::string& resource_id);
// The refusal of a write whose expected SHA-256 no longer matches the stored
// file: another writer (a second window on the same file) came in between.
inline constexpr std::string_view kChangedSinceReadText = "stored file changed since it was read";

// With `expected_sha256` (lower-case hex of the text the writer last read or
// wrote), the content replaces the stored file only while the file still
// holds that text; a missing file holds the empty text.
Result<ResourceFileStat, std::string> write_resource_text(shell::AppHandle& app, AppState& state,
                                                          const std::string& workspace_id,
                                                          const std::string& resource_id, const std::string& content,
                                                          const std::optional<std::string>& expected_sha256 = {});
Result<ResourceFileStat, std::string> reread_resource_metadata(shell::AppHandle& app, AppState& state,
                                                               const std::string& workspace_id,
                                                               const std::string& resource_id);
// The same on a given profile's index, for work that began in a profile
// no longer active (commands::finish_in_profile).
Result<ResourceFileStat, std::string> reread_resource_metadata_in(sqlite::Connection& conn,
                                                                  const std::filesystem::path& profile_dir,
                                                                  const std::string& workspace_id,
                                                                  const std::string& resource_id);
Result<ArchivalJsonResult, std::string> set_resource_archival_json(AppState& state, const std::string& workspace_id,
                                                                   const std::string& resource_id,
                                                                   const std::string& archival_json);

}  // namespace kw::store
