// Whether a full-text match ranks at least so strongly, without ranking
// every match.
#pragma once

#include <sqlite3.h>

namespace kw::sqlite {

// Answers of `bm25_strength(<table>, threshold)` for the current row.
inline constexpr int kBelowThreshold = 0;
inline constexpr int kAtThreshold = 1;
inline constexpr int kNearThreshold = 2;  // too close to tell by our own sum: ask rank

// Registers the full-text function `bm25_strength(<table>, threshold[, once])`:
// whether the row's bm25() (the default rank, every column weighted 1)
// reaches minus the threshold. The same sum as bm25's is first bounded with
// the row's token count taken as 0, which only shrinks each phrase's
// denominator: most rows of a common term are settled without reading their
// size, the part of bm25 that reads a table row per match. With a third
// argument of 1 it answers kAtThreshold, without more work, once any row of
// the statement so far has reached the threshold. Answers an SQLite result
// code.
int register_bm25_strength(sqlite3* db);

}  // namespace kw::sqlite
