#include "queries/search.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "common/unicode_text.h"
#include "queries/columns.h"
#include "queries/rowid_slices.h"
#include "sqlite/bm25_strength.h"
#include "sqlite/rowid_set.h"

namespace kw::query {

namespace {

constexpr std::string_view kHitColumns =
    "r.id, r.workspace_id, r.parent_id, r.kind, r.resource_kind, r.name, r.mime_type, r.size_bytes, r.rel_path, "
    "r.has_children, r.child_count, r.ai_state, r.security_state, r.tags_json, r.updated_at, r.description, "
    "fs.summary_text";
constexpr std::string_view kCurrentSummaryJoin =
    "LEFT JOIN file_summaries fs ON fs.resource_id = r.id AND fs.summary_kind = 'file' "
    "AND fs.version = r.summary_version";
constexpr std::string_view kFolderCondition = " AND r.kind = 'folder'";
constexpr int kSummaryColumn = 16;

struct SearchPlan {
  std::string count_sql;
  std::string page_sql;
  std::string operand;
  double score = 0;
  bool names = false;  // a name prefix, not a full-text query
  bool folders_only = false;
};

// The page sorts only row ids and names of the matches, then reads the
// hit columns and current summaries of the page's rows alone: the same
// rows in the same order as sorting whole rows, without carrying every
// match's description and summary through the sort.
std::string late_page(std::string_view matches, std::string_view order) {
  return fmt::format(
      "SELECT {0} FROM (SELECT r.rowid AS page_rowid {1} ORDER BY {2} LIMIT ?3 OFFSET ?4) page "
      "JOIN resources r ON r.rowid = page.page_rowid {3} ORDER BY {2}",
      kHitColumns, matches, order, kCurrentSummaryJoin);
}

SearchPlan name_plan(std::string_view text, bool folders_only) {
  std::string matches = fmt::format("FROM resources r WHERE r.workspace_id = ?1 AND r.name LIKE ?2 COLLATE NOCASE{}",
                                    folders_only ? kFolderCondition : "");
  return SearchPlan{"SELECT COUNT(*) " + matches,
                    late_page(matches, "CASE r.kind WHEN 'folder' THEN 0 ELSE 1 END, r.name COLLATE NOCASE"),
                    std::string(text) + "%",
                    kNameSearchScore,
                    true,
                    folders_only};
}

// CROSS JOIN keeps the full-text match as the outer loop: driven from
// `resources`, SQLite would run the match once per row of the workspace.
SearchPlan full_text_plan(std::string_view text, bool folders_only) {
  std::string matches = fmt::format(
      "FROM resources_fts f CROSS JOIN resources r ON r.rowid = f.rowid "
      "WHERE r.workspace_id = ?1 AND resources_fts MATCH ?2{}",
      folders_only ? kFolderCondition : "");
  return SearchPlan{"SELECT COUNT(*) " + matches, late_page(matches, "r.name COLLATE NOCASE, r.rowid"),
                    std::string(text), kFullTextScore};
}

// The strength test: true when the best full-text match anywhere in the
// profile is strong, that is when the lowest bm25 value reaches the
// threshold in absolute value. bm25 is never positive, so the first row at
// or below minus the threshold settles it and the other matches need no
// score. This is one row's part, as a truth value: bm25_strength settles
// most rows without reading their size, rank the few too near the threshold
// for it.
std::string strength_of_row(bool once) {
  return fmt::format("CASE bm25_strength(resources_fts, ?2{}) WHEN {} THEN 0 WHEN {} THEN 1 ELSE rank <= -?2 END",
                     once ? ", 1" : "", sqlite::kBelowThreshold, sqlite::kAtThreshold);
}

// The strength test alone; a failure counts as no strong match.
bool strong_match(sqlite::Connection& db, const std::string& operand) {
  auto s = db.prepare_cached(fmt::format("SELECT 1 FROM resources_fts WHERE resources_fts MATCH ?1 AND {} LIMIT 1",
                                         strength_of_row(false)));
  if (!s || !s->bind_all({sqlite::param(operand), sqlite::param(kStrongMatchThreshold)})) return false;
  auto row = s->step();
  return row && *row;
}

sqlite::Res<int64_t> count_matches(sqlite::Connection& db, const SearchPlan& plan, const std::string& workspace_id) {
  auto s = db.prepare_cached(plan.count_sql);
  if (!s) return err(s.error());
  if (auto b = s->bind_all({sqlite::param(workspace_id), sqlite::param(plan.operand)}); !b) return err(b.error());
  auto row = s->step();
  if (!row) return err(row.error());
  return *row ? s->get_int(0) : 0;
}

// The hit's row also gives its parent, the first step of its ancestors.
sqlite::Res<SearchHit> read_hit(sqlite::Statement& s, double score, ParentCache& parents) {
  auto r = read_resource_row(s);
  if (!r) return err(r.error());
  parents.emplace(r->id, r->parent_id);
  SearchHit hit;
  hit.summary = columns::lenient_text(s, kSummaryColumn);
  if (hit.summary && hit.summary->empty()) hit.summary.reset();
  hit.node = build_resource_node(std::move(r).value());
  hit.score = score;
  return hit;
}

sqlite::Res<std::vector<SearchHit>> read_hits(sqlite::Connection& db, const SearchPlan& plan,
                                              const std::string& workspace_id, int64_t limit, int64_t offset,
                                              ParentCache& parents) {
  auto s = db.prepare_cached(plan.page_sql);
  if (!s) return err(s.error());
  auto b = s->bind_all(
      {sqlite::param(workspace_id), sqlite::param(plan.operand), sqlite::param(limit), sqlite::param(offset)});
  if (!b) return err(b.error());
  std::vector<SearchHit> hits;
  while (true) {
    auto row = s->step();
    if (!row) return err(row.error());
    if (!*row) break;
    auto hit = read_hit(*s, plan.score, parents);
    if (!hit) return err(hit.error());
    hits.push_back(std::move(hit).value());
  }
  return hits;
}

// Many matches --------------------------------------------------------------
//
// A common term matches a large part of the profile. Joining every match to
// its row, to test its workspace and to sort the matches by name, then
// costs far more than the match itself. Instead the matches are read once
// as row ids (the full-text row of a resource carries the resource's rowid),
// counted by subtracting those of other workspaces, and the page is taken
// by walking the workspace's name index until enough matches have passed.
// The answer is the same: same total, same rows in the same order.

using RowIds = std::vector<int64_t>;

// Row ids kept in the stretches they were read in, each ascending, the
// stretches in rowid order: joining them would copy every id once more,
// into memory the process has to be handed afresh.
using RowIdSlices = std::vector<RowIds>;

size_t id_count(const RowIdSlices& slices) {
  size_t n = 0;
  for (const auto& slice : slices) n += slice.size();
  return n;
}

// The profile's matches: as row ids in stretches, or, for a query of one
// phrase read in stretches, as bits (bit r for rowid r) with their number.
struct ProfileMatches {
  RowIdSlices ids;
  std::vector<uint64_t> bits;
  size_t bit_count = 0;
  bool strong = false;

  size_t count() const { return bits.empty() ? id_count(ids) : bit_count; }
};

// The matches' row ids of one stretch, ascending, with each row's hits of
// every phrase (`phrases` counts a row) and the least size those hits
// allow, and the number of rows holding each phrase: all that bm25 needs
// but the sizes.
struct PhraseMatches {
  RowIds ids;
  size_t phrases = 1;
  std::vector<uint32_t> hits;
  std::vector<uint32_t> least_tokens;
  std::vector<int64_t> phrase_rows;
};

// The stretches of a query's matches, and the rows holding each phrase in
// all of them.
struct PhraseMatchSlices {
  size_t phrases = 1;
  std::vector<int64_t> phrase_rows;
  std::vector<PhraseMatches> slices;
};

// A query of plain words, which the full-text engine reads as one phrase
// per word, all required: the words, or nothing for any other query
// (operators, quotes, a word too short to be looked up).
std::optional<std::vector<std::string>> plain_words(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    if (space(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && !space(text[i])) {
      auto c = static_cast<unsigned char>(text[i++]);
      if (c < 0x80 && !std::isalnum(c) && c != '_') return std::nullopt;
    }
    std::string word(text.substr(start, i - start));
    if (word == "AND" || word == "OR" || word == "NOT" || word == "NEAR") return std::nullopt;
    if (code_point_count(word) < kMinFullTextChars) return std::nullopt;
    words.push_back(std::move(word));
  }
  if (words.empty()) return std::nullopt;
  return words;
}

// The matches of a query of one plain word, gathered in one walk of its
// phrase inside the engine: a statement's step per match costs about as
// much again as the walk itself. Nothing when the engine reads the query
// into other than one phrase.
sqlite::Res<std::optional<PhraseMatches>> read_one_phrase(sqlite::Connection& db, const std::string& operand) {
  auto s = db.prepare_cached(
      "SELECT phrase_rows(resources_fts, ?2) FROM resources_fts WHERE resources_fts MATCH ?1 LIMIT 1");
  if (!s) return err(s.error());
  sqlite::PhraseRows rows;
  if (auto b = s->bind(1, sqlite::param(operand)); !b) return err(b.error());
  if (auto b = s->bind_pointer(2, &rows, sqlite::kPhraseRowsType); !b) return err(b.error());
  auto row = s->step();
  bool one_phrase = row && (!*row || s->column_type(0) != sqlite::ColumnType::Null);
  s->reset();  // the statement holds a pointer to `rows`
  if (!row) return err(row.error());
  if (!one_phrase || !std::is_sorted(rows.ids.begin(), rows.ids.end())) return std::optional<PhraseMatches>();
  PhraseMatches matches;
  matches.ids = std::move(rows.ids);
  matches.hits = std::move(rows.hits);
  matches.least_tokens = std::move(rows.least_tokens);
  matches.phrase_rows = {static_cast<int64_t>(matches.ids.size())};
  return std::optional<PhraseMatches>(std::move(matches));
}

// The matches of a query of plain words, which the engine reads as one
// phrase per word, all required: each word's rows from one walk of its
// phrase, then the rows holding every word. A row's least size is taken as
// the largest of its words' (their hits together may ask for more, so the
// bound is looser, which only sends more rows to have their size read).
sqlite::Res<std::optional<PhraseMatches>> read_words_whole(sqlite::Connection& db,
                                                           const std::vector<std::string>& words) {
  std::vector<PhraseMatches> each;
  for (const auto& word : words) {
    auto one = read_one_phrase(db, word);
    if (!one) return err(one.error());
    if (!*one) return std::optional<PhraseMatches>();
    each.push_back(std::move(**one));
  }
  PhraseMatches matches;
  matches.phrases = each.size();
  for (const auto& w : each) matches.phrase_rows.push_back(static_cast<int64_t>(w.ids.size()));
  // Every list ascends: walk the first and step the others along.
  std::vector<size_t> at(each.size(), 0);
  for (size_t i = 0; i < each[0].ids.size(); ++i) {
    int64_t id = each[0].ids[i];
    bool everywhere = true;
    for (size_t w = 1; w < each.size() && everywhere; ++w) {
      const auto& ids = each[w].ids;
      at[w] = static_cast<size_t>(std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(at[w]), ids.end(), id) -
                                  ids.begin());
      everywhere = at[w] < ids.size() && ids[at[w]] == id;
    }
    if (!everywhere) continue;
    at[0] = i;
    matches.ids.push_back(id);
    uint32_t least = 0;
    for (size_t w = 0; w < each.size(); ++w) {
      matches.hits.push_back(each[w].hits[at[w]]);
      least = std::max(least, each[w].least_tokens[at[w]]);
    }
    matches.least_tokens.push_back(least);
  }
  return std::optional<PhraseMatches>(std::move(matches));
}

// The matches with rowids from `first` to `last`, gathered inside the
// engine in one step of a count (a step per match costs about as much again
// as the walk), and for plain words the rows in that stretch holding each
// word. Nothing when the engine reads the query into other phrases than
// expected.
sqlite::Res<std::optional<PhraseMatches>> read_phrase_slice(sqlite::Connection& db, const std::string& operand,
                                                           const std::vector<std::string>* words, int64_t first,
                                                           int64_t last) {
  PhraseMatches matches;
  if (words) {
    if (words->size() > sqlite::kMostPhrases) return std::optional<PhraseMatches>();
    matches.phrases = words->size();
    auto count = db.prepare_cached(
        "SELECT COUNT(*) FROM resources_fts WHERE resources_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3");
    if (!count) return err(count.error());
    for (const auto& word : *words) {
      count->reset();
      if (auto b = count->bind_all({sqlite::param(word), sqlite::param(first), sqlite::param(last)}); !b)
        return err(b.error());
      auto row = count->step();
      if (!row) return err(row.error());
      matches.phrase_rows.push_back(*row ? count->get_int(0) : 0);
    }
  }
  auto s = db.prepare_cached(
      "SELECT COUNT(*) FROM resources_fts WHERE resources_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3 "
      "AND gather_rows(resources_fts, ?4)");
  if (!s) return err(s.error());
  sqlite::PhraseRows rows;
  rows.phrases = matches.phrases;
  if (auto b = s->bind_all({sqlite::param(operand), sqlite::param(first), sqlite::param(last)}); !b)
    return err(b.error());
  if (auto b = s->bind_pointer(4, &rows, sqlite::kPhraseRowsType); !b) return err(b.error());
  auto row = s->step();
  s->reset();  // the statement holds a pointer to `rows`
  if (rows.other_phrases) return std::optional<PhraseMatches>();
  if (!row) return err(row.error());
  if (!std::is_sorted(rows.ids.begin(), rows.ids.end())) return std::optional<PhraseMatches>();
  matches.ids = std::move(rows.ids);
  matches.hits = std::move(rows.hits);
  matches.least_tokens = std::move(rows.least_tokens);
  return std::optional<PhraseMatches>(std::move(matches));
}

// Nothing when the query is neither one phrase nor plain words.
sqlite::Res<std::optional<PhraseMatchSlices>> read_phrase_matches(sqlite::Connection& db,
                                                                  const std::string& operand) {
  auto words = plain_words(operand);
  if (words && one_walk_is_cheaper(db)) {
    auto whole = words->size() == 1 ? read_one_phrase(db, operand) : read_words_whole(db, *words);
    if (!whole) return err(whole.error());
    if (*whole) {
      PhraseMatchSlices matches;
      matches.phrases = (*whole)->phrases;
      matches.phrase_rows = (*whole)->phrase_rows;
      matches.slices.push_back(std::move(**whole));
      return std::optional<PhraseMatchSlices>(std::move(matches));
    }
  }
  if (words && words->size() < 2) words.reset();
  // Three stretches a connection: on a busy machine the slowest of eight
  // threads decided; taking stretches in turn, one a lagging thread does not
  // reach goes to another (at 1,000,000 rows, load 7-9, a common term's
  // page 39-75 → 35-55 ms).
  constexpr size_t kStretchesPerConnection = 3;
  auto read = read_in_slices<sqlite::Res<std::optional<PhraseMatches>>>(
      db,
      [&](sqlite::Connection& c, const RowidStretch& slice) {
        return read_phrase_slice(c, operand, words ? &*words : nullptr, slice.first, slice.second);
      },
      kStretchesPerConnection);
  PhraseMatchSlices matches;
  size_t rows = 0;
  for (auto& slice : read) {
    if (!slice) return err(slice.error());
    if (!*slice) return std::optional<PhraseMatchSlices>();
    PhraseMatches& m = **slice;
    matches.phrases = m.phrases;
    matches.phrase_rows.resize(m.phrase_rows.size());
    for (size_t i = 0; i < m.phrase_rows.size(); ++i) matches.phrase_rows[i] += m.phrase_rows[i];
    rows += m.ids.size();
    matches.slices.push_back(std::move(m));
  }
  // A query of one phrase matches exactly the phrase's rows.
  if (!words) matches.phrase_rows = {static_cast<int64_t>(rows)};
  return std::optional<PhraseMatchSlices>(std::move(matches));
}

// Whether row `id` reaches the threshold, `sum_at` giving its bm25 sum at a
// size. The size is read from the table's own record of it (asked through
// a full-text query, each would cost a seek in every term's list); sums too
// near the threshold to tell are left to rank.
sqlite::Res<bool> row_is_strong(sqlite::Connection& db, const std::string& operand, int64_t id,
                                const std::function<double(double)>& sum_at) {
  double threshold = kStrongMatchThreshold;
  auto size = db.prepare_cached("SELECT sz FROM resources_fts_docsize WHERE id = ?1");
  if (!size) return err(size.error());
  if (auto b = size->bind(1, sqlite::param(id)); !b) return err(b.error());
  auto found = size->step();
  if (!found) return err(found.error());
  auto row_tokens = *found ? sqlite::fts_row_tokens(size->get_blob(0)) : std::nullopt;
  size->reset();
  if (!row_tokens) return err(sqlite::Error{SQLITE_CORRUPT, "full-text row size unreadable"});
  double sum = sum_at(static_cast<double>(*row_tokens));
  if (sum >= threshold + sqlite::kBm25Margin) return true;
  if (sum < threshold - sqlite::kBm25Margin) return false;
  auto ranked = db.prepare_cached("SELECT rank <= -?3 FROM resources_fts WHERE resources_fts MATCH ?1 AND rowid = ?2");
  if (!ranked) return err(ranked.error());
  auto b = ranked->bind_all({sqlite::param(operand), sqlite::param(id), sqlite::param(threshold)});
  if (!b) return err(b.error());
  auto strong = ranked->step();
  if (!strong) return err(strong.error());
  bool reached = *strong && ranked->get_int(0) != 0;
  ranked->reset();
  return reached;
}

// The strength test from the matches read. bm25's idf of each phrase comes
// from its number of rows, so no pass of bm25's own is needed for it. A
// row's sum grows with its hits and shrinks with its size: only rows whose
// sum at the least size their hits allow reaches the threshold have their
// size read, until one reaches it. Sums too near the threshold to tell are
// left to rank.
sqlite::Res<bool> matches_are_strong(sqlite::Connection& db, const std::string& operand,
                                     const PhraseMatchSlices& m) {
  auto first = std::find_if(m.slices.begin(), m.slices.end(), [](const PhraseMatches& s) { return !s.ids.empty(); });
  if (first == m.slices.end()) return false;
  // The row functions need a full-text query: a cursor reached by rowid
  // alone reads no row sizes.
  auto table = db.prepare_cached(fmt::format("SELECT bm25_input(resources_fts, {}), bm25_input(resources_fts, {}) "
                                             "FROM resources_fts WHERE resources_fts MATCH ?1 AND rowid = ?2",
                                             sqlite::kInputTableRows, sqlite::kInputTableTokens));
  if (!table) return err(table.error());
  if (auto b = table->bind_all({sqlite::param(operand), sqlite::param(first->ids.front())}); !b)
    return err(b.error());
  auto row = table->step();
  if (!row) return err(row.error());
  if (!*row) return false;
  int64_t rows = table->get_int(0);
  int64_t tokens = table->get_int(1);
  table->reset();
  if (rows <= 0) return false;
  std::vector<double> idf;
  for (int64_t n : m.phrase_rows) idf.push_back(sqlite::bm25_idf(rows, n));
  double average = static_cast<double>(tokens) / static_cast<double>(rows);
  double threshold = kStrongMatchThreshold;
  // Common phrases alone: no row can reach the threshold, whatever it holds.
  double most = 0;
  for (double value : idf) most += sqlite::bm25_phrase_term_bound(value);
  if (most < threshold - sqlite::kBm25Margin) return false;
  // bm25's sum, phrase by phrase in the query's order.
  auto sum_of = [&](const PhraseMatches& slice, size_t row, double size) {
    double sum = 0;
    for (size_t p = 0; p < m.phrases; ++p)
      sum += sqlite::bm25_phrase_term(idf[p], slice.hits[row * m.phrases + p], size, average);
    return sum;
  };

  for (const auto& slice : m.slices) {
    for (size_t i = 0; i < slice.ids.size(); ++i) {
      if (sum_of(slice, i, slice.least_tokens[i]) < threshold - sqlite::kBm25Margin) continue;
      auto reached = row_is_strong(db, operand, slice.ids[i], [&](double size) { return sum_of(slice, i, size); });
      if (!reached) return err(reached.error());
      if (*reached) return true;
    }
  }
  return false;
}

// Whether a phrase in `matches` of `table_rows` rows can add enough to any
// row's bm25 sum to reach the threshold, however often a row holds it.
bool may_be_strong(int64_t table_rows, int64_t matches) {
  return sqlite::bm25_phrase_term_bound(sqlite::bm25_idf(table_rows, matches)) >=
         kStrongMatchThreshold - sqlite::kBm25Margin;
}

// The strength test for a query of one phrase read as bits: the idf from
// the number of matches, then the kept rows by falling bound until none
// left can reach the threshold. Nothing when a row not kept might reach it.
sqlite::Res<std::optional<bool>> kept_rows_are_strong(sqlite::Connection& db, const std::string& operand,
                                                      const std::vector<sqlite::PhraseBits>& stretches) {
  int64_t matches = 0, table_rows = 0;
  double average = 0, dropped = 0;
  for (const auto& stretch : stretches) {
    if (stretch.rows == 0) continue;
    matches += stretch.rows;
    table_rows = stretch.table_rows;
    average = stretch.average_tokens;
    dropped = std::max(dropped, stretch.dropped_bound);
  }
  if (matches == 0 || table_rows <= 0 || !may_be_strong(table_rows, matches)) return std::optional<bool>(false);
  double idf = sqlite::bm25_idf(table_rows, matches);
  double threshold = kStrongMatchThreshold;
  auto may_reach = [&](double bound) { return idf * bound >= threshold - sqlite::kBm25Margin; };
  // Only the rows that may reach it, by falling bound: a common term has
  // few or none among thousands kept; a term that ranks strong often has
  // tens of thousands, of which the first settles it. So each stretch's
  // best row first, and the other kept rows only when none of those
  // settles it: at 1,000,000 rows, going through the 100,000 rows kept by
  // other threads took 6-9 ms of a page of 30.
  auto by_bound = [](const auto& a, const auto& b) { return a.bound < b.bound; };
  auto test = [&](const sqlite::PhraseBits::Row& row) {
    return row_is_strong(db, operand, row.id,
                         [&](double size) { return sqlite::bm25_phrase_term(idf, row.hits, size, average); });
  };
  // Tests `rows` by falling bound; true at the first strong one.
  auto any_strong = [&](std::vector<sqlite::PhraseBits::Row> rows) -> sqlite::Res<bool> {
    std::make_heap(rows.begin(), rows.end(), by_bound);
    for (auto end = rows.end(); end != rows.begin(); --end) {
      std::pop_heap(rows.begin(), end, by_bound);
      auto reached = test(*(end - 1));
      if (!reached) return err(reached.error());
      if (*reached) return true;
    }
    return false;
  };
  std::vector<sqlite::PhraseBits::Row> best;
  for (const auto& stretch : stretches)
    if (may_reach(stretch.best.bound)) best.push_back(stretch.best);
  if (!best.empty()) {
    auto reached = any_strong(best);
    if (!reached) return err(reached.error());
    if (*reached) return std::optional<bool>(true);
    std::vector<sqlite::PhraseBits::Row> kept;
    for (const auto& stretch : stretches)
      std::copy_if(stretch.kept.begin(), stretch.kept.end(), std::back_inserter(kept),
                   [&](const auto& row) { return may_reach(row.bound) && row.id != stretch.best.id; });
    reached = any_strong(std::move(kept));
    if (!reached) return err(reached.error());
    if (*reached) return std::optional<bool>(true);
  }
  if (may_reach(dropped)) return std::optional<bool>();
  return std::optional<bool>(false);
}

// Rows kept per stretch for the strength test: the best bound of a stretch
// of a common term lies among its first few hundred. KW_SEARCH_KEPT_ROWS
// sets another number (tests keep few, so that the test falls back).
size_t kept_rows_per_stretch() {
  const char* set = std::getenv("KW_SEARCH_KEPT_ROWS");
  size_t rows = 0;
  if (set) std::from_chars(set, set + std::strlen(set), rows);
  return rows > 0 ? rows : 1024;
}

// The matches of a query of one phrase in a profile read in stretches, as
// bits, each stretch gathered inside the engine in one step of a count
// with only the rows of largest bm25 bound kept, and the strength test
// from those. Without `bounds` the rows' hits are not read (nor their
// positions), and the answer stands only when the number of matches alone
// rules a strong match out. Nothing when the query is not one phrase, a
// rowid lies past the table's largest, or the test is not settled.
sqlite::Res<std::optional<ProfileMatches>> read_phrase_bits(sqlite::Connection& db, const std::string& operand,
                                                            bool bounds) {
  auto largest = db.query_int("SELECT max(rowid) FROM resources");
  if (!largest) return err(largest.error());
  if (!*largest || **largest < 0) return std::optional<ProfileMatches>();
  ProfileMatches matches;
  matches.bits.assign(static_cast<size_t>(**largest) / 64 + 1, 0);
  size_t most_kept = kept_rows_per_stretch();
  // Reads the matches from `first` to `last` with `sql`, bound as ?1-?4.
  auto gather = [&](sqlite::Connection& c, const char* sql, int64_t first, int64_t last,
                    sqlite::PhraseBits bits) -> sqlite::Res<sqlite::PhraseBits> {
    auto s = c.prepare_cached(sql);
    if (!s) return err(s.error());
    bits.words = matches.bits.data();
    bits.word_count = matches.bits.size();
    bits.most_kept = most_kept;
    bits.bounds = bounds;
    if (auto b = s->bind_all({sqlite::param(operand), sqlite::param(first), sqlite::param(last)}); !b)
      return err(b.error());
    if (auto b = s->bind_pointer(4, &bits, sqlite::kPhraseBitsType); !b) return err(b.error());
    auto row = s->step();
    s->reset();  // the statement holds a pointer to `bits`
    if (!row && !bits.other_phrases && !bits.outside) return err(row.error());
    bits.flush();
    return bits;
  };
  auto read_stretch = [&](sqlite::Connection& c, const RowidStretch& stretch) {
    return gather(c,
                  "SELECT COUNT(*) FROM resources_fts WHERE resources_fts MATCH ?1 AND rowid >= ?2 "
                  "AND rowid <= ?3 AND gather_bits(resources_fts, ?4)",
                  stretch.first, stretch.second, {});
  };
  // A plain word's first stretches are read in one walk of its phrase, at
  // about half a statement's cost a match (at 1,000,000 rows, one trigram
  // in 40 % of them, one thread: 21 ms for the walk with positions and 10
  // without, against 41-54 and 26-33 ms through the statement's row
  // function); the walk goes on from block to block of rowids until it
  // meets the statements reading from the last.
  auto words = plain_words(operand);
  constexpr size_t kStretchesPerConnection = 3;  // as read_phrase_matches
  std::vector<sqlite::Res<sqlite::PhraseBits>> read;
  if (words && words->size() == 1) {
    auto walk = [&](sqlite::Connection& c, const std::vector<RowidStretch>& all, StretchClaims& claims) {
      sqlite::PhraseBits bits;
      bits.walk_last = all.front().second;
      bits.walk_further = [&](int64_t rowid) -> std::optional<int64_t> {
        while (all[claims.front() - 1].second < rowid)
          if (!claims.take_front()) return std::nullopt;
        return all[claims.front() - 1].second;
      };
      auto walked = gather(c, "SELECT walk_bits(resources_fts, ?4) FROM resources_fts WHERE resources_fts MATCH ?1 "
                              "AND rowid >= ?2 AND rowid <= ?3 LIMIT 1",
                           std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                           std::move(bits));
      // The walk ends where the reads begin (nothing is left to take) or
      // past the phrase's last row, and then what is left holds none of it.
      claims.take_rest_front();
      if (walked) walked->walk_further = nullptr;  // it refers to this frame
      return walked;
    };
    read = walk_and_read_in_slices<sqlite::Res<sqlite::PhraseBits>>(db, walk, read_stretch);
  } else {
    read = read_in_slices<sqlite::Res<sqlite::PhraseBits>>(db, read_stretch, kStretchesPerConnection);
  }
  std::vector<sqlite::PhraseBits> stretches;
  for (auto& stretch : read) {
    if (!stretch) return err(stretch.error());
    if (stretch->other_phrases || stretch->outside) return std::optional<ProfileMatches>();
    matches.bit_count += static_cast<size_t>(stretch->rows);
    stretches.push_back(std::move(stretch).value());
  }
  if (!bounds) {
    auto counted = std::find_if(stretches.begin(), stretches.end(), [](const auto& s) { return s.rows > 0; });
    if (counted != stretches.end() && may_be_strong(counted->table_rows, static_cast<int64_t>(matches.bit_count)))
      return std::optional<ProfileMatches>();
    return std::optional<ProfileMatches>(std::move(matches));
  }
  auto strong = kept_rows_are_strong(db, operand, stretches);
  if (!strong) return err(strong.error());
  if (!*strong) return std::optional<ProfileMatches>();
  matches.strong = **strong;
  return std::optional<ProfileMatches>(std::move(matches));
}

// Whether a phrase looks too common to rank strong anywhere, from its share
// of the rows in the profile's first stretch of rowids: the guess only
// chooses between reading the matches' hits or not; the count of all the
// matches decides.
bool looks_too_common(sqlite::Connection& db, const std::string& operand) {
  constexpr int64_t kSampleShare = 24;  // of the rowids
  // Ten thousand rows tell a share of 40 % within a point: a larger sample
  // only costs time, before the reads that follow can start (at 1,000,000
  // rows "memo"'s sample of 41,666 rowids took 3 ms of a 40 ms page on two
  // cores).
  constexpr int64_t kMostSampled = 10000;
  auto largest = db.query_int("SELECT max(rowid) FROM resources");
  int64_t last = largest && *largest ? std::min(**largest / kSampleShare, kMostSampled) : 0;
  auto sample =
      db.prepare_cached("SELECT COUNT(*) FROM resources_fts WHERE resources_fts MATCH ?1 AND rowid <= ?2");
  if (last <= 0 || !sample || !sample->bind_all({sqlite::param(operand), sqlite::param(last)})) return false;
  auto counted = sample->step();
  if (!counted || !*counted) return false;
  // Rowids taken for rows (rows deleted only lower the share); a margin
  // over the share past which no row can rank strong (about 40 %).
  return !may_be_strong(last, sample->get_int(0) * 9 / 10);
}

// The row ids of every full-text match of the profile, ascending, and the
// strength test. A query of one phrase or of plain words reads its matches
// (and the rows of each word) once and settles the test after. Otherwise
// one pass reads the matches and runs the test (after the first strong row
// the others cost nothing more). Should the test fail, the test and the
// pass run apart, the test's failure counting as no strong match.
sqlite::Res<ProfileMatches> profile_matches(sqlite::Connection& db, const std::string& operand) {
  auto words = plain_words(operand);
  if ((!words || words->size() == 1) && !one_walk_is_cheaper(db)) {
    if (looks_too_common(db, operand)) {
      if (auto bits = read_phrase_bits(db, operand, false); bits && *bits) return std::move(**bits);
    }
    if (auto bits = read_phrase_bits(db, operand, true); bits && *bits) return std::move(**bits);
  }
  if (auto phrase = read_phrase_matches(db, operand); phrase && *phrase) {
    auto strong = matches_are_strong(db, operand, **phrase);
    ProfileMatches matches;
    matches.strong = strong && *strong;
    for (auto& slice : (*phrase)->slices) matches.ids.push_back(std::move(slice.ids));
    return matches;
  }
  // One stretch's matches, ascending, and whether one of them is strong.
  struct Stretch {
    RowIds ids;
    bool strong = false;
  };
  auto read_matches = [](sqlite::Connection& c, std::string_view sql,
                         const std::vector<sqlite::Param>& params) -> sqlite::Res<Stretch> {
    auto s = c.prepare_cached(sql);
    if (!s) return err(s.error());
    if (auto b = s->bind_all(params); !b) return err(b.error());
    Stretch matches;
    while (true) {
      auto row = s->step();
      if (!row) return err(row.error());
      if (!*row) break;
      matches.ids.push_back(s->get_int(0));
      matches.strong = matches.strong || s->get_int(1) != 0;
    }
    std::sort(matches.ids.begin(), matches.ids.end());
    return matches;
  };
  // Each slice computes bm25's statistics over the whole table itself; the
  // slices then share out the matches.
  auto slices = read_in_slices<sqlite::Res<Stretch>>(db, [&](sqlite::Connection& c, const RowidStretch& slice) {
    return read_matches(c,
                        fmt::format("SELECT rowid, {} FROM resources_fts WHERE resources_fts MATCH ?1 AND rowid >= ?3 "
                                    "AND rowid <= ?4",
                                    strength_of_row(true)),
                        {sqlite::param(operand), sqlite::param(kStrongMatchThreshold), sqlite::param(slice.first),
                         sqlite::param(slice.second)});
  });
  ProfileMatches together;
  bool failed = false;
  for (auto& slice : slices) {
    if (!slice) {
      failed = true;
      break;
    }
    together.ids.push_back(std::move(slice->ids));
    together.strong = together.strong || slice->strong;
  }
  if (!failed) return together;
  bool strong = strong_match(db, operand);
  auto apart =
      read_matches(db, "SELECT rowid, 0 FROM resources_fts WHERE resources_fts MATCH ?1", {sqlite::param(operand)});
  if (!apart) return err(apart.error());
  ProfileMatches matches;
  matches.strong = strong;
  matches.ids.push_back(std::move(apart->ids));
  return matches;
}

// Whether a full-text query matches fewer rows than kManyMatches in the
// whole profile, read on this connection alone: the plain statements then
// answer, and reading the matches over threads would cost more than the
// answer. False on a failure (the pass over the matches reports it).
bool few_matches(sqlite::Connection& db, const std::string& operand) {
  auto s = db.prepare_cached(
      "SELECT COUNT(*) FROM (SELECT rowid FROM resources_fts WHERE resources_fts MATCH ?1 LIMIT ?2)");
  if (!s || !s->bind_all({sqlite::param(operand), sqlite::param(static_cast<int64_t>(kManyMatches))})) return false;
  auto row = s->step();
  return row && *row && s->get_int(0) < static_cast<int64_t>(kManyMatches);
}

// The matches as a set with a constant-time look-up: one bit per rowid up to
// the largest (rowids are dense), a binary search when they are not.
class MatchSet {
 public:
  explicit MatchSet(ProfileMatches& matches) : size_(matches.count()) {
    if (!matches.bits.empty()) {
      bits_ = std::move(matches.bits);
      return;
    }
    const RowIdSlices& slices = matches.ids;
    constexpr int64_t kMaxBits = int64_t{1} << 26;  // 8 MiB
    int64_t smallest = 0, largest = -1;
    for (const auto& slice : slices) {
      if (slice.empty()) continue;
      if (largest < 0) smallest = slice.front();
      largest = slice.back();
    }
    if (largest >= 0 && smallest >= 0 && largest < kMaxBits) {
      bits_.resize(static_cast<size_t>(largest) / 64 + 1);
      for (const auto& slice : slices)
        for (int64_t id : slice) bits_[static_cast<size_t>(id) / 64] |= uint64_t{1} << (id % 64);
      return;
    }
    sorted_.reserve(size_);
    for (const auto& slice : slices) sorted_.insert(sorted_.end(), slice.begin(), slice.end());
  }
  size_t size() const { return size_; }
  bool contains(int64_t id) const {
    if (bits_.empty()) return std::binary_search(sorted_.begin(), sorted_.end(), id);
    auto word = static_cast<uint64_t>(id) / 64;
    return id >= 0 && word < bits_.size() && (bits_[word] >> (id % 64) & 1) != 0;
  }

 private:
  size_t size_ = 0;
  RowIds sorted_;  // only when the rowids are too far apart for the bits
  std::vector<uint64_t> bits_;
};

// The matches of the workspace: all matches less those whose row belongs to
// another workspace. The other workspaces' rows are read only while they
// are fewer than the matches; none when there are more (count by join).
sqlite::Res<std::optional<int64_t>> count_by_complement(sqlite::Connection& db, const MatchSet& matches,
                                                       const std::string& workspace_id) {
  auto s = db.prepare_cached(
      "SELECT rowid FROM resources INDEXED BY idx_res_workspace_name_nocase WHERE workspace_id < ?1 "
      "UNION ALL SELECT rowid FROM resources INDEXED BY idx_res_workspace_name_nocase WHERE workspace_id > ?1 "
      "LIMIT ?2");
  if (!s) return err(s.error());
  auto cap = static_cast<int64_t>(matches.size()) + 1;
  if (auto b = s->bind_all({sqlite::param(workspace_id), sqlite::param(cap)}); !b) return err(b.error());
  int64_t others = 0;
  int64_t elsewhere = 0;
  while (true) {
    auto row = s->step();
    if (!row) return err(row.error());
    if (!*row) break;
    if (++others == cap) return std::optional<int64_t>();
    if (matches.contains(s->get_int(0))) ++elsewhere;
  }
  return std::optional<int64_t>(static_cast<int64_t>(matches.size()) - elsewhere);
}

// The row ids of one page, in name order (rowid among equal names): the
// workspace's name index walked until `offset` matches have been passed and
// `limit` more found, the matches picked out inside the statement. A page
// in the second half of the `total` matches is found walking back from the
// end, which passes fewer rows.
sqlite::Res<RowIds> page_by_name_index(sqlite::Connection& db, const MatchSet& matches, const std::string& workspace_id,
                                       int64_t limit, int64_t offset, int64_t total) {
  offset = std::max<int64_t>(offset, 0);
  bool backwards = offset > total / 2 && offset < total;
  int64_t end = std::min(total, offset + limit);
  auto s = db.prepare_cached(
      backwards ? "SELECT rowid FROM resources INDEXED BY idx_res_workspace_name_nocase WHERE workspace_id = ?1 "
                  "AND in_rowid_set(?2, rowid) ORDER BY name COLLATE NOCASE DESC, rowid DESC LIMIT ?3 OFFSET ?4"
                : "SELECT rowid FROM resources INDEXED BY idx_res_workspace_name_nocase WHERE workspace_id = ?1 "
                  "AND in_rowid_set(?2, rowid) ORDER BY name COLLATE NOCASE, rowid LIMIT ?3 OFFSET ?4");
  if (!s) return err(s.error());
  sqlite::RowidTest test = [&](int64_t id) { return matches.contains(id); };
  if (auto b = s->bind(1, sqlite::param(workspace_id)); !b) return err(b.error());
  if (auto b = s->bind_pointer(2, &test, sqlite::kRowidSetType); !b) return err(b.error());
  if (auto b = s->bind(3, sqlite::param(backwards ? end - offset : limit)); !b) return err(b.error());
  if (auto b = s->bind(4, sqlite::param(backwards ? total - end : offset)); !b) return err(b.error());
  RowIds page;
  while (true) {
    auto row = s->step();
    if (!row) return err(row.error());
    if (!*row) break;
    page.push_back(s->get_int(0));
  }
  s->reset();
  if (backwards) std::reverse(page.begin(), page.end());
  return page;
}

sqlite::Res<std::vector<SearchHit>> read_hits_by_rowid(sqlite::Connection& db, const RowIds& page, double score,
                                                       ParentCache& parents) {
  auto s = db.prepare_cached(fmt::format("SELECT {} FROM resources r {} WHERE r.rowid = ?1", kHitColumns,
                                         kCurrentSummaryJoin));
  if (!s) return err(s.error());
  std::vector<SearchHit> hits;
  hits.reserve(page.size());
  for (int64_t id : page) {
    s->reset();
    if (auto b = s->bind(1, sqlite::param(id)); !b) return err(b.error());
    auto row = s->step();
    if (!row) return err(row.error());
    if (!*row) continue;
    auto hit = read_hit(*s, score, parents);
    if (!hit) return err(hit.error());
    hits.push_back(std::move(hit).value());
  }
  return hits;
}

struct Found {
  int64_t total = 0;
  std::vector<SearchHit> hits;
  ParentCache parents;  // of the hits, as their rows gave them
};

// Nothing when the matches are few: the plain statements are then cheaper.
sqlite::Res<std::optional<Found>> search_many_matches(sqlite::Connection& db, const SearchPlan& plan,
                                                      ProfileMatches& matches, const std::string& workspace_id,
                                                      int64_t limit, int64_t offset) {
  if (matches.count() < kManyMatches) return std::optional<Found>();
  MatchSet set(matches);
  auto total = count_by_complement(db, set, workspace_id);
  if (!total) return err(total.error());
  if (!*total) {
    auto counted = count_matches(db, plan, workspace_id);
    if (!counted) return err(counted.error());
    *total = *counted;
  }
  auto page = page_by_name_index(db, set, workspace_id, limit, offset, **total);
  if (!page) return err(page.error());
  Found found;
  found.total = **total;
  auto hits = read_hits_by_rowid(db, *page, plan.score, found.parents);
  if (!hits) return err(hits.error());
  found.hits = std::move(hits).value();
  return std::optional<Found>(std::move(found));
}

// Name prefixes ----------------------------------------------------------------
//
// The plain page sorts every match of the prefix, folders first, which reads
// each match's row for its kind. The same page comes from walking the names
// in order twice: the workspace's folders (idx_res_folder_name), then the
// rest (idx_res_workspace_name_nocase) less those folders. Within one name
// the plain sort keeps the order its plan reads the rows in, that of the
// name index: name, then rowid, which both walks give.

// Whether the plain page statement reads its matches from the name index
// (then sorts them); another plan would order equal names otherwise.
sqlite::Res<bool> plain_walks_the_name_index(sqlite::Connection& db, const SearchPlan& plan,
                                             const std::string& workspace_id, int64_t limit, int64_t offset) {
  auto lines = db.query_plan(
      fmt::format("SELECT r.rowid FROM resources r WHERE r.workspace_id = ?1 AND r.name LIKE ?2 COLLATE NOCASE{} "
                  "ORDER BY CASE r.kind WHEN 'folder' THEN 0 ELSE 1 END, r.name COLLATE NOCASE LIMIT ?3 OFFSET ?4",
                  plan.folders_only ? kFolderCondition : ""),
      {sqlite::param(workspace_id), sqlite::param(plan.operand), sqlite::param(limit), sqlite::param(offset)});
  if (!lines) return err(lines.error());
  bool name_index = false;
  bool other = false;
  for (const auto& detail : *lines) {
    if (detail.starts_with("USE TEMP B-TREE FOR ORDER BY")) continue;
    bool walks = detail.starts_with("SEARCH r USING INDEX idx_res_workspace_name_nocase ") ||
                 detail.starts_with("SEARCH r USING COVERING INDEX idx_res_workspace_name_nocase ") ||
                 (plan.folders_only && (detail.starts_with("SEARCH r USING INDEX idx_res_folder_name ") ||
                                        detail.starts_with("SEARCH r USING COVERING INDEX idx_res_folder_name ")));
    (walks ? name_index : other) = true;
  }
  return name_index && !other;
}

// The rowids of the prefix's matches through one index, in its order, each
// handed to `take` until it answers false.
sqlite::Done walk_names(sqlite::Statement& s, const std::string& workspace_id, const std::string& pattern,
                        const std::function<bool(int64_t)>& take) {
  if (auto b = s.bind_all({sqlite::param(workspace_id), sqlite::param(pattern)}); !b) return err(b.error());
  while (true) {
    auto row = s.step();
    if (!row) return err(row.error());
    if (!*row || !take(s.get_int(0))) break;
  }
  s.reset();
  return {};
}

// The page's rowids, or nothing when the walk cannot answer as the plain
// statement would (the folders' index missing, another plan).
sqlite::Res<std::optional<RowIds>> name_page_by_walk(sqlite::Connection& db, const SearchPlan& plan,
                                                     const std::string& workspace_id, int64_t limit, int64_t offset) {
  auto folders_stmt = db.prepare_cached(
      "SELECT rowid FROM resources INDEXED BY idx_res_folder_name WHERE workspace_id = ?1 AND kind = 'folder' "
      "AND name LIKE ?2 COLLATE NOCASE ORDER BY name COLLATE NOCASE, rowid");
  if (!folders_stmt) return std::optional<RowIds>();
  auto plain = plain_walks_the_name_index(db, plan, workspace_id, limit, offset);
  if (!plain) return err(plain.error());
  if (!*plain) return std::optional<RowIds>();

  offset = std::max<int64_t>(offset, 0);  // as OFFSET reads a negative one
  RowIds folders;
  auto walked = walk_names(*folders_stmt, workspace_id, plan.operand, [&](int64_t id) {
    folders.push_back(id);
    return true;
  });
  if (!walked) return err(walked.error());
  RowIds page;
  auto end = static_cast<int64_t>(folders.size());
  for (int64_t i = offset; i < end && static_cast<int64_t>(page.size()) < limit; ++i)
    page.push_back(folders[static_cast<size_t>(i)]);
  if (plan.folders_only || static_cast<int64_t>(page.size()) == limit) return std::optional<RowIds>(std::move(page));

  auto files_stmt = db.prepare_cached(
      "SELECT rowid FROM resources INDEXED BY idx_res_workspace_name_nocase WHERE workspace_id = ?1 "
      "AND name LIKE ?2 COLLATE NOCASE ORDER BY name COLLATE NOCASE, rowid");
  if (!files_stmt) return err(files_stmt.error());
  std::sort(folders.begin(), folders.end());
  int64_t skip = std::max<int64_t>(offset - end, 0);
  walked = walk_names(*files_stmt, workspace_id, plan.operand, [&](int64_t id) {
    if (std::binary_search(folders.begin(), folders.end(), id)) return true;
    if (skip > 0) {
      --skip;
      return true;
    }
    page.push_back(id);
    return static_cast<int64_t>(page.size()) < limit;
  });
  if (!walked) return err(walked.error());
  return std::optional<RowIds>(std::move(page));
}

// The total and the page's hits; a full-text search over the whole
// workspace, given the profile's matches, first tries the row-id path of
// many matches.
sqlite::Res<Found> find_hits(sqlite::Connection& db, const SearchPlan& plan, const std::string& workspace_id,
                             int64_t limit, int64_t offset, ProfileMatches* profile) {
  if (profile) {
    auto many = search_many_matches(db, plan, *profile, workspace_id, limit, offset);
    if (!many) return err(many.error());
    if (*many) return std::move(**many);
  }
  auto total = count_matches(db, plan, workspace_id);
  if (!total) return err(total.error());
  if (plan.names) {
    auto page = name_page_by_walk(db, plan, workspace_id, limit, offset);
    if (!page) return err(page.error());
    if (*page) {
      Found found;
      found.total = *total;
      auto hits = read_hits_by_rowid(db, **page, plan.score, found.parents);
      if (!hits) return err(hits.error());
      found.hits = std::move(hits).value();
      return found;
    }
  }
  Found found;
  found.total = *total;
  auto hits = read_hits(db, plan, workspace_id, limit, offset, found.parents);
  if (!hits) return err(hits.error());
  found.hits = std::move(hits).value();
  return found;
}

}  // namespace

size_t code_point_count(std::string_view utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::vector<std::string> resource_ancestors(sqlite::Connection& db, const std::string& id, ParentCache* cache) {
  std::vector<std::string> chain;
  std::unordered_set<std::string> seen{id};
  std::string current = id;
  // The parent of `current`; nothing ends the walk. Only rows read whole go
  // into the cache: a failed read ends this walk, not the next one.
  auto parent_of = [&]() -> std::optional<std::string> {
    if (cache) {
      if (auto known = cache->find(current); known != cache->end()) return known->second;
    }
    auto s = db.prepare_cached("SELECT parent_id FROM resources WHERE id = ?1");
    if (!s || !s->bind(1, sqlite::param(current))) return std::nullopt;
    auto row = s->step();
    if (!row || !*row) return std::nullopt;
    auto parent = columns::opt_text(*s, 0);
    if (!parent) return std::nullopt;
    std::optional<std::string> found = *parent ? std::optional(**parent) : std::nullopt;
    if (cache) cache->emplace(current, found);
    return found;
  };
  while (chain.size() < kMaxAncestorDepth) {
    auto parent = parent_of();
    if (!parent) break;
    std::string next = std::move(*parent);
    if (!seen.insert(next).second) break;
    chain.push_back(next);
    current = std::move(next);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

namespace {

// Whether the engine refused the text as a query of its language (a stray
// point, hyphen or quote), rather than failing to read the index.
bool refused_as_query(const QueryError& e) {
  for (std::string_view start : {"fts5:", "no such column", "unterminated string", "unknown special query"}) {
    if (e.kind == QueryError::Kind::Sqlite && std::string_view(e.message).starts_with(start)) return true;
  }
  return false;
}

// The text as the words it holds, each a quoted phrase: "合同-2024" or
// "budget.xlsx" is looked up as written instead of being read as operators.
std::string quoted_words(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (space(text[i])) {
      ++i;
      continue;
    }
    if (!out.empty()) out += ' ';
    out += '"';
    for (; i < text.size() && !space(text[i]); ++i) {
      if (text[i] == '"') out += '"';
      out += text[i];
    }
    out += '"';
  }
  return out;
}

// The search of a trimmed, non-empty text; as written, each of its words is
// looked up as a phrase.
QueryResult<NodePage<SearchHit>> search_text(sqlite::Connection& db, const std::string& workspace_id,
                                             std::string_view text, int64_t offset, int64_t page_size,
                                             bool folders_only, bool as_written) {
  bool full_text = code_point_count(text) >= kMinFullTextChars;
  SearchPlan plan = full_text ? full_text_plan(text, folders_only) : name_plan(text, folders_only);
  if (as_written) plan.operand = quoted_words(text);
  std::optional<ProfileMatches> matches;
  if (full_text && !folders_only && !few_matches(db, plan.operand)) {
    auto read = profile_matches(db, plan.operand);
    if (!read) return err(QueryError::sqlite(read.error()));
    matches = std::move(read).value();
  }
  if (matches ? matches->strong : full_text && strong_match(db, plan.operand)) page_size = kStrongMatchPageSize;

  auto found = find_hits(db, plan, workspace_id, page_size, offset, matches ? &*matches : nullptr);
  if (!found) return err(QueryError::sqlite(found.error()));
  for (auto& hit : found->hits) hit.ancestors = resource_ancestors(db, hit.node.id, &found->parents);

  NodePage<SearchHit> page;
  page.items = std::move(found->hits);
  page.total = found->total;
  page.next_cursor = next_cursor(offset, page.items.size(), page.total);
  return page;
}

}  // namespace

QueryResult<NodePage<SearchHit>> search_resource_nodes(sqlite::Connection& db, const std::string& workspace_id,
                                                       const std::string& query,
                                                       const std::optional<std::string>& cursor,
                                                       const std::optional<int64_t>& limit, bool folders_only) {
  std::string_view text = trim_white_space(query);
  if (text.empty()) return NodePage<SearchHit>{};
  int64_t offset = page_offset(cursor);
  int64_t page_size = page_limit(limit);
  auto found = search_text(db, workspace_id, text, offset, page_size, folders_only, false);
  // The query language applies to what it can read; the rest is searched as written.
  if (!found && refused_as_query(found.error())) return search_text(db, workspace_id, text, offset, page_size, folders_only, true);
  return found;
}

}  // namespace kw::query
