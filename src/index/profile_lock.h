// One copy of the program at a time works on a profile.
//
// A copy that opens a profile holds an exclusive `flock` on
// "<profile>/.profile-lock" for as long as anything of its own works there:
// the open index, and any work started in the profile that outlives a
// switch away from it (an office change that runs its tool with the index
// let go). Another copy asking for the profile meanwhile is refused with
// kProfileOpenElsewhere and changes nothing; so no other copy's upkeep, and
// no stamp of a clean close, ever meets this copy's work.
//
// Invariants:
//  1. A process holds one lock per profile folder, shared by all its
//     holders: flock belongs to an open file, so a second lock of the same
//     file would refuse the process itself.
//  2. The work registered with at_release (the closed stamp) runs once the
//     last holder lets go, before the lock is released: no other copy can
//     open the profile between the two.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace kw::db {

inline constexpr std::string_view kProfileLockFile = ".profile-lock";
inline constexpr std::string_view kProfileOpenElsewhere = "当前账户的本地数据已在另一个程序副本中打开，请先退出那个程序";

class ProfileLock {
 public:
  // This process's hold on the profile folder `dir` (which must exist):
  // the one it already has, or a new lock. Fails with kProfileOpenElsewhere
  // while another process holds it, or with the operating system's text.
  static Result<std::shared_ptr<ProfileLock>, std::string> take(const std::filesystem::path& dir);
  // The hold this process has on the folder, if any.
  static std::shared_ptr<ProfileLock> held(const std::filesystem::path& dir);

  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  ~ProfileLock();

  const std::filesystem::path& dir() const { return dir_; }
  // Replaces the work to run when the last holder lets go; an empty
  // function clears it.
  void at_release(std::function<void()> work);

 private:
  ProfileLock(std::filesystem::path dir, std::string key, UniqueFd fd)
      : dir_(std::move(dir)), key_(std::move(key)), fd_(std::move(fd)) {}

  std::filesystem::path dir_;
  std::string key_;  // the folder as the process's table of holds names it
  UniqueFd fd_;
  std::mutex mutex_;
  std::function<void()> at_release_;  // guarded by mutex_
};

}  // namespace kw::db
