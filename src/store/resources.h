// Creating, updating, moving and deleting resources of a workspace.
//
// Each operation checks everything before it changes anything, runs its
// index changes in one transaction and does its file work (manifests,
// stored files) after the commit, except the creates, which write the
// manifest first, and update_resource, which renames the stored file just
// before its commit. Answers are read back after the commit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "queries/tree.h"
#include "records/record.h"
#include "sqlite/connection.h"
#include "store/mutation_error.h"
#include "store/rows.h"

namespace kw::store {

struct CreateResourceParams {
  std::string workspace_id;
  std::optional<std::string> parent_id;
  std::string name;
  std::string type;
  std::optional<std::string> icon;
  std::optional<std::string> mime_type;

  static constexpr std::string_view record_name = "CreateResourceParams";
  static auto fields() {
    using records::field;
    using P = CreateResourceParams;
    return std::tuple{field("workspaceId", &P::workspace_id), field("parentId", &P::parent_id),
                      field("name", &P::name),               field("type", &P::type),
                      field("icon", &P::icon),               field("mimeType", &P::mime_type)};
  }
};

struct UpdateResourceParams {
  std::string workspace_id;
  std::string resource_id;
  std::optional<std::string> name;
  std::optional<std::string> icon;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> description;

  static constexpr std::string_view record_name = "UpdateResourceParams";
  static auto fields() {
    using records::field;
    using P = UpdateResourceParams;
    return std::tuple{field("workspaceId", &P::workspace_id), field("resourceId", &P::resource_id),
                      field("name", &P::name),                field("icon", &P::icon),
                      field("tags", &P::tags),                field("description", &P::description)};
  }
};

struct MoveResourceParams {
  std::string resource_id;
  std::string target_workspace_id;
  std::optional<std::string> target_parent_id;

  static constexpr std::string_view record_name = "MoveResourceParams";
  static auto fields() {
    using records::field;
    using P = MoveResourceParams;
    return std::tuple{field("resourceId", &P::resource_id), field("targetWorkspaceId", &P::target_workspace_id),
                      field("targetParentId", &P::target_parent_id)};
  }
};

MutResult<query::ResourceNode> create_resource(sqlite::Connection& db, const std::filesystem::path& profile_dir,
                                               const CreateResourceParams& p);
// The two halves of create_resource, for a create that writes a stored
// file between them (files first, rows after: a kill leaves at worst a blob
// folder that no row names, which the collection at the next open sets
// aside). The row, checked but not inserted, carries the new id.
MutResult<NewResourceRow> new_resource_row(sqlite::Connection& db, const CreateResourceParams& p);
// Writes the row's manifest, then inserts the row in one transaction.
MutResult<query::ResourceNode> insert_new_resource(sqlite::Connection& db, const std::filesystem::path& profile_dir,
                                                   const NewResourceRow& row);
MutResult<query::ResourceNode> update_resource(sqlite::Connection& db, const std::filesystem::path& profile_dir,
                                               const UpdateResourceParams& p);
MutResult<query::ResourceNode> move_resource(sqlite::Connection& db, const std::filesystem::path& profile_dir,
                                             const MoveResourceParams& p);
// The number of rows deleted, each listed id with everything below it (an
// id listed twice counts twice).
MutResult<uint64_t> delete_resources(sqlite::Connection& db, const std::filesystem::path& profile_dir,
                                     const std::string& workspace_id, const std::vector<std::string>& resource_ids);

}  // namespace kw::store
