// The indexes added for speed change plans, never answers: every search and
// filter template, page after page, gives the same ids, order, totals,
// degradation flags and log rows with them as without them, on generated
// data with tied time stamps and names, mixed scripts, deleted rows and
// moved folders.
#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/unicode_text.h"
#include "index_fixture.h"
#include "metadata/sqlite.h"
#include "queries/filter.h"
#include "queries/rowid_slices.h"
#include "queries/search.h"
#include "records/kinds.h"
#include "support/temp_dir.h"

namespace kw::query {
namespace {

using testing::IndexFixture;
using testing::Res;

// Indexes that exist only for speed (POST_SCHEMA_INDEXES); the plain
// statements run without them.
const char* const kSpeedIndexes[] = {"idx_res_recent", "idx_res_type_recent", "idx_res_folder_name"};

void generate(IndexFixture& f) {
  std::mt19937 rng(7);
  const char* latin[] = {"Report", "report", "budget", "Contract", "plan", "audit"};
  const char* chinese[] = {"合同", "会议纪要", "年度报告", "预算"};
  const char* types[] = {"contract", "invoice", "report"};
  // Four time stamps only: most rows tie with many others.
  const char* stamps[] = {"2024-05-01T10:00:00+00:00", "2024-05-02T10:00:00+00:00", "2024-05-02T10:00:00+00:00",
                          "2024-06-01T00:00:00+00:00"};
  f.workspace("ws");
  f.workspace("other");
  for (int folder = 0; folder < 6; ++folder) {
    f.add(Res{.id = fmt::format("d{}", folder), .kind = "folder", .resource_kind = "folder",
              .name = fmt::format("{} {}", latin[folder % 6], chinese[folder % 4]),
              .updated_at = stamps[folder % 4]});
  }
  for (int i = 0; i < 1500; ++i) {
    std::string parent = fmt::format("d{}", i % 6);
    // Names repeat (and differ only in case) so that ties reach the name too.
    std::string name = fmt::format("{}_{}_{}.docx", latin[rng() % 6], chinese[rng() % 4], i % 37);
    bool typed = i % 3 != 0;
    f.add(Res{.id = fmt::format("r{:03}", i), .workspace = i % 17 == 0 ? "other" : "ws", .parent = parent,
              .name = name,
              .description = fmt::format("{} {} {}", latin[rng() % 6], chinese[rng() % 4], latin[rng() % 6]),
              .rel_path = fmt::format("{}/{}", parent, name), .updated_at = stamps[rng() % 4],
              .doc_type = typed ? std::optional<std::string>(types[rng() % 3]) : std::nullopt,
              .doc_date = typed ? std::optional<std::string>(fmt::format("2024-0{}-1{}", 1 + rng() % 9, rng() % 9))
                                : std::nullopt,
              .doc_language = i % 2 ? "zh" : "en"});
    if (i % 5 == 1) {
      f.metadata(fmt::format("r{:03}", i), "entities.party",
                 fmt::format(R"(["{}公司","{} Ltd"])", chinese[rng() % 4], latin[rng() % 6]), 0.1 * (rng() % 10));
      f.metadata(fmt::format("r{:03}", i), "subjects", fmt::format(R"(["{}"])", chinese[rng() % 4]));
    }
    if (i % 4 == 0) f.summary(fmt::format("r{:03}", i), 1, fmt::format("{} summary {}", latin[rng() % 6], i % 9));
  }
  // Deleted rows leave rowid gaps; a moved folder takes its files along.
  for (int i = 0; i < 1500; i += 23) {
    f.exec("DELETE FROM resources_fts WHERE rowid = (SELECT rowid FROM resources WHERE id = ?1)",
           {sqlite::param(fmt::format("r{:03}", i))});
    f.exec("DELETE FROM resources WHERE id = ?1", {sqlite::param(fmt::format("r{:03}", i))});
  }
  f.exec("UPDATE resources SET parent_id = 'd1', rel_path = 'd1/' || rel_path, "
         "updated_at = '2024-05-02T10:00:00+00:00' WHERE id = 'd2' OR parent_id = 'd2'");
  f.exec("UPDATE resources_fts SET rel_path = (SELECT rel_path FROM resources r WHERE r.rowid = resources_fts.rowid)");
}

// Whole days from a date to now: a cutoff near that date at this time of day.
int64_t days_since(int y, unsigned m, unsigned d) {
  auto then = std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(y), std::chrono::month(m),
                                                                std::chrono::day(d)));
  return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() - then).count();
}

std::vector<FilterRequest> requests() {
  std::vector<FilterRequest> out;
  auto add = [&](FilterRequest r) {
    r.workspace_id = "ws";
    r.limit = 7;
    out.push_back(std::move(r));
  };
  add({.template_ = FilterTemplate::ByRecent, .recent_days = 100000});
  add({.template_ = FilterTemplate::ByRecent});
  add({.template_ = FilterTemplate::ByRecent, .recent_days = days_since(2024, 5, 10)});
  for (const char* t : {"contract", "invoice"}) add({.template_ = FilterTemplate::ByType, .doc_type = std::string(t)});
  add({.template_ = FilterTemplate::ByDate, .date_from = "2024-02-01", .date_to = "2024-07-30"});
  // "port" matches most rows: the ranked templates degrade past 1,000.
  for (const char* q : {"Ltd", "公司", "合同", "re", "port"}) {
    add({.template_ = FilterTemplate::ByParty, .query = std::string(q)});
    add({.template_ = FilterTemplate::BySubject, .query = std::string(q)});
    add({.template_ = FilterTemplate::FullText, .query = std::string(q)});
  }
  add({.template_ = FilterTemplate::Composite, .query = "report", .doc_type = "contract"});
  add({.template_ = FilterTemplate::Similar, .doc_type = "contract", .parties = std::vector<std::string>{"Ltd"}});
  return out;
}

// Every page of every request and search, then the log rows they wrote.
std::vector<std::string> answers(sqlite::Connection& db) {
  std::vector<std::string> out;
  for (auto request : requests()) {
    for (int page = 0; page < 8; ++page) {
      auto r = run_filter_query(db, request);
      if (!r) {
        out.push_back("error " + r.error().text());
        break;
      }
      out.push_back(records::to_json_text(*r));
      if (!r->next_cursor) break;
      request.cursor = r->next_cursor;
    }
  }
  for (const char* q : {"report", "合同", "会议纪要", "re", "Contract plan", "zzz"}) {
    std::optional<std::string> cursor;
    for (int page = 0; page < 8; ++page) {
      auto r = search_resource_nodes(db, "ws", q, cursor, 9, false);
      if (!r) {
        out.push_back("error");
        break;
      }
      out.push_back(records::to_json_text(*r));
      if (!r->next_cursor) break;
      cursor = r->next_cursor;
    }
  }
  auto log = db.prepare(
      "SELECT operation_kind || '|' || COALESCE(resource_id, '') || '|' || COALESCE(payload_summary, '') "
      "FROM meta_operations ORDER BY id");
  EXPECT_TRUE(log.ok());
  while (*log->step()) out.push_back(log->get_text(0));
  EXPECT_TRUE(db.execute("DELETE FROM meta_operations").ok());
  return out;
}

TEST(SpeedIndexes, AnswersAreThoseOfThePlainStatements) {
  IndexFixture f;
  generate(f);
  auto fast = answers(f.db());
  for (const char* index : kSpeedIndexes) f.exec(fmt::format("DROP INDEX {}", index));
  auto plain = answers(f.db());
  ASSERT_EQ(fast.size(), plain.size());
  for (size_t i = 0; i < fast.size(); ++i) EXPECT_EQ(fast[i], plain[i]) << "answer " << i;
  // The data really has what the comparison is about.
  EXPECT_GT(f.count("SELECT COUNT(*) - COUNT(DISTINCT updated_at) FROM resources"), 300);
  EXPECT_GT(fast.size(), 60u);
  EXPECT_NE(std::find_if(fast.begin(), fast.end(),
                         [](const std::string& a) { return a.find(R"("degraded":true)") != std::string::npos; }),
            fast.end());
}

// A large profile's full-text matches are read in stretches of rowids, each
// on a connection of its own: every answer is the one a single read gives,
// across rowid gaps, two workspaces and strong and weak terms alike.
TEST(SearchManyMatches, ReadsSplitOverConnectionsAnswerAsOne) {
  kw::testing::TempDir dir;
  IndexFixture f(dir.path());
  generate(f);
  auto one = answers(f.db());
  EXPECT_EQ(f.db().open_readers(), 0u);
  ASSERT_EQ(::setenv("KW_READ_SLICE_ROWS", "150", 1), 0);
  auto split = answers(f.db());
  ::unsetenv("KW_READ_SLICE_ROWS");
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(f.db().open_readers(), 0u);
  }
  ASSERT_EQ(one.size(), split.size());
  for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], split[i]) << "answer " << i;
}

// A walk from the front and reads from the back share the blocks of
// rowids: each is taken once, the walk's one by one from the first on, the
// reads' in parts from the last back (a share of what is left, never
// none), whatever the threads' pace; the walk holds the first block before
// any read starts, and at the end of its rows takes whatever is left.
TEST(StretchClaims, EachBlockIsTakenOnceFromEitherEnd) {
  {
    // Alone, a read's parts shrink with what is left: 16 blocks, a quarter.
    StretchClaims claims(16);
    std::vector<std::pair<size_t, size_t>> parts;
    for (auto part = claims.take_back(4); part; part = claims.take_back(4)) parts.push_back(*part);
    // The walk holds block 0; a quarter of 15, of 12, of 9, then one at a time.
    const std::vector<std::pair<size_t, size_t>> want = {{13, 16}, {10, 13}, {8, 10}, {7, 8}, {6, 7},
                                                         {5, 6},   {4, 5},   {3, 4},  {2, 3}, {1, 2}};
    EXPECT_EQ(parts, want);
  }
  struct Case {
    size_t blocks;
    size_t readers;
    size_t share;
    size_t walk_blocks;  // the walk stops after these, then takes the rest
  } cases[] = {{1, 0, 4, 1},     {1, 3, 4, 1},     {2, 1, 4, 5},       {16, 0, 4, 3},    {16, 1, 1, 16},
               {16, 7, 28, 2},   {256, 1, 4, 300}, {256, 7, 28, 40},   {1000, 3, 12, 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} blocks, {} readers taking 1/{}, walk of {}", c.blocks, c.readers, c.share,
                             c.walk_blocks));
    for (int round = 0; round < 20; ++round) {
      StretchClaims claims(c.blocks);
      std::vector<std::vector<std::pair<size_t, size_t>>> read(c.readers);
      size_t walked = claims.front();
      EXPECT_EQ(walked, 1u);
      {
        std::vector<std::jthread> threads;
        for (size_t r = 0; r < c.readers; ++r)
          threads.emplace_back([&, r] {
            for (auto part = claims.take_back(c.share); part; part = claims.take_back(c.share))
              read[r].push_back(*part);
          });
        while (walked < c.walk_blocks && claims.take_front()) ++walked;
        if (walked == c.walk_blocks) claims.take_rest_front();
      }
      EXPECT_FALSE(claims.take_front());
      EXPECT_FALSE(claims.take_back(c.share));
      size_t front = claims.front();
      EXPECT_GE(front, std::min(walked, c.blocks));
      std::vector<int> taken(c.blocks, 0);
      for (size_t i = 0; i < front; ++i) ++taken[i];
      for (const auto& by_one : read) {
        for (size_t k = 0; k < by_one.size(); ++k) {
          auto [first, end] = by_one[k];
          ASSERT_LT(first, end);
          ASSERT_LE(end, c.blocks);
          EXPECT_GE(first, front);
          // Each read goes from the last blocks back.
          if (k > 0) {
            EXPECT_LE(end, by_one[k - 1].first);
          }
          for (size_t i = first; i < end; ++i) ++taken[i];
        }
      }
      EXPECT_EQ(std::count(taken.begin(), taken.end(), 1), static_cast<std::ptrdiff_t>(c.blocks));
      if (c.readers == 0) {
        EXPECT_EQ(front, c.blocks);
      }
    }
  }
}

// The similar look-up read in slices of resources: the row standing for each
// resource, the order (importance and time tie often, the id decides) and
// the cut at the limit are those of the plain statement.
TEST(SimilarInSlices, AnswersAreThoseOfThePlainStatement) {
  kw::testing::TempDir dir;
  IndexFixture f(dir.path());
  generate(f);
  // More kinds per resource, so that which row stands for it matters.
  const double importances[] = {0.5, 0.9, 0.9, 0.1};
  for (int i = 0; i < 1500; i += 3) {
    if (i % 23 == 0) continue;  // deleted
    std::string id = fmt::format("r{:03}", i);
    f.metadata(id, "full", R"({"k":1})", importances[i % 4]);
    if (i % 2 == 0) f.metadata(id, "key_phrases", R"(["x"])", importances[(i / 2) % 4]);
  }
  auto plain = [&](const std::optional<std::string>& doc_type, const std::vector<std::string>& parties,
                   int64_t limit) {
    std::string conditions = "r.workspace_id = ?1";
    std::vector<sqlite::Param> params{sqlite::param("ws")};
    if (doc_type) {
      params.push_back(sqlite::param(*doc_type));
      conditions += fmt::format(" AND r.doc_type = ?{}", params.size());
    }
    std::vector<std::string> patterns;  // bound by reference
    patterns.reserve(parties.size());
    for (const auto& party : parties) {
      patterns.push_back("%" + party + "%");
      params.push_back(sqlite::param(patterns.back()));
      conditions += fmt::format(
          " AND EXISTS (SELECT 1 FROM resource_metadata m WHERE m.resource_id = r.id AND m.metadata_kind = "
          "'entities.party' AND m.content_json LIKE ?{})",
          params.size());
    }
    auto s = f.db().prepare(fmt::format(
        "SELECT rm.resource_id, rm.metadata_kind, rm.importance FROM resource_metadata rm JOIN resources r "
        "ON r.id = rm.resource_id WHERE {} GROUP BY r.id ORDER BY rm.importance DESC, r.updated_at DESC LIMIT {}",
        conditions, limit));
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(s->bind_all(params).ok());
    std::vector<std::string> rows;
    while (*s->step()) rows.push_back(fmt::format("{} {} {}", s->get_text(0), s->get_text(1), static_cast<float>(s->get_double(2))));
    return rows;
  };
  ASSERT_EQ(::setenv("KW_READ_SLICE_ROWS", "150", 1), 0);
  for (auto doc_type : {std::optional<std::string>(), std::optional<std::string>("contract"),
                        std::optional<std::string>("none such")}) {
    for (const auto& parties : {std::vector<std::string>{}, std::vector<std::string>{"Ltd"},
                                std::vector<std::string>{"Ltd", "公司"}}) {
      for (int64_t limit : {int64_t{1}, int64_t{7}, int64_t{50}, int64_t{0}, int64_t{-1}}) {
        auto got = metadata::query_metadata_with_log(metadata::MetadataStore{f.db()}, "ws", doc_type, parties,
                                                     std::nullopt, std::nullopt, limit);
        ASSERT_TRUE(got.ok()) << got.error().display();
        std::vector<std::string> rows;
        for (const auto& r : *got) rows.push_back(fmt::format("{} {} {}", r.resource_id, r.metadata_kind, r.importance));
        EXPECT_EQ(rows, plain(doc_type, parties, limit))
            << doc_type.value_or("any type") << ", " << parties.size() << " parties, limit " << limit;
      }
    }
  }
  ::unsetenv("KW_READ_SLICE_ROWS");
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(f.db().open_readers(), 0u);
  }
}

// by_recent's total is the workspace's kept count less the rows before the
// cutoff, or the rows after it, whichever side ends first: it must be the
// plain count, with either side the smaller and after every kind of write.
TEST(RecentCounts, TotalsAreThoseOfThePlainCount) {
  IndexFixture f;
  generate(f);
  std::vector<std::optional<int64_t>> spans = {std::nullopt, 100000, days_since(2024, 4, 20), days_since(2024, 5, 10),
                                               0, -3};
  std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"as generated", [] {}},
      {"old rows added",
       [&] {
         for (int i = 0; i < 5; ++i) {
           f.add(Res{.id = fmt::format("old{}", i), .name = fmt::format("old{}.txt", i),
                     .updated_at = fmt::format("2001-0{}-01T00:00:00+00:00", i + 1)});
         }
       }},
      {"rows moved to another workspace",
       [&] { f.exec("UPDATE resources SET workspace_id = 'other' WHERE id IN ('old1', 'r100', 'r101', 'r102')"); }},
      {"rows deleted", [&] { f.exec("DELETE FROM resources WHERE id IN ('old2', 'r200', 'r300') OR id LIKE 'r4%'"); }},
      {"workspace emptied", [&] { f.exec("DELETE FROM resources WHERE workspace_id = 'ws'"); }},
  };
  for (const auto& [step, run] : steps) {
    SCOPED_TRACE(step);
    run();
    for (const auto& span : spans) {
      SCOPED_TRACE(span.value_or(-1));
      auto r = run_filter_query(f.db(), FilterRequest{.workspace_id = "ws", .template_ = FilterTemplate::ByRecent,
                                                      .recent_days = span, .limit = 3});
      ASSERT_TRUE(r.ok());
      auto cutoff = recent_cutoff(span, std::chrono::system_clock::now());
      EXPECT_EQ(r->total, f.count("SELECT COUNT(*) FROM resources WHERE workspace_id = 'ws' AND updated_at >= ?1",
                                  {sqlite::param(cutoff)}));
    }
  }
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM resource_counts WHERE workspace_id = 'other' AND n = "
                    "(SELECT COUNT(*) FROM resources WHERE workspace_id = 'other')"),
            1);
}

// LIKE over names and descriptions -------------------------------------------
//
// by_party's description search and composite answer `LIKE '%text%'` over
// the full-text table's candidates; the plain statements below read every
// row. Texts hold mixed case, letters whose Unicode folding LIKE does not
// apply (É/é, the Kelvin sign, dotted İ, Σ/σ/ς), CJK, quotes and the
// wildcards themselves.

void generate_like(IndexFixture& f) {
  std::mt19937 rng(11);
  const char* words[] = {"Report", "report", "REPORT", "rePort", "Épreuve", "épreuve", "\u212Aelvin", "Kelvin",
                         "\u0130stanbul", "istanbul", "ΣΟΦΙΑ", "σοφια", "σοφιας", "合同书", "会议纪要", "年度报告",
                         "50%_off", "a_b", "say \"hi\"", "budget", "x"};
  const char* types[] = {"contract", "report"};
  const char* stamps[] = {"2024-05-01T10:00:00+00:00", "2024-05-02T10:00:00+00:00", "2024-06-01T00:00:00+00:00"};
  f.workspace("ws");
  f.workspace("other");
  for (int i = 0; i < 1400; ++i) {
    auto word = [&] { return words[rng() % std::size(words)]; };
    std::string name = fmt::format("{} {} {}.txt", word(), word(), i % 29);
    // Most descriptions hold "report" in some case, so that by_party's
    // ranked search overflows and degrades to the description search.
    std::optional<std::string> description =
        i % 13 == 0 ? std::nullopt
                    : std::optional<std::string>(fmt::format("{} {} {} report", word(), word(), word()));
    bool typed = i % 3 != 0;
    f.add(Res{.id = fmt::format("r{:04}", i), .workspace = i % 11 == 0 ? "other" : "ws", .name = name,
              .description = description, .updated_at = stamps[rng() % 3],
              .doc_type = typed ? std::optional<std::string>(types[rng() % 2]) : std::nullopt,
              .doc_date = typed ? std::optional<std::string>(fmt::format("2024-0{}-1{}", 1 + rng() % 9, rng() % 9))
                                : std::nullopt});
  }
  for (int i = 0; i < 1400; i += 19) {
    f.exec("DELETE FROM resources_fts WHERE rowid = (SELECT rowid FROM resources WHERE id = ?1)",
           {sqlite::param(fmt::format("r{:04}", i))});
    f.exec("DELETE FROM resources WHERE id = ?1", {sqlite::param(fmt::format("r{:04}", i))});
  }
}

const char* const kLikeTexts[] = {
    "report", "REPORT", "rEpOrT", "port", "re", "é", "épreuve", "ÉPREUVE", "kelvin", "Kelvin", "istanbul",
    "İstanbul", "σοφια", "ΣΟΦΙΑ", "σοφιας", "合同", "合同书", "会议纪要", "议纪", "50%", "%_o", "50%_off", "a_b", "a%b",
    "%", "_", "__", "rep%ort", "rep_rt", "repo_t re", "say \"hi", "\"", "port report", "nothing here", "  report  "};

// The plain statements: every page's ids, the total, then the next cursor.
std::vector<std::string> plain_pages(IndexFixture& f, const std::string& where, std::vector<sqlite::Param> params,
                                     int64_t limit) {
  std::vector<std::string> out;
  auto total = f.db().query_int("SELECT COUNT(*) FROM resources WHERE " + where, params);
  EXPECT_TRUE(total.ok());
  int64_t n = total.ok() ? total->value_or(0) : 0;
  for (int64_t offset = 0;; offset += limit) {
    auto s = f.db().prepare(fmt::format("SELECT id FROM resources WHERE {} ORDER BY updated_at DESC LIMIT {} OFFSET {}",
                                        where, limit, offset));
    EXPECT_TRUE(s.ok() && s->bind_all(params).ok());
    std::string ids;
    size_t rows = 0;
    while (*s->step()) {
      ids += s->get_text(0) + " ";
      ++rows;
    }
    out.push_back(fmt::format("{}| total {} next {}", ids, n, next_cursor(offset, rows, n).value_or("-")));
    if (offset + limit >= n) break;
  }
  return out;
}

std::vector<std::string> pages(const std::function<FilterOutcome<FilterResult>(int64_t offset)>& run, int64_t limit,
                               bool* degraded) {
  std::vector<std::string> out;
  for (int64_t offset = 0;; offset += limit) {
    auto r = run(offset);
    if (!r) {
      out.push_back("error " + r.error().text());
      break;
    }
    std::string ids;
    for (const auto& h : r->items) ids += h.resource_id + " ";
    auto next = next_cursor(offset, r->items.size(), r->total);
    out.push_back(fmt::format("{}| total {} next {}", ids, r->total, next.value_or("-")));
    if (degraded) *degraded = r->degraded;
    if (offset + limit >= r->total) break;
  }
  return out;
}

TEST(LikeThroughFullText, AnswersAreThoseOfThePlainStatements) {
  IndexFixture f;
  generate_like(f);
  const int64_t limit = 120;
  for (const char* text : kLikeTexts) {
    // The description search, as by_party and by_subject degrade to it.
    std::string trimmed(trim_white_space(text));
    std::string pattern = "%" + trimmed + "%";
    FilterRequest request{.workspace_id = "ws", .template_ = FilterTemplate::ByParty, .query = std::string(text)};
    auto got = pages([&](int64_t offset) { return filter_description_fallback(f.db(), request, limit, offset); },
                     limit, nullptr);
    EXPECT_EQ(got, plain_pages(f, "workspace_id = ?1 AND description LIKE ?2",
                               {sqlite::param("ws"), sqlite::param(pattern)}, limit))
        << "description search of '" << text << "'";

    // Composite, alone and with the conditions that change the plain plan.
    struct Extra {
      std::optional<std::string> doc_type, from, to;
    } extras[] = {{},
                  {"report", {}, {}},
                  {{}, "2024-03-01", {}},
                  {"contract", "2024-02-01", "2024-08-01"},
                  {"none such", {}, {}}};
    for (const auto& e : extras) {
      std::string where = "workspace_id = ?1";
      std::vector<sqlite::Param> params{sqlite::param("ws")};
      std::string raw_pattern = "%" + std::string(text) + "%";
      auto add = [&](const std::optional<std::string>& v, std::string_view condition) {
        if (!v) return;
        params.push_back(sqlite::param(*v));
        where += fmt::format(" AND {} ?{}", condition, params.size());
      };
      add(e.doc_type, "doc_type =");
      add(e.from, "doc_date >=");
      add(e.to, "doc_date <=");
      params.push_back(sqlite::param(raw_pattern));
      where += fmt::format(" AND (name LIKE ?{0} OR description LIKE ?{0})", params.size());
      FilterRequest composite{.workspace_id = "ws", .template_ = FilterTemplate::Composite,
                              .query = std::string(text), .doc_type = e.doc_type, .date_from = e.from,
                              .date_to = e.to, .limit = limit};
      auto got_composite = pages([&](int64_t offset) {
        composite.cursor = std::to_string(offset);
        return run_filter_query(f.db(), composite);
      }, limit, nullptr);
      EXPECT_EQ(got_composite, plain_pages(f, where, params, limit))
          << "composite '" << text << "' " << where;
    }
  }
  // by_party itself reaches the description search past 1,000 full-text matches.
  bool degraded = false;
  FilterRequest by_party{.workspace_id = "ws", .template_ = FilterTemplate::ByParty, .query = "report",
                         .limit = limit};
  auto got = pages([&](int64_t offset) {
    by_party.cursor = std::to_string(offset);
    return run_filter_query(f.db(), by_party);
  }, limit, &degraded);
  EXPECT_TRUE(degraded);
  EXPECT_EQ(got, plain_pages(f, "workspace_id = ?1 AND description LIKE ?2",
                             {sqlite::param("ws"), sqlite::param("%report%")}, limit));
  // The data really has what the comparison is about: LIKE and the
  // full-text folding disagree on some rows, and time stamps tie.
  EXPECT_GT(f.count("SELECT COUNT(*) FROM resources_fts WHERE resources_fts MATCH '\"kelvin\"'"),
            f.count("SELECT COUNT(*) FROM resources WHERE name LIKE '%kelvin%' OR description LIKE '%kelvin%'"));
  EXPECT_GT(f.count("SELECT COUNT(*) - COUNT(DISTINCT updated_at) FROM resources"), 1000);
}

TEST(LikeThroughFullText, CandidateQueries) {
  struct Case {
    std::string_view text;
    std::optional<std::string> match;
  } cases[] = {
      {"report", R"({description} : "report")"},
      {"re", std::nullopt},
      {"合同", std::nullopt},
      {"合同书", R"({description} : "合同书")"},
      {"%", std::nullopt},
      {"ab_cd%ef", std::nullopt},
      {"rep%ort_x", R"({description} : "rep" AND {description} : "ort")"},
      {"say \"hi\"", R"({description} : "say ""hi""")"},
      {"a b", R"({description} : "a b")"},
      {"%report_", R"({description} : "report")"},
      {std::string_view("report\0x", 8), std::nullopt},  // LIKE stops reading at NUL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(like_candidates_match(c.text, "description"), c.match) << c.text;
  }
  EXPECT_EQ(like_candidates_match("budget", "name description"), R"({name description} : "budget")");
}

}  // namespace
}  // namespace kw::query
