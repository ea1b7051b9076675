/*
 * Answers the read-side commands by running one query under the database lock and turning its
 * failure into plain text. Four of the bodies go through with_db, which takes the lock, opens a
 * read snapshot and unwraps the result. The preview also needs the profile folder, so it opens a
 * profile session instead. The registration at the end binds each body to its command name and
 * gives the template filter one set of guards shared by its calls.
 */
#include "commands/queries.h"

#include <memory>

#include "commands/filter.h"
#include "commands/profile_guard.h"

namespace kw::commands {

namespace {

constexpr std::string_view kPoisoned = "db lock poisoned: ";
// Used by the placement history alone; its poisoned-lock text is shorter than that of the other
// queries, so the two prefixes are not interchangeable for a caller that compares texts.
constexpr std::string_view kPoisonedPlacement = "db lock: ";

// Runs `work` with the locked connection; a poisoned lock answers `prefix`
// and the lock's text, a query failure its display text.
template <class Work>
auto with_db(AppState& state, std::string_view prefix, Work&& work)
    -> QueryAnswer<std::decay_t<decltype(std::forward<Work>(work)(std::declval<sqlite::Connection&>()).value())>> {
  // Declared before the snapshot and so destroyed after it: the snapshot ends while the connection
  // is still locked.
  auto db = state.db.lock();
  if (!db) return err(std::string(prefix) + db.error());
  // Opened before the work starts, so that it spans every statement of a query that runs several.
  sqlite::ReadSnapshot snapshot(***db);
  auto result = std::forward<Work>(work)(***db);
  if (!result) return err(result.error().text());
  // The value is moved out before the snapshot and the lock are released, in that order.
  return std::move(result).value();
}

}  // namespace

QueryAnswer<query::NodePage<query::SearchHit>> search_resource_nodes(AppState& state, const std::string& workspace_id,
                                                                const std::string& query,
                                                                const std::optional<std::string>& cursor,
                                                                const std::optional<int64_t>& limit,
                                                                const std::optional<bool>& folders_only) {
  return with_db(state, kPoisoned, [&](sqlite::Connection& db) {
    // An absent flag means files and folders alike are searched for, the same as an explicit
    // false; cursor and limit go on as given, absent or not.
    return query::search_resource_nodes(db, workspace_id, query, cursor, limit, folders_only.value_or(false));
  });
}

QueryAnswer<query::FolderOverview> query_folder_overview(AppState& state, const std::string& workspace_id,
                                                    const std::string& folder_path,
                                                    const std::optional<int64_t>& limit) {
  return with_db(state, kPoisoned, [&](sqlite::Connection& db) {
    return query::folder_overview_query(db, workspace_id, folder_path, limit);
  });
}

QueryAnswer<std::optional<query::ResourcePreview>> get_resource_preview(shell::AppHandle& app, AppState& state,
                                                                   const std::string& workspace_id,
                                                                   const std::string& resource_id) {
  // The session pairs the folder with the index under one lock. Taking them separately could join
  // one profile's row with another profile's files.
  auto session = open_profile_session(app, state);
  if (!session) return err(std::move(session).error());
  auto preview = query::get_resource_preview(session->db(), workspace_id, resource_id, session->profile_dir);
  if (!preview) return err(preview.error().text());
  // An empty optional is a successful answer and passes through as such; only a failed query
  // becomes an error text.
  return std::move(preview).value();
}

QueryAnswer<query::ResourceStats> aggregate_resource_stats(AppState& state, const std::string& workspace_id,
                                                      const std::string& group_by,
                                                      const std::optional<query::ResourceStatsFilter>& filter) {
  return with_db(state, kPoisoned, [&](sqlite::Connection& db) {
    // An absent filter is replaced by a default-constructed one, so the query takes a filter in
    // either case.
    return query::aggregate_resource_stats(db, workspace_id, group_by, filter.value_or(query::ResourceStatsFilter{}));
  });
}

QueryAnswer<std::vector<query::PlacementCorrection>> list_placement_corrections(AppState& state,
                                                                           const std::string& workspace_id,
                                                                           int64_t limit) {
  return with_db(state, kPoisonedPlacement, [&](sqlite::Connection& db) {
    return query::placement_corrections_query(db, workspace_id, limit);
  });
}

// The descriptors after each function pointer stand in the order of that function's parameters; a
// parameter added or moved in a body must be added or moved here too.
void register_query_commands(shell::Dispatcher& d) {
  using shell::Mode;
  using shell::arg;
  using shell::state;
  d.add(shell::command("search_resource_nodes", Mode::Sync, &search_resource_nodes, state<AppState>("state"),
                       arg<std::string>("workspaceId"), arg<std::string>("query"),
                       arg<std::optional<std::string>>("cursor"), arg<std::optional<int64_t>>("limit"),
                       arg<std::optional<bool>>("foldersOnly")));
  d.add(shell::command("query_folder_overview", Mode::Sync, &query_folder_overview, state<AppState>("state"),
                       arg<std::string>("workspaceId"), arg<std::string>("folderPath"),
                       arg<std::optional<int64_t>>("limit")));
  d.add(shell::command("get_resource_preview", Mode::Sync, &get_resource_preview, shell::app(),
                       state<AppState>("state"), arg<std::string>("workspaceId"), arg<std::string>("resourceId")));
  d.add(shell::command("aggregate_resource_stats", Mode::Sync, &aggregate_resource_stats, state<AppState>("state"),
                       arg<std::string>("workspaceId"), arg<std::string>("groupBy"),
                       arg<std::optional<query::ResourceStatsFilter>>("filter")));
  d.add(shell::command("list_placement_corrections", Mode::Sync, &list_placement_corrections,
                       state<AppState>("state"), arg<std::string>("workspaceId"), arg<int64_t>("limit")));
  // The command table owns the filter's cool-down and cache for the life of
  // the program; every call shares them.
  auto guards = std::make_shared<FilterGuards>();
  d.add(shell::command(
      "filter_resources_command", Mode::Sync,
      [guards](AppState& app_state, const query::FilterRequest& request) {
        // The lambda's copy of the shared pointer keeps the guards alive after this function
        // returns.
        return filter_resources_command(app_state, request, *guards);
      },
      state<AppState>("state"), arg<query::FilterRequest>("request")));
}

}  // namespace kw::commands
