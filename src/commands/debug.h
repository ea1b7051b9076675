// Commands that exist only in builds with the tests (KW_TESTS), so that the
// browser tests can make the native side emit an event on request. Builds
// for use (scripts/build) do not contain them, so no page can reach them.
#pragma once

#include "shell/dispatcher.h"

namespace kw::commands {

// `debug_emit_event` (`text` text): emits "kw-debug-echo" with {"text"}.
void register_debug_commands(shell::Dispatcher& d);

}  // namespace kw::commands
