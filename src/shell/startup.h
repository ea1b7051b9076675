// The start-up hook: everything the commands rely on before the first one
// arrives.
//
//   1. data root, made the user's alone (fatal: exit 1, no crash-log
//      entry; also for a folder refused by make_private_folder)
//   2. old-layout move      (fatal: exit 4, crash-log entry)
//   3. ProfileState, empty
//   4. in-memory index      (fatal: exit 2, crash-log entry)
//   5. AppState holding it
//   6. backend-data folder  (failure only logged)
//
// A fatal failure writes its crash-log entry before the dialog is shown,
// and the entry carries exactly the dialog's text.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"
#include "index/database.h"
#include "shell/app_handle.h"

namespace kw::startup {

struct StartupFailure {
  int exit_code = 0;
  std::string message;  // the dialog text
};

using MemoryDatabaseOpener = std::function<db::DbResult<db::ConnectionPtr>()>;

// Steps 1 to 6; a fatal failure comes back with its exit code and text,
// its crash-log entry already written.
Result<void, StartupFailure> prepare_app(shell::AppHandle& app,
                                         const MemoryDatabaseOpener& open_memory = db::open_memory_database);

// Shows the failure's dialog and ends the process with its exit code.
[[noreturn]] void end_startup(const StartupFailure& failure);

// The hook every host runs once, right after it has made the AppHandle.
void setup_app(shell::AppHandle& app);

}  // namespace kw::startup
