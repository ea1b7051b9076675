// Benchmark of the read side on a generated profile of 100,000 resources
// (mixed Latin and Chinese names, descriptions and summaries).
//
// For every case it times the query as the command runs it and, as the
// floor, the same SQL statements run bare through the SQLite C API on the
// same connection (prepared once, every column of every row touched). It
// prints the medians and their ratio, the query plans of the hot
// statements, and the time that opening the index takes.
//
//   queries_bench [profile folder] [resource count | --million] [keep | reuse]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/generated_index.h"
#include "index/database.h"
#include "queries/filter.h"
#include "queries/search.h"
#include "records/kinds.h"
#include "shell/arg_limits.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using kw::bench::check;
using kw::bench::generate;
using kw::bench::kRareChinese;
using kw::bench::kRareWord;
using kw::bench::kWorkspace;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Medians of the two, run in turns so that both see the same machine load.
std::pair<double, double> compare_ms(int runs, const std::function<void()>& ours, const std::function<void()>& bare) {
  // One untimed run of each side first, so that cold caches and first-use work stay out of both
  // medians.
  ours();
  bare();
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    ours();
    a.push_back(ms_since(start));
    start = Clock::now();
    bare();
    b.push_back(ms_since(start));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  // The middle of the sorted times: index 7 of 15 runs, index 2 of 5. There must be at least one
  // run, or the index is out of range.
  return {a[a.size() / 2], b[b.size() / 2]};
}

// Unlike compare_ms, this times one piece of work alone, after two untimed runs. The work is
// therefore executed runs + 2 times, which matters when it has side effects.
double median_ms(int runs, const std::function<void()>& work) {
  work();
  work();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    work();
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A statement prepared once and run bare: bind texts and integers, step
// through every row and touch every column.
class Bare {
 public:
  Bare(sqlite3* db, const std::string& sql) {
    // The persistent flag tells SQLite that the statement will be kept and run many times.
    // Preparing here keeps the cost of parsing and planning out of run().
    check(sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) == SQLITE_OK, sql);
  }
  // The statement belongs to this object, so the object must go before its connection is closed.
  ~Bare() { sqlite3_finalize(stmt_); }
  // A copy would hold the same statement pointer and finalize it a second time, so owners that
  // need a list of these keep them behind unique_ptr.
  Bare(const Bare&) = delete;
  Bare& operator=(const Bare&) = delete;

  using Value = std::variant<std::string, int64_t>;
  // Returns the rows seen; `first_text` collects column 0 of each row when given.
  int64_t run(const std::vector<Value>& params, std::vector<std::string>* first_text = nullptr) {
    // SQLite numbers parameters from 1, so params[0] goes to ?1 and params[3] to ?4.
    for (size_t i = 0; i < params.size(); ++i) {
      if (auto* s = std::get_if<std::string>(&params[i])) {
        // SQLITE_STATIC makes SQLite read the caller's string in place without copying it. That
        // holds because params outlives the stepping and the bindings are cleared before run()
        // returns.
        sqlite3_bind_text(stmt_, static_cast<int>(i + 1), s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_int64(stmt_, static_cast<int>(i + 1), std::get<int64_t>(params[i]));
      }
    }
    int64_t rows = 0;
    size_t touched = 0;
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      ++rows;
      int n = sqlite3_column_count(stmt_);
      for (int c = 0; c < n; ++c) {
        // The text is asked for before its length: an integer column is converted to text first,
        // and the byte count then refers to that text. A NULL column gives a null pointer and adds
        // nothing.
        const unsigned char* t = sqlite3_column_text(stmt_, c);
        touched += t ? static_cast<size_t>(sqlite3_column_bytes(stmt_, c)) : 0;
      }
      if (first_text) {
        const unsigned char* t = sqlite3_column_text(stmt_, 0);
        // NULL is stored as an empty string. The walk up the parents relies on this to notice a
        // resource without a parent.
        first_text->emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
    }
    // The reset makes the statement ready for the next run but keeps its bindings, so they are
    // cleared separately. Otherwise they would go on pointing into params after the caller has
    // freed it.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    sink_ += touched;
    return rows;
  }
  int64_t single_int(const std::vector<Value>& params) {
    std::vector<std::string> v;
    run(params, &v);
    return v.empty() ? 0 : std::stoll(v[0].empty() ? "0" : v[0]);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  size_t sink_ = 0;
};

// r.id has to stay first, because run() collects column 0 and the ancestor walk takes those values
// as resource ids. The fs column needs kSummaryJoin in the same statement.
const std::string kHitColumns =
    "r.id, r.workspace_id, r.parent_id, r.kind, r.resource_kind, r.name, r.mime_type, r.size_bytes, r.rel_path, "
    "r.has_children, r.child_count, r.ai_state, r.security_state, r.tags_json, r.updated_at, r.description, "
    "fs.summary_text";
// A left join, so a resource without a file summary stays in the page with a NULL summary. The
// version condition admits only the summary that the resource row currently points to.
const std::string kSummaryJoin =
    "LEFT JOIN file_summaries fs ON fs.resource_id = r.id AND fs.summary_kind = 'file' "
    "AND fs.version = r.summary_version";
// Only the select list: each user appends its own FROM clause, starting with a space. The id comes
// first here too.
const std::string kStandard =
    "SELECT id, name, rel_path, doc_type, classification, doc_date, doc_language, updated_at";

// One line of the final table. Both times are medians in milliseconds, and the note tells how many
// hits were on the page.
struct Row {
  std::string name;
  double ours, floor;
  std::string note;
};

// Takes SQL with literal values in place of parameters, since nothing is bound here. EXPLAIN QUERY
// PLAN only describes the statement and does not run it; column 3 of its rows is the readable
// detail. A statement that cannot be prepared is left out silently.
void print_plan(sqlite3* db, const std::string& title, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &s, nullptr) != SQLITE_OK) return;
  fmt::print("  plan of {}:\n", title);
  while (sqlite3_step(s) == SQLITE_ROW) fmt::print("    {}\n", reinterpret_cast<const char*>(sqlite3_column_text(s, 3)));
  sqlite3_finalize(s);
}

// KW_BENCH_ONLY=<text> runs only the cases whose label holds the text.
bool selected(std::string_view label) {
  // With the variable unset every case runs. The match is a plain, case-sensitive substring
  // search, so "search" picks all the search cases at once.
  const char* only = std::getenv("KW_BENCH_ONLY");
  return !only || label.find(only) != std::string_view::npos;
}

// The first page of a case and its deep page: the cursor at 10,000, or nearer the start when
// there are fewer matches, so that the page still holds rows.
std::vector<int64_t> offsets(int64_t total, size_t page) {
  // With 25,000 matches and a page of 50 this gives 10,000. With 120 matches it gives 70, the
  // start of the last full page. With 30 matches on a page of 30 it gives 0, and only the first
  // page is run. An empty page counts as one row, so that the offset stays below the total.
  int64_t deep = std::min<int64_t>(10000, total - static_cast<int64_t>(std::max<size_t>(page, 1)));
  if (deep <= 0) return {0};
  return {0, deep};
}

std::string page_label(std::string_view label, int64_t offset) {
  return offset ? fmt::format("{}, at {}", label, offset) : std::string(label);
}

// Every case on one connection, printed as one table.
// The aim for every case through the command: 20 ms at 100,000 resources,
// 100 ms at 1,000,000.
double g_aim_ms = 20;

// Both sides of each comparison use this one connection, so they share its page cache and
// settings. main calls this twice, before and after enlarging the caches, so nothing here may
// depend on it being the first round.
void run_cases(kw::sqlite::Connection& db) {
  sqlite3* raw = db.raw();
  // Fewer runs at 1,000,000, where a bare statement takes seconds.
  const int runs = g_aim_ms > 20 ? 5 : 15;
  std::vector<Row> rows;
  std::string ws(kWorkspace);

  // search_resource_nodes ------------------------------------------------------
  Bare strength(raw, "SELECT MIN(rank) FROM resources_fts WHERE resources_fts MATCH ?1");
  // Asks only whether some match ranks at -0.85 or better (a lower rank is a better match), so it
  // can stop at the first one, while the MIN above must rank them all. An answer of 0 from
  // bm25_strength rejects the row and 1 accepts it; anything else falls back to the real rank. The
  // function is not built into FTS5, so the connection must already have it registered.
  Bare strength_bounded(raw,
                        "SELECT 1 FROM resources_fts WHERE resources_fts MATCH ?1 AND CASE "
                        "bm25_strength(resources_fts, 0.85) WHEN 0 THEN 0 WHEN 1 THEN 1 ELSE rank <= -0.85 END LIMIT 1");
  // The bare walk over the matches, without ranks or the resources table. The breakdown sets the
  // dearer statements against it.
  Bare match_rowids(raw, "SELECT rowid FROM resources_fts WHERE resources_fts MATCH ?1");
  // The same walk plus one call of an auxiliary function for each row, which shows what reading
  // the phrase hits adds. Like bm25_strength, bm25_input has to be registered on the connection.
  Bare match_phrase_hits(raw, "SELECT rowid, bm25_input(resources_fts, 0) FROM resources_fts WHERE resources_fts MATCH ?1");
  Bare ft_count(raw,
                "SELECT COUNT(*) FROM resources_fts f JOIN resources r ON r.id = f.resource_id "
                "WHERE r.workspace_id = ?1 AND resources_fts MATCH ?2");
  // The inner query sorts and cuts using rowids alone, so the wide columns and the summary join
  // are paid for only on the rows of the page. The outer ORDER BY is needed because a join does
  // not promise to keep the order of its subquery.
  Bare ft_page(raw, "SELECT " + kHitColumns +
                        " FROM (SELECT r.rowid AS page_rowid FROM resources_fts f JOIN resources r ON r.id = "
                        "f.resource_id WHERE r.workspace_id = ?1 AND resources_fts MATCH ?2 ORDER BY r.name COLLATE "
                        "NOCASE LIMIT ?3 OFFSET ?4) page JOIN resources r ON r.rowid = page.page_rowid " +
                        kSummaryJoin + " ORDER BY r.name COLLATE NOCASE");
  // The caller appends the % to the text, which makes this a prefix match on the name.
  Bare name_count(raw, "SELECT COUNT(*) FROM resources r WHERE r.workspace_id = ?1 AND r.name LIKE ?2 COLLATE NOCASE");
  // Folders first, then by name. The inner and outer query of name_page share this text, so the
  // rows cut out as a page and the order they come back in cannot disagree.
  const std::string name_order = "CASE r.kind WHEN 'folder' THEN 0 ELSE 1 END, r.name COLLATE NOCASE";
  Bare name_page(raw, "SELECT " + kHitColumns +
                          " FROM (SELECT r.rowid AS page_rowid FROM resources r WHERE r.workspace_id = ?1 AND r.name "
                          "LIKE ?2 COLLATE NOCASE ORDER BY " +
                          name_order + " LIMIT ?3 OFFSET ?4) page JOIN resources r ON r.rowid = page.page_rowid " +
                          kSummaryJoin + " ORDER BY " + name_order);
  Bare parent(raw, "SELECT parent_id FROM resources WHERE id = ?1");

  // Climbs from each hit to its root with one small query per level, and stops when a row is
  // missing or has no parent. Hits in the same folder repeat the same climb, as nothing is
  // remembered between them. The loop needs parent links that form no cycle.
  auto bare_ancestors = [&](const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      std::string current = id;
      while (true) {
        std::vector<std::string> p;
        parent.run({current}, &p);
        if (p.empty() || p[0].empty()) break;
        current = p[0];
      }
    }
  };

  // An empty limit leaves the page size to the command.
  struct SearchCase {
    std::string label;
    std::string query;
    std::optional<int64_t> limit;
  } searches[] = {
      {"search rare Latin term", std::string(kRareWord), 50},
      {"search rare Chinese term", std::string(kRareChinese), 50},
      {"search common Latin term, page 50", "report", 50},
      {"search common Latin term, page 200", "report", std::nullopt},
      {"search common Chinese term, page 50", "会议纪要", 50},
      {"search two words", "budget 预算表", 50},
      {"search name prefix (2 chars)", "re", 50},
      {"search name prefix (2 Chinese)", "合同", 50},
  };
  for (const auto& c : searches) {
    if (!selected(c.label)) continue;
    // Counted in code points, not bytes: "合同" is 2 code points but 6 bytes, and belongs with "re"
    // on the name-prefix side, while "会议纪要" has 4 and is compared with the full-text statements.
    bool full_text = kw::query::code_point_count(c.query) >= 3;
    // This untimed first call supplies the total and the page size from which the offsets are
    // worked out.
    auto first = kw::query::search_resource_nodes(db, ws, c.query, std::nullopt, c.limit, false);
    check(first.ok(), c.label);
    for (int64_t offset : offsets(first->total, first->items.size())) {
      // The cursor is the offset written as decimal text; the first page is asked for with no
      // cursor at all.
      auto cursor = offset ? std::optional<std::string>(std::to_string(offset)) : std::nullopt;
      auto page = kw::query::search_resource_nodes(db, ws, c.query, cursor, c.limit, false);
      check(page.ok(), c.label);
      // The page size the command chose (a strong match cuts it).
      auto size = static_cast<int64_t>(first->items.size());
      auto [ours, floor] = compare_ms(runs, [&] {
        auto again = kw::query::search_resource_nodes(db, ws, c.query, cursor, c.limit, false);
        check(again.ok(), c.label);
      }, [&] {
        std::vector<std::string> ids;
        // The bare side runs the statements for the same kind of search: strength, count and page
        // for full text, or count and page for a name prefix. The page leaves its ids for the
        // ancestor walk that both kinds end with.
        if (full_text) {
          strength.run({c.query});
          ft_count.run({ws, c.query});
          ft_page.run({ws, c.query, size, offset}, &ids);
        } else {
          name_count.run({ws, c.query + "%"});
          name_page.run({ws, c.query + "%", c.limit.value_or(200), offset}, &ids);
        }
        bare_ancestors(ids);
      });
      rows.push_back({page_label(c.label, offset), ours, floor,
                      fmt::format("{} of {} hits", page->items.size(), page->total)});
    }
  }

  // Where a common-term full-text search spends its time.
  for (std::string term : {std::string("report"), std::string("会议纪要")}) {
    // The label is the same for every term, so one refusal ends the whole loop.
    if (!selected("breakdown")) break;
    std::vector<std::string> ids;
    double s_ms = median_ms(runs, [&] { strength.run({term}); });
    double bounded_ms = median_ms(runs, [&] { strength_bounded.run({term}); });
    double rowids_ms = median_ms(runs, [&] { match_rowids.run({term}); });
    double hits_ms = median_ms(runs, [&] { match_phrase_hits.run({term}); });
    double c_ms = median_ms(runs, [&] { ft_count.run({ws, term}); });
    double p_ms = median_ms(runs, [&] {
      // run() appends to ids. Without this, 15 runs and two warm-ups would leave 850 ids in place
      // of 50, and the ancestor time below would be far too high.
      ids.clear();
      ft_page.run({ws, term, int64_t{50}, int64_t{0}}, &ids);
    });
    // Uses the ids left by the last page run, so it has to come after that measurement.
    double a_ms = median_ms(runs, [&] { bare_ancestors(ids); });
    fmt::print("breakdown of '{}': strength {:.1f} ms (ours, bounded: {:.1f} ms), the matches' rowids {:.1f} ms, "
               "with each row's phrase hits {:.1f} ms, count {:.1f} ms, page of 50 {:.1f} ms, ancestors {:.2f} ms\n",
               term, s_ms, bounded_ms, rowids_ms, hits_ms, c_ms, p_ms, a_ms);
  }
  fmt::print("\n");

  // filter_resources_command templates -----------------------------------------
  Bare log_insert(raw,
                  "INSERT INTO meta_operations (workspace_id, resource_id, operation_kind, payload_summary, "
                  "created_at) VALUES (?1, NULL, 'filter', ?2, '2024-01-01T00:00:00+00:00')");
  using kw::query::FilterRequest;
  using kw::query::FilterTemplate;
  // The values stand in the order of the statement's parameter numbers.
  struct Statement {
    std::string sql;
    std::vector<Bare::Value> params;
  };
  // The request for the command and the statements for the floor describe the same query twice. A
  // change to one needs the same change to the other, or the ratio compares different work.
  struct FilterCase {
    std::string label;
    FilterRequest request;
    std::vector<Statement> statements;  // the bare floor, besides the log insert
  };
  // Best rank first, with the name deciding between equal ranks. The summary text is joined in
  // directly, without the two-level form that the search page uses.
  std::string by_party_page =
      "SELECT r.id, r.name, r.rel_path, r.doc_type, r.classification, r.doc_date, r.doc_language, r.updated_at, "
      "fs.summary_text FROM resources_fts f JOIN resources r ON r.id = f.resource_id " +
      kSummaryJoin + " WHERE r.workspace_id = ?1 AND resources_fts MATCH ?2 ORDER BY rank, r.name COLLATE NOCASE "
                     "LIMIT ?3 OFFSET ?4";
  std::string fts_count =
      "SELECT COUNT(*) FROM resources_fts f JOIN resources r ON r.id = f.resource_id "
      "WHERE r.workspace_id = ?1 AND resources_fts MATCH ?2";
  // Builds the whole list for one offset, because the offset is part of each page statement: a
  // bound value in most, but written into the SQL text in the composite case. The cursor of the
  // request is not set here; the loop below adds it.
  auto filters_at = [&](int64_t o) -> std::vector<FilterCase> {
    return {
      {"filter by_type",
       {.workspace_id = ws, .template_ = FilterTemplate::ByType, .doc_type = "contract"},
       {{"SELECT COUNT(*) FROM resources WHERE workspace_id = ?1 AND doc_type = ?2", {ws, std::string("contract")}},
        {kStandard + " FROM resources WHERE workspace_id = ?1 AND doc_type = ?2 ORDER BY updated_at DESC LIMIT ?3 "
                     "OFFSET ?4",
         {ws, std::string("contract"), int64_t{50}, o}}}},
      {"filter by_date",
       {.workspace_id = ws, .template_ = FilterTemplate::ByDate, .date_from = "2020-01-01", .date_to = "2020-12-31"},
       {{"SELECT COUNT(*) FROM resources WHERE workspace_id = ?1 AND doc_date BETWEEN ?2 AND ?3",
         {ws, std::string("2020-01-01"), std::string("2020-12-31")}},
        {kStandard + " FROM resources WHERE workspace_id = ?1 AND doc_date BETWEEN ?2 AND ?3 ORDER BY doc_date DESC "
                     "LIMIT ?4 OFFSET ?5",
         {ws, std::string("2020-01-01"), std::string("2020-12-31"), int64_t{50}, o}}}},
      {"filter by_party (ranked)",
       {.workspace_id = ws, .template_ = FilterTemplate::ByParty, .query = std::string(kRareWord)},
       {{fts_count, {ws, std::string(kRareWord)}},
        {by_party_page, {ws, std::string(kRareWord), int64_t{50}, o}}}},
      {"filter by_party (over 1000: degraded)",
       {.workspace_id = ws, .template_ = FilterTemplate::ByParty, .query = "report"},
       {{fts_count, {ws, std::string("report")}},
        {"SELECT COUNT(*) FROM resources WHERE workspace_id = ?1 AND description LIKE ?2",
         {ws, std::string("%report%")}},
        {kStandard + " FROM resources WHERE workspace_id = ?1 AND description LIKE ?2 ORDER BY updated_at DESC "
                     "LIMIT ?3 OFFSET ?4",
         {ws, std::string("%report%"), int64_t{50}, o}}}},
      {"filter by_subject (ranked)",
       {.workspace_id = ws, .template_ = FilterTemplate::BySubject, .query = std::string(kRareChinese)},
       {{fts_count, {ws, std::string(kRareChinese)}},
        {"SELECT r.id, r.name, r.rel_path, r.doc_type, r.classification, r.doc_date, r.doc_language, r.updated_at, "
         "rm.content_json FROM resources_fts f JOIN resources r ON r.id = f.resource_id LEFT JOIN resource_metadata "
         "rm ON rm.resource_id = r.id AND rm.metadata_kind = 'subjects' WHERE r.workspace_id = ?1 AND resources_fts "
         "MATCH ?2 ORDER BY rank LIMIT ?3 OFFSET ?4",
         {ws, std::string(kRareChinese), int64_t{50}, o}}}},
      {"filter composite",
       {.workspace_id = ws, .template_ = FilterTemplate::Composite, .query = "budget", .doc_type = "report",
        .date_from = "2018-01-01"},
       {{"SELECT COUNT(*) FROM resources WHERE workspace_id = ? AND doc_type = ?2 AND doc_date >= ?3 AND "
         "(name LIKE ?4 OR description LIKE ?4)",
         {ws, std::string("report"), std::string("2018-01-01"), std::string("%budget%")}},
        {kStandard + " FROM resources WHERE workspace_id = ? AND doc_type = ?2 AND doc_date >= ?3 AND "
                     "(name LIKE ?4 OR description LIKE ?4) ORDER BY updated_at DESC LIMIT 50 OFFSET " + std::to_string(o),
         {ws, std::string("report"), std::string("2018-01-01"), std::string("%budget%")}}}},
      {"filter by_recent (all)",
       {.workspace_id = ws, .template_ = FilterTemplate::ByRecent},
       {{"SELECT COUNT(*) FROM resources WHERE workspace_id = ?1 AND updated_at >= ?2",
         {ws, std::string("1970-01-01T00:00:00+00:00")}},
        {kStandard + " FROM resources WHERE workspace_id = ?1 AND updated_at >= ?2 ORDER BY updated_at DESC "
                     "LIMIT ?3 OFFSET ?4",
         {ws, std::string("1970-01-01T00:00:00+00:00"), int64_t{50}, o}}}},
  };
  };
  for (auto& first_case : filters_at(0)) {
    if (!selected(first_case.label)) continue;
    auto first = kw::query::run_filter_query(db, first_case.request);
    check(first.ok(), first_case.label);
    for (int64_t offset : offsets(first->total, first->items.size())) {
      // The list is built again for this offset and the case found by its label, so labels must be
      // unique: with two alike, the last would win.
      FilterCase c;
      for (auto& candidate : filters_at(offset)) {
        if (candidate.label == first_case.label) c = candidate;
      }
      if (offset) c.request.cursor = std::to_string(offset);
      // Prepared before the timing starts. The pointers are needed because a Bare can be neither
      // copied nor moved.
      std::vector<std::unique_ptr<Bare>> bare;
      for (const auto& s : c.statements) bare.push_back(std::make_unique<Bare>(raw, s.sql));
      // Filled inside the timed work and read afterwards for the note, so they hold the result of
      // the last run.
      int64_t total = 0;
      size_t items = 0;
      auto [ours, floor] = compare_ms(runs, [&] {
        auto r = kw::query::run_filter_query(db, c.request);
        check(r.ok(), c.label);
        total = r->total;
        items = r->items.size();
      }, [&] {
        for (size_t i = 0; i < bare.size(); ++i) bare[i]->run(c.statements[i].params);
        // The floor includes the log row as well. It is a real insert, so meta_operations grows by
        // one row with every bare run, warm-up included.
        log_insert.run({ws, std::string("template=x hit=0 total=0")});
      });
      rows.push_back({page_label(c.label, offset), ours, floor, fmt::format("{} of {} hits", items, total)});
    }
  }
  // The two offsets are fixed here, so no first call is needed to learn the total.
  for (int64_t offset : {int64_t{0}, int64_t{10000}}) {
    if (!selected("filter full_text")) break;
    FilterRequest request{.workspace_id = ws, .template_ = FilterTemplate::FullText, .query = "report"};
    if (offset) request.cursor = std::to_string(offset);
    size_t items = 0;
    int64_t total = 0;
    auto [ours, floor] = compare_ms(runs, [&] {
      auto r = kw::query::run_filter_query(db, request);
      check(r.ok(), "full_text");
      items = r->items.size();
      total = r->total;
    }, [&] {
      std::vector<std::string> ids;
      strength.run({std::string("report")});
      ft_count.run({ws, std::string("report")});
      ft_page.run({ws, std::string("report"), int64_t{50}, offset}, &ids);
      bare_ancestors(ids);
      log_insert.run({ws, std::string("template=x hit=0 total=0")});
    });
    rows.push_back({page_label("filter full_text", offset), ours, floor, fmt::format("{} of {} hits", items, total)});
  }
  // This template is compared in two steps: the metadata query finds the resources, then a second
  // statement reads their rows by id.
  if (selected("filter similar")) {
    FilterRequest request{.workspace_id = ws, .template_ = FilterTemplate::Similar, .doc_type = "contract",
                          .parties = std::vector<std::string>{"Ltd"}};
    size_t items = 0;
    std::function<void()> ours_similar = [&] {
      auto r = kw::query::run_filter_query(db, request);
      check(r.ok(), "similar");
      items = r->items.size();
    };
    // EXISTS keeps resources with a party entry containing the text, and GROUP BY reduces their
    // metadata to one row per resource. Column 0 is the resource id, which the second step needs.
    Bare meta(raw,
              "SELECT rm.resource_id, rm.metadata_kind, rm.importance, rm.domain, rm.content_json, rm.model_id, "
              "rm.created_at, rm.updated_at FROM resource_metadata rm JOIN resources r ON r.id = rm.resource_id "
              "WHERE r.workspace_id = ? AND r.doc_type = ?2 AND EXISTS (SELECT 1 FROM resource_metadata m WHERE "
              "m.resource_id = r.id AND m.metadata_kind = 'entities.party' AND m.content_json LIKE ?3) GROUP BY r.id "
              "ORDER BY rm.importance DESC, r.updated_at DESC LIMIT 50");
    auto [ours, floor] = compare_ms(runs, ours_similar, [&] {
      std::vector<std::string> ids;
      meta.run({ws, std::string("contract"), std::string("%Ltd%")}, &ids);
      log_insert.run({ws, std::string("doc_type=x")});
      std::string marks;
      // One placeholder per id: three ids give "?,?,?". With no ids the list is empty, which
      // SQLite accepts and which matches nothing.
      for (size_t i = 0; i < ids.size(); ++i) marks += i ? ",?" : "?";
      // Its text depends on how many ids were found, so it cannot be prepared ahead like the
      // others. Preparing it is therefore part of the bare time.
      Bare by_id(raw, kStandard + " FROM resources WHERE id IN (" + marks + ")");
      std::vector<Bare::Value> params(ids.begin(), ids.end());
      by_id.run(params);
      // The second log row of this floor; the first was written between the two steps.
      log_insert.run({ws, std::string("template=x hit=0 total=0")});
    });
    rows.push_back({"filter similar", ours, floor, fmt::format("{} hits", items)});
  }

  // The column widths here must match those in the row format below.
  fmt::print("{:<48} {:>10} {:>10} {:>7} {:>7}  {}\n", "case", "ours ms", "bare ms", "ratio", "aim ms", "");
  for (const auto& r : rows) {
    // The ratio is the command's time over the bare time: 6 ms against 4 ms prints 1.50. A row
    // over the aim is only marked and does not fail the run.
    fmt::print("{:<48} {:>10.3f} {:>10.3f} {:>7.2f} {:>7.0f}  {}{}\n", r.name, r.ours, r.floor, r.ours / r.floor,
               g_aim_ms, r.note, r.ours > g_aim_ms ? "  (over the aim)" : "");
  }

  // The answer as the page receives it.
  auto page = kw::query::search_resource_nodes(db, ws, "report", std::nullopt, 50, false);
  // The search ran once above, outside the timing, so this measures only turning the finished page
  // into text.
  double json_ms = median_ms(runs, [&] { (void)kw::records::to_json_text(*page); });
  fmt::print("\nJSON text of the common-term page of 50: {:.3f} ms\n\n", json_ms);

  // The plans are printed after the table and depend on no selected case, so they appear even when
  // KW_BENCH_ONLY leaves the table empty.
  print_plan(raw, "full-text count", "SELECT COUNT(*) FROM resources_fts f JOIN resources r ON r.id = f.resource_id "
                                     "WHERE r.workspace_id = 'w' AND resources_fts MATCH 'report'");
  print_plan(raw, "name prefix page",
             "SELECT r.id FROM resources r " + kSummaryJoin +
                 " WHERE r.workspace_id = 'w' AND r.name LIKE 're%' COLLATE NOCASE "
                 "ORDER BY CASE r.kind WHEN 'folder' THEN 0 ELSE 1 END, r.name COLLATE NOCASE LIMIT 50");
  print_plan(raw, "by_type page",
             kStandard + " FROM resources WHERE workspace_id = 'w' AND doc_type = 'x' AND updated_at IS NOT NULL "
                         "ORDER BY updated_at DESC LIMIT 50");
}

// Search time against the query's length, up to the bound of a query
// argument: words of running text, and one word without spaces.
void query_length_cases(kw::sqlite::Connection& db) {
  // Taken from the profile itself, so the searches look in a workspace that has rows.
  std::string ws = db.query_text("SELECT workspace_id FROM resources LIMIT 1")->value_or("");
  fmt::print("\n{:<28} {:>8} {:>10} {:>12}\n", "query", "bytes", "ms", "ms per KiB");
  for (bool words : {true, false}) {
    // Each length is four times the last: 256, 1,024, 4,096 and so on, up to and including the
    // bound.
    for (size_t bytes = 256; bytes <= kw::shell::kMaxQueryBytes; bytes *= 4) {
      std::string query;
      // The words run "report0 report1 ..." and start again after report96, so a long query holds
      // at most 97 different complete words. The other form is one unbroken run of q.
      for (size_t i = 0; query.size() < bytes; ++i) query += words ? "report" + std::to_string(i % 97) + " " : "q";
      // The last word can overshoot the length, so the text is cut to exactly the bytes shown in
      // the table. It is all ASCII, so the cut splits no character.
      query.resize(bytes);
      double ms = median_ms(5, [&] { (void)kw::query::search_resource_nodes(db, ws, query, std::nullopt, 50, false); });
      // The last column shows how the cost grows: 0.5 ms for 256 bytes is 2.0 ms per KiB, and a
      // figure that stays level down the table means time in proportion to length.
      fmt::print("{:<28} {:>8} {:>10.3f} {:>12.3f}\n", words ? "words" : "one word", bytes, ms,
                 ms / (static_cast<double>(bytes) / 1024));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "kw-queries-bench";
  // The second argument is either --million or a plain number; text that does not start with a
  // number makes stoll throw.
  int64_t count = argc > 2 ? std::string_view(argv[2]) == "--million" ? 1000000 : std::stoll(argv[2]) : 100000;
  g_aim_ms = count >= 1000000 ? 100 : 20;
  // "keep" leaves the profile for the next run; "reuse" takes the one left
  // (of the same count; made and left when missing) and runs only the first
  // round.
  std::string_view mode = argc > 3 ? std::string_view(argv[3]) : std::string_view();
  // Reuse needs the index file to be there. Without it the flag stays false, and the profile is
  // generated as in any other run.
  bool reuse = mode == "reuse" && fs::exists(dir / "index.sqlite");
  std::error_code ec;
  // The whole folder is removed, not only the index, so the path given must hold nothing worth
  // keeping.
  if (!reuse) fs::remove_all(dir, ec);

  auto start = Clock::now();
  if (!reuse) {
    // The block closes this connection at its end, so the open timed below starts from an index
    // that nothing in this program still holds.
    auto created = kw::db::open_index_database(dir);
    check(created.ok(), "create index");
    generate(**created, count);
  }
  double generate_ms = ms_since(start);

  // The generator rebuilt the full-text table, so this open keeps it.
  start = Clock::now();
  auto opened = kw::db::open_index_database(dir);
  check(opened.ok(), "open index");
  double open_ms = ms_since(start);
  // A reference into opened, which must therefore stay alive until the last case has run.
  kw::sqlite::Connection& db = **opened;
  int64_t fts_rows = db.query_int("SELECT COUNT(*) FROM resources_fts")->value_or(0);

  fmt::print("profile: {} resources in {}; generated in {:.0f} ms\n", count, dir.string(), generate_ms);
  fmt::print("open of the index ({} full-text rows, kept): {:.0f} ms\n\n", fts_rows, open_ms);

  fmt::print("-- connection as the index opener leaves it\n");
  run_cases(db);
  // Tests the mode and not the flag, so a profile that had to be made for this run is left in
  // place too. Returning here also skips the removal at the end.
  if (mode == "reuse") return 0;
  // What a larger page cache and memory-mapped reads would give the same statements.
  check(db.execute_batch("PRAGMA cache_size = -262144; PRAGMA mmap_size = 1073741824;").ok(), "pragmas");
  // A negative cache_size counts KiB: 262,144 KiB is 256 MiB. The mmap_size is in bytes, and
  // 1,073,741,824 of them are 1 GiB.
  fmt::print("\n-- same connection with cache_size 256 MiB and mmap_size 1 GiB\n");
  run_cases(db);
  query_length_cases(db);
  // A failed removal only fills ec and does not change the exit code.
  if (mode != "keep" && mode != "reuse") fs::remove_all(dir, ec);
  return 0;
}
