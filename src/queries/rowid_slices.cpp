#include "queries/rowid_slices.h"

#include "common/parallel.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kw {

namespace {

int64_t rows_per_slice() {
  const char* set = std::getenv("KW_READ_SLICE_ROWS");
  int64_t rows = 0;
  if (set) std::from_chars(set, set + std::strlen(set), rows);
  return rows > 0 ? rows : kRowsPerSlice;
}

}  // namespace

bool one_walk_is_cheaper(sqlite::Connection& db) {
  auto max = db.query_int("SELECT max(rowid) FROM resources");
  int64_t largest = max && *max ? **max : 0;
  return largest <= kOneWalkSlices * rows_per_slice();
}

std::vector<RowidStretch> rowid_stretches(int64_t largest, size_t slices, double first_share) {
  std::vector<RowidStretch> out;
  int64_t first = std::numeric_limits<int64_t>::min();
  // The rowids after the first stretch's, cut evenly among the others.
  int64_t start = 0;
  size_t even = slices;
  if (first_share > 0 && slices > 1) {
    start = static_cast<int64_t>(static_cast<double>(largest) * std::min(first_share, 1.0));
    out.emplace_back(first, start);
    first = start + 1;
    even = slices - 1;
  }
  for (size_t i = 1; i <= even; ++i) {
    int64_t last = i == even ? std::numeric_limits<int64_t>::max()
                             : start + (largest - start) / static_cast<int64_t>(even) * static_cast<int64_t>(i);
    out.emplace_back(first, last);
    if (i < even) first = last + 1;
  }
  return out;
}

double first_stretch_share(size_t connections, double first_cost) {
  if (connections <= 1) return 1;
  return 1 / (1 + static_cast<double>(connections - 1) * first_cost);
}

std::vector<sqlite::Connection*> slice_connections(sqlite::Connection& db, int64_t& largest) {
  largest = 0;
  std::vector<sqlite::Connection*> out{&db};
  if (sqlite3_txn_state(db.raw(), nullptr) == SQLITE_TXN_WRITE) return out;
  auto max = db.query_int("SELECT max(rowid) FROM resources");
  largest = max && *max ? **max : 0;
  // One connection (and thread) per core the process may use: threads past
  // those only add their set-up and take turns on the same cores.
  size_t threads = usable_cores();
  auto slices = std::clamp<size_t>(static_cast<size_t>(std::max<int64_t>(largest / rows_per_slice(), 1)), 1,
                                  std::min(kMaxSlices, threads));
  if (slices == 1) return out;
  auto readers = db.readers(slices);
  if (readers.size() == slices) return readers;
  readers.resize(std::min(readers.size(), slices - 1));
  out.insert(out.end(), readers.begin(), readers.end());
  return out;
}

}  // namespace kw
