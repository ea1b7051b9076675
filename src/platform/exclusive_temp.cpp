/*
 * Creates temporary files and folders under names that were free at that moment, leaving the
 * exclusive check to the system calls so that no gap opens between testing a name and taking it.
 */
#include "platform/exclusive_temp.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace kw::platform {

namespace fs = std::filesystem;


fs::path system_temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? fs::path(dir) : fs::path("/tmp");
}

Result<void, std::string> write_new_private_file(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  // Nothing is removed here: on EEXIST the entry at the path is not ours.
  if (!fd.valid()) return err(os_error_text(errno));
  auto ec = write_all(fd.get(), bytes);
  // A close can be the first to report a failed write, so its error also discards the file.
  if (!ec) ec = fd.close();
  if (ec) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return err(os_error_text(ec.value()));
  }
  return {};
}

Result<PrivateTempDir, std::string> PrivateTempDir::create(std::string_view prefix) {
  std::string pattern = (system_temp_dir() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so pattern then holds the real name.
  if (!::mkdtemp(pattern.data())) return err(os_error_text(errno));
  return PrivateTempDir(fs::path(pattern));
}

// Emptying the source's path leaves a single destructor to remove the folder.
PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateTempDir::~PrivateTempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace kw::platform
