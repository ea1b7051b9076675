#include "store/durability.h"

#include <fcntl.h>
#include <unistd.h>

namespace kw::store {

std::error_code sync_file_system(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code ec;
  if (::syncfs(fd) != 0) ec = {errno, std::system_category()};
  ::close(fd);
  return ec;
}

sqlite::Res<DurableCommits> DurableCommits::begin(sqlite::Connection& db) {
  if (auto r = db.execute_batch("PRAGMA synchronous = FULL"); !r) return err(r.error());
  return DurableCommits(&db);
}

DurableCommits::~DurableCommits() {
  if (db_) (void)db_->execute_batch("PRAGMA synchronous = NORMAL");
}

}  // namespace kw::store
