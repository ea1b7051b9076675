// The crash log: `crash.log` in the data root, only ever appended to.
//
// One entry per call: "=== <now_rfc3339> ===\n", the message unchanged, and
// "\n\n", so a blank line separates entries.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace kw {

// Creates the data root when missing; returns the log's path.
Result<std::filesystem::path, std::error_code> append_crash_log(const std::filesystem::path& data_root,
                                                               std::string_view message);

}  // namespace kw
