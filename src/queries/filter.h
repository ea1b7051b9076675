// The filter engine behind `filter_resources_command`: eight fixed templates
// over one workspace, each answering one page, the number of all matches and
// the next cursor; by_party and by_subject degrade to a description search
// for short texts and overflowing full-text matches.
//
// Invariants:
//  1. Every value from the request travels as a bound parameter; only the
//     engine's own integers (page size, offset, parameter numbers) are
//     written into statement texts.
//  2. A run that succeeds writes exactly one "filter" entry to the metadata
//     operation log (the similar template's own "find_similar" entry comes
//     before it); a run that fails writes no "filter" entry.
//  3. The engine keeps nothing between runs; the caller holds the database
//     lock for the whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "queries/tree.h"
#include "records/record.h"
#include "sqlite/connection.h"

namespace kw::query {

enum class FilterTemplate { ByType, ByDate, ByParty, BySubject, Composite, FullText, Similar, ByRecent };

std::string_view filter_template_name(FilterTemplate t);

}  // namespace kw::query

namespace kw::records {

// Read from a string naming the template, or from an object whose one key
// names it and whose value is null; written as the name.
template <>
struct Kind<query::FilterTemplate> {
  static std::string_view name() { return "string or map"; }
  static ReadResult<query::FilterTemplate> from_value(const Value& v);
  static ReadResult<query::FilterTemplate> from_text(TextReader& r);
  static void write(Writer& w, query::FilterTemplate t) { w.string(query::filter_template_name(t)); }
  static Value to_value(query::FilterTemplate t) { return Value(query::filter_template_name(t)); }
};

}  // namespace kw::records

namespace kw::query {

struct FilterRequest {
  std::string workspace_id;
  FilterTemplate template_ = FilterTemplate::ByType;
  std::optional<std::string> query;
  std::optional<std::string> doc_type;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::vector<std::string>> parties;
  std::optional<double> amount_min;
  std::optional<double> amount_max;
  std::optional<int64_t> recent_days;
  std::optional<std::string> cursor;
  std::optional<int64_t> limit;

  static constexpr std::string_view record_name = "FilterRequest";
  // Written with every key, none as null: this text is the cache key.
  static auto fields() {
    using records::field;
    using R = FilterRequest;
    return std::tuple{field("workspaceId", &R::workspace_id),
                      field("template", &R::template_),
                      field("query", &R::query).reach(),
                      field("docType", &R::doc_type).reach(),
                      field("dateFrom", &R::date_from).reach(),
                      field("dateTo", &R::date_to).reach(),
                      field("parties", &R::parties).reach(),
                      field("amountMin", &R::amount_min).reach(),
                      field("amountMax", &R::amount_max).reach(),
                      field("recentDays", &R::recent_days).reach(),
                      field("cursor", &R::cursor).reach(),
                      field("limit", &R::limit).reach()};
  }
};

struct FilterHit {
  std::string resource_id;
  std::string name;
  std::string rel_path;
  std::optional<std::string> doc_type;
  std::optional<std::string> classification;
  std::optional<std::string> doc_date;
  std::optional<std::string> doc_language;
  std::optional<float> importance;
  std::string updated_at;
  std::optional<std::vector<std::string>> subjects;
  std::optional<std::string> summary;

  static constexpr std::string_view record_name = "FilterHit";
  static auto fields() {
    using records::field;
    using H = FilterHit;
    return std::tuple{field("resourceId", &H::resource_id),
                      field("name", &H::name),
                      field("relPath", &H::rel_path),
                      field("docType", &H::doc_type),
                      field("classification", &H::classification),
                      field("docDate", &H::doc_date),
                      field("docLanguage", &H::doc_language),
                      field("importance", &H::importance),
                      field("updatedAt", &H::updated_at),
                      field("subjects", &H::subjects).omit_none(),
                      field("summary", &H::summary).omit_none()};
  }
};

inline constexpr std::string_view kDegradationFtsOverflow = "fts_hits_overflow";

struct FilterResult {
  std::vector<FilterHit> items;
  int64_t total = 0;
  std::optional<std::string> next_cursor;
  bool degraded = false;
  std::optional<std::string> degradation_reason;

  static constexpr std::string_view record_name = "FilterResult";
  static auto fields() {
    using records::field;
    using R = FilterResult;
    return std::tuple{field("items", &R::items), field("total", &R::total), field("nextCursor", &R::next_cursor),
                      field("degraded", &R::degraded),
                      field("degradationReason", &R::degradation_reason).omit_none()};
  }
};

struct FilterError {
  enum class Kind { Sqlite, Query, Metadata };
  Kind kind = Kind::Sqlite;
  std::string message;  // the cause's own text
  // "sqlite: ...", "query: ...", "metadata: ...".
  std::string text() const;
};

template <class T>
using FilterOutcome = Result<T, FilterError>;

// Page size: `limit` raised to 1, or 50 when absent. Unbounded above.
int64_t filter_page_size(const std::optional<int64_t>& limit);

// The by_recent cut-off as RFC 3339 text (whole seconds, "+00:00").
std::string recent_cutoff(const std::optional<int64_t>& recent_days, SystemTime now);

// Runs the request's template on the locked connection and logs the run.
FilterOutcome<FilterResult> run_filter_query(sqlite::Connection& db, const FilterRequest& request);

// The full-text query whose rows hold every candidate of `column LIKE
// '%text%'` for each of `columns` (space separated): each run of the text
// between the wildcards '%' and '_' that spans 3 characters or more, as a
// phrase. Nothing when no run is long enough or the text holds NUL.
std::optional<std::string> like_candidates_match(std::string_view text, std::string_view columns);

// The degraded description search of by_party and by_subject, before
// finishing: no next cursor, degraded, "fts_hits_overflow".
FilterOutcome<FilterResult> filter_description_fallback(sqlite::Connection& db, const FilterRequest& request,
                                                        int64_t page_size, int64_t offset);

}  // namespace kw::query
