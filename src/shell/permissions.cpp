/*
 * Decides by table lookup whether a command name belongs to the shell and, if so, whether the page
 * may call it. The name is split into an area and an operation; the area picks a row of a constant
 * grant table and the operation must stand in that row's list, else the command is refused. The
 * listing of granted names walks the same table, so a change to a row shows in both. Nothing here
 * changes at run time, so calls need no order and no lock.
 */
#include "shell/permissions.h"

#include <array>
#include <span>

#include <fmt/format.h>

namespace kw::shell {

namespace {

// One row of the grant table. Both members are views, so what they point at must outlive the row:
// here string literals and the constant arrays below.
struct AreaGrant {
  std::string_view area;
  std::span<const std::string_view> operations;
};

constexpr std::string_view kApp[] = {"name",          "version",          "identifier",     "bundle_type",
                                     "shell_version", "register_listener", "remove_listener"};
constexpr std::string_view kEvent[] = {"listen", "unlisten", "emit", "emit_to"};
constexpr std::string_view kImage[] = {"new", "from_bytes", "from_path", "rgba", "size"};
constexpr std::string_view kMenu[] = {"new",         "append",          "prepend",
                                      "insert",      "remove",          "remove_at",
                                      "items",       "get",             "popup",
                                      "create_default", "set_as_app_menu", "set_as_window_menu",
                                      "text",        "set_text",        "is_enabled",
                                      "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                                      "set_as_help_menu_for_nsapp", "is_checked", "set_checked",
                                      "set_icon"};
constexpr std::string_view kPath[] = {"resolve", "resolve_directory", "normalize", "join",
                                      "dirname", "extname",           "basename",  "is_absolute"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {"new",         "get_by_id",         "remove_by_id",         "set_icon",
                                      "set_menu",    "set_tooltip",       "set_title",            "set_visible",
                                      "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "webview_position", "webview_size",
                                         "internal_toggle_devtools"};
constexpr std::string_view kWindow[] = {
    "get_all_windows", "scale_factor",      "inner_position",     "outer_position",     "inner_size",
    "outer_size",      "is_fullscreen",     "is_minimized",       "is_maximized",       "is_focused",
    "is_decorated",    "is_resizable",      "is_maximizable",     "is_minimizable",     "is_closable",
    "is_visible",      "is_enabled",        "is_always_on_top",   "title",              "theme",
    "current_monitor", "primary_monitor",   "monitor_from_point", "available_monitors", "cursor_position",
    "internal_toggle_maximize"};
constexpr std::string_view kDialog[] = {"message", "open", "save"};

// The row count is part of the type, so an eleventh row does not compile until the number is
// raised. A list declared above grants nothing until a row here names it.
constexpr std::array<AreaGrant, 10> kMainWindowGrant{{
    {"app", kApp},
    {"event", kEvent},
    {"image", kImage},
    {"menu", kMenu},
    {"path", kPath},
    {"resources", kResources},
    {"tray", kTray},
    {"webview", kWebview},
    {"window", kWindow},
    {"dialog", kDialog},
}};

constexpr std::string_view kPrefix = "plugin:";

// Whole names are compared, case included: "Title" does not match "title". An unknown area matches
// no row and ends in false.
bool granted(std::string_view area, std::string_view operation) {
  for (const auto& g : kMainWindowGrant) {
    if (g.area != area) continue;
    for (auto op : g.operations) {
      if (op == operation) return true;
    }
  }
  return false;
}

}  // namespace

bool is_shell_operation(std::string_view command) { return command.starts_with(kPrefix); }

// The first bar splits the name: "plugin:window|title" gives "window" and "title" and passes,
// "plugin:window|set_size" is refused because the list lacks it, and "plugin:window" is refused
// for having no bar.
Status check_permission(std::string_view command) {
  if (!is_shell_operation(command)) return {};
  std::string_view rest = command.substr(kPrefix.size());
  auto bar = rest.find('|');
  if (bar != std::string_view::npos && granted(rest.substr(0, bar), rest.substr(bar + 1))) return {};
  return err(fmt::format("Command {} not allowed by ACL", command));
}

std::vector<std::string> granted_operations() {
  std::vector<std::string> out;
  for (const auto& g : kMainWindowGrant) {
    for (auto op : g.operations) out.push_back(fmt::format("{}{}|{}", kPrefix, g.area, op));
  }
  return out;
}

}  // namespace kw::shell
