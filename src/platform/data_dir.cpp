#include "platform/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/uuid.h"
#include "common/unique_fd.h"
#include "platform/file_system.h"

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

// The folder itself, or the nearest folder above it that exists: where
// the data folder is or would be made.
std::filesystem::path nearest_existing(const std::filesystem::path& folder) {
  std::filesystem::path at = folder;
  struct stat st {};
  while (::lstat(at.c_str(), &st) != 0 && at.has_relative_path()) at = at.parent_path();
  return at;
}

std::string foreign_text(const std::filesystem::path& folder, const std::string& type, const char* cannot) {
  return fmt::format(
      "'{}' is on a {} file system, which cannot hold {} the program keeps in its data folder; choose a folder on a "
      "Linux file system such as ext4 (set XDG_DATA_HOME to it), or format the drive with one",
      folder.string(), type, cannot);
}

// Asks a driver that does not say what it holds: a private folder made
// there must keep its mode, and a name with ':' (which the program's
// temporary files carry) must be allowed. Leaves nothing behind; answers
// nothing when the folder cannot be written at all (the later steps say
// why).
std::optional<const char*> probe_folder(int dir_fd) {
  std::string plain = ".kestrelwin-probe-" + new_uuid_v4();
  if (::mkdirat(dir_fd, plain.c_str(), 0700) != 0) return std::nullopt;
  ::fchmodat(dir_fd, plain.c_str(), 0700, 0);
  struct stat st {};
  bool keeps_modes = ::fstatat(dir_fd, plain.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & 0777) == 0700;
  ::unlinkat(dir_fd, plain.c_str(), AT_REMOVEDIR);
  if (!keeps_modes) return "the permissions";
  std::string colon = plain + ":kw";
  if (::mkdirat(dir_fd, colon.c_str(), 0700) != 0) return "the names";
  ::unlinkat(dir_fd, colon.c_str(), AT_REMOVEDIR);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> foreign_file_system_fault(const std::filesystem::path& folder) {
  std::filesystem::path base = nearest_existing(folder);
  UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  auto info = file_system_of(fd.get());
  if (!info) return std::nullopt;
  if (is_foreign_type(info->type)) return foreign_text(folder, info->type, "the names and permissions");
  if (!info->type.starts_with("fuse")) return std::nullopt;
  if (auto cannot = probe_folder(fd.get())) return foreign_text(folder, info->type, *cannot);
  return std::nullopt;
}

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
  if (auto foreign = foreign_file_system_fault(folder)) return err(std::move(*foreign));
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
