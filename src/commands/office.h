// The office-document commands: creation from Markdown, find-and-replace,
// formatting, and the backup list and restore.
#pragma once

#include "shell/dispatcher.h"

namespace kw::commands {

void register_office_commands(shell::Dispatcher& d);

}  // namespace kw::commands
