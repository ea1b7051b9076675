// Command bodies and bindings of the read-side queries: search, folder
// overview, preview, statistics, placement history and the template filter.
// Each body takes the database lock for its whole call and answers the
// query's result or its error's display text, unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "index/app_state.h"
#include "queries/overview.h"
#include "queries/placement.h"
#include "queries/preview.h"
#include "queries/search.h"
#include "queries/stats.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace kw::commands {

// The answer of a query command: the value, or a text ready to be shown. The query's typed error
// does not go beyond the command body.
template <class T>
using QueryAnswer = Result<T, std::string>;

// An absent cursor or limit is handed to the query as absent; an absent folders_only counts as
// false.
QueryAnswer<query::NodePage<query::SearchHit>> search_resource_nodes(AppState& state, const std::string& workspace_id,
                                                                const std::string& query,
                                                                const std::optional<std::string>& cursor,
                                                                const std::optional<int64_t>& limit,
                                                                const std::optional<bool>& folders_only);

// Runs under the database lock and a read snapshot; an absent limit is left for the query to
// settle.
QueryAnswer<query::FolderOverview> query_folder_overview(AppState& state, const std::string& workspace_id,
                                                    const std::string& folder_path,
                                                    const std::optional<int64_t>& limit);

// Needs the app handle because it reads the active profile's folder too, so it refuses when no
// profile is active. An empty optional is a success, not an error.
QueryAnswer<std::optional<query::ResourcePreview>> get_resource_preview(shell::AppHandle& app, AppState& state,
                                                                   const std::string& workspace_id,
                                                                   const std::string& resource_id);

// An absent filter is the same as a default-constructed one.
QueryAnswer<query::ResourceStats> aggregate_resource_stats(AppState& state, const std::string& workspace_id,
                                                      const std::string& group_by,
                                                      const std::optional<query::ResourceStatsFilter>& filter);

// The limit is required here, and a poisoned lock is reported with the prefix "db lock: " instead
// of "db lock poisoned: ".
QueryAnswer<std::vector<query::PlacementCorrection>> list_placement_corrections(AppState& state,
                                                                           const std::string& workspace_id,
                                                                           int64_t limit);

// Also creates the state shared by the calls of the template filter, so a second registration
// would start a separate one.
void register_query_commands(shell::Dispatcher& d);

}  // namespace kw::commands
