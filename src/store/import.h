// Import of files given with their bytes: each file becomes a new file
// resource under the import folder, the folders on its relative path are
// found or created, the stored files and manifests are written and the rows
// go in, in one transaction committed after every file is on disk.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "queries/tree.h"
#include "records/record.h"
#include "sqlite/connection.h"
#include "store/mutation_error.h"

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

// One import fed in batches, all inside one transaction: memory is bounded
// by a batch whatever the number of files. Nothing is committed before
// finish(); a run that ends without it removes every stored file and
// manifest it wrote and rolls its rows back.
class ImportRun {
 public:
  // Full-text rows go in once this many rows wait for them, in one
  // statement, and the rest at the end. A statement writes out the
  // full-text table's pending terms, so fewer statements cost less; but
  // rows indexed along the way are indexed while stored files are still
  // being written rather than after them.
  static constexpr int64_t kFullTextRowsPerStatement = 16384;

  // Checks the workspace and the import folder, then opens the transaction.
  static MutResult<ImportRun> begin(sqlite::Connection& db, const std::filesystem::path& profile_dir,
                                    const std::string& workspace_id, const std::optional<std::string>& parent_id,
                                    int64_t full_text_rows_per_statement = kFullTextRowsPerStatement);
  ImportRun(ImportRun&&) noexcept;
  ImportRun& operator=(ImportRun&&) = delete;
  ~ImportRun();

  // Files in order: rows, stored files and their manifests. The run keeps
  // the batch until its stored files are written, which goes on while the
  // next batch is added, so their failure may be answered by that next add
  // or by finish.
  MutResult<void> add(std::vector<ImportFile> files);
  // The nodes of the folders created directly in the import folder and of
  // the files placed directly in it, in creation order.
  MutResult<std::vector<query::ResourceNode>> finish();

 private:
  class Importer;
  explicit ImportRun(std::unique_ptr<Importer> importer);
  std::unique_ptr<Importer> importer_;
};

// The nodes of the folders created directly in the import folder and of
// the files placed directly in it, in creation order.
MutResult<std::vector<query::ResourceNode>> import_resources(sqlite::Connection& db,
                                                             const std::filesystem::path& profile_dir,
                                                             ImportResourcesParams p);

}  // namespace kw::store
