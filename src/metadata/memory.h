// What the system remembers about a workspace's resources, as the memory
// commands see it: the operation log read back (recall), stored metadata
// removed (forget), the metadata of one resource (view) and of a whole
// workspace written as one document (export).
//
// Invariants:
//  1. Forget never removes a row of the domain "user".
//  2. Nothing here writes the database except forget's one DELETE.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/operations.h"
#include "sqlite/connection.h"

namespace kw::metadata {

inline constexpr int64_t kRecallDefaultLimit = 20;
inline constexpr int64_t kRecallMaxLimit = 100;
inline constexpr std::chrono::seconds kRecallDefaultWindow{86'400};

// The workspace's log entries at or after `since` (the last day, in whole
// seconds, when absent), newest first, at most `limit` (20 when absent,
// within 1..100).
sqlite::Res<std::vector<MetaOperation>> list_meta_operations(sqlite::Connection& db, std::string_view workspace_id,
                                                             std::optional<MetaOperationKind> kind,
                                                             const std::optional<std::string>& since,
                                                             std::optional<int64_t> limit);

// Deletes non-"user" metadata rows: of every resource of the workspace, or
// of one resource (only `metadata_kind` when given). The number deleted.
sqlite::Res<int64_t> delete_resource_metadata(sqlite::Connection& db, std::string_view workspace_id,
                                              const std::optional<std::string>& resource_id,
                                              const std::optional<std::string>& metadata_kind, bool full_workspace);

// The metadata rows of one resource, by kind text in byte order.
sqlite::Res<std::vector<MetadataRecord>> resource_metadata_rows(sqlite::Connection& db, std::string_view resource_id);

struct MemoryExport {
  std::string text;  // the pretty-printed document
  uint64_t count = 0;
};

// The export document of the workspace's metadata rows (with their
// resources), newest update first, narrowed to the listed domains and
// kinds when those lists are given and not empty.
sqlite::Res<MemoryExport> build_memory_export(sqlite::Connection& db, std::string_view workspace_id,
                                              const std::optional<std::vector<std::string>>& domains,
                                              const std::optional<std::vector<std::string>>& kinds);

}  // namespace kw::metadata
