#include "sqlite/bm25_strength.h"

#include <cmath>
#include <memory>
#include <vector>

namespace kw::sqlite {

namespace {

// bm25's constants, and how near the threshold our own sum defers to rank.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr double kMargin = 1e-9;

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
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    stats->idf.push_back(idf <= 0.0 ? 1e-6 : idf);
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
  for (size_t i = 0; i < stats.idf.size(); ++i) {
    double f = stats.frequencies[i];
    score += stats.idf[i] * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * tokens / stats.average_tokens)));
  }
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

int register_bm25_strength(sqlite3* db) {
  fts5_api* api = fts5_api_of(db);
  if (!api) return SQLITE_ERROR;
  return api->xCreateFunction(api, "bm25_strength", nullptr, bm25_strength, nullptr);
}

}  // namespace kw::sqlite
