// A read over every row of `resources` (or a table paired with it by rowid)
// split into stretches of rowids, each read on its own thread through its
// own connection, for large profiles. The slices come back in rowid order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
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

// The stretches of rowids up to `largest` in `slices` slices, open-ended at
// both ends. With a `first_share` (0 to 1), the first stretch spans that
// share of the rowids and the others cut the rest evenly.
std::vector<RowidStretch> rowid_stretches(int64_t largest, size_t slices, double first_share = 0);

// The share of the rowids for a first stretch read at `first_cost` of the
// others' cost a row, beside `connections` connections reading: as many
// rows as it takes that connection to read while each of the others reads
// its part of the rest.
double first_stretch_share(size_t connections, double first_cost);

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

// Runs `read` once per stretch and returns the results in rowid order. The
// profile's rows are cut into `stretches_per_connection` stretches for each
// connection; every connection's thread (the calling one with the first)
// takes the next stretch not yet taken until none is left, so that a thread
// the machine gives less time takes fewer stretches. With one stretch per
// connection each reads one slice, the first on the calling thread. A
// `first_cost` sizes the first stretch for a read of it that costs that
// much a row of the others' (first_stretch_share).
template <typename T, typename Read>
std::vector<T> read_in_slices(sqlite::Connection& db, const Read& read, size_t stretches_per_connection = 1,
                              std::optional<double> first_cost = std::nullopt) {
  int64_t largest = 0;
  auto connections = slice_connections(db, largest);
  size_t per = connections.size() > 1 ? std::max<size_t>(stretches_per_connection, 1) : 1;
  auto stretches = rowid_stretches(largest, connections.size() * per,
                                   first_cost ? first_stretch_share(connections.size(), *first_cost) : 0);
  std::vector<std::optional<T>> results(stretches.size());
  std::atomic<size_t> next{0};
  auto take_stretches = [&](sqlite::Connection& c) {
    for (size_t i = next++; i < stretches.size(); i = next++) results[i].emplace(read(c, stretches[i]));
  };
  {
    std::vector<std::jthread> threads;
    for (size_t i = 1; i < connections.size(); ++i) {
      try {
        threads.emplace_back([&, i] { take_stretches(*connections[i]); });
      } catch (const std::system_error&) {
        break;  // no thread to be had: the threads there are take its stretches
      }
    }
    take_stretches(*connections[0]);
  }
  std::vector<T> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace kw
