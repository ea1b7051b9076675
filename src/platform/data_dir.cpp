#include "platform/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace kw::platform {

namespace {

bool usable(const char* v) { return v && *v && std::filesystem::path(v).is_absolute(); }

std::string failed(const std::filesystem::path& folder, int error_number) {
  return fmt::format("'{}': {}", folder.string(), os_error_text(error_number));
}

std::string link_text(const std::filesystem::path& folder) {
  return fmt::format("'{}' is a symbolic link; the data must be in a folder of its own", folder.string());
}

std::string not_folder_text(const std::filesystem::path& folder) {
  return fmt::format("'{}' is not a folder", folder.string());
}

// Opened without following a link, so what is judged and changed is the
// folder itself, never what a link planted in its place points to.
Result<UniqueFd, std::string> open_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return fd;
  int error_number = errno;
  // A link fails as ELOOP or, asked for a folder, as ENOTDIR: lstat tells.
  struct stat st {};
  if ((error_number == ELOOP || error_number == ENOTDIR) && ::lstat(folder.c_str(), &st) == 0) {
    return err(S_ISLNK(st.st_mode) ? link_text(folder) : not_folder_text(folder));
  }
  return err(failed(folder, error_number));
}

// Creates the folder with 0700, even under an umask that would leave it
// closed to its owner (mkdir only takes bits away): true when made here,
// false when something of that name was there already.
Result<bool, std::string> create_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    return err(failed(folder, errno));
  }
  auto fd = open_folder(folder);
  if (!fd) return err(std::move(fd).error());
  if (::fchmod(fd->get(), 0700) != 0) return err(failed(folder, errno));
  return true;
}

// Each missing folder above `folder`, from the top down; existing ones stay
// as they are (they are the person's, or the system's).
Result<void, std::string> make_folders_above(const std::filesystem::path& folder) {
  std::filesystem::path so_far;
  for (const auto& part : folder.parent_path()) {
    so_far /= part;
    struct stat st {};
    if (::lstat(so_far.c_str(), &st) == 0) continue;
    if (auto made = create_folder(so_far); !made) return err(std::move(made).error());
  }
  return {};
}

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

std::optional<std::string> private_folder_fault(const std::filesystem::path& folder, mode_t mode, uid_t owner,
                                                uid_t user) {
  if (S_ISLNK(mode)) return link_text(folder);
  if (!S_ISDIR(mode)) return not_folder_text(folder);
  if (owner != user) {
    return fmt::format("'{}' belongs to another account (user id {}, this one is {})", folder.string(), owner, user);
  }
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("'{}' can be changed by other accounts (mode {:04o}); make it private with chmod 700",
                       folder.string(), mode & 07777);
  }
  return std::nullopt;
}

Result<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  if (auto above = make_folders_above(folder); !above) return above;
  auto made = create_folder(folder);
  if (!made) return err(std::move(made).error());
  if (*made) return {};
  auto fd = open_folder(folder);
  if (!fd) return err(std::move(fd).error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return err(failed(folder, errno));
  if (auto fault = private_folder_fault(folder, st.st_mode, st.st_uid, ::geteuid())) return err(std::move(*fault));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd->get(), 0700) != 0) return err(failed(folder, errno));
  return {};
}

}  // namespace kw::platform
