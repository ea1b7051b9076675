// File-name rules shared by the dispatcher and the parsers: the extension
// is the text after the final component's last ".", except for names like
// ".profile" (only a leading ".") and "..", which have none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kw::docparse {

// Raw bytes of the extension; empty for a name ending in ".".
std::optional<std::string> raw_extension(const std::filesystem::path& path);

// The extension lower-cased in ASCII; none when absent or not valid UTF-8.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

// The final component without its last extension, when valid UTF-8.
std::optional<std::string> file_stem_utf8(const std::filesystem::path& path);

}  // namespace kw::docparse
