// Where the per-user application data lives on this platform.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace kw::platform {

inline constexpr const char* kAppIdentifier = "com.torva.explorer";

// The roaming application-data folder: $XDG_DATA_HOME, else
// $HOME/.local/share; "unknown path" when neither is set.
Result<std::filesystem::path, std::string> roaming_data_dir();

// The data root: the roaming folder joined with the identifier.
Result<std::filesystem::path, std::string> app_data_root();

}  // namespace kw::platform
