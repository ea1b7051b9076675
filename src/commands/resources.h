// The commands of the resource store and its tree queries: workspaces,
// resources, import, copy, export, stored text, the editor log, and the
// expansion of dropped paths. Each body takes the profile guard where it
// touches files, then the database lock for the whole of its work, and
// answers its operation's error as one text.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "index/app_state.h"
#include "queries/tree.h"
#include "records/record.h"
#include "shell/app_handle.h"
#include "shell/arg_limits.h"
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

// Bounds of expand_paths_recursive. What it answers goes to the page and
// comes back as an import's list of paths, so the entries it looks at
// (files, folders and others) stop at that list's bound. Each folder level
// of the walk holds its folder open: 256 levels stay well inside the usual
// limit of 1024 open files, and far deeper than people nest folders.
// A folder as large as a disk holds far more entries than the bound, and
// listing up to the bound alone takes seconds on a busy machine: the walk
// is also refused once it has taken `time` by `now`'s clock.
// The import of a folder walks it with the same depth limit.
inline constexpr size_t kMaxWalkDepth = 256;
struct ExpandBounds {
  using Clock = std::chrono::steady_clock;
  size_t entries = shell::kMaxSelectionItems;
  size_t depth = kMaxWalkDepth;
  std::chrono::milliseconds time{1500};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Regular files only; a folder is walked depth first in listing order and
// its files get "<folder name>/<path below it>". Refused, with nothing
// answered, past any bound and at a folder it cannot list.
Result<std::vector<ExpandedPath>, std::string> expand_paths_recursive(const std::vector<std::string>& paths,
                                                                      const ExpandBounds& bounds = {});

// The first registered media type for the path's extension, if any.
std::optional<std::string> media_type_for(const std::string& path);

// Every path and walked entry that cannot be read refuses the import as a
// whole, naming how many and why: its answer, a list of nodes, has no room
// for what was left out. A folder deeper than kMaxWalkDepth is refused.
Result<std::vector<query::ResourceNode>, std::string> import_files_from_paths(
    shell::AppHandle& app, AppState& state, const std::string& workspace_id, const std::optional<std::string>& parent_id,
    const std::vector<std::string>& paths, const std::optional<std::vector<std::string>>& relative_paths);

void register_resource_commands(shell::Dispatcher& d);

}  // namespace kw::commands
