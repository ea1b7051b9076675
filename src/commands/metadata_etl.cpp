/*
 * Exposes the extraction template and extraction operations as commands on the shared application
 * state. A command hands a small lambda to with_db or look_up, which locks the state's database,
 * runs the lambda on the connection and turns the outcome into a Result with a text error. The two
 * helpers differ in what a failed operation looks like to the caller: with_db passes its text on,
 * while look_up reports only a failed lock. register_etl_commands then ties the functions to their
 * outward names and arguments.
 */
#include "commands/metadata_etl.h"

namespace kw::etl {

namespace {

// Runs `work` on the locked connection; its error becomes its display text.
template <class Work>
auto with_db(AppState& state, Work&& work)
    -> Result<std::decay_t<decltype(work(std::declval<sqlite::Connection&>()).value())>, std::string> {
  // The guard is a local, so the lock is held while `work` runs and until the answer has been
  // built, then released on every way out.
  auto db = state.db.lock();
  if (!db) return err("db lock: " + db.error());
  // The first star opens the Result, the other two go through the guard to the connection.
  auto result = work(***db);
  if (!result) return err(result.error().text());
  // Moves the value out of the local result, so a long list of rows is not copied on its way to
  // the caller.
  return std::move(result).value();
}

// The look-ups of one template hide every failure as none.
template <class Work>
Result<std::optional<ExtractionTemplate>, std::string> look_up(AppState& state, Work&& work) {
  auto db = state.db.lock();
  if (!db) return err("db lock: " + db.error());
  // What `work` returns becomes the success value as it stands. A none therefore cannot tell a
  // caller whether the template is absent or the read failed.
  return work(***db);
}

}  // namespace

// The lambda captures `params` by reference, here and in the commands below. That holds because
// the helper calls it before returning; a helper that kept the lambda for later would leave the
// reference dangling.
Result<ExtractionTemplate, std::string> etl_upsert_template_command(AppState& state, const UpsertTemplateParams& params) {
  return with_db(state, [&](sqlite::Connection& db) { return etl_upsert_template(db, params); });
}

Result<std::string, std::string> etl_delete_template_command(AppState& state, const std::string& template_id) {
  return with_db(state, [&](sqlite::Connection& db) { return delete_extraction_template(db, template_id); });
}

Result<std::vector<ExtractionTemplate>, std::string> etl_list_templates_command(AppState& state,
                                                                               const std::string& workspace_id) {
  return with_db(state, [&](sqlite::Connection& db) { return list_extraction_templates(db, workspace_id); });
}

Result<std::optional<ExtractionTemplate>, std::string> etl_get_template_by_id_command(AppState& state,
                                                                                     const std::string& template_id) {
  return look_up(state, [&](sqlite::Connection& db) { return get_extraction_template_by_id(db, template_id); });
}

Result<std::optional<ExtractionTemplate>, std::string> etl_get_template_by_name_command(
    AppState& state, const std::string& workspace_id, const std::string& name) {
  return look_up(state,
                 [&](sqlite::Connection& db) { return get_extraction_template_by_name(db, workspace_id, name); });
}

Result<Extraction, std::string> etl_put_extraction_command(AppState& state, const PutExtractionParams& params) {
  return with_db(state, [&](sqlite::Connection& db) { return etl_put_extraction(db, params); });
}

Result<std::vector<Extraction>, std::string> etl_list_extractions_by_resource_command(AppState& state,
                                                                                     const std::string& resource_id) {
  return with_db(state, [&](sqlite::Connection& db) { return list_extractions_by_resource(db, resource_id); });
}

// The limit is handed on untouched, none included, so its meaning and bounds are settled by
// list_extractions_by_template.
Result<std::vector<Extraction>, std::string> etl_list_extractions_by_template_command(
    AppState& state, const std::string& template_id, const std::optional<int64_t>& limit) {
  return with_db(state, [&](sqlite::Connection& db) { return list_extractions_by_template(db, template_id, limit); });
}

Result<int64_t, std::string> etl_count_extractions_by_template_command(AppState& state, const std::string& template_id) {
  return with_db(state, [&](sqlite::Connection& db) { return count_extractions_by_template(db, template_id); });
}

void register_etl_commands(shell::Dispatcher& d) {
  using shell::arg;
  using shell::Mode;
  using Text = std::string;
  // Makes a new state binding at each call, so each registration below gets its own.
  auto state = [] { return shell::state<AppState>("state"); };
  // Bindings follow the order of the function's parameters: the state first, then the named
  // arguments.
  d.add(shell::command("etl_upsert_template", Mode::Sync, &etl_upsert_template_command, state(),
                       arg<UpsertTemplateParams>("params")));
  d.add(shell::command("etl_delete_template", Mode::Sync, &etl_delete_template_command, state(),
                       arg<Text>("templateId")));
  d.add(shell::command("etl_put_extraction", Mode::Sync, &etl_put_extraction_command, state(),
                       arg<PutExtractionParams>("params")));
  d.add(shell::command("etl_list_templates", Mode::Sync, &etl_list_templates_command, state(),
                       arg<Text>("workspaceId")));
  // Both arguments are text, so swapping them would still compile and would look up the workspace
  // id as a name. Keep workspaceId first, as in the function.
  d.add(shell::command("etl_get_template_by_name", Mode::Sync, &etl_get_template_by_name_command, state(),
                       arg<Text>("workspaceId"), arg<Text>("name")));
  d.add(shell::command("etl_get_template_by_id", Mode::Sync, &etl_get_template_by_id_command, state(),
                       arg<Text>("templateId")));
  d.add(shell::command("etl_list_extractions_by_resource", Mode::Sync, &etl_list_extractions_by_resource_command,
                       state(), arg<Text>("resourceId")));
  // The optional type has to match the function's third parameter, which can be none.
  d.add(shell::command("etl_list_extractions_by_template", Mode::Sync, &etl_list_extractions_by_template_command,
                       state(), arg<Text>("templateId"), arg<std::optional<int64_t>>("limit")));
  d.add(shell::command("etl_count_extractions_by_template", Mode::Sync, &etl_count_extractions_by_template_command,
                       state(), arg<Text>("templateId")));
}

}  // namespace kw::etl
