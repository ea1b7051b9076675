#include "queries/filter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/reader.h"

#include "common/unicode_text.h"
#include "metadata/operations.h"
#include "metadata/sqlite.h"
#include "queries/columns.h"
#include "queries/rowid_slices.h"
#include "queries/search.h"

namespace kw::query {

namespace {

constexpr std::array<std::string_view, 8> kTemplateNames{"by_type",   "by_date",   "by_party", "by_subject",
                                                         "composite", "full_text", "similar",  "by_recent"};

constexpr std::string_view kStandardColumns =
    "SELECT id, name, rel_path, doc_type, classification, doc_date, doc_language, updated_at";
constexpr std::string_view kFullTextColumns =
    "SELECT r.id, r.name, r.rel_path, r.doc_type, r.classification, r.doc_date, r.doc_language, r.updated_at";
// CROSS JOIN keeps the full-text match as the outer loop (see search).
constexpr std::string_view kFullTextFrom =
    "FROM resources_fts f CROSS JOIN resources r ON r.rowid = f.rowid";
constexpr std::string_view kFullTextWhere = "WHERE r.workspace_id = ?1 AND resources_fts MATCH ?2";
// More full-text matches than this are not ranked: by_party and by_subject
// answer with the description search instead.
constexpr int64_t kMaxRankedMatches = 1000;
// Ids per statement of the similar template, well below SQLite's variable limit.
constexpr size_t kIdsPerStatement = 500;

enum class NinthColumn { None, Summary, Subjects };

// A matched template before finishing: its page and the number of all matches.
struct Selection {
  std::vector<FilterHit> items;
  int64_t total = 0;
  bool degraded = false;
};

FilterError sqlite_error(const sqlite::Error& e) { return FilterError{FilterError::Kind::Sqlite, e.message}; }

std::optional<std::vector<std::string>> parse_subjects(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> subjects;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return std::nullopt;
    subjects.push_back(e.as_string());
  }
  return subjects;
}

sqlite::Res<FilterHit> read_hit(const sqlite::Statement& s, NinthColumn ninth) {
  FilterHit hit;
  std::string* texts[] = {&hit.resource_id, &hit.name, &hit.rel_path};
  for (int col = 0; col < 3; ++col) {
    auto t = columns::text(s, col);
    if (!t) return err(t.error());
    *texts[col] = std::move(t).value();
  }
  std::optional<std::string>* optionals[] = {&hit.doc_type, &hit.classification, &hit.doc_date, &hit.doc_language};
  for (int col = 3; col < 7; ++col) {
    auto t = columns::opt_text(s, col);
    if (!t) return err(t.error());
    *optionals[col - 3] = std::move(t).value();
  }
  auto updated = columns::text(s, 7);
  if (!updated) return err(updated.error());
  hit.updated_at = std::move(updated).value();
  if (ninth == NinthColumn::None) return hit;
  auto extra = columns::opt_text(s, 8);
  if (!extra) return err(extra.error());
  if (ninth == NinthColumn::Summary) hit.summary = std::move(extra).value();
  else hit.subjects = parse_subjects(*extra);
  return hit;
}

sqlite::Res<std::vector<FilterHit>> read_page(sqlite::Statement& s, const std::vector<sqlite::Param>& params,
                                              NinthColumn ninth) {
  if (auto b = s.bind_all(params); !b) return err(b.error());
  std::vector<FilterHit> items;
  while (true) {
    auto row = s.step();
    if (!row) return err(row.error());
    if (!*row) return items;
    auto hit = read_hit(s, ninth);
    if (!hit) return err(hit.error());
    items.push_back(std::move(hit).value());
  }
}

sqlite::Res<int64_t> read_count(sqlite::Statement& s, const std::vector<sqlite::Param>& params) {
  if (auto b = s.bind_all(params); !b) return err(b.error());
  auto row = s.step();
  if (!row) return err(row.error());
  return *row ? s.get_int(0) : 0;
}

// The total, then the page: the shape of every template with two statements.
FilterOutcome<Selection> count_then_page(sqlite::Connection& db, std::string_view count_sql,
                                         const std::vector<sqlite::Param>& count_params, std::string_view page_sql,
                                         const std::vector<sqlite::Param>& page_params, NinthColumn ninth) {
  auto count_stmt = db.prepare_cached(count_sql);
  if (!count_stmt) return err(sqlite_error(count_stmt.error()));
  auto total = read_count(*count_stmt, count_params);
  if (!total) return err(sqlite_error(total.error()));
  auto page_stmt = db.prepare_cached(page_sql);
  if (!page_stmt) return err(sqlite_error(page_stmt.error()));
  auto items = read_page(*page_stmt, page_params, ninth);
  if (!items) return err(sqlite_error(items.error()));
  return Selection{std::move(items).value(), *total};
}

std::vector<sqlite::Param> with_paging(std::vector<sqlite::Param> params, int64_t page_size, int64_t offset) {
  params.push_back(sqlite::param(page_size));
  params.push_back(sqlite::param(offset));
  return params;
}

// LIKE through the full-text table -------------------------------------------
//
// `name LIKE '%text%'` and `description LIKE '%text%'` read every row of the
// workspace. The full-text table holds each resource's name and description
// as trigrams folded over all of Unicode, a wider folding than LIKE's ASCII
// one, so a row the LIKE accepts holds, in that column, every run of the
// text between the wildcards '%' and '_'. Runs of 3 characters or more can
// be looked up: the rows holding all of them are a superset of the answer,
// and the plain conditions run over these candidates alone.


// The order in which a plain statement's rows reach its sort by time, the
// order of the index (entries of equal key by rowid) or table its plan
// walks: rows of equal time keep it.
struct ArrivalOrder {
  std::string_view key;  // a column, or empty for rowid alone
  bool nocase = false;
};

constexpr std::pair<std::string_view, ArrivalOrder> kIndexOrders[] = {
    {"idx_res_workspace_name_nocase", {"name", true}},
    {"idx_res_doc_type", {"doc_type", false}},
    {"idx_res_doc_date", {"doc_date", false}},
};

// Read from the statement's own plan; nothing for a plan of another shape.
sqlite::Res<std::optional<ArrivalOrder>> arrival_order(sqlite::Connection& db, const std::string& sql,
                                                       const std::vector<sqlite::Param>& params) {
  auto plan = db.query_plan(sql, params);
  if (!plan) return err(plan.error());
  std::optional<ArrivalOrder> order;
  int loops = 0;
  for (const auto& detail : *plan) {
    if (detail == "USE TEMP B-TREE FOR ORDER BY") continue;
    ++loops;
    if (detail == "SCAN resources") order = ArrivalOrder{};
    for (const auto& [index, key] : kIndexOrders) {
      if (detail.starts_with(fmt::format("SEARCH resources USING INDEX {} (", index))) order = key;
    }
  }
  if (loops != 1) return std::optional<ArrivalOrder>();
  return order;
}

// SQLite's NOCASE: bytes compared with A-Z folded to a-z up to the shorter
// length or a NUL, then lengths.
int compare_nocase(std::string_view a, std::string_view b) {
  auto fold = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u + 32 : u;
  };
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]) ? -1 : 1;
    if (a[i] == '\0') break;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// Texts copied into blocks that never move, so that views of them stay valid
// while more are added.
class TextStore {
 public:
  std::string_view keep(std::string_view text) {
    if (text.size() > room_) {
      size_t size = std::max(kBlockSize, text.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      next_ = blocks_.back().get();
      room_ = size;
    }
    if (text.empty()) return {};
    std::memcpy(next_, text.data(), text.size());
    std::string_view kept(next_, text.size());
    next_ += text.size();
    room_ -= text.size();
    return kept;
  }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t room_ = 0;
};

// A matching row with what orders it: time, newest first, then the order
// in which the plain statement met it. The texts are views: of the
// statement's row while it is read, of a TextStore once kept.
struct Arrival {
  int64_t rowid = 0;
  std::string_view updated_at;
  std::string_view key;
};

// The plain statement's order: time, newest first, then the order in which
// its plan meets the rows.
bool arrives_before(const ArrivalOrder& order, const Arrival& a, const Arrival& b) {
  if (int c = a.updated_at.compare(b.updated_at); c != 0) return c > 0;
  if (int c = order.nocase ? compare_nocase(a.key, b.key) : a.key.compare(b.key); c != 0) return c < 0;
  return a.rowid < b.rowid;
}

// Candidates that meet the conditions: how many, and the first of them in
// the plain statement's order (as many as a page can reach), whose texts
// `texts` holds.
struct Arrivals {
  int64_t count = 0;
  std::vector<Arrival> first;
  std::unique_ptr<TextStore> texts = std::make_unique<TextStore>();
};

struct Run {
  sqlite::Connection& db;
  const FilterRequest& request;
  int64_t page_size;
  int64_t offset;

  // "updated_at IS NOT NULL" (always true) lets only this template use
  // idx_res_type_recent. Within one time stamp the index gives rowid order:
  // that of idx_res_doc_type, which the plain statement walks otherwise.
  FilterOutcome<Selection> by_type() const {
    if (!request.doc_type || request.doc_type->empty()) return Selection{};
    std::vector<sqlite::Param> params{sqlite::param(request.workspace_id), sqlite::param(*request.doc_type)};
    return count_then_page(
        db, "SELECT COUNT(*) FROM resources WHERE workspace_id = ?1 AND doc_type = ?2 AND updated_at IS NOT NULL",
        params,
        fmt::format("{} FROM resources WHERE workspace_id = ?1 AND doc_type = ?2 AND updated_at IS NOT NULL "
                    "ORDER BY updated_at DESC LIMIT ?3 OFFSET ?4",
                    kStandardColumns),
        with_paging(params, page_size, offset), NinthColumn::None);
  }

  FilterOutcome<Selection> by_date() const {
    std::string from = request.date_from.value_or("0000-01-01");
    std::string to = request.date_to.value_or("9999-12-31");
    std::vector<sqlite::Param> params{sqlite::param(request.workspace_id), sqlite::param(from), sqlite::param(to)};
    return count_then_page(
        db, "SELECT COUNT(*) FROM resources WHERE workspace_id = ?1 AND doc_date BETWEEN ?2 AND ?3", params,
        fmt::format("{} FROM resources WHERE workspace_id = ?1 AND doc_date BETWEEN ?2 AND ?3 ORDER BY doc_date DESC "
                    "LIMIT ?4 OFFSET ?5",
                    kStandardColumns),
        with_paging(params, page_size, offset), NinthColumn::None);
  }

  // by_party and by_subject: ranked full-text matches, or the description
  // search for short texts and for more matches than are worth ranking.
  FilterOutcome<Selection> ranked_full_text(NinthColumn ninth) const {
    std::string text(trim_white_space(request.query.value_or("")));
    if (text.empty()) return Selection{};
    if (code_point_count(text) < kMinFullTextChars) return description_search();
    std::vector<sqlite::Param> params{sqlite::param(request.workspace_id), sqlite::param(text)};
    // Counting stops one past the bound: past it the number is not used, and
    // a very common term would otherwise be counted through to the end.
    auto count_stmt = db.prepare_cached(
        fmt::format("SELECT COUNT(*) FROM (SELECT 1 {} {} LIMIT ?3)", kFullTextFrom, kFullTextWhere));
    if (!count_stmt) return err(sqlite_error(count_stmt.error()));
    auto total = read_count(*count_stmt, {params[0], params[1], sqlite::param(kMaxRankedMatches + 1)});
    if (!total) return err(sqlite_error(total.error()));
    if (*total > kMaxRankedMatches) return description_search();

    std::string page_sql =
        ninth == NinthColumn::Summary
            ? fmt::format("{}, fs.summary_text {} LEFT JOIN file_summaries fs ON fs.resource_id = r.id "
                          "AND fs.summary_kind = 'file' AND fs.version = r.summary_version {} "
                          "ORDER BY rank, r.name COLLATE NOCASE LIMIT ?3 OFFSET ?4",
                          kFullTextColumns, kFullTextFrom, kFullTextWhere)
            : fmt::format("{}, rm.content_json {} LEFT JOIN resource_metadata rm ON rm.resource_id = r.id "
                          "AND rm.metadata_kind = 'subjects' {} ORDER BY rank LIMIT ?3 OFFSET ?4",
                          kFullTextColumns, kFullTextFrom, kFullTextWhere);
    auto page_stmt = db.prepare_cached(page_sql);
    if (!page_stmt) return err(sqlite_error(page_stmt.error()));
    auto items = read_page(*page_stmt, with_paging(params, page_size, offset), ninth);
    if (!items) return err(sqlite_error(items.error()));
    return Selection{std::move(items).value(), *total};
  }

  FilterOutcome<Selection> description_search() const {
    std::string text(trim_white_space(request.query.value_or("")));
    std::string pattern = "%" + text + "%";
    auto selection = select_by_time("{0}workspace_id = ?1 AND {0}description LIKE ?2",
                                    {sqlite::param(request.workspace_id), sqlite::param(pattern)},
                                    like_candidates_match(text, "description"));
    if (selection) selection->degraded = true;
    return selection;
  }

  FilterOutcome<Selection> composite() const {
    std::vector<std::string> conditions{"{0}workspace_id = ?1"};
    std::vector<sqlite::Param> params{sqlite::param(request.workspace_id)};
    auto add = [&](std::string_view condition, const sqlite::Param& value) {
      params.push_back(value);
      conditions.push_back(fmt::format("{}?{}", condition, params.size()));
    };
    // The type's rows, from its index, are usually far fewer than the
    // candidates: testing a candidate's rowid against them first spares
    // reading most candidates' rows (the condition stays in the statement).
    std::string prefilter;
    if (request.doc_type && !request.doc_type->empty()) {
      add("{0}doc_type = ", sqlite::param(*request.doc_type));
      prefilter = fmt::format(
          " AND +f.rowid IN (SELECT rowid FROM resources WHERE workspace_id = ?1 AND doc_type = ?{})", params.size());
    }
    if (request.date_from) add("{0}doc_date >= ", sqlite::param(*request.date_from));
    if (request.date_to) add("{0}doc_date <= ", sqlite::param(*request.date_to));
    std::string pattern;  // bound by reference
    std::optional<std::string> match;
    if (request.query && !request.query->empty()) {
      pattern = "%" + *request.query + "%";
      params.push_back(sqlite::param(pattern));
      conditions.push_back(fmt::format("({{0}}name LIKE ?{0} OR {{0}}description LIKE ?{0})", params.size()));
      match = like_candidates_match(*request.query, "name description");
    }
    return select_by_time(fmt::format("{}", fmt::join(conditions, " AND ")), params, match, prefilter);
  }

  // A count and a page of `resources` rows in time order under `where`
  // ("{0}" before each column). With a full-text query for candidates, the
  // same conditions run over the candidates alone, ordered as the plain
  // statement's plan would order them; `prefilter`, a condition on the
  // candidate's rowid that the others imply, runs before its row is read.
  FilterOutcome<Selection> select_by_time(const std::string& where, const std::vector<sqlite::Param>& params,
                                          const std::optional<std::string>& match,
                                          std::string_view prefilter = {}) const {
    auto n = params.size();
    auto plain_where = fmt::format(fmt::runtime(where), "");
    auto plain_page = fmt::format("{} FROM resources WHERE {} ORDER BY updated_at DESC LIMIT ?{} OFFSET ?{}",
                                  kStandardColumns, plain_where, n + 1, n + 2);
    auto page_params = with_paging(params, page_size, offset);
    if (match) {
      auto order = arrival_order(db, plain_page, page_params);
      if (!order) return err(sqlite_error(order.error()));
      if (*order) {
        auto params_with_match = params;
        params_with_match.push_back(sqlite::param(*match));
        auto found = candidates_by_time(
            fmt::format("SELECT r.rowid, r.updated_at, {} FROM resources_fts f CROSS JOIN resources r "
                        "ON r.rowid = f.rowid WHERE resources_fts MATCH ?{} AND f.rowid >= ?{} AND f.rowid <= ?{}{} "
                        "AND {}",
                        (*order)->key.empty() ? "NULL" : fmt::format("r.{}", (*order)->key), n + 1, n + 2, n + 3,
                        prefilter, fmt::format(fmt::runtime(where), "r.")),
            params_with_match, **order);
        if (!found || *found) return found ? std::move(**found) : FilterOutcome<Selection>(err(found.error()));
      }
    }
    return count_then_page(db, "SELECT COUNT(*) FROM resources WHERE " + plain_where, params, plain_page,
                           page_params, NinthColumn::None);
  }

  // The candidates of one stretch of rowids that meet the conditions;
  // nothing when a value is not text.
  static sqlite::Res<std::optional<Arrivals>> read_arrivals(sqlite::Connection& c, const std::string& sql,
                                                            std::vector<sqlite::Param> params,
                                                            const ArrivalOrder& order, const RowidStretch& slice,
                                                            int64_t keep) {
    auto s = c.prepare_cached(sql);
    if (!s) return err(s.error());
    params.push_back(sqlite::param(slice.first));
    params.push_back(sqlite::param(slice.second));
    if (auto b = s->bind_all(params); !b) return err(b.error());
    // The first `keep` so far as a heap whose top is the last of them: a
    // row after it is only counted, never copied.
    Arrivals found;
    auto before = [&](const Arrival& a, const Arrival& b) { return arrives_before(order, a, b); };
    while (true) {
      auto row = s->step();
      if (!row) return err(row.error());
      if (!*row) break;
      bool texts = s->column_type(1) == sqlite::ColumnType::Text &&
                   (order.key.empty() || s->column_type(2) == sqlite::ColumnType::Text);
      if (!texts) return std::optional<Arrivals>();
      ++found.count;
      Arrival next{s->get_int(0), s->get_text_view(1), order.key.empty() ? std::string_view() : s->get_text_view(2)};
      auto& heap = found.first;
      bool first = static_cast<int64_t>(heap.size()) < keep;
      if (!first && (heap.empty() || !arrives_before(order, next, heap.front()))) continue;
      next.updated_at = found.texts->keep(next.updated_at);
      next.key = found.texts->keep(next.key);
      if (!first) {
        std::pop_heap(heap.begin(), heap.end(), before);
        heap.pop_back();
      }
      heap.push_back(next);
      std::push_heap(heap.begin(), heap.end(), before);
    }
    return std::optional<Arrivals>(std::move(found));
  }

  // The matches among the candidates, read in one pass (their number is the
  // total) and sorted here as the plain statement sorts them; only the
  // page's rows are read whole. Nothing when a value is not text (a blob
  // sorts apart): the plain statement answers then.
  // Each slice keeps only the candidates a page can reach: a page lies within
  // the first `offset + page_size` of all, so within as many of each slice.
  FilterOutcome<std::optional<Selection>> candidates_by_time(const std::string& sql,
                                                             const std::vector<sqlite::Param>& params,
                                                             ArrivalOrder order) const {
    int64_t keep = std::max<int64_t>(offset, 0) > std::numeric_limits<int64_t>::max() - page_size
                       ? std::numeric_limits<int64_t>::max()
                       : std::max<int64_t>(offset, 0) + page_size;
    auto slices = read_in_slices<sqlite::Res<std::optional<Arrivals>>>(
        db, [&](sqlite::Connection& c, const RowidStretch& slice) {
          return read_arrivals(c, sql, params, order, slice, keep);
        });
    std::vector<Arrival> matches;  // views of the slices' texts
    int64_t total = 0;
    for (auto& slice : slices) {
      if (!slice) return err(sqlite_error(slice.error()));
      if (!*slice) return std::optional<Selection>();
      total += (*slice)->count;
      std::move((*slice)->first.begin(), (*slice)->first.end(), std::back_inserter(matches));
    }
    auto before = [&](const Arrival& a, const Arrival& b) { return arrives_before(order, a, b); };
    auto kept = static_cast<int64_t>(matches.size());
    auto first = std::min(std::max<int64_t>(offset, 0), kept);
    auto last = first + std::min(page_size, kept - first);
    std::nth_element(matches.begin(), matches.begin() + first, matches.end(), before);
    std::partial_sort(matches.begin() + first, matches.begin() + last, matches.end(), before);

    auto by_rowid = db.prepare_cached(fmt::format("{} FROM resources WHERE rowid = ?1", kStandardColumns));
    if (!by_rowid) return err(sqlite_error(by_rowid.error()));
    Selection selection{{}, total};
    for (auto i = first; i < last; ++i) {
      by_rowid->reset();
      auto hit = read_page(*by_rowid, {sqlite::param(matches[i].rowid)}, NinthColumn::None);
      if (!hit) return err(sqlite_error(hit.error()));
      for (auto& h : *hit) selection.items.push_back(std::move(h));
    }
    return std::optional<Selection>(std::move(selection));
  }

  FilterOutcome<Selection> full_text() const {
    std::string text(trim_white_space(request.query.value_or("")));
    if (text.empty()) return Selection{};
    auto page = search_resource_nodes(db, request.workspace_id, text, std::to_string(offset), page_size, false);
    if (!page) return err(FilterError{FilterError::Kind::Query, page.error().text()});
    Selection selection;
    selection.total = page->total;
    selection.items.reserve(page->items.size());
    for (auto& hit : page->items) {
      FilterHit h;
      h.resource_id = std::move(hit.node.id);
      h.name = std::move(hit.node.name);
      h.rel_path = std::move(hit.node.rel_path).value_or("");
      h.updated_at = std::move(hit.node.updated_at);
      h.summary = std::move(hit.summary);
      selection.items.push_back(std::move(h));
    }
    return selection;
  }

  FilterOutcome<Selection> similar() const {
    auto records = metadata::query_metadata_with_log(
        metadata::MetadataStore{db}, request.workspace_id, request.doc_type,
        request.parties.value_or(std::vector<std::string>{}), request.amount_min, request.amount_max, page_size);
    if (!records) return err(FilterError{FilterError::Kind::Metadata, records.error().display()});
    std::vector<std::string> ids;
    ids.reserve(records->size());
    for (auto& r : *records) ids.push_back(std::move(r.resource_id));
    Selection selection;
    for (size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
      auto chunk = select_by_ids(ids, start, std::min(ids.size(), start + kIdsPerStatement));
      if (!chunk) return err(std::move(chunk).error());
      for (auto& hit : *chunk) selection.items.push_back(std::move(hit));
    }
    selection.total = static_cast<int64_t>(selection.items.size());
    return selection;
  }

  FilterOutcome<std::vector<FilterHit>> select_by_ids(const std::vector<std::string>& ids, size_t begin,
                                                      size_t end) const {
    std::string marks;
    std::vector<sqlite::Param> params;
    for (size_t i = begin; i < end; ++i) {
      marks += i == begin ? "?" : ",?";
      params.push_back(sqlite::param(ids[i]));
    }
    auto s = db.prepare(fmt::format("{} FROM resources WHERE id IN ({})", kStandardColumns, marks));
    if (!s) return err(sqlite_error(s.error()));
    auto items = read_page(*s, params, NinthColumn::None);
    if (!items) return err(sqlite_error(items.error()));
    return std::move(items).value();
  }

  FilterOutcome<Selection> by_recent() const {
    std::vector<sqlite::Param> params{sqlite::param(request.workspace_id)};
    std::string cutoff = recent_cutoff(request.recent_days, std::chrono::system_clock::now());
    params.push_back(sqlite::param(cutoff));
    // "updated_at IS NOT NULL" (always true) lets only this template use
    // idx_res_recent, whose order within one time stamp (name, then rowid)
    // is the order in which the workspace's rows reach the sort otherwise.
    auto total = recent_count(params);
    if (!total) return err(sqlite_error(total.error()));
    auto page_stmt =
        db.prepare_cached(fmt::format("{} FROM resources WHERE workspace_id = ?1 AND updated_at >= ?2 AND updated_at "
                                      "IS NOT NULL ORDER BY updated_at DESC LIMIT ?3 OFFSET ?4",
                                      kStandardColumns));
    if (!page_stmt) return err(sqlite_error(page_stmt.error()));
    auto items = read_page(*page_stmt, with_paging(params, page_size, offset), NinthColumn::None);
    if (!items) return err(sqlite_error(items.error()));
    return Selection{std::move(items).value(), *total};
  }

  // The workspace's rows at or after the cutoff. `updated_at` is never NULL,
  // so they are the workspace's count (kept in `resource_counts`) less those
  // before the cutoff. Both sides are read through idx_res_recent a row at
  // a time, in turn, and the first to end settles the number: the cost is
  // twice the smaller side, not the whole workspace.
  sqlite::Res<int64_t> recent_count(const std::vector<sqlite::Param>& params) const {
    auto kept = db.prepare_cached("SELECT n FROM resource_counts WHERE workspace_id = ?1");
    if (!kept) return err(kept.error());
    auto all = read_count(*kept, {params[0]});
    if (!all) return err(all.error());
    auto newer = db.prepare_cached(
        "SELECT 1 FROM resources WHERE workspace_id = ?1 AND updated_at >= ?2 AND updated_at IS NOT NULL");
    auto older = db.prepare_cached(
        "SELECT 1 FROM resources WHERE workspace_id = ?1 AND updated_at < ?2 AND updated_at IS NOT NULL");
    if (!newer) return err(newer.error());
    if (!older) return err(older.error());
    for (auto* s : {&*newer, &*older}) {
      s->reset();
      if (auto b = s->bind_all(params); !b) return err(b.error());
    }
    for (int64_t seen = 0;; ++seen) {
      auto n = newer->step();
      if (!n) return err(n.error());
      if (!*n) return seen;
      auto o = older->step();
      if (!o) return err(o.error());
      if (!*o) return *all - seen;
    }
  }

  FilterOutcome<Selection> select() const {
    switch (request.template_) {
      case FilterTemplate::ByType: return by_type();
      case FilterTemplate::ByDate: return by_date();
      case FilterTemplate::ByParty: return ranked_full_text(NinthColumn::Summary);
      case FilterTemplate::BySubject: return ranked_full_text(NinthColumn::Subjects);
      case FilterTemplate::Composite: return composite();
      case FilterTemplate::FullText: return full_text();
      case FilterTemplate::Similar: return similar();
      case FilterTemplate::ByRecent: return by_recent();
    }
    return Selection{};
  }
};

FilterResult finish(Selection selection, int64_t offset, sqlite::Connection& db, const FilterRequest& request) {
  FilterResult result;
  result.next_cursor = next_cursor(offset, selection.items.size(), selection.total);
  result.total = selection.total;
  result.items = std::move(selection.items);
  result.degraded = selection.degraded;
  if (selection.degraded) result.degradation_reason = std::string(kDegradationFtsOverflow);
  metadata::log_meta_operation(db, request.workspace_id, std::nullopt, metadata::MetaOperationKind::Filter,
                               fmt::format("template={} hit={} total={}", filter_template_name(request.template_),
                                           result.items.size(), result.total));
  return result;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year, month, day;
};

Civil civil_from_days(int64_t z) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp + (mp < 10 ? 3 : -9);
  return Civil{yoe + era * 400 + (m <= 2), m, d};
}

// The calendar range that date arithmetic supports.
constexpr int64_t kMinYear = -262144;
constexpr int64_t kMaxYear = 262143;
constexpr std::string_view kEpochCutoff = "1970-01-01T00:00:00+00:00";

}  // namespace

std::string_view filter_template_name(FilterTemplate t) { return kTemplateNames[static_cast<size_t>(t)]; }

std::optional<std::string> like_candidates_match(std::string_view text, std::string_view columns) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string match;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find_first_of("%_", start), text.size());
    std::string_view run = text.substr(start, end - start);
    if (code_point_count(run) >= kMinFullTextChars) {
      match += fmt::format("{}{{{}}} : \"", match.empty() ? "" : " AND ", columns);
      for (char c : run) match += c == '"' ? std::string_view("\"\"") : std::string_view(&c, 1);
      match += '"';
    }
    start = end + 1;
  }
  if (match.empty()) return std::nullopt;
  return match;
}

std::string FilterError::text() const {
  switch (kind) {
    case Kind::Sqlite: return "sqlite: " + message;
    case Kind::Query: return "query: " + message;
    case Kind::Metadata: return "metadata: " + message;
  }
  return message;
}

int64_t filter_page_size(const std::optional<int64_t>& limit) {
  if (!limit) return 50;
  return *limit < 1 ? 1 : *limit;
}

std::string recent_cutoff(const std::optional<int64_t>& recent_days, SystemTime now) {
  if (!recent_days) return std::string(kEpochCutoff);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t span = 0;
  if (__builtin_mul_overflow(*recent_days, int64_t{86400}, &span)) span = *recent_days > 0 ? kMax : kMin;
  int64_t now_secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t secs = 0;
  if (__builtin_sub_overflow(now_secs, span, &secs)) secs = span > 0 ? kMin : kMax;
  int64_t days = secs >= 0 ? secs / 86400 : -((-(secs + 1)) / 86400) - 1;
  int64_t in_day = secs - days * 86400;
  if (days < days_from_civil(kMinYear, 1, 1) || days > days_from_civil(kMaxYear, 12, 31)) {
    return std::string(kEpochCutoff);
  }
  Civil c = civil_from_days(days);
  std::string year = c.year >= 0 && c.year <= 9999 ? fmt::format("{:04}", c.year) : fmt::format("{:+05}", c.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year, c.month, c.day, in_day / 3600,
                     in_day % 3600 / 60, in_day % 60);
}

FilterOutcome<FilterResult> filter_description_fallback(sqlite::Connection& db, const FilterRequest& request,
                                                        int64_t page_size, int64_t offset) {
  auto selection = Run{db, request, page_size, offset}.description_search();
  if (!selection) return err(std::move(selection).error());
  FilterResult result;
  result.items = std::move(selection->items);
  result.total = selection->total;
  result.degraded = true;
  result.degradation_reason = std::string(kDegradationFtsOverflow);
  return result;
}

FilterOutcome<FilterResult> run_filter_query(sqlite::Connection& db, const FilterRequest& request) {
  int64_t offset = page_offset(request.cursor);
  Run run{db, request, filter_page_size(request.limit), offset};
  auto selection = run.select();
  if (!selection) return err(std::move(selection).error());
  return finish(std::move(selection).value(), offset, db, request);
}

}  // namespace kw::query

namespace kw::records {

namespace {

std::string unknown_variant(std::string_view name) {
  std::string expected;
  for (auto n : query::kTemplateNames) {
    if (!expected.empty()) expected += ", ";
    expected += fmt::format("`{}`", n);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", name, expected);
}

ReadResult<query::FilterTemplate> template_named(std::string_view name) {
  for (size_t i = 0; i < query::kTemplateNames.size(); ++i) {
    if (query::kTemplateNames[i] == name) return static_cast<query::FilterTemplate>(i);
  }
  return err(ReadError{unknown_variant(name)});
}

}  // namespace

ReadResult<query::FilterTemplate> Kind<query::FilterTemplate>::from_value(const Value& v) {
  if (v.is_string()) return template_named(v.as_string());
  if (!v.is_object()) return err(invalid_type(v, name()));
  const auto& members = v.as_object();
  if (members.size() != 1) return err(ReadError{"invalid value: map, expected map with a single key"});
  const auto& [key, unit] = *members.begin();
  auto t = template_named(key);
  if (!t) return t;
  if (!unit.is_null()) return err(invalid_type(unit, "unit"));
  return t;
}

ReadResult<query::FilterTemplate> Kind<query::FilterTemplate>::from_text(TextReader& r) {
  auto v = r.parse_value();
  if (!v) return err(v.error());
  auto t = from_value(*v);
  if (!t) return err(r.error(t.error().message));
  return t;
}

}  // namespace kw::records
