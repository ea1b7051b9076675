// Connections that only read one database file, lent to threads that read
// beside the connection that writes it.
//
// Invariants:
//  1. A lent connection reads the file the pool followed when it was lent;
//     once the pool follows another file (or none), connections to the old
//     one are closed as they come back, never lent again.
//  2. Connections are opened read-only on an existing file: a reader never
//     creates a database or writes to one.
//  3. The pool's lock is held only to take or give back a connection, never
//     over an open, a read or a close.
// In WAL mode each read sees every transaction committed before it began
// and none after, whatever the writer holds meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sqlite/connection.h"

namespace kw::sqlite {

class ReadPool {
 public:
  // A connection for the life of the lease, given back when it ends.
  class Lease {
   public:
    Lease(ReadPool& pool, std::unique_ptr<Connection> db, uint64_t generation)
        : pool_(&pool), db_(std::move(db)), generation_(generation) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& db() { return *db_; }

   private:
    ReadPool* pool_;
    std::unique_ptr<Connection> db_;
    uint64_t generation_;
  };

  // Reads `file` from now on; empty: no file (a database in memory), and
  // lease() has nothing to lend.
  void follow(const std::string& file);
  // A connection to the file followed, nothing when the pool follows none,
  // or the error of opening a new one.
  Res<std::optional<Lease>> lease();

 private:
  void give_back(std::unique_ptr<Connection> db, uint64_t generation);

  std::mutex mutex_;
  std::string file_;          // guarded by mutex_
  uint64_t generation_ = 0;   // guarded by mutex_; counts follow() calls
  // As many as have read at once.
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
};

}  // namespace kw::sqlite
