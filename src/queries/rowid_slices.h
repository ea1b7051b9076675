// A read over every row of `resources` (or a table paired with it by rowid)
// split into stretches of rowids, each read on its own thread through its
// own connection, for large profiles. The slices come back in rowid order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sqlite/connection.h"

namespace kw {

// The first and last rowid of one slice (the first slice starts at the
// smallest rowid there can be, the last ends at the largest).
using RowidStretch = std::pair<int64_t, int64_t>;

// Rows per slice below which a read stays on one thread, and the most slices.
// KW_READ_SLICE_ROWS sets the rows per slice (tests split small profiles).
inline constexpr int64_t kRowsPerSlice = 25000;
inline constexpr size_t kMaxSlices = 8;

// Whether a read of `resources`'s rows is cheaper in one walk on the calling
// thread than split into slices: when its rowids reach no further than
// kOneWalkSlices slices' rows. Measured on a common term's matches: at
// 100,000 rows one walk inside the full-text engine took about 6 ms
// against 8-12 ms for four slices read a row at a time; at 1,000,000 eight
// slices answered in a third of one walk's time.
inline constexpr int64_t kOneWalkSlices = 4;
bool one_walk_is_cheaper(sqlite::Connection& db);

// The stretches of rowids up to `largest` in `slices` even slices,
// open-ended at both ends.
std::vector<RowidStretch> rowid_stretches(int64_t largest, size_t slices);

// Stretches shared between one walk from the front and reads from the
// back: the walk holds stretches [0, front), taken one at a time, the reads
// [back, count), taken in parts, and neither side takes a stretch once the
// two have met. The walk holds the first stretch from the start.
// Lock-free: the walk asks from inside the full-text engine, where nothing
// may block or throw.
class StretchClaims {
 public:
  explicit StretchClaims(size_t count);
  // The walk: takes the stretch after its last, or answers false once the
  // reads hold it.
  bool take_front() noexcept;
  // The walk, at the end of its rows: every stretch left, which holds none.
  void take_rest_front() noexcept;
  // A read: the last `1 / share` of the stretches nobody holds, at least
  // `least` of them (or all there are), taken, as [first, end), or nothing.
  std::optional<std::pair<size_t, size_t>> take_back(size_t share = SIZE_MAX, size_t least = 1) noexcept;
  size_t front() const noexcept;

 private:
  // front in the high half, back in the low one: one compare-and-swap moves
  // either end against the other.
  std::atomic<uint64_t> ends_;
};

// The connections of a read's slices, and the largest rowid of `resources`.
// A read of several slices runs on reader connections alone, so that the
// pages it passes over stay out of `db`'s own cache (at 1,000,000 rows 30
// common-term searches grew it by 16 MB); `db` takes a slice only when
// fewer readers open. One slice, on `db`, inside a
// transaction that has written (other connections would not see its
// writes), for a small profile, or when no other connection opens. Inside a
// read-only transaction (ReadSnapshot) the other connections see what it
// sees: every writer of the index takes the AppState lock, which the
// reading command holds from before its first read.
std::vector<sqlite::Connection*> slice_connections(sqlite::Connection& db, int64_t& largest);

namespace detail {

// Runs `first` on the calling thread with the first connection and `other`
// on a thread of each other connection, and waits for them all.
template <typename First, typename Other>
void run_on_connections(const std::vector<sqlite::Connection*>& connections, const First& first,
                        const Other& other) {
  std::vector<std::jthread> threads;
  for (size_t i = 1; i < connections.size(); ++i) {
    try {
      threads.emplace_back([&, i] { other(*connections[i]); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the threads there are take its stretches
    }
  }
  first(*connections[0]);
}

}  // namespace detail

// Runs `read` once per stretch and returns the results in rowid order. The
// profile's rows are cut into `stretches_per_connection` stretches for each
// connection; every connection's thread (the calling one with the first)
// takes the next stretch not yet taken until none is left, so that a thread
// the machine gives less time takes fewer stretches. With one stretch per
// connection each reads one slice, the first on the calling thread.
template <typename T, typename Read>
std::vector<T> read_in_slices(sqlite::Connection& db, const Read& read, size_t stretches_per_connection = 1) {
  int64_t largest = 0;
  auto connections = slice_connections(db, largest);
  size_t per = connections.size() > 1 ? std::max<size_t>(stretches_per_connection, 1) : 1;
  auto stretches = rowid_stretches(largest, connections.size() * per);
  std::vector<std::optional<T>> results(stretches.size());
  std::atomic<size_t> next{0};
  auto take_stretches = [&](sqlite::Connection& c) {
    for (size_t i = next++; i < stretches.size(); i = next++) results[i].emplace(read(c, stretches[i]));
  };
  detail::run_on_connections(connections, take_stretches, take_stretches);
  std::vector<T> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

// A read whose first rows can be read in one walk from the profile's first
// rowid, cheaper a row than a statement over a stretch but unable to start
// anywhere else: the calling thread walks from the front, `walk(connection,
// blocks, claims)` taking each next block of rowids from `claims` as it
// reaches it, while the other connections' threads read from the back with
// `read(connection, stretch)`, each taking a part of the blocks nobody holds
// yet, smaller as the two ends near each other, until they meet. However
// the walk's cost a row compares with the reads' and however the machine
// shares its cores, both ends finish close together, without more
// statements than a few a connection. The walk's result comes first, then
// the reads'.
template <typename T, typename Walk, typename Read>
std::vector<T> walk_and_read_in_slices(sqlite::Connection& db, const Walk& walk, const Read& read) {
  int64_t largest = 0;
  auto connections = slice_connections(db, largest);
  constexpr size_t kBlocks = 256;
  auto blocks = rowid_stretches(largest, connections.size() > 1 ? kBlocks : 1);
  StretchClaims claims(blocks.size());
  std::optional<T> walked;
  std::vector<T> reads;
  std::mutex reads_lock;
  // A read takes a quarter of what is left shared among the readers: the
  // walk, about twice as fast a row, meets it well before its part ends.
  // With many readers, a block each at least: each statement's start costs
  // (at 1,000,000 rows a phrase of four trigrams read in 75 statements took
  // twice as long as in 24).
  size_t readers = std::max<size_t>(connections.size() - 1, 1);
  size_t share = 4 * readers;
  auto read_from_back = [&](sqlite::Connection& c) {
    for (auto taken = claims.take_back(share, readers); taken; taken = claims.take_back(share, readers)) {
      T result = read(c, RowidStretch{blocks[taken->first].first, blocks[taken->second - 1].second});
      std::lock_guard lock(reads_lock);
      reads.push_back(std::move(result));
    }
  };
  detail::run_on_connections(
      connections, [&](sqlite::Connection& c) { walked.emplace(walk(c, blocks, claims)); }, read_from_back);
  std::vector<T> out;
  out.reserve(reads.size() + 1);
  out.push_back(std::move(*walked));
  for (auto& r : reads) out.push_back(std::move(r));
  return out;
}

}  // namespace kw
