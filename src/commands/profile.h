// The commands of the data profiles and the index: switch, bind, unload,
// the active profile, pending legacy data, the legacy state.json import and
// the database health report.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "index/app_state.h"
#include "index/database.h"
#include "index/legacy_import.h"
#include "shell/app_handle.h"
#include "shell/dispatcher.h"

namespace kw::commands {

// The health of the connection in AppState; the path reported is the active
// profile's index, else `index.sqlite` in the data root, else the bare name.
Result<db::DbHealth, std::string> db_health(shell::AppHandle& app, AppState& state);

// Imports a legacy state.json into the active profile; a blank or absent
// source path means the built-in one.
Result<legacy::LegacyMigrationReport, std::string> migrate_legacy_state(shell::AppHandle& app, AppState& state,
                                                                        const std::optional<std::string>& source_path);

void register_profile_commands(shell::Dispatcher& d);

}  // namespace kw::commands
