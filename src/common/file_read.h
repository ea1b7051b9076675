// Reading a whole file from outside without exceptions and without blocking.
//
// Stream reads throw on a read error (a folder, a device), and a throw while
// a lock is held poisons that lock for the rest of the run; a plain open of a
// named pipe waits for a writer that may never come. This reader answers
// both as error codes: a folder with "Is a directory", any other entry that
// is not a regular file with "not a regular file", a failed read with the
// operating system's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kw {

// The code for an entry that exists but is neither a folder nor a regular file.
std::error_code not_a_regular_file();

// Reads the whole regular file at `path` (links followed) into `out`,
// replacing what it held. On failure `out` is left empty.
std::error_code read_regular_file(const std::filesystem::path& path, std::string& out);
std::error_code read_regular_file(const std::filesystem::path& path, std::vector<uint8_t>& out);

}  // namespace kw
