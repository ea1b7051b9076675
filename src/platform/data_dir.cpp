#include "platform/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace kw::platform {

namespace {
bool usable(const char* v) { return v && *v && std::filesystem::path(v).is_absolute(); }
}  // namespace

Result<std::filesystem::path, std::string> roaming_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); usable(xdg)) return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); usable(home)) return std::filesystem::path(home) / ".local" / "share";
  return err("unknown path");
}

Result<std::filesystem::path, std::string> app_data_root() {
  auto base = roaming_data_dir();
  if (!base) return base;
  return *base / kAppIdentifier;
}

Result<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return err(os_error_text(errno));
  // Opened without following a link, so the mode changed is the folder's.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return {};
    return err(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(os_error_text(errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return {};
  if (::fchmod(fd.get(), 0700) != 0) return err(os_error_text(errno));
  return {};
}

}  // namespace kw::platform
