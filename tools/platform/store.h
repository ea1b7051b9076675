// The platform server's SQLite store: one database file in the data folder,
// its schema version kept in `PRAGMA user_version`.
//
// Invariants:
//  1. One connection writes, used under `mutex` only; slow work (password
//     hashing, upstream calls) happens before or after holding it, never
//     inside. Reads that change nothing may take a connection of their own
//     from a pool (`read`): WAL lets them run beside each other and beside
//     the writer, and each sees every write committed before it began.
//  2. A file whose version is newer than this program's is refused at open.
//  3. `accounts.token_balance` is never negative (a CHECK constraint) and
//     changes only together with its ledger row, in one transaction
//     (`apply_ledger`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"
#include "sqlite/connection.h"
#include "sqlite/read_pool.h"

namespace kw::platform_server {

inline constexpr int64_t kSchemaVersion = 3;

class Store {
 public:
  static Result<std::unique_ptr<Store>, std::string> open(const std::filesystem::path& file);

  // Holds the lock for the life of the returned guard.
  struct Locked {
    std::unique_lock<std::mutex> lock;
    sqlite::Connection& db;
  };
  Locked lock() { return Locked{std::unique_lock(mutex_), *db_}; }

  // A read-only connection of its own, given back when the lease ends;
  // fails only when a new connection cannot be opened.
  Result<sqlite::ReadPool::Lease, std::string> read();

 private:
  Store(std::unique_ptr<sqlite::Connection> db, const std::filesystem::path& file) : db_(std::move(db)) {
    readers_.follow(file.string());
  }
  std::mutex mutex_;
  std::unique_ptr<sqlite::Connection> db_;  // guarded by mutex_
  sqlite::ReadPool readers_;
};

struct LedgerOutcome {
  int64_t delta = 0;  // what was actually applied
  int64_t balance = 0;
};

// Adds `delta` to the account's balance and writes its ledger row, in one
// transaction. A debit larger than the balance takes the balance to 0 when
// `clamp` is set and is refused otherwise (error "余额不足").
Result<LedgerOutcome, std::string> apply_ledger(sqlite::Connection& db, int64_t account_id, int64_t delta,
                                                const std::string& source, const std::string& remark, bool clamp);
// The same inside a transaction the caller already holds.
Result<LedgerOutcome, std::string> apply_ledger_in(sqlite::Connection& db, int64_t account_id, int64_t delta,
                                                   const std::string& source, const std::string& remark, bool clamp);

int64_t now_seconds();
// "YYYY-MM-DD HH:MM:SS" in local time: what the ledger shows.
std::string local_stamp(int64_t seconds);
// "YYYY-MM-DD" of a local day.
std::string local_day(int64_t seconds);

}  // namespace kw::platform_server
