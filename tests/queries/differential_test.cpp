// The indexes added for speed change plans, never answers: every search and
// filter template, page after page, gives the same ids, order, totals,
// degradation flags and log rows with them as without them, on generated
// data with tied time stamps and names, mixed scripts, deleted rows and
// moved folders.
#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "index_fixture.h"
#include "queries_filter.h"
#include "queries_search.h"
#include "records/kinds.h"

namespace kw::query {
namespace {

using testing::IndexFixture;
using testing::Res;

// Indexes that exist only for speed (POST_SCHEMA_INDEXES); the plain
// statements run without them.
const char* const kSpeedIndexes[] = {"idx_res_recent"};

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

std::vector<FilterRequest> requests() {
  std::vector<FilterRequest> out;
  auto add = [&](FilterRequest r) {
    r.workspace_id = "ws";
    r.limit = 7;
    out.push_back(std::move(r));
  };
  add({.template_ = FilterTemplate::ByRecent, .recent_days = 100000});
  add({.template_ = FilterTemplate::ByRecent});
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

}  // namespace
}  // namespace kw::query
