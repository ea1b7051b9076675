// Import of files given with their bytes: each file becomes a new file
// resource under the import folder, the folders on its relative path are
// found or created, the rows go in in one transaction, and the stored files
// and manifests are written after the commit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mutation_error.h"
#include "queries.h"
#include "records/record.h"
#include "sqlite/connection.h"

namespace kw::store {

struct ImportFile {
  std::string file_name;
  std::optional<std::string> mime_type;
  std::optional<uint64_t> size;
  std::optional<std::string> relative_path;
  records::Bytes bytes;

  static constexpr std::string_view record_name = "ImportFile";
  static auto fields() {
    using records::field;
    using F = ImportFile;
    return std::tuple{field("fileName", &F::file_name), field("mimeType", &F::mime_type), field("size", &F::size),
                      field("relativePath", &F::relative_path), field("bytes", &F::bytes)};
  }
};

struct ImportResourcesParams {
  std::string workspace_id;
  std::optional<std::string> parent_id;
  std::vector<ImportFile> files;

  static constexpr std::string_view record_name = "ImportResourcesParams";
  static auto fields() {
    using records::field;
    using P = ImportResourcesParams;
    return std::tuple{field("workspaceId", &P::workspace_id), field("parentId", &P::parent_id),
                      field("files", &P::files)};
  }
};

// The nodes of the folders created directly in the import folder and of
// the files placed directly in it, in creation order.
MutResult<std::vector<query::ResourceNode>> import_resources(sqlite::Connection& db,
                                                             const std::filesystem::path& profile_dir,
                                                             const ImportResourcesParams& p);

}  // namespace kw::store
