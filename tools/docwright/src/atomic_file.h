// Replacing a file so that readers see either the old bytes or the new,
// never a mix: temporary file in the same folder, flushed, renamed over.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace kw::docwright {

// `path` may be a symbolic link: the file it leads to is replaced. The new
// file keeps the old one's permission bits. With `no_replace` an existing
// file is refused and left alone.
Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes, bool no_replace);

}  // namespace kw::docwright
