// The list of files on the clipboard.
//
// Only a host with a display has a clipboard; it registers its reader as the
// managed state `Clipboard`. Without one (headless, serve) the list is empty.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kw::platform {

struct Clipboard {
  // The copied files' absolute paths, or the failure's diagnostic text.
  std::function<Result<std::vector<std::string>, std::string>()> read_file_paths;
};

// Absolute paths of the "file:" entries of a text/uri-list (RFC 2483:
// CRLF or LF lines, "#" comments); other schemes and malformed entries are
// left out.
std::vector<std::string> paths_from_uri_list(std::string_view text);

// The same for x-special/gnome-copied-files: a first line "copy" or "cut",
// then one URI per line.
std::vector<std::string> paths_from_gnome_copied_files(std::string_view text);

}  // namespace kw::platform
