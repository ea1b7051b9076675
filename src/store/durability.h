// What must be on disk before a change is answered.
//
// The index commits at `synchronous = NORMAL`: a power cut may lose its last
// transactions, and stored files written without a sync may come back empty
// while a row that describes them reached the disk through a later
// checkpoint. Two rules keep a row and its file's bytes together:
//   - files first: a mutation that writes new stored files syncs them, once
//     for the whole batch, before the commit of their rows;
//   - a commit that files are removed after (a deletion) or that a journal
//     is dropped after (an import) is on disk before either happens.
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

#include "sqlite/connection.h"

namespace kw::store {

// Everything written so far on the file system that holds `path`: one
// syncfs for a batch of any size, rather than a sync per file.
std::error_code sync_file_system(const std::filesystem::path& path);

// While alive, the connection's commits wait for the write-ahead log to be
// on disk, so they outlive a power cut; begun before the transaction (the
// level cannot change inside one). Its other commits stay at
// `synchronous = NORMAL`.
class DurableCommits {
 public:
  static sqlite::Res<DurableCommits> begin(sqlite::Connection& db);
  DurableCommits(DurableCommits&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  DurableCommits& operator=(DurableCommits&&) = delete;
  ~DurableCommits();

 private:
  explicit DurableCommits(sqlite::Connection* db) : db_(db) {}
  sqlite::Connection* db_;
};

}  // namespace kw::store
