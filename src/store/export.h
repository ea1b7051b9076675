// Export: resources of one workspace written out to an ordinary folder as
// folders and files named after them. Stored files are copied file to
// file; a conflict policy decides what happens to an existing file; per-file
// failures are collected, never fatal. Reads the index only.
//
// Invariants:
//  1. Every file counted as copied or renamed is in the target when the
//     export ends: a second file for a place the same export already wrote
//     is a clash like a file found there (skipped, renamed, or, when
//     overwriting, a failure).
//  2. Nothing is written outside the target: folders are opened one below
//     the other without following links, and each file is written through
//     the descriptor its temporary file was made with and renamed relative
//     to its opened folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "records/record.h"
#include "sqlite/connection.h"

namespace kw::store {

enum class ExportConflictPolicy { Skip, Overwrite, Rename };

struct ExportError {
  enum class Kind { Sqlite, Io, WorkspaceNotFound, TargetNotDirectory, Validation };
  Kind kind = Kind::Validation;
  std::string detail;
  std::string text() const;
};

struct ExportFailure {
  std::string rel_path;
  std::string reason;

  static constexpr std::string_view record_name = "ExportFailure";
  static auto fields() {
    using records::field;
    return std::tuple{field("relPath", &ExportFailure::rel_path), field("reason", &ExportFailure::reason)};
  }
};

struct ExportReport {
  uint64_t total_files = 0;
  uint64_t copied = 0;
  uint64_t skipped = 0;
  uint64_t renamed = 0;
  std::vector<ExportFailure> failed;
  unsigned __int128 elapsed_ms = 0;
  std::string target_dir;
  // Files counted as copied or renamed that are in place, but whose folder
  // the drive did not confirm it saved.
  std::vector<ExportFailure> warnings;
  // Temporary files left on the target because they could not be removed
  // (a drive pulled or turned read-only); removed at the next start or the
  // next export to this target.
  std::vector<std::string> leftovers;

  static constexpr std::string_view record_name = "ExportReport";
  static auto fields() {
    using records::field;
    using R = ExportReport;
    return std::tuple{field("totalFiles", &R::total_files), field("copied", &R::copied),
                      field("skipped", &R::skipped),        field("renamed", &R::renamed),
                      field("failed", &R::failed),          field("elapsedMs", &R::elapsed_ms),
                      field("targetDir", &R::target_dir),   field("warnings", &R::warnings),
                      field("leftovers", &R::leftovers)};
  }
};

struct ExportProgress {
  std::string phase;
  uint64_t completed = 0;
  uint64_t total = 0;
  std::string current_path;

  static constexpr std::string_view record_name = "ExportProgress";
  static auto fields() {
    using records::field;
    using P = ExportProgress;
    return std::tuple{field("phase", &P::phase), field("completed", &P::completed), field("total", &P::total),
                      field("currentPath", &P::current_path)};
  }
};

// Called after every file row, whatever its outcome.
using ExportProgressSink = std::function<void(const ExportProgress&)>;

// Exactly "skip", "overwrite" or "rename".
Result<ExportConflictPolicy, ExportError> parse_conflict_policy(std::string_view text);

Result<ExportReport, ExportError> export_resources(sqlite::Connection& db, const std::filesystem::path& profile_dir,
                                                   const std::string& workspace_id,
                                                   const std::vector<std::string>& resource_ids,
                                                   const std::filesystem::path& target_dir, ExportConflictPolicy policy,
                                                   const ExportProgressSink& progress);

}  // namespace kw::store
