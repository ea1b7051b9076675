// Import of a legacy `state.json` workspace tree into the active profile.
//
// The file is a JSON list of workspaces, each with a nested tree of folder
// and file nodes; the stored files lie in the `workspaces` folder beside it.
// The import inserts rows and full-text rows in one transaction, writes the
// manifests and copies the stored files into the profile's workspace
// folders, then renames the source to `state.json.legacy`.
//
// Invariants:
//  1. The whole file is read and checked before anything is written.
//  2. Ids and storage paths from the file become path parts only when they
//     name entries inside their base folder; anything else is skipped with a
//     warning, so nothing is written outside the profile.
//  3. A failure rolls the transaction back; files already written stay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "records/record.h"
#include "sqlite/connection.h"

namespace kw::legacy {

struct LegacyNode {
  std::string id;
  std::string name;
  std::string type;
  std::optional<std::string> icon;
  std::optional<std::string> resource_kind;
  std::optional<std::string> mime_type;
  std::optional<std::string> extension;
  std::optional<uint64_t> raw_size_bytes;
  std::optional<std::string> rel_path;
  std::optional<std::string> storage_path;
  std::optional<std::string> updated_at;
  std::optional<std::string> ai_state;
  std::optional<std::string> security_state;
  std::optional<std::string> sensitivity;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> sha256;
  std::optional<std::vector<LegacyNode>> children;

  static constexpr std::string_view record_name = "LegacyNode";
  static auto fields() {
    using records::field;
    using N = LegacyNode;
    return std::tuple{field("id", &N::id),
                      field("name", &N::name),
                      field("type", &N::type),
                      field("icon", &N::icon),
                      field("resourceKind", &N::resource_kind),
                      field("mimeType", &N::mime_type),
                      field("extension", &N::extension),
                      field("rawSizeBytes", &N::raw_size_bytes),
                      field("relPath", &N::rel_path),
                      field("storagePath", &N::storage_path),
                      field("updatedAt", &N::updated_at),
                      field("aiState", &N::ai_state),
                      field("securityState", &N::security_state),
                      field("sensitivity", &N::sensitivity),
                      field("tags", &N::tags),
                      field("sha256", &N::sha256),
                      field("children", &N::children)};
  }
};

struct LegacyWorkspace {
  std::string id;
  std::string name;
  std::string type;
  std::optional<std::string> icon;
  std::optional<std::string> description;
  std::optional<std::string> section;
  std::optional<bool> star;
  std::vector<LegacyNode> children;

  static constexpr std::string_view record_name = "LegacyWorkspace";
  static auto fields() {
    using records::field;
    using W = LegacyWorkspace;
    return std::tuple{field("id", &W::id),
                      field("name", &W::name),
                      field("type", &W::type),
                      field("icon", &W::icon),
                      field("description", &W::description),
                      field("section", &W::section),
                      field("star", &W::star),
                      field("children", &W::children).otherwise({})};
  }
};

struct LegacyMigrationReport {
  std::string source_path;
  bool already_migrated = false;
  uint32_t workspaces_inserted = 0;
  uint32_t workspaces_skipped = 0;
  uint32_t resources_inserted = 0;
  uint32_t resources_skipped = 0;
  uint32_t blobs_copied = 0;
  uint32_t blobs_missing = 0;
  uint32_t manifests_written = 0;
  std::optional<std::string> legacy_renamed_to;
  std::vector<std::string> warnings;

  static constexpr std::string_view record_name = "LegacyMigrationReport";
  static auto fields() {
    using records::field;
    using R = LegacyMigrationReport;
    return std::tuple{field("sourcePath", &R::source_path),
                      field("alreadyMigrated", &R::already_migrated),
                      field("workspacesInserted", &R::workspaces_inserted),
                      field("workspacesSkipped", &R::workspaces_skipped),
                      field("resourcesInserted", &R::resources_inserted),
                      field("resourcesSkipped", &R::resources_skipped),
                      field("blobsCopied", &R::blobs_copied),
                      field("blobsMissing", &R::blobs_missing),
                      field("manifestsWritten", &R::manifests_written),
                      field("legacyRenamedTo", &R::legacy_renamed_to),
                      field("warnings", &R::warnings)};
  }
};

struct LegacyMigrationError {
  enum class Kind { NotFound, InvalidJson, Io, Sqlite, Json, Db };
  Kind kind = Kind::Io;
  std::string detail;

  // "legacy state.json not found at ...", "invalid legacy state.json: ...",
  // "io: ...", "sqlite: ...", "json: ...", "db: ...".
  std::string text() const;
};

template <class T>
using LegacyResult = Result<T, LegacyMigrationError>;

// The built-in source: the program's folder, "..", "..", "backend", "data",
// "state.json".
std::filesystem::path default_legacy_source();

LegacyResult<LegacyMigrationReport> migrate_legacy_state(sqlite::Connection& db, const std::filesystem::path& source,
                                                         const std::filesystem::path& profile_dir);

}  // namespace kw::legacy
