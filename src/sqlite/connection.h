// A thin RAII layer over SQLite: connections, prepared statements with a
// per-connection cache, and transactions that roll back unless committed.
//
// Invariants:
//  1. Every sqlite3 and sqlite3_stmt handle is owned by exactly one object
//     and released in its destructor.
//  2. A connection is used by one thread at a time (callers hold the
//     database lock); the statement cache is not thread-safe.
//  3. SQL text is never built from outside input: values travel only as
//     bound parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kw::sqlite {

struct Error {
  int code = 0;
  std::string message;  // the engine's message
};

template <class T>
using Res = Result<T, Error>;
using Done = Result<void, Error>;

struct Null {};
// The storage class of a column value in the current row.
enum class ColumnType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

// A bindable value.
using Param = std::variant<Null, int64_t, double, std::string_view>;

inline Param param(std::nullptr_t) { return Null{}; }
inline Param param(int64_t v) { return v; }
inline Param param(int v) { return int64_t{v}; }
inline Param param(uint32_t v) { return int64_t{v}; }
inline Param param(bool v) { return int64_t{v ? 1 : 0}; }
inline Param param(double v) { return v; }
inline Param param(std::string_view v) { return v; }
inline Param param(const std::string& v) { return std::string_view(v); }
inline Param param(const char* v) { return std::string_view(v); }
template <class T>
Param param(const std::optional<T>& v) {
  return v ? param(*v) : Param(Null{});
}

class Connection;

// A prepared statement. Borrowed from the cache when made by
// Connection::prepare_cached; returned to it (reset) when destroyed.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds ?1..?N in order.
  Done bind_all(const std::vector<Param>& params);
  Done bind(int index, const Param& p);
  // Binds a pointer that only SQL functions asking for `type` can read; it
  // must outlive the statement's use.
  Done bind_pointer(int index, void* pointer, const char* type);

  // Advances; true when a row is ready, false when done.
  Res<bool> step();
  // Runs to completion (for statements that return no rows).
  Done run();

  bool is_null(int col) const;
  int64_t get_int(int col) const;
  double get_double(int col) const;
  std::string get_text(int col) const;
  std::optional<std::string> get_opt_text(int col) const;
  // The bytes of a blob or a text, valid until the statement steps or resets.
  std::string_view get_blob(int col) const;
  std::string_view get_text_view(int col) const;
  std::optional<int64_t> get_opt_int(int col) const;
  std::optional<double> get_opt_double(int col) const;
  int column_count() const;
  ColumnType column_type(int col) const;
  std::string column_name(int col) const;

  void reset();

 private:
  friend class Connection;
  Statement(Connection* owner, sqlite3_stmt* stmt, bool cached) : owner_(owner), stmt_(stmt), cached_(cached) {}
  void release();

  Connection* owner_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
};

class Transaction;

class Connection {
 public:
  // Opens a file (or ":memory:") read-write, creating it when missing.
  static Res<std::unique_ptr<Connection>> open(const std::string& path);
  // Opens an existing database file (a plain path, no URI) that this
  // connection only reads; a missing file is an error, never created.
  static Res<std::unique_ptr<Connection>> open_read_only(const std::string& file);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Done execute_batch(std::string_view sql);
  // Runs one statement with parameters; returns the number of changed rows.
  Res<int64_t> execute(std::string_view sql, const std::vector<Param>& params = {});
  Res<Statement> prepare(std::string_view sql);
  // Prepared statements are kept per SQL text (up to 16 idle ones).
  Res<Statement> prepare_cached(std::string_view sql);

  // First column of the first row as an integer / optional text.
  Res<std::optional<int64_t>> query_int(std::string_view sql, const std::vector<Param>& params = {});
  Res<std::optional<std::string>> query_text(std::string_view sql, const std::vector<Param>& params = {});
  // The lines of the statement's plan (EXPLAIN QUERY PLAN), in order.
  Res<std::vector<std::string>> query_plan(std::string_view sql, const std::vector<Param>& params = {});

  // The database file's path; empty for one in memory.
  std::string file() const;
  int64_t last_insert_rowid() const;
  int64_t changes() const;
  Error last_error() const;
  sqlite3* raw() const { return db_; }

  // Up to `n` more connections to this database's file that only read,
  // for a read split over threads (one connection each). Opened on first
  // use with a small page cache and closed with this one; fewer when
  // they cannot be opened, none for a database without a file.
  std::vector<Connection*> readers(size_t n);
  size_t open_readers() const { return readers_.size(); }

  // Hands the log's checkpoint to a thread with a connection of its own: a
  // commit that leaves 1,000 pages or more in the log wakes it instead of
  // copying them back itself (a large write's commit took a third longer).
  // The thread ends, its last checkpoint done, when this connection closes.
  // False for a database without a file or when the thread or connection
  // cannot be made; commits then checkpoint as before.
  bool checkpoint_in_background();

  // The close does not wait for a long copy of the log back into the file:
  // a checkpoint under way in the background is cut short, or one due on a
  // log of more than kLongLogFrames pages is not begun, and the log then
  // stays beside the file, every commit in it (the next open reads it in).
  void close_quickly() { close_quickly_ = true; }
  static constexpr int kLongLogFrames = 4096;

  // Runs once this connection, its readers and its checkpoint thread have
  // been closed (the last close of a file removes its log, unless it closed
  // quickly on a long one).
  void on_close(std::function<void()> hook) { on_close_ = std::move(hook); }

 private:
  friend class Statement;
  explicit Connection(sqlite3* db);
  static Res<std::unique_ptr<Connection>> open_with(const std::string& path, int flags);
  void give_back(sqlite3_stmt* stmt);

  sqlite3* db_;
  // Idle cached statements, most recently used first.
  std::list<std::pair<std::string, sqlite3_stmt*>> idle_;
  static constexpr size_t kCacheSize = 16;
  std::vector<std::unique_ptr<Connection>> readers_;
  class Checkpointer;
  std::unique_ptr<Checkpointer> checkpointer_;  // ends first
  bool close_quickly_ = false;
  std::function<void()> on_close_;
};

// BEGIN on construction; ROLLBACK in the destructor unless commit() ran.
class Transaction {
 public:
  static Res<Transaction> begin(Connection& db, bool immediate = false);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Done commit();

 private:
  explicit Transaction(Connection* db) : db_(db) {}
  Connection* db_;
};

// One state of the database for every statement of a read-only command:
// BEGIN on construction (unless a transaction is already open), its end in
// the destructor. The first read fixes what all of them see; a command that
// reads statement by statement without it may see a write land in between.
// Writes inside it are not expected; should one happen, it is committed.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Connection& db);
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot();

 private:
  Connection* db_ = nullptr;  // null when another transaction was open
};

}  // namespace kw::sqlite
