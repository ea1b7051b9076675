// The application's fixed description: identity, its one window, the
// companion executable, the asset protocol and the embedded UI. Nothing of
// it is read at run time; the hosts are built from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/assets.h"

namespace kw::shell {

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string page;  // key of the embedded asset table, without its "/"
  std::string title;
  int width = 0;  // logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorated = true;
  bool file_drop = true;  // files dragged in reach the page as "kw-drag-drop"
};

struct AppConfig {
  AppIdentity identity;
  std::vector<WindowConfig> windows;
  // Executables installed beside the program, by their bundle path.
  std::vector<std::string> external_bins;
  bool asset_protocol = true;
};

struct AppContext {
  AppConfig config;
  const AssetTable* assets = nullptr;
  const WindowConfig& main_window() const { return config.windows.front(); }
};

inline constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

AppConfig app_config();

// Builds the context on a thread of its own with an 8 MiB stack and waits
// for it. Errors: "unable to create thread with 8MiB stack: <cause>", or the
// failure of the construction itself.
Result<AppContext, std::string> build_app_context();

}  // namespace kw::shell
