/*
 * Answers one paged filter request over a workspace's resources and reads template names from
 * JSON. run_filter_query turns the cursor into an offset and hands both to Run, whose select picks
 * one SQL strategy per template; each yields a Selection, which finish turns into a FilterResult
 * with cursor, total and a log entry. Most strategies count first and then read the page, and
 * ranked ones may switch to a search in descriptions, marked as degraded. Column order in the
 * SELECT lists, the readers and the placeholder numbers must change together.
 */
#include "queries_filter.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/reader.h"

#include "metadata/operations.h"
#include "metadata/sqlite.h"
#include "queries_columns.h"
#include "queries_search.h"
#include "unicode_text.h"

namespace kw::query {

namespace {

// Indexed by the numeric value of FilterTemplate: filter_template_name reads it by that index and
// template_named casts the index back. The order here must therefore stay that of the enumerators,
// or names silently select other templates.
constexpr std::array<std::string_view, 8> kTemplateNames{"by_type",   "by_date",   "by_party", "by_subject",
                                                         "composite", "full_text", "similar",  "by_recent"};

// read_hit fetches these eight columns by position, so their order is fixed. The text stops before
// FROM, which lets a statement append a ninth column, as ranked_full_text does.
constexpr std::string_view kStandardColumns =
    "SELECT id, name, rel_path, doc_type, classification, doc_date, doc_language, updated_at";
// Same columns in the same order as kStandardColumns, qualified because the joined tables would
// otherwise make some names ambiguous.
constexpr std::string_view kFullTextColumns =
    "SELECT r.id, r.name, r.rel_path, r.doc_type, r.classification, r.doc_date, r.doc_language, r.updated_at";
// CROSS JOIN keeps the full-text match as the outer loop (see search).
constexpr std::string_view kFullTextFrom =
    "FROM resources_fts f CROSS JOIN resources r ON r.rowid = f.rowid";
// Fixes ?1 as the workspace and ?2 as the search text, so statements built on it number their
// further placeholders from ?3.
constexpr std::string_view kFullTextWhere = "WHERE r.workspace_id = ?1 AND resources_fts MATCH ?2";
// More full-text matches than this are not ranked: by_party and by_subject
// answer with the description search instead.
constexpr int64_t kMaxRankedMatches = 1000;
// Counted in code points, not bytes: "né" takes three bytes in UTF-8 but counts as two, so it goes
// to the description search.
constexpr int kMinFullTextChars = 3;
// Ids per statement of the similar template, well below SQLite's variable limit.
constexpr size_t kIdsPerStatement = 500;

// Tells read_hit what column 8 holds. None means the statement has only columns 0 to 7, and column
// 8 is then not read.
enum class NinthColumn { None, Summary, Subjects };

// A matched template before finishing: its page and the number of all matches.
struct Selection {
  std::vector<FilterHit> items;
  // All matches, not just those of this page; next_cursor gets it together with the offset and the
  // page's item count.
  int64_t total = 0;
  // Set by description_search alone; the other strategies leave it false, and finish derives the
  // reason text from it.
  bool degraded = false;
};

FilterError sqlite_error(const sqlite::Error& e) { return FilterError{FilterError::Kind::Sqlite, e.message}; }

// Reads a JSON array of strings. NULL, malformed JSON, a non-array or a single non-string element
// gives nullopt for the whole, so ["a", 1] yields nothing rather than "a", while [] yields an
// empty list. It reports no error, so one unreadable metadata row does not fail the page.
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

// Maps the current row to a hit purely by column position: 0 to 2 and 7 fill plain strings, 3 to 6
// fill optionals, and 8 is read only if the caller says what it is. The two pointer arrays must
// follow the order of the SELECT list.
sqlite::Res<FilterHit> read_hit(const sqlite::Statement& s, NinthColumn ninth) {
  FilterHit hit;
  std::string* texts[] = {&hit.resource_id, &hit.name, &hit.rel_path};
  for (int col = 0; col < 3; ++col) {
    auto t = columns::text(s, col);
    if (!t) return err(t.error());
    *texts[col] = std::move(t).value();
  }
  std::optional<std::string>* optionals[] = {&hit.doc_type, &hit.classification, &hit.doc_date, &hit.doc_language};
  // The array starts at column 3, so column 5, doc_date, lands in optionals[2].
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

// Collects rows until step reports the end. An error in one row discards the whole page, so
// callers get a complete page or an error.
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
  // No row at all counts as zero.
  return *row ? s.get_int(0) : 0;
}

// The total, then the page: the shape of every template with two statements.
FilterOutcome<Selection> count_then_page(sqlite::Connection& db, std::string_view count_sql,
                                         const std::vector<sqlite::Param>& count_params, std::string_view page_sql,
                                         const std::vector<sqlite::Param>& page_params, NinthColumn ninth,
                                         bool cache_statements = true) {
  // Caching pays for texts that repeat between requests. composite passes false because its text
  // changes with the conditions, the page size and the offset.
  auto count_stmt = cache_statements ? db.prepare_cached(count_sql) : db.prepare(count_sql);
  if (!count_stmt) return err(sqlite_error(count_stmt.error()));
  auto total = read_count(*count_stmt, count_params);
  if (!total) return err(sqlite_error(total.error()));
  auto page_stmt = cache_statements ? db.prepare_cached(page_sql) : db.prepare(page_sql);
  if (!page_stmt) return err(sqlite_error(page_stmt.error()));
  auto items = read_page(*page_stmt, page_params, ninth);
  if (!items) return err(sqlite_error(items.error()));
  return Selection{std::move(items).value(), *total};
}

// Takes the list by value, so the caller's list stays as the count statement needs it. Page size
// and then offset follow the existing parameters: after two of them they become ?3 and ?4, after
// three ?4 and ?5, and each page statement must number them so.
std::vector<sqlite::Param> with_paging(std::vector<sqlite::Param> params, int64_t page_size, int64_t offset) {
  params.push_back(sqlite::param(page_size));
  params.push_back(sqlite::param(offset));
  return params;
}

// Holds references to the connection and the request, so it must not outlive either;
// run_filter_query keeps it on the stack for one request.
struct Run {
  sqlite::Connection& db;
  const FilterRequest& request;
  int64_t page_size;
  int64_t offset;

  FilterOutcome<Selection> by_type() const {
    // Without a type there is nothing to match: the answer is an empty page with total 0, not an
    // error and not every resource.
    if (!request.doc_type || request.doc_type->empty()) return Selection{};
    std::vector<sqlite::Param> params{sqlite::param(request.workspace_id), sqlite::param(*request.doc_type)};
    return count_then_page(
        db, "SELECT COUNT(*) FROM resources WHERE workspace_id = ?1 AND doc_type = ?2", params,
        fmt::format("{} FROM resources WHERE workspace_id = ?1 AND doc_type = ?2 ORDER BY updated_at DESC "
                    "LIMIT ?3 OFFSET ?4",
                    kStandardColumns),
        with_paging(params, page_size, offset), NinthColumn::None);
  }

  FilterOutcome<Selection> by_date() const {
    // A missing bound becomes an extreme date, so one statement serves open and closed ranges.
    // BETWEEN includes both ends and compares text, which orders dates correctly in the form
    // YYYY-MM-DD. Rows whose doc_date is NULL never match, even when both bounds are missing.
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
    // The copy matters: value_or makes a temporary that ends with this statement, so a view into
    // it must not be kept.
    std::string text(trim_white_space(request.query.value_or("")));
    if (text.empty()) return Selection{};
    if (code_point_count(text) < kMinFullTextChars) return description_search();
    std::vector<sqlite::Param> params{sqlite::param(request.workspace_id), sqlite::param(text)};
    // Counting stops one past the bound: past it the number is not used, and
    // a very common term would otherwise be counted through to the end.
    auto count_stmt = db.prepare_cached(
        fmt::format("SELECT COUNT(*) FROM (SELECT 1 {} {} LIMIT ?3)", kFullTextFrom, kFullTextWhere));
    if (!count_stmt) return err(sqlite_error(count_stmt.error()));
    // The bound is tested with limit 1001: exactly 1000 matches are still ranked, while 1001 means
    // "1001 or more" and goes to the description search. Matches in other workspaces do not use up
    // the bound, since the join and the workspace condition apply before the limit.
    auto total = read_count(*count_stmt, {params[0], params[1], sqlite::param(kMaxRankedMatches + 1)});
    if (!total) return err(sqlite_error(total.error()));
    if (*total > kMaxRankedMatches) return description_search();

    // Both forms use a LEFT JOIN, so a match without a summary or subjects stays on the page with
    // NULL in column 8. The total is counted without that join, so it agrees with the rows as long
    // as a resource has at most one joined row.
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

  // Keeps only items and total of the fallback's result and sets the degraded flag itself; finish
  // writes the reason and the cursor again for every template.
  FilterOutcome<Selection> description_search() const {
    auto result = filter_description_fallback(db, request, page_size, offset);
    if (!result) return err(std::move(result).error());
    return Selection{std::move(result->items), result->total, true};
  }

  // Joins whichever conditions the request sets with AND. With a type and a query the text becomes
  // "workspace_id = ? AND doc_type = ?2 AND (name LIKE ?3 OR description LIKE ?3)", with
  // workspace, type and pattern as parameters. Unlike by_date, it adds no date condition for a
  // missing bound, so undated resources stay in when neither bound is set.
  FilterOutcome<Selection> composite() const {
    std::vector<std::string> conditions{"workspace_id = ?"};
    std::vector<sqlite::Param> params{sqlite::param(request.workspace_id)};
    // Declared outside the condition that fills it, so the text lives until both statements have
    // run.
    std::string pattern;
    // The bare ? of the workspace condition comes first and takes number 1 in SQLite, so the
    // numbered ones start at 2.
    int n = 2;
    // Adds a condition and its value together, which keeps the placeholder number equal to the
    // value's position in params.
    auto add = [&](std::string_view condition, const sqlite::Param& value) {
      conditions.push_back(fmt::format("{}{}", condition, n++));
      params.push_back(value);
    };
    if (request.doc_type && !request.doc_type->empty()) add("doc_type = ?", sqlite::param(*request.doc_type));
    if (request.date_from) add("doc_date >= ?", sqlite::param(*request.date_from));
    if (request.date_to) add("doc_date <= ?", sqlite::param(*request.date_to));
    if (request.query && !request.query->empty()) {
      pattern = "%" + *request.query + "%";
      // Both columns share one number, so a single parameter is pushed for the two comparisons.
      conditions.push_back(fmt::format("(name LIKE ?{0} OR description LIKE ?{0})", n++));
      params.push_back(sqlite::param(pattern));
    }
    std::string where = fmt::format("{}", fmt::join(conditions, " AND "));
    // Count and page share the same params. Page size and offset are therefore written into the
    // page text as integers instead of being bound.
    return count_then_page(
        db, "SELECT COUNT(*) FROM resources WHERE " + where, params,
        fmt::format("{} FROM resources WHERE {} ORDER BY updated_at DESC LIMIT {} OFFSET {}", kStandardColumns, where,
                    page_size, offset),
        params, NinthColumn::None, false);
  }

  FilterOutcome<Selection> full_text() const {
    std::string text(trim_white_space(request.query.value_or("")));
    if (text.empty()) return Selection{};
    // The search takes its offset as cursor text, so the number is turned back into a string; the
    // last argument asks for files as well as folders. It applies its own page limit and may
    // choose another page size for a strong match, so the item count need not follow page_size.
    // finish computes the next cursor from the items actually returned.
    auto page = search_resource_nodes(db, request.workspace_id, text, std::to_string(offset), page_size, false);
    if (!page) return err(FilterError{FilterError::Kind::Query, page.error().text()});
    Selection selection;
    selection.total = page->total;
    selection.items.reserve(page->items.size());
    for (auto& hit : page->items) {
      // A search hit supplies just these five fields; type, classification, date, language and
      // subjects stay unset. A missing path becomes an empty string.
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
    // Splits the ids into statements of bounded length: 1200 ids are read as 500, 500 and 200. No
    // ids means no statement and an empty selection.
    for (size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
      auto chunk = select_by_ids(ids, start, std::min(ids.size(), start + kIdsPerStatement));
      if (!chunk) return err(std::move(chunk).error());
      for (auto& hit : *chunk) selection.items.push_back(std::move(hit));
    }
    // Counts the rows found, so an id without a row in resources does not add to the total.
    selection.total = static_cast<int64_t>(selection.items.size());
    return selection;
  }

  // Reads the half-open range [begin, end) of ids, which must not reach past the list. Three ids
  // give the marks "?,?,?". The statement is not cached because its text depends on the number of
  // ids.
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
    // The clock is read once, so the count and the page use the same cutoff.
    std::string cutoff = recent_cutoff(request.recent_days, std::chrono::system_clock::now());
    params.push_back(sqlite::param(cutoff));
    // "updated_at IS NOT NULL" (always true) lets only this template use
    // idx_res_recent, whose order within one time stamp (name, then rowid)
    // is the order in which the workspace's rows reach the sort otherwise.
    return count_then_page(
        db, "SELECT COUNT(*) FROM resources WHERE workspace_id = ?1 AND updated_at >= ?2 AND updated_at IS NOT NULL",
        params,
        fmt::format("{} FROM resources WHERE workspace_id = ?1 AND updated_at >= ?2 AND updated_at IS NOT NULL "
                    "ORDER BY updated_at DESC LIMIT ?3 OFFSET ?4",
                    kStandardColumns),
        with_paging(params, page_size, offset), NinthColumn::None);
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
    // Reached only for a value that is no enumerator; the switch has no default, so a compiler can
    // warn when a new template lacks a case.
    return Selection{};
  }
};

// Common end of every successful template. The selection is consumed here, and an empty one is
// logged like the others.
FilterResult finish(Selection selection, int64_t offset, sqlite::Connection& db, const FilterRequest& request) {
  FilterResult result;
  // Must come before the items are moved out below, since it needs their number.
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
  // The year is taken to begin in March, which puts the leap day at its end, so January and
  // February belong to the previous year. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy
  // 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Integer division truncates toward zero, so negative years are shifted first to round down;
  // year -1 falls in era -1, which keeps yoe within 0 to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Day of the year counted from 1 March as 0. The fraction 153/5 reproduces the pattern of 31 and
  // 30 day months: 1 April gives (153 + 2) / 5 = 31.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year, month, day;
};

// Inverse of days_from_civil with the same March-based year. Day 0 becomes 719468, era 4, doe
// 135080, yoe 369, doy 306 and mp 10, which is 1 January; the year is raised by one again for
// January and February, giving 1970.
Civil civil_from_days(int64_t z) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Removes the leap days before dividing by 365. The last term matters on the final day of an
  // era: for doe 146096 it makes 145999 / 365 = 399, where 146000 would give year 400.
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
// Used when no number of days is given and when the computed date leaves the supported range, so
// the filter then reaches back to 1970.
constexpr std::string_view kEpochCutoff = "1970-01-01T00:00:00+00:00";

}  // namespace

// The argument must be a declared enumerator, since the array access is unchecked.
std::string_view filter_template_name(FilterTemplate t) { return kTemplateNames[static_cast<size_t>(t)]; }

std::string FilterError::text() const {
  switch (kind) {
    case Kind::Sqlite: return "sqlite: " + message;
    case Kind::Query: return "query: " + message;
    case Kind::Metadata: return "metadata: " + message;
  }
  return message;
}

// Missing gives 50; zero and negative values become 1. SQLite treats a negative LIMIT as no limit,
// so the lower bound also keeps pages finite. There is no upper bound here.
int64_t filter_page_size(const std::optional<int64_t>& limit) {
  if (!limit) return 50;
  return *limit < 1 ? 1 : *limit;
}

// Returns the time `recent_days` days before `now` as UTC text, which by_recent compares with
// updated_at as a string. With now at 1970-01-10T00:00:00 and 7 days, 777600 - 604800 = 172800
// seconds, which is day 2 and gives 1970-01-03T00:00:00+00:00. Negative day counts give a cutoff
// in the future.
std::string recent_cutoff(const std::optional<int64_t>& recent_days, SystemTime now) {
  if (!recent_days) return std::string(kEpochCutoff);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t span = 0;
  // On overflow the span is clamped to the side of its sign. The resulting date then lies far
  // outside the calendar range, so a huge day count ends at the epoch cutoff instead of wrapping
  // to an arbitrary date.
  if (__builtin_mul_overflow(*recent_days, int64_t{86400}, &span)) span = *recent_days > 0 ? kMax : kMin;
  int64_t now_secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t secs = 0;
  if (__builtin_sub_overflow(now_secs, span, &secs)) secs = span > 0 ? kMin : kMax;
  // Rounds down for times before 1970, where plain division would round toward zero: -1 second
  // gives day -1, and so 23:59:59 of 1969-12-31 rather than a negative time on day 0.
  int64_t days = secs >= 0 ? secs / 86400 : -((-(secs + 1)) / 86400) - 1;
  int64_t in_day = secs - days * 86400;
  if (days < days_from_civil(kMinYear, 1, 1) || days > days_from_civil(kMaxYear, 12, 31)) {
    return std::string(kEpochCutoff);
  }
  Civil c = civil_from_days(days);
  // Four digits without a sign keep the text order equal to the time order for years 0 to 9999.
  // Others carry a sign, as in +12024 or -0005.
  std::string year = c.year >= 0 && c.year <= 9999 ? fmt::format("{:04}", c.year) : fmt::format("{:+05}", c.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year, c.month, c.day, in_day / 3600,
                     in_day % 3600 / 60, in_day % 60);
}

// Searches descriptions for the trimmed query, newest first, and marks the result as degraded. It
// leaves next_cursor unset, which finish fills in for run_filter_query. An empty query makes the
// pattern "%%", which matches every description that is not NULL; ranked_full_text returns before
// it gets that far.
FilterOutcome<FilterResult> filter_description_fallback(sqlite::Connection& db, const FilterRequest& request,
                                                        int64_t page_size, int64_t offset) {
  std::string pattern = "%" + std::string(trim_white_space(request.query.value_or(""))) + "%";
  std::vector<sqlite::Param> params{sqlite::param(request.workspace_id), sqlite::param(pattern)};
  auto selection = count_then_page(
      db, "SELECT COUNT(*) FROM resources WHERE workspace_id = ?1 AND description LIKE ?2", params,
      fmt::format("{} FROM resources WHERE workspace_id = ?1 AND description LIKE ?2 ORDER BY updated_at DESC "
                  "LIMIT ?3 OFFSET ?4",
                  kStandardColumns),
      with_paging(params, page_size, offset), NinthColumn::None);
  if (!selection) return err(std::move(selection).error());
  FilterResult result;
  result.items = std::move(selection->items);
  result.total = selection->total;
  result.degraded = true;
  result.degradation_reason = std::string(kDegradationFtsOverflow);
  return result;
}

FilterOutcome<FilterResult> run_filter_query(sqlite::Connection& db, const FilterRequest& request) {
  // One offset serves both the page and the cursor made from it in finish, so the two cannot drift
  // apart.
  int64_t offset = page_offset(request.cursor);
  Run run{db, request, filter_page_size(request.limit), offset};
  auto selection = run.select();
  // A failed template returns here, before finish, so only successful queries are logged by it.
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

// Compares exactly, including case, and turns the position found into the enumerator.
ReadResult<query::FilterTemplate> template_named(std::string_view name) {
  for (size_t i = 0; i < query::kTemplateNames.size(); ++i) {
    if (query::kTemplateNames[i] == name) return static_cast<query::FilterTemplate>(i);
  }
  return err(ReadError{unknown_variant(name)});
}

}  // namespace

// Accepts a template as a plain string or as an object with one key and a null value: "by_type"
// and {"by_type": null} mean the same. An empty object, two keys or a value other than null is an
// error. The key is checked before its value, so an unknown name is reported first.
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

// Parses the whole value before interpreting it, so text and value input follow the same rules; a
// rejected value's message is passed through the reader, which builds the error returned.
ReadResult<query::FilterTemplate> Kind<query::FilterTemplate>::from_text(TextReader& r) {
  auto v = r.parse_value();
  if (!v) return err(v.error());
  auto t = from_value(*v);
  if (!t) return err(r.error(t.error().message));
  return t;
}

}  // namespace kw::records
