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

// Makes `folder` the user's alone: created with mode 0700 when missing
// (missing parents get the usual mode), an existing folder of the user's
// narrowed to 0700. A link, or a folder of another user, is left as it is.
// The error is the system's text.
Result<void, std::string> make_private_folder(const std::filesystem::path& folder);

}  // namespace kw::platform
