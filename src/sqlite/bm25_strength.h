// Whether a full-text match ranks at least so strongly, without ranking
// every match.
#pragma once

#include <sqlite3.h>

#include <cstdint>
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
// time, for callers that sum it themselves: the inputs below. The row's
// phrase hits are NULL unless the query holds exactly one phrase.
int register_bm25_strength(sqlite3* db);

// Also registers `phrase_rows(<table>, ?)`, whose second argument is a
// PhraseRows bound as a pointer of type kPhraseRowsType: called for one row
// of a query holding exactly one phrase, it fills the PhraseRows with every
// row of the table matching that phrase and answers their number; NULL
// (the PhraseRows left empty) for a query of other than one phrase. One
// walk of the phrase's matches inside the engine, without a statement step
// per match.
inline constexpr const char* kPhraseRowsType = "kw_phrase_rows";
struct PhraseRows {
  std::vector<int64_t> ids;             // ascending
  std::vector<uint32_t> hits;           // the phrase's instances in each row
  std::vector<uint32_t> least_tokens;   // the least size each row's hits allow
};

// The current row's instances of the one phrase (high 32 bits) and the
// least number of tokens the row can hold given where they stand (low 32).
inline constexpr int kInputPhraseHits = 0;
inline constexpr int kInputRowTokens = 1;    // the current row's tokens, every column
inline constexpr int kInputTableRows = 2;    // rows of the table
inline constexpr int kInputTableTokens = 3;  // tokens of the table, every column
// The current row's instances of each phrase, then the least size, as a
// blob of native 32-bit counts; NULL past 16 phrases.
inline constexpr int kInputEveryPhraseHits = 4;

// Sums nearer than this to a threshold are left to rank itself.
inline constexpr double kBm25Margin = 1e-9;

// bm25's inverse document frequency of a phrase found in `hits` of `rows`
// rows, and one phrase's term of a row's sum, each computed as bm25 does.
double bm25_idf(int64_t rows, int64_t hits);
// A row's tokens, every column, from its record in the full-text table's
// `<table>_docsize` (one varint per column); nothing when it is cut short.
std::optional<int64_t> fts_row_tokens(std::string_view docsize);

double bm25_phrase_term(double idf, double frequency, double tokens, double average_tokens);

}  // namespace kw::sqlite
