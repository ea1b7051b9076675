/*
 * Syncs the file system under a path through a briefly opened descriptor, and raises a
 * connection's commit durability for an object's lifetime.
 */
#include "store/durability.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "store/files.h"

namespace kw::store {

std::error_code sync_file_system(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {errno, std::system_category()};
  return sync_file_system(fd.get());
}

sqlite::Res<DurableCommits> DurableCommits::begin(sqlite::Connection& db) {
  if (auto r = db.execute_batch("PRAGMA synchronous = FULL"); !r) return err(r.error());
  return DurableCommits(&db);
}

DurableCommits::~DurableCommits() {
  // A moved-from object holds null, so only the last owner lowers the level.
  if (db_) (void)db_->execute_batch("PRAGMA synchronous = NORMAL");
}

}  // namespace kw::store
