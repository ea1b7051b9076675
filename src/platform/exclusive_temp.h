// Files and folders of the program in the system temporary folder.
//
// Invariants:
//  1. Everything made here is created exclusively (an existing entry of the
//     same name is never reused or followed) and is private to the user:
//     files mode 0600, folders mode 0700.
//  2. A PrivateTempDir is removed with its content when it goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kw::platform {

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

// Creates the file exclusively with mode 0600 and writes the bytes; a
// partly written file is removed. The error is the system's text.
Result<void, std::string> write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

class PrivateTempDir {
 public:
  // A new folder "<prefix>XXXXXX" in the system temporary folder.
  static Result<PrivateTempDir, std::string> create(std::string_view prefix);
  PrivateTempDir(PrivateTempDir&& other) noexcept;
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kw::platform
