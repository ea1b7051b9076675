// The one table of every command the page may call.
#pragma once

#include "shell/dispatcher.h"

namespace kw::commands {

void register_all_commands(shell::Dispatcher& d);

}  // namespace kw::commands
