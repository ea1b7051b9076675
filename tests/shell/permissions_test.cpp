/*
 * Checks which command names may be called from the page. Names that begin with "plugin:" are
 * shell operations and pass only when the grant lists them; other names pass this check
 * unexamined. The tests take the rule from three sides: chosen names with their verdicts, the
 * grant's own list, and the commands the program registers.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <set>

#include "commands/registry.h"

namespace kw::shell {
namespace {

TEST(Permissions, ShellOperationsAreCheckedAgainstTheMainWindowGrant) {
  struct Row {
    const char* command;
    bool allowed;
  };
  // The last three rows are malformed: no bar, no plugin name, and a second bar. They still begin
  // with "plugin:", so they are refused like an operation that is not granted.
  for (const auto& row : std::vector<Row>{
           {"plugin:window|inner_size", true},
           {"plugin:window|is_maximized", true},
           {"plugin:window|internal_toggle_maximize", true},
           {"plugin:window|set_size", false},
           {"plugin:window|close", false},
           {"plugin:window|set_focus", false},
           {"plugin:window|create", false},
           {"plugin:webview|set_webview_zoom", false},
           {"plugin:webview|print", false},
           {"plugin:webview|webview_size", true},
           {"plugin:app|version", true},
           {"plugin:app|app_hide", false},
           {"plugin:app|set_app_theme", false},
           {"plugin:event|listen", true},
           {"plugin:path|join", true},
           {"plugin:dialog|open", true},
           {"plugin:dialog|save", true},
           {"plugin:dialog|message", true},
           {"plugin:dialog|ask", false},
           {"plugin:shell|execute", false},
           {"plugin:shell|spawn", false},
           {"plugin:shell|open", false},
           {"plugin:shell|kill", false},
           {"plugin:log|log", false},
           {"plugin:window", false},
           {"plugin:|open", false},
           {"plugin:dialog|open|x", false},
       }) {
    auto verdict = check_permission(row.command);
    EXPECT_EQ(bool(verdict), row.allowed) << row.command;
    if (!verdict) {
      EXPECT_EQ(verdict.error(), std::string("Command ") + row.command + " not allowed by ACL");
    }
  }
}

// Adding or removing a granted operation means changing this count. The set drops duplicates, so
// equal sizes prove that no name is listed twice.
TEST(Permissions, TheGrantHoldsNinetyOneOperationsOnce) {
  auto ops = granted_operations();
  EXPECT_EQ(ops.size(), 91u);
  EXPECT_EQ(std::set<std::string>(ops.begin(), ops.end()).size(), ops.size());
  for (const auto& op : ops) EXPECT_TRUE(check_permission(op)) << op;
}

TEST(Permissions, TheProgramsOwnCommandsAreNeverRefused) {
  Dispatcher d;
  commands::register_all_commands(d);
  ASSERT_FALSE(d.names().empty());
  for (auto name : d.names()) {
    EXPECT_FALSE(is_shell_operation(name)) << name;
    EXPECT_TRUE(check_permission(name)) << name;
  }
  // The prefix must match exactly: "plugin" lacks the colon and "Plugin:" differs in case, so
  // neither is held to the grant. Names that no command has pass here too.
  for (std::string_view name : {"", "no_such_command", "plugin", "Plugin:window|set_size"}) {
    EXPECT_TRUE(check_permission(name)) << name;
  }
}

}  // namespace
}  // namespace kw::shell
