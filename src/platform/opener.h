// Handing paths and web addresses to the desktop.
//
// Invariants:
//  1. A file is only ever handed to the application that the desktop
//     registered for its type (GIO's default handler); the program never
//     executes a file, a script or a .desktop entry itself, whatever its
//     permissions or name.
//  2. Nothing here waits for the started application.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace kw::platform {

// Opens an http(s) address with the default browser.
Result<void, std::string> open_url(const std::string& url);

// Opens a file or folder with its default application.
Result<void, std::string> open_path(const std::filesystem::path& path);

// Shows a file selected in its folder: the file manager's D-Bus ShowItems
// when one answers, else the folder is opened.
Result<void, std::string> reveal_path(const std::filesystem::path& path);

}  // namespace kw::platform
