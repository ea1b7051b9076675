// Whether a full-text match ranks at least so strongly, without ranking
// every match.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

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
//
// Also registers `bm25_input(<table>, input)`, the inputs of bm25 one at a
// time, for callers that sum it themselves: the inputs below.
int register_bm25_strength(sqlite3* db);

// The matching rows of a query, with each row's instances of every phrase
// and the least size those allow (a column holding a hit at offset o has at
// least o + 1 tokens): all that bm25 needs of a row but its size.
inline constexpr const char* kPhraseRowsType = "kw_phrase_rows";
inline constexpr size_t kMostPhrases = 16;
struct PhraseRows {
  size_t phrases = 1;                  // the query's phrases, as the caller expects them
  std::vector<int64_t> ids;            // in the order visited
  std::vector<uint32_t> hits;          // `phrases` counts a row, in the query's order
  std::vector<uint32_t> least_tokens;  // per row
  bool other_phrases = false;          // the query held another number of phrases
};

// Also registers, each taking a PhraseRows bound as a pointer of type
// kPhraseRowsType:
//
// `phrase_rows(<table>, ?)`: called for one row of a query holding exactly
// one phrase, fills the PhraseRows with every row of the table matching that
// phrase, ascending, and answers their number; NULL (the PhraseRows left
// empty) for a query of other than one phrase. One walk of the phrase's
// matches inside the engine, without a statement step per match.
//
// `gather_rows(<table>, ?)`: appends the current row and answers 1. Put in
// the WHERE clause of a count, the engine walks the statement's matches in
// one step, handing out no row. A query of other phrases than
// PhraseRows::phrases (or more than kMostPhrases) sets `other_phrases` and
// fails the statement at its first row.

// The matches of a query of one phrase as bits of a bitmap (bit r for rowid
// r), shared by the threads that read stretches of rowids, and the rows
// whose bm25 term could be the largest: a row's term is the phrase's idf
// times a factor that its hits and the least size they allow bound from
// above (`bound`, the term with an idf of 1). With the idf known once every
// stretch is read, only the kept rows whose bound times the idf reaches a
// threshold need their size read; a row not kept has a bound no larger
// than `dropped_bound`.
//
// The rows of one word of the bitmap are gathered in `pending` and set in
// the shared word at once, atomically (two stretches may meet inside a
// word): one atomic operation a word rather than one a match. The reader
// calls flush() once the statement is done.
inline constexpr const char* kPhraseBitsType = "kw_phrase_bits";
struct PhraseBits {
  struct Row {
    double bound;
    int64_t id;
    uint32_t hits;
  };
  uint64_t* words = nullptr;  // the bitmap, `word_count` words
  size_t word_count = 0;
  bool bounds = true;         // false: the bits and the count alone
  size_t most_kept = 1024;  // at least 1
  int64_t rows = 0;            // matches read
  sqlite3_int64 table_rows = 0;  // of the table, and its average row size,
  double average_tokens = 0;   // read at the first match
  // At least the `most_kept` rows of largest bound, and at most twice as
  // many: rows of a bound above `cutoff` are added, and when they are twice
  // `most_kept` the smaller half is dropped and the cutoff rises to the
  // smallest bound kept (a heap took a match's time again in its moves).
  std::vector<Row> kept;
  Row best{-1, 0, 0};  // the kept row of largest bound (none: a bound below 0)
  double cutoff = 0;
  double dropped_bound = 0;
  bool other_phrases = false;  // the query held other than one phrase
  bool outside = false;        // a rowid past the bitmap
  size_t pending_word = SIZE_MAX;
  uint64_t pending = 0;
  // The last rowid walk_bits reads (gather_bits reads the statement's
  // rows), and how it goes further: `walk_further(rowid)` answers the new
  // last rowid for a row at `rowid`, or nothing to end the walk there. It
  // is called from inside the engine, and must not throw.
  int64_t walk_last = INT64_MAX;
  std::function<std::optional<int64_t>(int64_t)> walk_further;

  void flush();
  // Drops all but the `most_kept` rows of largest bound.
  void keep_largest();
};

// `gather_bits(<table>, ?)`, taking a PhraseBits bound as a pointer of type
// kPhraseBitsType: marks the current row's bit (the bitmap has it after
// flush()), keeps it among the rows of largest bound, and answers 1. Put in
// the WHERE clause of a count, as gather_rows. A query of other than one
// phrase (seen at the first row), or a rowid past the bitmap, fails the
// statement at that row (the flags tell which).
//
// `walk_bits(<table>, ?)`, called for one row of a query of one phrase,
// does the same for every row of the phrase up to PhraseBits::walk_last
// (moved on by walk_further) in one walk inside the engine, and answers
// their number: no statement step and no call of a row function per match,
// which cost about as much again as the walk. The engine's walk starts at
// the phrase's first row and cannot seek, so it reads first stretches.
// Meant for plain words, which the engine reads as the phrase alone (as
// phrase_rows).

inline constexpr int kInputRowTokens = 1;    // the current row's tokens, every column
inline constexpr int kInputTableRows = 2;    // rows of the table
inline constexpr int kInputTableTokens = 3;  // tokens of the table, every column

// Sums nearer than this to a threshold are left to rank itself.
inline constexpr double kBm25Margin = 1e-9;

// bm25's inverse document frequency of a phrase found in `hits` of `rows`
// rows, and one phrase's term of a row's sum, each computed as bm25 does.
double bm25_idf(int64_t rows, int64_t hits);
// A row's tokens, every column, from its record in the full-text table's
// `<table>_docsize` (one varint per column); nothing when it is cut short.
std::optional<int64_t> fts_row_tokens(std::string_view docsize);

double bm25_phrase_term(double idf, double frequency, double tokens, double average_tokens);
// The most one phrase's term can be, however often the phrase occurs in a
// row and however short the row: a phrase in half the rows or more (idf
// near 0) can add nearly nothing to any row's sum.
double bm25_phrase_term_bound(double idf);

}  // namespace kw::sqlite
