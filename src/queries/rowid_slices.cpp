/*
 * Plans how a read of the resources table is split by rowid. slice_connections picks the
 * connections and reports the largest rowid, from which rowid_stretches cuts ranges that together
 * cover every possible rowid. StretchClaims then hands out indices of such ranges to a walk from
 * the front and reads from the back, through one atomic word.
 */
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

// Unparsable, overflowing, zero or negative settings fall back to kRowsPerSlice.
int64_t rows_per_slice() {
  const char* set = std::getenv("KW_READ_SLICE_ROWS");
  int64_t rows = 0;
  if (set) std::from_chars(set, set + std::strlen(set), rows);
  return rows > 0 ? rows : kRowsPerSlice;
}

}  // namespace

bool one_walk_is_cheaper(sqlite::Connection& db) {
  auto max = db.query_int("SELECT max(rowid) FROM resources");
  // An empty table or a failed query counts as 0, which chooses the single walk.
  int64_t largest = max && *max ? **max : 0;
  return largest <= kOneWalkSlices * rows_per_slice();
}

std::vector<RowidStretch> rowid_stretches(int64_t largest, size_t slices) {
  std::vector<RowidStretch> out;
  slices = std::max<size_t>(slices, 1);
  int64_t first = std::numeric_limits<int64_t>::min();
  for (size_t i = 1; i <= slices; ++i) {
    // Dividing first avoids overflow and leaves the remainder to the last slice: 10 in 4 slices
    // ends at 2, 4, 6 and the maximum.
    int64_t last = i == slices ? std::numeric_limits<int64_t>::max()
                               : largest / static_cast<int64_t>(slices) * static_cast<int64_t>(i);
    out.emplace_back(first, last);
    // The guard keeps the last slice's maximum from overflowing.
    if (i < slices) first = last + 1;
  }
  return out;
}

namespace {

// Each end has 32 bits, so the stretch count must fit in them.
constexpr uint64_t pack_ends(uint64_t front, uint64_t back) { return front << 32 | back; }
constexpr uint64_t front_of(uint64_t ends) { return ends >> 32; }
constexpr uint64_t back_of(uint64_t ends) { return ends & 0xffffffffu; }

}  // namespace

StretchClaims::StretchClaims(size_t count) : ends_(pack_ends(std::min<size_t>(count, 1), count)) {}

bool StretchClaims::take_front() noexcept {
  uint64_t ends = ends_.load();
  // A failed exchange reloads `ends`, so the test is repeated on fresh values.
  do {
    if (front_of(ends) >= back_of(ends)) return false;
  } while (!ends_.compare_exchange_weak(ends, pack_ends(front_of(ends) + 1, back_of(ends))));
  return true;
}

void StretchClaims::take_rest_front() noexcept {
  uint64_t ends = ends_.load();
  while (!ends_.compare_exchange_weak(ends, pack_ends(back_of(ends), back_of(ends)))) {
  }
}

std::optional<std::pair<size_t, size_t>> StretchClaims::take_back(size_t share, size_t least) noexcept {
  uint64_t ends = ends_.load();
  uint64_t first = 0;
  do {
    if (front_of(ends) >= back_of(ends)) return std::nullopt;
    uint64_t left = back_of(ends) - front_of(ends);
    // With 255 stretches left, share 4 and least 1, the part is 63: back moves from 256 to 193.
    uint64_t part = std::max<uint64_t>({left / std::max<size_t>(share, 1), least, 1});
    first = back_of(ends) - std::min(part, left);
  } while (!ends_.compare_exchange_weak(ends, pack_ends(front_of(ends), first)));
  // After a successful exchange `ends` still holds the old value, so its back is the exclusive end
  // of the part taken.
  return std::pair<size_t, size_t>(static_cast<size_t>(first), static_cast<size_t>(back_of(ends)));
}

size_t StretchClaims::front() const noexcept { return static_cast<size_t>(front_of(ends_.load())); }

std::vector<sqlite::Connection*> slice_connections(sqlite::Connection& db, int64_t& largest) {
  largest = 0;
  std::vector<sqlite::Connection*> out{&db};
  if (sqlite3_txn_state(db.raw(), nullptr) == SQLITE_TXN_WRITE) return out;
  auto max = db.query_int("SELECT max(rowid) FROM resources");
  largest = max && *max ? **max : 0;
  // One connection (and thread) per core the process may use: threads past
  // those only add their set-up and take turns on the same cores.
  size_t threads = usable_cores();
  // At 1,000,000 rowids and 25,000 per slice, 40 is cut to 8, or to the core count if lower.
  auto slices = std::clamp<size_t>(static_cast<size_t>(std::max<int64_t>(largest / rows_per_slice(), 1)), 1,
                                  std::min(kMaxSlices, threads));
  if (slices == 1) return out;
  auto readers = db.readers(slices);
  if (readers.size() == slices) return readers;
  // `db` already fills one place: 8 slices with 5 readers give 6 connections, so callers must go
  // by the size returned.
  readers.resize(std::min(readers.size(), slices - 1));
  out.insert(out.end(), readers.begin(), readers.end());
  return out;
}

}  // namespace kw
