/*
 * Holds disk space in a preallocated file and resizes that file as room runs out.
 * keep_space_reserve makes it whole, lend_space_reserve cuts bytes off its end,
 * take_back_space_reserve grows the end again, and give_up_space_reserve deletes it. They share no
 * state but the file's current size, so a loan is recorded nowhere else.
 */
#include "store/space_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "common/unique_fd.h"

namespace kw::store {

namespace fs = std::filesystem;

void keep_space_reserve(const fs::path& profile_dir) {
  fs::path reserve = profile_dir / kSpaceReserveFile;
  std::error_code ec;
  auto status = fs::symlink_status(reserve, ec);
  // On an error file_size answers the largest value, which would pass the size test, so ec is
  // checked after it.
  if (fs::is_regular_file(status) && fs::file_size(reserve, ec) >= kSpaceReserveBytes && !ec) return;
  if (fs::exists(status) && !fs::is_regular_file(status)) return;
  struct statvfs disk {};
  if (::statvfs(profile_dir.c_str(), &disk) != 0) return;
  // With an 8 MiB reserve the disk must offer 40 MiB: 8 for the file and 32 left beside it.
  if (static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize < 5 * kSpaceReserveBytes) return;
  fs::path temp = profile_dir / (std::string(kSpaceReserveFile) + ".new");
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  // posix_fallocate claims real blocks; a file merely extended would be sparse and free nothing
  // when cut.
  bool made = fd.valid() && ::posix_fallocate(fd.get(), 0, static_cast<off_t>(kSpaceReserveBytes)) == 0 &&
              !fd.close();
  // Whole or not at all: a reserve cut short would give up less than a
  // delete needs.
  if (made) fs::rename(temp, reserve, ec);
  if (!made || ec) fs::remove(temp, ec);
}

uint64_t lend_space_reserve(const fs::path& profile_dir, uint64_t bytes) {
  fs::path reserve = profile_dir / kSpaceReserveFile;
  UniqueFd fd(::open(reserve.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return 0;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t floor = kSpaceReserveBytes - kSpaceReserveDraftShare;
  if (size <= floor) return 0;
  // Of a full 8 MiB reserve, a request for 6 MiB gets 4. The return above keeps size - floor from
  // wrapping.
  uint64_t lent = std::min(bytes, size - floor);
  return ::ftruncate(fd.get(), static_cast<off_t>(size - lent)) == 0 ? lent : 0;
}

void take_back_space_reserve(const fs::path& profile_dir, uint64_t bytes) {
  fs::path reserve = profile_dir / kSpaceReserveFile;
  // Without O_CREAT, a reserve given up meanwhile stays gone.
  UniqueFd fd(::open(reserve.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  struct statvfs disk {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || ::fstatvfs(fd.get(), &disk) != 0) return;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t room = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
  uint64_t grow = std::min({bytes, room, size < kSpaceReserveBytes ? kSpaceReserveBytes - size : uint64_t{0}});
  // A piece another writer took meanwhile is simply not taken back.
  if (grow > 0) (void)::posix_fallocate(fd.get(), static_cast<off_t>(size), static_cast<off_t>(grow));
}

bool give_up_space_reserve(const fs::path& profile_dir) {
  std::error_code ec;
  return fs::remove(profile_dir / kSpaceReserveFile, ec);
}

bool is_disk_full_text(std::string_view text) {
  return text.find("database or disk is full") != std::string_view::npos;
}

}  // namespace kw::store
