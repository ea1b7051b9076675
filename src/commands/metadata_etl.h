// The nine extraction commands: each takes the database lock ("db lock: "
// when poisoned), calls one template or extraction operation and answers
// its value or its error's display text. None takes the profile guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "index/app_state.h"
#include "metadata/etl_mutations.h"
#include "shell/dispatcher.h"

namespace kw::etl {

// Answers the template as a value, not merely a success flag, so the caller can go on with what
// etl_upsert_template returned.
Result<ExtractionTemplate, std::string> etl_upsert_template_command(AppState& state, const UpsertTemplateParams& params);
Result<std::string, std::string> etl_delete_template_command(AppState& state, const std::string& template_id);
Result<std::vector<ExtractionTemplate>, std::string> etl_list_templates_command(AppState& state,
                                                                               const std::string& workspace_id);
// Success can still hold none, so check the Result first and then the optional.
Result<std::optional<ExtractionTemplate>, std::string> etl_get_template_by_id_command(AppState& state,
                                                                                     const std::string& template_id);
// Needs the workspace as well as the name, whereas the look-up by id takes the id alone.
Result<std::optional<ExtractionTemplate>, std::string> etl_get_template_by_name_command(
    AppState& state, const std::string& workspace_id, const std::string& name);
Result<Extraction, std::string> etl_put_extraction_command(AppState& state, const PutExtractionParams& params);
Result<std::vector<Extraction>, std::string> etl_list_extractions_by_resource_command(AppState& state,
                                                                                     const std::string& resource_id);
// The limit is optional here, while the listing by resource has none at all.
Result<std::vector<Extraction>, std::string> etl_list_extractions_by_template_command(
    AppState& state, const std::string& template_id, const std::optional<int64_t>& limit);
// The count is signed and arrives inside a Result, so a failed count is an error and not a 0.
Result<int64_t, std::string> etl_count_extractions_by_template_command(AppState& state, const std::string& template_id);

// Binds the functions above to a dispatcher; a new command declared here also needs its entry
// there to be reachable by name.
void register_etl_commands(shell::Dispatcher& d);

}  // namespace kw::etl
