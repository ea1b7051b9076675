#include "index/profile_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <system_error>

namespace kw::db {

namespace fs = std::filesystem;

namespace {

// The process's holds by folder (invariant 1). Process-wide like the flock
// it stands for: two application states of one process share the lock the
// kernel gives the process.
struct Holds {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::string, std::weak_ptr<ProfileLock>> by_folder;  // guarded by mutex
};

Holds& holds() {
  static Holds table;
  return table;
}

std::string key_of(const fs::path& dir) {
  std::error_code ec;
  fs::path whole = fs::absolute(dir, ec);
  return (ec ? dir : whole).lexically_normal().string();
}

std::string os_text(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

Result<std::shared_ptr<ProfileLock>, std::string> ProfileLock::take(const fs::path& dir) {
  std::string key = key_of(dir);
  auto& table = holds();
  std::unique_lock guard(table.mutex);
  // An entry whose holder is gone is a release under way (its closing work
  // still runs, the lock still held): it is waited for.
  for (auto it = table.by_folder.find(key); it != table.by_folder.end(); it = table.by_folder.find(key)) {
    if (auto live = it->second.lock()) return live;
    table.released.wait(guard);
  }
  UniqueFd fd(::open((dir / kProfileLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return err(os_text(errno));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return err(std::string(kProfileOpenElsewhere));
    return err(os_text(errno));
  }
  std::shared_ptr<ProfileLock> made(new ProfileLock(dir, key, std::move(fd)));
  table.by_folder[key] = made;
  return made;
}

std::shared_ptr<ProfileLock> ProfileLock::held(const fs::path& dir) {
  auto& table = holds();
  std::lock_guard guard(table.mutex);
  auto it = table.by_folder.find(key_of(dir));
  return it == table.by_folder.end() ? nullptr : it->second.lock();
}

void ProfileLock::at_release(std::function<void()> work) {
  std::lock_guard guard(mutex_);
  at_release_ = std::move(work);
}

ProfileLock::~ProfileLock() {
  if (at_release_) {
    try {
      at_release_();
    } catch (...) {
      // The closing work is best effort; the lock is let go whatever it did.
    }
  }
  (void)fd_.close();
  auto& table = holds();
  {
    std::lock_guard guard(table.mutex);
    auto it = table.by_folder.find(key_);
    if (it != table.by_folder.end() && it->second.expired()) table.by_folder.erase(it);
  }
  table.released.notify_all();
}

}  // namespace kw::db
