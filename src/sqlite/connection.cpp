#include "sqlite/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "sqlite/bm25_strength.h"
#include "sqlite/rowid_set.h"

namespace kw::sqlite {

namespace {

Error error_of(sqlite3* db, int code) { return Error{code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code)}; }

// SQLite keeps process-wide memory statistics under one lock taken at every
// allocation and free: reads split over connections queued on it. Nothing
// reads those statistics, so they are off, set before the library starts
// (later it refuses the setting, which changes nothing).
void configure_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

// Statement -----------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cached_(other.cached_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cached_ = other.cached_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (cached_ && owner_) {
    owner_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Done Statement::bind(int index, const Param& p) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<Null>(p)) rc = sqlite3_bind_null(stmt_, index);
  else if (auto* i = std::get_if<int64_t>(&p)) rc = sqlite3_bind_int64(stmt_, index, *i);
  else if (auto* d = std::get_if<double>(&p)) rc = sqlite3_bind_double(stmt_, index, *d);
  else {
    auto s = std::get<std::string_view>(p);
    rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return err(error_of(owner_->raw(), rc));
  return {};
}

Done Statement::bind_all(const std::vector<Param>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    auto r = bind(static_cast<int>(i + 1), params[i]);
    if (!r) return r;
  }
  return {};
}

Res<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(error_of(owner_->raw(), rc));
}

Done Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return err(r.error());
    if (!*r) return {};
  }
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Statement::get_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::get_double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::get_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}
std::string_view Statement::get_blob(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string_view();
}
std::string_view Statement::get_text_view(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string_view();
}
std::optional<std::string> Statement::get_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_text(col);
}
std::optional<int64_t> Statement::get_opt_int(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_int(col);
}
std::optional<double> Statement::get_opt_double(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_double(col);
}
int Statement::column_count() const { return sqlite3_column_count(stmt_); }
ColumnType Statement::column_type(int col) const { return static_cast<ColumnType>(sqlite3_column_type(stmt_, col)); }
std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? name : "";
}

Done Statement::bind_pointer(int index, void* pointer, const char* type) {
  int rc = sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr);
  if (rc != SQLITE_OK) return err(error_of(owner_->raw(), rc));
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Connection ----------------------------------------------------------------

Res<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Res<std::unique_ptr<Connection>> Connection::open_read_only(const std::string& file) {
  return open_with(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

Res<std::unique_ptr<Connection>> Connection::open_with(const std::string& path, int flags) {
  configure_library_once();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_of(db, rc);
    sqlite3_close_v2(db);
    return err(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (rc = register_bm25_strength(db); rc == SQLITE_OK) rc = register_rowid_set(db);
  if (rc != SQLITE_OK) {
    Error e = error_of(db, rc);
    sqlite3_close_v2(db);
    return err(std::move(e));
  }
  return std::unique_ptr<Connection>(new Connection(db));
}

std::vector<Connection*> Connection::readers(size_t n) {
  const char* file = sqlite3_db_filename(db_, "main");
  while (readers_.size() < n && file && *file) {
    auto reader = open(file);
    if (!reader) break;
    // Each holds its own cache: kept small, these serve one read at a time,
    // which passes over its pages once (at 1,000,000 rows 256 KiB, 1, 4 and
    // 16 MiB read a common term's matches in the same processor time; each
    // 4 MiB stayed resident).
    if (!(*reader)->execute_batch("PRAGMA query_only = 1; PRAGMA cache_size = -1024;")) break;
    readers_.push_back(std::move(reader).value());
  }
  std::vector<Connection*> out;
  for (size_t i = 0; i < std::min(n, readers_.size()); ++i) out.push_back(readers_[i].get());
  return out;
}

// Waits for a wake-up, checkpoints without waiting on anyone (PASSIVE: the
// frames that readers still need stay), and waits again.
class Connection::Checkpointer {
 public:
  explicit Checkpointer(std::unique_ptr<Connection> db) : db_(std::move(db)), thread_([this] { run(); }) {}
  ~Checkpointer() {
    stop();
    thread_.join();
  }

  // Ends the thread without finishing its checkpoint under way; answers
  // whether a long copy was left undone (one cut short, or one due on a
  // long log). A checkpoint clears an interrupt that came before it
  // started, so it is asked again until the thread is done.
  bool cut_short() {
    bool long_copy_due = false;
    {
      std::lock_guard lock(mutex_);
      long_copy_due = due_ && log_frames_ > kLongLogFrames;
    }
    stop();
    while (!done_) {
      sqlite3_interrupt(db_->raw());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mutex_);
    return long_copy_due || cut_;
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // `log_frames`: the pages the log holds now.
  void wake(int log_frames) {
    {
      std::lock_guard lock(mutex_);
      due_ = true;
      log_frames_ = log_frames;
    }
    woken_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      woken_.wait(lock, [&] { return due_ || stopping_; });
      if (stopping_) break;
      due_ = false;
      lock.unlock();
      // A failed checkpoint leaves the log as it is; the next wake-up tries again.
      int rc = sqlite3_wal_checkpoint_v2(db_->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
      if (rc == SQLITE_INTERRUPT) cut_ = true;
    }
    done_ = true;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    woken_.notify_all();
  }

  std::unique_ptr<Connection> db_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool due_ = false;       // guarded by mutex_
  int log_frames_ = 0;     // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  bool cut_ = false;       // guarded by mutex_
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: starts once the rest is ready
};

Connection::Connection(sqlite3* db) : db_(db) {}

bool Connection::checkpoint_in_background() {
  if (checkpointer_) return true;
  const char* file = sqlite3_db_filename(db_, "main");
  if (!file || !*file) return false;
  auto db = open(file);
  // A connection that has never read the database has not opened its log,
  // and a checkpoint on it does nothing.
  if (!db || !(*db)->query_int("PRAGMA schema_version")) return false;
  try {
    checkpointer_ = std::make_unique<Checkpointer>(std::move(db).value());
  } catch (const std::system_error&) {
    return false;
  }
  // Replaces the automatic checkpoint, which is itself a log hook.
  sqlite3_wal_hook(
      db_,
      [](void* checkpointer, sqlite3*, const char*, int pages) {
        constexpr int kAutoCheckpointPages = 1000;
        if (pages >= kAutoCheckpointPages) static_cast<Checkpointer*>(checkpointer)->wake(pages);
        return SQLITE_OK;
      },
      checkpointer_.get());
  // A log that an earlier session left in place is copied back from now on,
  // not only after the next large commit.
  checkpointer_->wake(0);
  return true;
}

Connection::~Connection() {
  if (checkpointer_) sqlite3_wal_hook(db_, nullptr, nullptr);
  bool leave_log = checkpointer_ && close_quickly_ && checkpointer_->cut_short();
  checkpointer_.reset();
  readers_.clear();
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  if (leave_log) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close_v2(db_);
  if (on_close_) {
    try {
      on_close_();
    } catch (...) {
      // A hook's failure must not end the program from a destructor.
    }
  }
}

Done Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e{rc, msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return err(std::move(e));
  }
  return {};
}

Res<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return err(error_of(db_, rc));
  return Statement(this, stmt, false);
}

Res<Statement> Connection::prepare_cached(std::string_view sql) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      idle_.erase(it);
      return Statement(this, stmt, true);
    }
  }
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  fresh->cached_ = true;
  return fresh;
}

void Connection::give_back(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  idle_.emplace_front(sqlite3_sql(stmt), stmt);
  while (idle_.size() > kCacheSize) {
    sqlite3_finalize(idle_.back().second);
    idle_.pop_back();
  }
}

Res<int64_t> Connection::execute(std::string_view sql, const std::vector<Param>& params) {
  auto stmt = prepare_cached(sql);
  if (!stmt) return err(stmt.error());
  auto b = stmt->bind_all(params);
  if (!b) return err(b.error());
  auto r = stmt->run();
  if (!r) return err(r.error());
  return changes();
}

Res<std::optional<int64_t>> Connection::query_int(std::string_view sql, const std::vector<Param>& params) {
  auto stmt = prepare_cached(sql);
  if (!stmt) return err(stmt.error());
  auto b = stmt->bind_all(params);
  if (!b) return err(b.error());
  auto row = stmt->step();
  if (!row) return err(row.error());
  if (!*row) return std::optional<int64_t>();
  return stmt->get_opt_int(0);
}

Res<std::vector<std::string>> Connection::query_plan(std::string_view sql, const std::vector<Param>& params) {
  auto stmt = prepare_cached("EXPLAIN QUERY PLAN " + std::string(sql));
  if (!stmt) return err(stmt.error());
  if (auto b = stmt->bind_all(params); !b) return err(b.error());
  std::vector<std::string> lines;
  while (true) {
    auto row = stmt->step();
    if (!row) return err(row.error());
    if (!*row) return lines;
    lines.push_back(stmt->get_text(3));
  }
}

Res<std::optional<std::string>> Connection::query_text(std::string_view sql, const std::vector<Param>& params) {
  auto stmt = prepare_cached(sql);
  if (!stmt) return err(stmt.error());
  auto b = stmt->bind_all(params);
  if (!b) return err(b.error());
  auto row = stmt->step();
  if (!row) return err(row.error());
  if (!*row) return std::optional<std::string>();
  return stmt->get_opt_text(0);
}

std::string Connection::file() const {
  const char* file = sqlite3_db_filename(db_, "main");
  return file ? file : "";
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
Error Connection::last_error() const { return Error{sqlite3_errcode(db_), sqlite3_errmsg(db_)}; }

// Transaction ---------------------------------------------------------------

Res<Transaction> Transaction::begin(Connection& db, bool immediate) {
  auto r = db.execute_batch(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return err(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)db_->execute_batch("ROLLBACK");
}

Done Transaction::commit() {
  auto r = db_->execute_batch("COMMIT");
  if (r) db_ = nullptr;
  return r;
}

// Through the statement cache: a read taken on every request otherwise
// parsed BEGIN and COMMIT anew each time.
ReadSnapshot::ReadSnapshot(Connection& db) {
  if (sqlite3_get_autocommit(db.raw()) && db.execute("BEGIN")) db_ = &db;
}

ReadSnapshot::~ReadSnapshot() {
  if (db_ && !db_->execute("COMMIT")) (void)db_->execute("ROLLBACK");
}

}  // namespace kw::sqlite
