#include "store/space_reserve.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include "common/unique_fd.h"

namespace kw::store {

namespace fs = std::filesystem;

void keep_space_reserve(const fs::path& profile_dir) {
  fs::path reserve = profile_dir / kSpaceReserveFile;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(reserve, ec))) return;
  struct statvfs disk {};
  if (::statvfs(profile_dir.c_str(), &disk) != 0) return;
  if (static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize < 5 * kSpaceReserveBytes) return;
  fs::path temp = profile_dir / (std::string(kSpaceReserveFile) + ".new");
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  bool made = fd.valid() && ::posix_fallocate(fd.get(), 0, static_cast<off_t>(kSpaceReserveBytes)) == 0 &&
              !fd.close();
  // Whole or not at all: a reserve cut short would give up less than a
  // delete needs.
  if (made) fs::rename(temp, reserve, ec);
  if (!made || ec) fs::remove(temp, ec);
}

bool give_up_space_reserve(const fs::path& profile_dir) {
  std::error_code ec;
  return fs::remove(profile_dir / kSpaceReserveFile, ec);
}

bool is_disk_full_text(std::string_view text) {
  return text.find("database or disk is full") != std::string_view::npos;
}

}  // namespace kw::store
