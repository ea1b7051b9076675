// Creating, changing and deleting workspaces: the `workspaces` row, the
// workspace folder and its manifest `.torva/workspace.json`. The row is
// all-or-nothing; the folder and manifest follow after the commit on a
// best-effort basis and their failures are only printed to standard error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "queries/tree.h"
#include "records/record.h"
#include "sqlite/connection.h"
#include "store/mutation_error.h"

namespace kw::store {

struct CreateWorkspaceParams {
  std::string name;
  std::string type;
  std::optional<std::string> icon;
  std::optional<std::string> description;
  std::optional<bool> locked;

  static constexpr std::string_view record_name = "CreateWorkspaceParams";
  static auto fields() {
    using records::field;
    using P = CreateWorkspaceParams;
    return std::tuple{field("name", &P::name), field("type", &P::type).otherwise("personal"), field("icon", &P::icon),
                      field("description", &P::description), field("locked", &P::locked)};
  }
};

struct UpdateWorkspaceParams {
  std::string workspace_id;
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> icon;
  std::optional<std::string> description;

  static constexpr std::string_view record_name = "UpdateWorkspaceParams";
  static auto fields() {
    using records::field;
    using P = UpdateWorkspaceParams;
    return std::tuple{field("workspaceId", &P::workspace_id), field("name", &P::name), field("type", &P::type),
                      field("icon", &P::icon), field("description", &P::description)};
  }
};

struct WorkspaceManifest {
  std::string description;
  std::string icon;
  std::string id;
  std::string name;
  std::string section;
  bool star = false;
  std::string type;
  std::string updated_at;

  static constexpr std::string_view record_name = "WorkspaceManifest";
  static auto fields() {
    using records::field;
    using M = WorkspaceManifest;
    return std::tuple{field("description", &M::description), field("icon", &M::icon), field("id", &M::id),
                      field("name", &M::name),  field("section", &M::section), field("star", &M::star),
                      field("type", &M::type),  field("updated_at", &M::updated_at)};
  }
};

inline constexpr std::string_view kWorkspaceManifestPath = ".torva/workspace.json";

// "shares" for "shared", "workspaces" for any other type.
std::string section_for_type(std::string_view type);
std::string workspace_manifest_text(const WorkspaceManifest& m);

MutResult<query::WorkspaceNode> create_workspace(sqlite::Connection& db, const std::filesystem::path& profile_dir,
                                                 const CreateWorkspaceParams& p);
// The same under an id the caller chose (the browser-mode page names its
// own workspaces); the id becomes a folder name, so only letters, digits,
// '-', '_' and '.' are taken.
MutResult<query::WorkspaceNode> create_workspace_with_id(sqlite::Connection& db,
                                                         const std::filesystem::path& profile_dir,
                                                         const std::string& id, const CreateWorkspaceParams& p);
bool is_usable_workspace_id(std::string_view id);
MutResult<query::WorkspaceNode> update_workspace(sqlite::Connection& db, const std::filesystem::path& profile_dir,
                                                 const UpdateWorkspaceParams& p);
MutResult<void> delete_workspace(sqlite::Connection& db, const std::filesystem::path& profile_dir,
                                 const std::string& workspace_id);
// One entry of the workspace list, with its whole tree.
MutResult<query::WorkspaceNode> load_workspace_node(sqlite::Connection& db, const std::string& workspace_id);

}  // namespace kw::store
