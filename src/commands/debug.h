// Commands that exist only in builds with the tests (KW_TESTS), so that the
// browser and process tests can make the native side emit an event or fail
// outside every command guard on request. Builds
// for use (scripts/build) do not contain them, so no page can reach them.
#pragma once

#include "shell/dispatcher.h"

namespace kw::commands {

// `debug_emit_event` (`text` text): emits "kw-debug-echo" with {"text"}.
// `debug_claim_installer_types` (`types` list of texts): the updater treats
// those installer types as handed over on this machine; once per run.
// `debug_fail_outside_command` (`text` text): throws `text` on a thread of
// its own, which ends the process through the panic hook.
void register_debug_commands(shell::Dispatcher& d);

}  // namespace kw::commands
