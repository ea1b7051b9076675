#include "index/cache_warm_up.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kw::db {

namespace {

using Clock = std::chrono::steady_clock;

// The longest the lock is held at a time, and the most rows one hold reads.
constexpr auto kMaxHold = std::chrono::milliseconds(1);
constexpr int64_t kRowsPerHold = 2048;
// A lock that was not free when asked for is a command at work: the
// warm-up then leaves it for eight times its hold, so commands coming one
// after another (a page moving a thousand files) lose an eighth of their
// time to it at most, not half.
constexpr auto kBusyWait = std::chrono::microseconds(200);
constexpr int kBusyBackOff = 8;
// The share of the cache's size the warm-up fills at most, leaving room
// for the pages of what a person does meanwhile.
constexpr int64_t kWarmShareNumerator = 3;
constexpr int64_t kWarmShareDenominator = 4;

// What the first searches read besides their terms' own lists: the index
// of resource ids (each hit's ancestors are found by id), that of the
// summaries (the page's current summaries), the full-text rows' sizes (the
// strength test) and the rows of `resources` (the page's rows, the names
// of many matches), smallest first, so that on a profile too large for the
// cache the indexes every search reads are warm. Each is read in its own
// order, a stretch per hold from the last key read, which touches every
// page once; a run of one key longer than a stretch is passed over, its
// entries on the pages read either side.
struct Walk {
  std::string_view sql;  // ?1: the last key read
  bool text_key;
};
constexpr Walk kWalks[] = {
    {"SELECT id FROM resources INDEXED BY sqlite_autoindex_resources_1 WHERE id > ?1 ORDER BY id", true},
    {"SELECT resource_id FROM file_summaries INDEXED BY sqlite_autoindex_file_summaries_1 "
     "WHERE resource_id > ?1 ORDER BY resource_id",
     true},
    {"SELECT id FROM resources_fts_docsize WHERE id > ?1 ORDER BY id", false},
    {"SELECT rowid FROM resources WHERE rowid > ?1 ORDER BY rowid", false},
};

// The cache's size in bytes as the connection's setting gives it (a
// negative setting counts KiB, a positive one pages).
int64_t cache_capacity(sqlite::Connection& conn) {
  auto size = conn.query_int("PRAGMA cache_size");
  auto page = conn.query_int("PRAGMA page_size");
  if (!size || !*size || !page || !*page) return 0;
  return **size < 0 ? -**size * 1024 : **size * **page;
}

int64_t cache_used(sqlite::Connection& conn) {
  int current = 0, highest = 0;
  if (sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) != SQLITE_OK) return 0;
  return current;
}

// Where the warm-up stands between holds.
struct Progress {
  size_t walk = 0;
  int64_t after_int = INT64_MIN;  // the last key read by the walk
  std::string after_text;
  int64_t budget = -1;  // bytes of cache to fill, known from the first hold
};

// Steps `s` until its rows end (answers true), the hold is long enough or
// it has read kRowsPerHold rows; `take` keeps the key of each row read.
sqlite::Res<bool> read_stretch(sqlite::Statement& s, WarmUpReport& report, Clock::time_point began,
                               const std::function<void(const sqlite::Statement&)>& take) {
  bool ended = false;
  for (int64_t n = 0; n < kRowsPerHold; ++n) {
    auto step = s.step();
    if (!step) return err(step.error());
    if (!*step) {
      ended = true;
      break;
    }
    take(s);
    ++report.rows_read;
    if (n % 64 == 63 && Clock::now() - began >= kMaxHold) break;
  }
  s.reset();
  return ended;
}

// One hold's reading; false on a failure, which ends the warm-up.
bool warm_stretch(sqlite::Connection& conn, Progress& progress, WarmUpReport& report, Clock::time_point began) {
  const Walk& walk = kWalks[progress.walk];
  auto s = conn.prepare_cached(walk.sql);
  if (!s) return false;
  auto bound = walk.text_key ? s->bind(1, sqlite::param(progress.after_text)) : s->bind(1, sqlite::param(progress.after_int));
  if (!bound) return false;
  auto ended = read_stretch(*s, report, began, [&](const sqlite::Statement& row) {
    if (walk.text_key) progress.after_text = row.get_text(0);
    else progress.after_int = row.get_int(0);
  });
  if (!ended) return false;
  if (*ended) progress = Progress{progress.walk + 1, INT64_MIN, {}, progress.budget};
  return true;
}

}  // namespace

WarmUpReport warm_index_cache(AppState& db, const sqlite::Connection* target, std::stop_token ending) {
  WarmUpReport report;
  Progress progress;
  while (!ending.stop_requested()) {
    Clock::duration hold{};
    bool busy = false;
    {
      auto asked = Clock::now();
      auto lock = db.db.lock();
      busy = Clock::now() - asked >= kBusyWait;
      if (!lock || (**lock).get() != target || ending.stop_requested()) return report;
      sqlite::Connection& conn = ***lock;
      auto began = Clock::now();
      if (progress.budget < 0) progress.budget = cache_capacity(conn) * kWarmShareNumerator / kWarmShareDenominator;
      if (progress.walk == std::size(kWalks) || cache_used(conn) >= progress.budget) {
        report.finished = true;
        return report;
      }
      ++report.holds;
      if (!warm_stretch(conn, progress, report, began)) return report;
      hold = Clock::now() - began;
    }
    std::this_thread::sleep_for(std::max<Clock::duration>(hold * (busy ? kBusyBackOff : 1), std::chrono::milliseconds(1)));
  }
  return report;
}

void start_cache_warm_up(shell::AppHandle& app, AppState& db, const sqlite::Connection* target) {
  app.spawn([&db, target, ending = app.ending()] { warm_index_cache(db, target, ending); });
}

}  // namespace kw::db
