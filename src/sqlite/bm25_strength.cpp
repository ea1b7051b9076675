#include "sqlite/bm25_strength.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

namespace kw::sqlite {

namespace {

// bm25's constants, and how near the threshold our own sum defers to rank.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr double kMargin = kBm25Margin;

// What bm25 computes once per statement, and a buffer for each row's counts.
struct Statistics {
  std::vector<double> idf;
  double average_tokens = 0;
  std::vector<double> frequencies;
  bool reached = false;  // a row of this statement reached the threshold
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* rows) {
  ++*static_cast<sqlite3_int64*>(rows);
  return SQLITE_OK;
}

Statistics* statistics(const Fts5ExtensionApi* api, Fts5Context* fts, int& rc) {
  if (auto* kept = static_cast<Statistics*>(api->xGetAuxdata(fts, 0))) return kept;
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  if ((rc = api->xRowCount(fts, &rows)) != SQLITE_OK) return nullptr;
  if ((rc = api->xColumnTotalSize(fts, -1, &tokens)) != SQLITE_OK) return nullptr;
  auto stats = std::make_unique<Statistics>();
  stats->average_tokens = static_cast<double>(tokens) / static_cast<double>(rows);
  for (int i = 0; i < api->xPhraseCount(fts); ++i) {
    sqlite3_int64 hits = 0;
    if ((rc = api->xQueryPhrase(fts, i, &hits, count_row)) != SQLITE_OK) return nullptr;
    stats->idf.push_back(bm25_idf(rows, hits));
  }
  stats->frequencies.resize(stats->idf.size());
  auto* raw = stats.release();
  // On failure the destructor has already run.
  rc = api->xSetAuxdata(fts, raw, [](void* p) { delete static_cast<Statistics*>(p); });
  return rc == SQLITE_OK ? raw : nullptr;
}

// bm25's sum for a row of `tokens` tokens, term by term as bm25 writes it.
double bm25_sum(const Statistics& stats, double tokens) {
  double score = 0;
  for (size_t i = 0; i < stats.idf.size(); ++i)
    score += bm25_phrase_term(stats.idf[i], stats.frequencies[i], tokens, stats.average_tokens);
  return score;
}

void bm25_strength(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int n,
                   sqlite3_value** args) {
  if (n != 1 && n != 2) {
    sqlite3_result_error(out, "bm25_strength: a threshold expected, then an optional flag", -1);
    return;
  }
  double threshold = sqlite3_value_double(args[0]);
  bool once = n == 2 && sqlite3_value_int(args[1]) != 0;
  int rc = SQLITE_OK;
  Statistics* stats = statistics(api, fts, rc);
  if (stats && once && stats->reached) {
    sqlite3_result_int(out, kAtThreshold);
    return;
  }
  int instances = 0;
  if (stats) rc = api->xInstCount(fts, &instances);
  if (stats) std::fill(stats->frequencies.begin(), stats->frequencies.end(), 0.0);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK && phrase >= 0 && static_cast<size_t>(phrase) < stats->frequencies.size())
      stats->frequencies[phrase] += 1.0;
  }
  // No row is shorter than no tokens: this bounds the row's sum from above.
  if (rc == SQLITE_OK && bm25_sum(*stats, 0) < threshold - kMargin) {
    sqlite3_result_int(out, kBelowThreshold);
    return;
  }
  int tokens = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(out, rc);
    return;
  }
  double sum = bm25_sum(*stats, static_cast<double>(tokens));
  if (sum >= threshold + kMargin) stats->reached = true;
  sqlite3_result_int(out, sum >= threshold + kMargin  ? kAtThreshold
                          : sum < threshold - kMargin ? kBelowThreshold
                                                      : kNearThreshold);
}

// A column holding a hit at offset o has at least o + 1 tokens: the last hit
// of each column bounds the row's size from below. (Columns past the array
// are left out: the bound only grows looser.)
class LeastTokens {
 public:
  void saw(int column, int offset) {
    if (column < 0 || static_cast<size_t>(column) >= least_.size()) return;
    auto& least = least_[static_cast<size_t>(column)];
    least = std::max<int64_t>(least, int64_t{offset} + 1);
  }
  uint32_t tokens() const {
    int64_t sum = 0;
    for (int64_t n : least_) sum += n;
    return static_cast<uint32_t>(std::min<int64_t>(sum, UINT32_MAX));
  }

 private:
  std::array<int64_t, 16> least_{};  // per column
};

// The instances of phrase `phrase` in the current row, and the least size
// they allow. A phrase's instances come by column, then offset: a column's
// last offset is its largest. (Should one come out of that order, the
// least size is taken as none, which only loosens the bound.)
int phrase_instances(const Fts5ExtensionApi* api, Fts5Context* fts, int phrase, int64_t& instances,
                     uint32_t& least_tokens) {
  Fts5PhraseIter it;
  int column = 0, offset = 0;
  int current = -1, last = 0;
  int64_t least = 0;
  bool ordered = true;
  int rc = api->xPhraseFirst(fts, phrase, &it, &column, &offset);
  for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) {
    ++instances;
    if (column != current || offset < last) {
      ordered = ordered && column > current;
      if (current >= 0) least += int64_t{last} + 1;
      current = column;
    }
    last = offset;
  }
  if (current >= 0) least += int64_t{last} + 1;
  least_tokens = ordered ? static_cast<uint32_t>(std::min<int64_t>(least, UINT32_MAX)) : 0;
  return rc;
}

// Appends the current row to `rows`: its rowid, each phrase's instances and
// the least size they allow. One phrase is read through its own positions,
// several through the row's instances of all of them.
int append_row(const Fts5ExtensionApi* api, Fts5Context* fts, PhraseRows& rows) {
  std::array<uint32_t, kMostPhrases> counts{};
  uint32_t least_tokens = 0;
  int rc = SQLITE_OK;
  if (rows.phrases == 1) {
    int64_t instances = 0;
    rc = phrase_instances(api, fts, 0, instances, least_tokens);
    counts[0] = static_cast<uint32_t>(std::min<int64_t>(instances, UINT32_MAX));
  } else {
    int instances = 0;
    LeastTokens least;
    rc = api->xInstCount(fts, &instances);
    for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
      int phrase = 0, column = 0, offset = 0;
      rc = api->xInst(fts, i, &phrase, &column, &offset);
      if (rc != SQLITE_OK) break;
      if (phrase >= 0 && static_cast<size_t>(phrase) < rows.phrases) ++counts[static_cast<size_t>(phrase)];
      least.saw(column, offset);
    }
    least_tokens = least.tokens();
  }
  if (rc != SQLITE_OK) return rc;
  // No exception may cross the engine's frames.
  try {
    rows.ids.push_back(api->xRowid(fts));
    rows.hits.insert(rows.hits.end(), counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(rows.phrases));
    rows.least_tokens.push_back(least_tokens);
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

int gather_phrase_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* out) {
  return append_row(api, fts, *static_cast<PhraseRows*>(out));
}

void phrase_rows(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int n, sqlite3_value** args) {
  auto* rows = n == 1 ? static_cast<PhraseRows*>(sqlite3_value_pointer(args[0], kPhraseRowsType)) : nullptr;
  if (!rows) {
    sqlite3_result_error(out, "phrase_rows: a bound PhraseRows expected", -1);
    return;
  }
  *rows = PhraseRows{};
  if (api->xPhraseCount(fts) != 1) {
    sqlite3_result_null(out);
    return;
  }
  if (int rc = api->xQueryPhrase(fts, 0, rows, gather_phrase_row); rc != SQLITE_OK) {
    *rows = PhraseRows{};
    sqlite3_result_error_code(out, rc);
    return;
  }
  sqlite3_result_int64(out, static_cast<sqlite3_int64>(rows->ids.size()));
}

// The current row into the bound PhraseRows (see the header).
void gather_rows(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int n, sqlite3_value** args) {
  auto* rows = n == 1 ? static_cast<PhraseRows*>(sqlite3_value_pointer(args[0], kPhraseRowsType)) : nullptr;
  if (!rows) {
    sqlite3_result_error(out, "gather_rows: a bound PhraseRows expected", -1);
    return;
  }
  if (static_cast<size_t>(api->xPhraseCount(fts)) != rows->phrases || rows->phrases > kMostPhrases) {
    rows->other_phrases = true;
    sqlite3_result_error(out, "gather_rows: the query holds other phrases", -1);
    return;
  }
  if (int rc = append_row(api, fts, *rows); rc != SQLITE_OK) {
    sqlite3_result_error_code(out, rc);
    return;
  }
  sqlite3_result_int(out, 1);
}

// Keeps `row` among the rows of largest bound (see PhraseBits::kept).
void keep_row(PhraseBits& bits, const PhraseBits::Row& row) {
  if (row.bound <= bits.cutoff) {
    bits.dropped_bound = std::max(bits.dropped_bound, row.bound);
    return;
  }
  bits.kept.push_back(row);
  if (row.bound > bits.best.bound) bits.best = row;
  if (bits.kept.size() >= 2 * bits.most_kept) bits.keep_largest();
}

// The statement's query and the table's figures bm25 needs, read once, at
// the first row: a statement's query is the same at every row. An error
// text when the query is not of one phrase.
const char* begin_bits(const Fts5ExtensionApi* api, Fts5Context* fts, PhraseBits& bits, int& rc) {
  if (api->xPhraseCount(fts) != 1) {
    bits.other_phrases = true;
    return "the query holds other than one phrase";
  }
  sqlite3_int64 tokens = 0;
  rc = api->xRowCount(fts, &bits.table_rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc == SQLITE_OK && bits.table_rows > 0)
    bits.average_tokens = static_cast<double>(tokens) / static_cast<double>(bits.table_rows);
  return nullptr;
}

// Marks the current row's bit and, when asked, keeps it by its bound. An
// error text when its rowid lies past the bitmap.
const char* take_bits_row(const Fts5ExtensionApi* api, Fts5Context* fts, PhraseBits& bits, int& rc) {
  sqlite3_int64 id = api->xRowid(fts);
  if (id < 0 || static_cast<uint64_t>(id) / 64 >= bits.word_count) {
    bits.outside = true;
    return "a rowid past the bitmap";
  }
  int64_t instances = 0;
  uint32_t least_tokens = 0;
  // The phrase's positions are read only when asked for.
  if (bits.bounds && (rc = phrase_instances(api, fts, 0, instances, least_tokens)) != SQLITE_OK) return nullptr;
  auto word = static_cast<size_t>(static_cast<uint64_t>(id) / 64);
  if (word != bits.pending_word) {
    bits.flush();
    bits.pending_word = word;
  }
  bits.pending |= uint64_t{1} << (static_cast<uint64_t>(id) % 64);
  ++bits.rows;
  if (!bits.bounds) return nullptr;
  auto hits = static_cast<uint32_t>(std::min<int64_t>(instances, UINT32_MAX));
  // No exception may cross the engine's frames.
  try {
    keep_row(bits, {bm25_phrase_term(1.0, hits, least_tokens, bits.average_tokens), id, hits});
  } catch (const std::bad_alloc&) {
    rc = SQLITE_NOMEM;
  }
  return nullptr;
}

// Answers a failure of the row functions below: an error text, else `rc`.
bool failed(sqlite3_context* out, const char* function, const char* error, int rc) {
  if (error) {
    // The engine's own allocation: no exception may cross its frames.
    char* text = sqlite3_mprintf("%s: %s", function, error);
    if (text)
      sqlite3_result_error(out, text, -1);
    else
      sqlite3_result_error_nomem(out);
    sqlite3_free(text);
    return true;
  }
  if (rc == SQLITE_OK) return false;
  sqlite3_result_error_code(out, rc);
  return true;
}

PhraseBits* bound_bits(sqlite3_context* out, const char* function, int n, sqlite3_value** args) {
  auto* bits = n == 1 ? static_cast<PhraseBits*>(sqlite3_value_pointer(args[0], kPhraseBitsType)) : nullptr;
  if (!bits) failed(out, function, "a bound PhraseBits expected", SQLITE_OK);
  return bits;
}

// The current row into the bound PhraseBits (see the header).
void gather_bits(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int n, sqlite3_value** args) {
  auto* bits = bound_bits(out, "gather_bits", n, args);
  if (!bits) return;
  int rc = SQLITE_OK;
  const char* error = bits->rows == 0 ? begin_bits(api, fts, *bits, rc) : nullptr;
  if (!error && rc == SQLITE_OK) error = take_bits_row(api, fts, *bits, rc);
  if (!failed(out, "gather_bits", error, rc)) sqlite3_result_int(out, 1);
}

// One row of walk_bits' walk: the first past its stretches ends it, unless
// the walk may go on to the stretch that holds it.
struct BitsWalk {
  PhraseBits& bits;
  const char* error = nullptr;
};

int walk_bits_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* walk) {
  auto& w = *static_cast<BitsWalk*>(walk);
  if (sqlite3_int64 id = api->xRowid(fts); id > w.bits.walk_last) {
    auto further = w.bits.walk_further ? w.bits.walk_further(id) : std::nullopt;
    if (!further || id > *further) return SQLITE_DONE;
    w.bits.walk_last = *further;
  }
  int rc = SQLITE_OK;
  w.error = take_bits_row(api, fts, w.bits, rc);
  return w.error ? SQLITE_ERROR : rc;
}

// The stretch's rows into the bound PhraseBits, in one walk (see the header).
void walk_bits(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int n, sqlite3_value** args) {
  auto* bits = bound_bits(out, "walk_bits", n, args);
  if (!bits) return;
  int rc = SQLITE_OK;
  BitsWalk walk{*bits};
  walk.error = begin_bits(api, fts, *bits, rc);
  if (!walk.error && rc == SQLITE_OK) rc = api->xQueryPhrase(fts, 0, &walk, walk_bits_row);
  // The engine answers the walk's end as done.
  if (rc == SQLITE_DONE) rc = SQLITE_OK;
  if (!failed(out, "walk_bits", walk.error, rc)) sqlite3_result_int64(out, bits->rows);
}

// One input of bm25 for the current statement (see the header).
void bm25_input(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int n, sqlite3_value** args) {
  if (n != 1) {
    sqlite3_result_error(out, "bm25_input: one input expected", -1);
    return;
  }
  int rc = SQLITE_OK;
  sqlite3_int64 value = 0;
  switch (sqlite3_value_int(args[0])) {
    case kInputRowTokens: {
      int tokens = 0;
      rc = api->xColumnSize(fts, -1, &tokens);
      value = tokens;
      break;
    }
    case kInputTableRows: rc = api->xRowCount(fts, &value); break;
    case kInputTableTokens: rc = api->xColumnTotalSize(fts, -1, &value); break;
    default: sqlite3_result_error(out, "bm25_input: unknown input", -1); return;
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(out, rc);
    return;
  }
  sqlite3_result_int64(out, value);
}

fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &s, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(s, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(s);
  }
  sqlite3_finalize(s);
  return api;
}

}  // namespace

void PhraseBits::flush() {
  if (pending_word < word_count && pending != 0)
    std::atomic_ref<uint64_t>(words[pending_word]).fetch_or(pending, std::memory_order_relaxed);
  pending = 0;
}

void PhraseBits::keep_largest() {
  if (kept.size() <= most_kept) return;
  auto larger = [](const Row& a, const Row& b) { return a.bound > b.bound; };
  auto last_kept = kept.begin() + static_cast<std::ptrdiff_t>(most_kept - 1);
  std::nth_element(kept.begin(), last_kept, kept.end(), larger);
  cutoff = last_kept->bound;
  for (auto it = last_kept + 1; it != kept.end(); ++it) dropped_bound = std::max(dropped_bound, it->bound);
  kept.resize(most_kept);
}

int register_bm25_strength(sqlite3* db) {
  fts5_api* api = fts5_api_of(db);
  if (!api) return SQLITE_ERROR;
  int rc = api->xCreateFunction(api, "bm25_strength", nullptr, bm25_strength, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = api->xCreateFunction(api, "bm25_input", nullptr, bm25_input, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = api->xCreateFunction(api, "gather_rows", nullptr, gather_rows, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = api->xCreateFunction(api, "gather_bits", nullptr, gather_bits, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = api->xCreateFunction(api, "walk_bits", nullptr, walk_bits, nullptr);
  if (rc != SQLITE_OK) return rc;
  return api->xCreateFunction(api, "phrase_rows", nullptr, phrase_rows, nullptr);
}

double bm25_idf(int64_t rows, int64_t hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

double bm25_phrase_term(double idf, double frequency, double tokens, double average_tokens) {
  return idf * ((frequency * (kK1 + 1.0)) / (frequency + kK1 * (1 - kB + kB * tokens / average_tokens)));
}

double bm25_phrase_term_bound(double idf) { return idf * (kK1 + 1.0); }

std::optional<int64_t> fts_row_tokens(std::string_view docsize) {
  int64_t total = 0;
  size_t i = 0;
  while (i < docsize.size()) {
    // SQLite's varint: 7 bits a byte, high bit set on all but the last,
    // and a ninth byte of 8 bits.
    uint64_t value = 0;
    for (int n = 0;; ++n) {
      if (i == docsize.size()) return std::nullopt;
      auto byte = static_cast<uint8_t>(docsize[i++]);
      if (n == 8) {
        value = (value << 8) | byte;
        break;
      }
      value = (value << 7) | (byte & 0x7f);
      if (!(byte & 0x80)) break;
    }
    total += static_cast<int64_t>(static_cast<uint32_t>(value));
  }
  return total;
}

}  // namespace kw::sqlite
