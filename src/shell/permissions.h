// Which of the shell's own operations the page may call.
//
// The shell's operations are named "plugin:<area>|<operation>" (the window's
// "plugin:window|set_size", the dialogs' "plugin:dialog|open"). The window
// `main` holds one grant: the core default set and the dialog plugin's
// default set. Everything else of the shell is refused: operations that
// change a window or web view, the application's hide/show/theme/data-store
// operations, every operation of the child-process plugin, logging.
//
// The program's own commands are not shell operations: this table never
// refuses one; the dispatcher alone decides about them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kw::shell {

bool is_shell_operation(std::string_view command);

// Ok, or "Command <name> not allowed by ACL".
Status check_permission(std::string_view command);

// The granted operations in their "plugin:<area>|<operation>" form.
std::vector<std::string> granted_operations();

}  // namespace kw::shell
