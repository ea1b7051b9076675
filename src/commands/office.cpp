/*
 * Binds the office-document functions to the command names and arguments they are called by. It
 * holds no logic of its own: each entry names a function and lists its bindings in parameter
 * order, with the app handle and the shared state ahead of the caller's arguments.
 */
#include "commands/office.h"

#include "commands/office/create.h"
#include "commands/office/edit.h"
#include "commands/office/format.h"
#include "commands/office/recovery.h"

namespace kw::commands {

void register_office_commands(shell::Dispatcher& d) {
  using shell::app;
  using shell::arg;
  using shell::Mode;
  using shell::state;
  d.add(shell::command("create_office_from_markdown", Mode::Sync, &office::create_office_from_markdown, app(),
                       state<AppState>("state"), arg<office::CreateOfficeFromMarkdownParams>("params")));
  // Takes its arguments one by one instead of as a single record. findText and replaceText share a
  // type, so exchanging them would compile and reverse the replacement.
  d.add(shell::command("edit_office_document", Mode::Async, &office::edit_office_document, app(),
                       state<AppState>("state"), arg<std::string>("workspaceId"), arg<std::string>("resourceId"),
                       arg<std::string>("operation"), arg<std::optional<std::string>>("findText"),
                       arg<std::optional<std::string>>("replaceText"), arg<std::optional<bool>>("caseSensitive")));
  d.add(shell::command("format_office_document", Mode::Async, &office::format_office_document, app(),
                       state<AppState>("state"), arg<office::FormatOfficeParams>("params")));
  d.add(shell::command("recovery_list_backups", Mode::Sync, &office::recovery_list_backups, app(),
                       state<AppState>("state"), arg<std::string>("workspaceId"), arg<std::string>("resourceId")));
  d.add(shell::command("recovery_restore_backup", Mode::Sync, &office::recovery_restore_backup, app(),
                       state<AppState>("state"), arg<office::RestoreBackupParams>("params")));
}

}  // namespace kw::commands
