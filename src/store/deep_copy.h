// Deep copy: a file, or a folder with everything below it, copied to a
// target workspace and folder as new rows with new ids, new paths, their
// own full-text rows, manifests and copies of the stored files. The source
// is not changed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "queries/tree.h"
#include "records/record.h"
#include "sqlite/connection.h"
#include "store/mutation_error.h"

namespace kw::store {

struct DeepCopyResourceParams {
  std::string resource_id;
  std::string target_workspace_id;
  std::optional<std::string> target_parent_id;
  std::optional<std::string> target_name;

  static constexpr std::string_view record_name = "DeepCopyResourceParams";
  static auto fields() {
    using records::field;
    using P = DeepCopyResourceParams;
    return std::tuple{field("resourceId", &P::resource_id), field("targetWorkspaceId", &P::target_workspace_id),
                      field("targetParentId", &P::target_parent_id), field("targetName", &P::target_name)};
  }
};

MutResult<query::ResourceNode> deep_copy_resource(sqlite::Connection& db, const std::filesystem::path& profile_dir,
                                                  const DeepCopyResourceParams& p);

}  // namespace kw::store
