/*
 * Stores the page's data as keyed text values, grouped in a fixed set of areas, in one SQLite
 * file. Each stored value carries a revision, which read() and list() hand out and write() can
 * compare before it changes anything. A write is checked, applied and measured against the size
 * limits inside one transaction, and is committed only when it passes all of them. The limits rest
 * on running totals per area, so code that changes entries must change area_bytes in the same
 * transaction. One mutex guards the single connection.
 */
#include "shell/page_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/unique_fd.h"
#include "sqlite/connection.h"

namespace kw::shell {

namespace fs = std::filesystem;

namespace {

// Run at each open, so the statements must be repeatable. The unique pair of area and key is what
// makes INSERT OR REPLACE drop the old row and insert one with a fresh revision.
constexpr std::string_view kSchema = R"sql(
  PRAGMA journal_mode = WAL;
  PRAGMA synchronous = NORMAL;
  CREATE TABLE IF NOT EXISTS entries (
    revision INTEGER PRIMARY KEY AUTOINCREMENT,
    area TEXT NOT NULL,
    key TEXT NOT NULL,
    content TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    UNIQUE (area, key)
  );
  CREATE TABLE IF NOT EXISTS carried (source TEXT PRIMARY KEY);
  -- What each area holds, kept by every write in its transaction, so that
  -- neither a write nor an open counts the store.
  CREATE TABLE IF NOT EXISTS area_bytes (area TEXT PRIMARY KEY, bytes INTEGER NOT NULL);
  -- A row's size without its value: `bytes` lies after `content` in the
  -- row, so reading it from the table walks the whole value.
  CREATE INDEX IF NOT EXISTS entries_sizes ON entries (area, key, bytes);
)sql";

constexpr std::string_view kSettingsArea = "settings";

std::string store_error(const sqlite::Error& e) { return "page store: " + e.message; }

// The totals depend on this check too: area_bytes has rows only for kPageAreas, and the UPDATE in
// apply() would match nothing for another name.
Status checked_area(std::string_view area) {
  if (std::find(std::begin(kPageAreas), std::end(kPageAreas), area) != std::end(kPageAreas)) return {};
  return err(fmt::format("page store: there is no area '{}'", area));
}

Status checked_key(std::string_view key) {
  if (key.empty()) return err(std::string("page store: a key may not be empty"));
  if (key.size() > kMaxPageKeyBytes) {
    return err(fmt::format("page store: a key is {} bytes long; a key may be at most {} bytes", key.size(),
                           kMaxPageKeyBytes));
  }
  return {};
}

// Needs no database, so write() calls it before taking the lock. The same key may appear more than
// once; apply() settles which one counts.
Status checked_write(const PageWrite& write) {
  for (const auto& put : write.puts) {
    if (auto bad = checked_key(put.key); !bad) return bad;
    if (put.content.size() > kMaxPageValueBytes) {
      return err(fmt::format("page store: the value of '{}' is {} bytes long; a value may be at most {} MiB",
                             put.key, put.content.size(), kMaxPageValueBytes >> 20));
    }
  }
  for (const auto& key : write.removes) {
    if (auto bad = checked_key(key); !bad) return bad;
  }
  for (const auto& expected : write.expect) {
    if (auto bad = checked_key(expected.key); !bad) return bad;
  }
  return {};
}

// The file is made the user's alone before SQLite opens it: the log files
// SQLite makes beside it take its mode.
Status make_private_file(const fs::path& file) {
  // O_NOFOLLOW refuses a symbolic link in place of the file.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return err(fmt::format("page store: {} could not be opened ({})", file.string(), std::strerror(errno)));
  // The mode given to open counts only for a new file; this also narrows one that already existed
  // with wider rights.
  if (::fchmod(fd.get(), 0600) != 0) {
    return err(fmt::format("page store: {} could not be made private ({})", file.string(), std::strerror(errno)));
  }
  return {};
}

// Answers 0 for a missing entry. Stored revisions start at 1, so an expected revision of 0 means
// that the entry must not exist yet.
Result<int64_t, std::string> revision_of(sqlite::Connection& db, std::string_view area, std::string_view key) {
  auto found = db.query_int("SELECT revision FROM entries WHERE area = ?1 AND key = ?2", {area, key});
  if (!found) return err(store_error(found.error()));
  return found->value_or(0);
}

Result<int64_t, std::string> area_total(sqlite::Connection& db, std::string_view area) {
  auto total = db.query_int("SELECT bytes FROM area_bytes WHERE area = ?1", {area});
  if (!total) return err(store_error(total.error()));
  return total->value_or(0);
}

Result<int64_t, std::string> store_total(sqlite::Connection& db) {
  auto total = db.query_int("SELECT COALESCE(SUM(bytes), 0) FROM area_bytes");
  if (!total) return err(store_error(total.error()));
  return total->value_or(0);
}

// A store written before the areas' totals were kept is counted once, from
// the sizes' index (built by the schema from the table, once).
Status count_areas_once(sqlite::Connection& db) {
  auto counted = db.query_int("SELECT COUNT(*) FROM area_bytes");
  if (!counted) return err(store_error(counted.error()));
  // One row per area means that the totals are complete. A new store has none and goes through the
  // count as well, as does a store whose file lacks a total for one of the areas.
  if (counted->value_or(0) == static_cast<int64_t>(std::size(kPageAreas))) return {};
  auto transaction = sqlite::Transaction::begin(db, true);
  if (!transaction) return err(store_error(transaction.error()));
  for (auto area : kPageAreas) {
    // OR IGNORE leaves a total that is already kept. An area without entries still gets a row,
    // holding 0, because apply() only updates rows and never inserts them.
    auto done = db.execute(
        "INSERT OR IGNORE INTO area_bytes (area, bytes) "
        "SELECT ?1, COALESCE(SUM(bytes), 0) FROM entries INDEXED BY entries_sizes WHERE area = ?1",
        {area});
    if (!done) return err(store_error(done.error()));
  }
  if (auto committed = transaction->commit(); !committed) return err(store_error(committed.error()));
  return {};
}

// Once a write that grows the store by `change` is applied (the totals
// with it), whether the totals are within the bounds.
Status check_bounds(sqlite::Connection& db, std::string_view area, int64_t change, int64_t max_bytes) {
  // A write that frees space or leaves the size alone passes even when the store is over its
  // limit, so a full store can still be reduced.
  if (change <= 0) return {};
  auto total = store_total(db);
  if (!total) return err(total.error());
  // The total already includes this write, and reaching the limit exactly is allowed: with a limit
  // of 1000 bytes, 1000 passes and 1001 is refused.
  if (*total > max_bytes) {
    return err(fmt::format("page store: the page's data would take {} bytes; it may take at most {} bytes", *total,
                           max_bytes));
  }
  // The settings area must keep within a second limit, measured on its own total; other areas
  // share only the limit on the whole store.
  if (area != kSettingsArea) return {};
  auto settings = area_total(db, area);
  if (!settings) return err(settings.error());
  if (*settings > kMaxPageSettingsBytes) {
    return err(fmt::format("page store: the settings would take {} bytes; they may take at most {} MiB", *settings,
                           kMaxPageSettingsBytes >> 20));
  }
  return {};
}

// Gives the size a row was counted with, or 0 when there is none, so that apply() treats a new key
// and a replaced one alike. INDEXED BY makes the query fail if the index cannot serve it, instead
// of quietly reading the table.
Result<int64_t, std::string> bytes_of(sqlite::Connection& db, std::string_view area, std::string_view key) {
  auto found = db.query_int("SELECT bytes FROM entries INDEXED BY entries_sizes WHERE area = ?1 AND key = ?2",
                            {area, key});
  if (!found) return err(store_error(found.error()));
  return found->value_or(0);
}

// Applies the write; answers by how much it changed the stored bytes. Only
// the rows it touches are read, so its cost does not grow with the store.
Result<int64_t, std::string> apply(sqlite::Connection& db, std::string_view area, const PageWrite& write) {
  int64_t change = 0;
  // Removes come before puts, so a key named in both ends up stored, and of several puts for one
  // key the last stays. Sizes are read again at each step, which keeps the sum right. Say key "ab"
  // holds 5 bytes, counted as 7, and is put with 10, counted as 12: a plain put gives 12 - 7 = 5,
  // and a remove followed by a put gives -7 + 12 = 5.
  for (const auto& key : write.removes) {
    auto before = bytes_of(db, area, key);
    if (!before) return err(before.error());
    if (auto done = db.execute("DELETE FROM entries WHERE area = ?1 AND key = ?2", {area, key}); !done) {
      return err(store_error(done.error()));
    }
    change -= *before;
  }
  for (const auto& put : write.puts) {
    auto before = bytes_of(db, area, put.key);
    if (!before) return err(before.error());
    // The key counts towards the limits as well as the value, so many tiny entries are not free.
    const auto bytes = static_cast<int64_t>(put.content.size() + put.key.size());
    // A replaced row gets a new revision: AUTOINCREMENT never gives one twice.
    auto done = db.execute("INSERT OR REPLACE INTO entries (area, key, content, bytes) VALUES (?1, ?2, ?3, ?4)",
                           {area, put.key, put.content, bytes});
    if (!done) return err(store_error(done.error()));
    change += bytes - *before;
  }
  // Replacing a value with one of equal length changes nothing in the totals, so the update is
  // skipped.
  if (change != 0) {
    auto counted = db.execute("UPDATE area_bytes SET bytes = bytes + ?2 WHERE area = ?1", {area, change});
    if (!counted) return err(store_error(counted.error()));
  }
  return change;
}

// Expects the statement to select key, content and revision in this order. A failing step discards
// the rows gathered so far.
Result<std::vector<PageEntry>, std::string> entries_of(sqlite::Statement& statement) {
  std::vector<PageEntry> entries;
  for (;;) {
    auto row = statement.step();
    if (!row) return err(store_error(row.error()));
    if (!*row) return entries;
    entries.push_back(PageEntry{statement.get_text(0), statement.get_text(1), statement.get_int(2)});
  }
}

}  // namespace

PageStore::PageStore(std::unique_ptr<sqlite::Connection> db, int64_t max_bytes)
    : max_bytes_(max_bytes), db_(std::move(db)) {}
PageStore::~PageStore() = default;

Result<std::unique_ptr<PageStore>, std::string> PageStore::open(const fs::path& file, int64_t max_bytes) {
  // The order matters: the file gets its mode before SQLite opens it, and the schema must exist
  // before the areas are counted, since the count uses its tables and index.
  if (auto made = make_private_file(file); !made) return err(made.error());
  auto db = sqlite::Connection::open(file.string());
  if (!db) return err(store_error(db.error()));
  if (auto schema = (*db)->execute_batch(kSchema); !schema) return err(store_error(schema.error()));
  if (auto counted = count_areas_once(**db); !counted) return err(counted.error());
  return std::unique_ptr<PageStore>(new PageStore(std::move(*db), max_bytes));
}

Result<std::vector<PageEntry>, std::string> PageStore::read(std::string_view area,
                                                            const std::vector<std::string>& keys) {
  if (auto bad = checked_area(area); !bad) return err(bad.error());
  std::lock_guard lock(mutex_);
  sqlite::ReadSnapshot snapshot(*db_);
  std::vector<PageEntry> entries;
  for (const auto& key : keys) {
    auto statement = db_->prepare_cached("SELECT content, revision FROM entries WHERE area = ?1 AND key = ?2");
    if (!statement) return err(store_error(statement.error()));
    if (auto bound = statement->bind_all({area, key}); !bound) return err(store_error(bound.error()));
    auto row = statement->step();
    if (!row) return err(store_error(row.error()));
    // There is one entry per requested key, in the order asked for. A missing key comes back
    // without content and with revision 0, which a later write can pass as its expected revision
    // to create the entry only if it is still missing.
    entries.push_back(*row ? PageEntry{key, statement->get_text(0), statement->get_int(1)} : PageEntry{key, std::nullopt, 0});
  }
  return entries;
}

Result<std::vector<PageEntry>, std::string> PageStore::list(std::string_view area, std::string_view prefix) {
  if (auto bad = checked_area(area); !bad) return err(bad.error());
  std::lock_guard lock(mutex_);
  // The prefix is compared as plain text, not as a LIKE pattern, so % and _ stand for themselves:
  // "a_" finds "a_1" but not "ab1".
  auto statement = db_->prepare_cached(
      "SELECT key, content, revision FROM entries WHERE area = ?1 AND substr(key, 1, length(?2)) = ?2 ORDER BY key");
  if (!statement) return err(store_error(statement.error()));
  if (auto bound = statement->bind_all({area, prefix}); !bound) return err(store_error(bound.error()));
  return entries_of(*statement);
}

// False means that an expected revision no longer holds and nothing was written, so the caller can
// read again and retry; an error covers refused input, a broken limit or a failing database.
Result<bool, std::string> PageStore::write(std::string_view area, const PageWrite& write) {
  if (auto bad = checked_area(area); !bad) return err(bad.error());
  if (auto bad = checked_write(write); !bad) return err(bad.error());
  std::lock_guard lock(mutex_);
  auto transaction = sqlite::Transaction::begin(*db_, true);
  if (!transaction) return err(store_error(transaction.error()));
  // Compared in the transaction that also applies the write, so the revisions cannot change in
  // between. If the caller read revision 7 and the entry has since been replaced as 9, the write
  // stops here. Keys that are not listed in expect are overwritten without a check.
  for (const auto& expected : write.expect) {
    auto revision = revision_of(*db_, area, expected.key);
    if (!revision) return err(revision.error());
    if (*revision != expected.revision) return false;
  }
  auto change = apply(*db_, area, write);
  if (!change) return err(change.error());
  // Must stand between apply() and the commit: the totals it reads include the change, and a write
  // over a limit returns uncommitted.
  if (auto bad = check_bounds(*db_, area, *change, max_bytes_); !bad) return err(bad.error());
  if (auto committed = transaction->commit(); !committed) return err(store_error(committed.error()));
  return true;
}

Result<bool, std::string> PageStore::carried(std::string_view source) {
  std::lock_guard lock(mutex_);
  auto found = db_->query_int("SELECT 1 FROM carried WHERE source = ?1", {source});
  if (!found) return err(store_error(found.error()));
  // The row's presence is the whole answer; the selected 1 is only a placeholder.
  return found->has_value();
}

Status PageStore::mark_carried(std::string_view source) {
  std::lock_guard lock(mutex_);
  // OR IGNORE makes marking the same source again a success that changes nothing.
  auto done = db_->execute("INSERT OR IGNORE INTO carried (source) VALUES (?1)", {source});
  if (!done) return err(store_error(done.error()));
  return {};
}

}  // namespace kw::shell
