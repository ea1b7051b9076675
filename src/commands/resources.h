// The commands of the resource store and its tree queries: workspaces,
// resources, import, copy, export, stored text, the editor log, and the
// expansion of dropped paths. Each body takes the profile guard where it
// touches files, then the database lock for the whole of its work, and
// answers its operation's error as one text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app_state.h"
#include "common/result.h"
#include "queries.h"
#include "records/record.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace kw::commands {

struct ExpandedPath {
  std::string abs_path;
  std::string relative_path;

  static constexpr std::string_view record_name = "ExpandedPath";
  static auto fields() {
    using records::field;
    return std::tuple{field("absPath", &ExpandedPath::abs_path), field("relativePath", &ExpandedPath::relative_path)};
  }
};

// Regular files only; a folder is walked depth first in listing order and
// its files get "<folder name>/<path below it>". Never fails.
std::vector<ExpandedPath> expand_paths_recursive(const std::vector<std::string>& paths);

// The first registered media type for the path's extension, if any.
std::optional<std::string> media_type_for(const std::string& path);

Result<std::vector<query::ResourceNode>, std::string> import_files_from_paths(
    shell::AppHandle& app, AppState& state, const std::string& workspace_id, const std::optional<std::string>& parent_id,
    const std::vector<std::string>& paths, const std::optional<std::vector<std::string>>& relative_paths);

void register_resource_commands(shell::Dispatcher& d);

}  // namespace kw::commands
