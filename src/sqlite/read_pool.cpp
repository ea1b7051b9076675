/*
 * Keeps idle connections as a stack and opens a new one when the stack is empty. A lease carries
 * the generation it was lent under and its destructor hands that number back with the connection,
 * which tells the pool whether to shelve or close it.
 */
#include "sqlite/read_pool.h"

namespace kw::sqlite {

void ReadPool::follow(const std::string& file) {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex_);
    file_ = file;
    ++generation_;
    closing.swap(idle_);
  }
  // Closed here, outside the lock (invariant 3).
}

Res<std::optional<ReadPool::Lease>> ReadPool::lease() {
  std::string file;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (file_.empty()) return std::optional<Lease>();
    generation = generation_;
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return std::optional<Lease>(Lease(*this, std::move(db), generation));
    }
    file = file_;
  }
  // follow() may run during this open; the generation was copied together with the path, so such a
  // connection is closed on its return.
  auto db = Connection::open_read_only(file);
  if (!db) return err(std::move(db).error());
  return std::optional<Lease>(Lease(*this, std::move(db).value(), generation));
}

void ReadPool::give_back(std::unique_ptr<Connection> db, uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (generation == generation_) {
      idle_.push_back(std::move(db));
      return;
    }
  }
  // A connection to a file no longer followed closes here, outside the lock.
}

ReadPool::Lease::~Lease() {
  // A moved-from lease holds null and gives nothing back.
  if (db_) pool_->give_back(std::move(db_), generation_);
}

}  // namespace kw::sqlite
