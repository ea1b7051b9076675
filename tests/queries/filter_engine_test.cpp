/*
 * Runs the filter engine on a small index and checks, template by template, which resources come
 * back, in which order and with which extra fields. Most tests go through run(), which fills in
 * the workspace and reports an unexpected error, while tests of errors call run_filter_query
 * themselves. Results carry a page of items, the total, the cursor of the next page and a degraded
 * flag for text searches that fell back to descriptions. Successful runs leave a row in
 * meta_operations, which the tests read back to tell completed runs from failed ones.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "index_fixture.h"
#include "queries/filter.h"
#include "records/kinds.h"

namespace kw::query {
namespace {

using testing::IndexFixture;
using testing::Res;

// `count` resources "<prefix>NNNN.txt" of `workspace` with their full-text
// rows, in one statement each.
void bulk(IndexFixture& f, const std::string& workspace, const std::string& prefix, int64_t count,
          const std::string& description, const std::optional<std::string>& doc_type = std::nullopt) {
  // Numbers are padded to four digits in the id and in updated_at, so text order equals number
  // order up to 9999 and the highest number is the newest. The updated_at values are not real
  // times; they just have to sort. The recursion starts with a row of its own, so a count below 1
  // still inserts one resource.
  f.exec("INSERT INTO resources (id, workspace_id, kind, resource_kind, name, description, rel_path, created_at, "
         "updated_at, manifest_path, doc_type) "
         "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < ?3) "
         "SELECT ?2 || printf('%04d', i), ?1, 'file', 'document', ?2 || printf('%04d', i) || '.txt', ?4, "
         "?2 || printf('%04d', i) || '.txt', '', printf('2024-01-01T00:00:%04d', i), '', ?5 FROM seq",
         {sqlite::param(workspace), sqlite::param(prefix), sqlite::param(count), sqlite::param(description),
          sqlite::param(doc_type)});
  // Indexes the whole workspace, not just the rows added above, so a second call for the same
  // workspace would index the earlier ones twice.
  f.exec("INSERT INTO resources_fts (resource_id, name, rel_path, tags, description, summary) "
         "SELECT id, name, rel_path, '', COALESCE(description, ''), '' FROM resources WHERE workspace_id = ?1",
         {sqlite::param(workspace)});
}

// The rows are chosen so that the two sort orders differ: by updated_at they run r1, r3, r2, r4,
// by doc_date r2, r1, r3, and r4 has no doc_date at all.
class FilterEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    f.add(Res{.id = "r1", .name = "contract-alpha.docx", .description = "甲方 Alpha 合同 signed",
              .updated_at = "2024-05-03T00:00:00+00:00", .doc_type = "contract", .classification = "internal",
              .doc_date = "2024-01-10", .doc_language = "zh"});
    f.add(Res{.id = "r2", .name = "contract-beta.docx", .description = "Beta agreement",
              .updated_at = "2024-05-01T00:00:00+00:00", .doc_type = "contract", .doc_date = "2024-02-20"});
    f.add(Res{.id = "r3", .name = "invoice-one.pdf", .updated_at = "2024-05-02T00:00:00+00:00",
              .doc_type = "invoice", .doc_date = "2023-12-31"});
    f.add(Res{.id = "r4", .kind = "folder", .resource_kind = "folder", .name = "Projects",
              .description = "project folder", .updated_at = "2024-04-01T00:00:00+00:00"});
    // Shares its type and the word "contract" with r1 and r2, so a query that forgot the workspace
    // would return it too.
    f.add(Res{.id = "x1", .workspace = "other", .name = "contract-far.docx", .doc_type = "contract"});
    f.summary("r1", 1, "alpha summary");
    f.metadata("r1", "subjects", R"(["合同","付款"])");
    // Valid JSON but not a list, for the case where stored subjects can't be used.
    f.metadata("r2", "subjects", R"({"not":"a list"})");
  }

  // An empty workspace means "ws" here. After an error the test is marked as failed and gets an
  // empty result, so the lines after the call can still run.
  FilterResult run(FilterRequest request) {
    if (request.workspace_id.empty()) request.workspace_id = "ws";
    auto r = run_filter_query(f.db(), request);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? std::move(r).value() : FilterResult{};
  }

  static std::vector<std::string> ids(const FilterResult& r) {
    std::vector<std::string> out;
    for (const auto& h : r.items) out.push_back(h.resource_id);
    return out;
  }

  // Ordered by id, so the texts come back in the order the runs were logged.
  std::vector<std::string> log_payloads(const std::string& kind = "filter") {
    std::vector<std::string> out;
    auto s = f.db().prepare("SELECT payload_summary FROM meta_operations WHERE operation_kind = ?1 ORDER BY id");
    EXPECT_TRUE(s->bind(1, sqlite::param(kind)).ok());
    while (*s->step()) out.push_back(s->get_text(0));
    return out;
  }

  IndexFixture f;
};

using T = FilterTemplate;
using V = std::vector<std::string>;

// The type is compared as written, without trimming or case folding, and a missing type gives no
// hits rather than every resource. Runs without hits are logged too.
TEST_F(FilterEngine, ByTypeMatchesExactlyNewestFirst) {
  struct Case {
    std::optional<std::string> doc_type;
    V ids;
  } cases[] = {{"contract", {"r1", "r2"}}, {"Contract", {}}, {" contract", {}}, {"", {}}, {std::nullopt, {}}};
  for (const auto& c : cases) {
    auto r = run(FilterRequest{.template_ = T::ByType, .doc_type = c.doc_type});
    EXPECT_EQ(ids(r), c.ids) << c.doc_type.value_or("<none>");
    EXPECT_EQ(r.total, static_cast<int64_t>(c.ids.size()));
    EXPECT_FALSE(r.next_cursor);
    EXPECT_FALSE(r.degraded);
  }
  EXPECT_EQ(log_payloads(), (V{"template=by_type hit=2 total=2", "template=by_type hit=0 total=0",
                               "template=by_type hit=0 total=0", "template=by_type hit=0 total=0",
                               "template=by_type hit=0 total=0"}));
}

TEST_F(FilterEngine, HitsCarryTheDocumentColumnsAndNullImportance) {
  // One of two matches fits on the page, so the total stays 2 and the next cursor is "1".
  auto r = run(FilterRequest{.template_ = T::ByType, .doc_type = "contract", .limit = 1});
  ASSERT_EQ(r.items.size(), 1u);
  // Importance is written as null, while summary, subjects and the degradation reason are left out
  // entirely when absent.
  EXPECT_EQ(records::to_json_text(r),
            R"({"items":[{"resourceId":"r1","name":"contract-alpha.docx","relPath":"contract-alpha.docx",)"
            R"("docType":"contract","classification":"internal","docDate":"2024-01-10","docLanguage":"zh",)"
            R"("importance":null,"updatedAt":"2024-05-03T00:00:00+00:00"}],"total":2,"nextCursor":"1",)"
            R"("degraded":false})");
}

// Sorted by doc_date, not updated_at, so r2 of February comes before r1 of January although r1 was
// changed later. Resources without a doc_date, such as r4, don't appear even with both bounds
// missing.
TEST_F(FilterEngine, ByDateBoundsAreInclusiveWithDefaults) {
  struct Case {
    std::optional<std::string> from, to;
    V ids;
  } cases[] = {
      {"2024-01-01", "2024-12-31", {"r2", "r1"}},
      {std::nullopt, "2024-01-10", {"r1", "r3"}},
      {"2024-02-20", std::nullopt, {"r2"}},
      {std::nullopt, std::nullopt, {"r2", "r1", "r3"}},
      {"", std::nullopt, {"r2", "r1", "r3"}},
      {std::nullopt, "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(run(FilterRequest{.template_ = T::ByDate, .date_from = c.from, .date_to = c.to})), c.ids)
        << c.from.value_or("-") << ".." << c.to.value_or("-");
  }
}

TEST_F(FilterEngine, ByPartyRanksFullTextAndAttachesTheCurrentSummary) {
  // The blanks around the text are trimmed before the search.
  auto r = run(FilterRequest{.template_ = T::ByParty, .query = "  alpha  "});
  ASSERT_EQ(ids(r), V{"r1"});
  EXPECT_EQ(r.items[0].summary, "alpha summary");
  // r1 does have subjects stored, but they are attached by by_subject and not by by_party.
  EXPECT_FALSE(r.items[0].subjects);
  auto beta = run(FilterRequest{.template_ = T::ByParty, .query = "beta"});
  ASSERT_EQ(ids(beta), V{"r2"});
  EXPECT_FALSE(beta.items[0].summary);
  EXPECT_FALSE(beta.degraded);
  // parties are not read by by_party.
  auto none = run(FilterRequest{.template_ = T::ByParty, .parties = V{"甲方"}});
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.total, 0);
}

// Both hits match by name. The unusable subjects of r2 are simply left out; they neither remove
// the hit nor fail the query.
TEST_F(FilterEngine, BySubjectAttachesParsedSubjectsOnly) {
  auto r = run(FilterRequest{.template_ = T::BySubject, .query = "contract"});
  ASSERT_EQ(r.items.size(), 2u);
  for (const auto& hit : r.items) {
    EXPECT_FALSE(hit.summary);
    if (hit.resource_id == "r1") EXPECT_EQ(hit.subjects, (V{"合同", "付款"}));
    else EXPECT_FALSE(hit.subjects);
  }
}

// Length is counted in characters after trimming, so "  ta  " is a text of two. The fallback looks
// for the text inside descriptions, newest first, and attaches neither summary nor subjects.
TEST_F(FilterEngine, ShortTextsDegradeToTheDescriptionSearch) {
  struct Case {
    T tmpl;
    std::string query;
    V ids;
  } cases[] = {
      {T::ByParty, "  ta  ", {"r2"}},
      {T::ByParty, "合同", {"r1"}},  // two Chinese characters are six bytes and still short
      {T::BySubject, "ag", {"r2"}},
      {T::BySubject, "_", {"r1", "r2", "r4"}},
  };
  for (const auto& c : cases) {
    auto r = run(FilterRequest{.template_ = c.tmpl, .query = c.query});
    EXPECT_EQ(ids(r), c.ids) << c.query;
    EXPECT_TRUE(r.degraded);
    // Short texts report the same reason as too many matches do, so a caller can't tell the two
    // apart by it.
    EXPECT_EQ(r.degradation_reason, "fts_hits_overflow");
    for (const auto& h : r.items) {
      EXPECT_FALSE(h.summary);
      EXPECT_FALSE(h.subjects);
    }
  }
}

// The limit is inclusive: 1000 full-text matches are still ranked, and the 1001st switches to the
// description search.
TEST_F(FilterEngine, MoreThanAThousandMatchesDegrade) {
  bulk(f, "bulk", "thousand", 1000, "thousand words");
  auto ranked = run(FilterRequest{.workspace_id = "bulk", .template_ = T::ByParty, .query = "thousand", .limit = 10});
  EXPECT_FALSE(ranked.degraded);
  EXPECT_EQ(ranked.total, 1000);
  EXPECT_EQ(ranked.items.size(), 10u);
  EXPECT_EQ(ranked.next_cursor, "10");

  // Matches "thousand" by its name but not by its description, so it raises the full-text count to
  // 1001 while the fallback still finds 1000.
  f.add(Res{.id = "extra", .workspace = "bulk", .name = "thousand-and-one.txt", .description = "odd one"});
  for (T t : {T::ByParty, T::BySubject}) {
    auto degraded = run(FilterRequest{.workspace_id = "bulk", .template_ = t, .query = "thousand", .limit = 10});
    EXPECT_TRUE(degraded.degraded);
    EXPECT_EQ(degraded.total, 1000);  // the description matches, not the full-text count
    EXPECT_EQ(degraded.items.size(), 10u);
    EXPECT_EQ(degraded.next_cursor, "10");
    EXPECT_EQ(degraded.items[0].resource_id, "thousand1000");  // newest first
  }
}

// A text that can't be parsed is an error for these two templates, not a reason to fall back, and
// the failed run leaves no log row. The full_text template treats the same text differently.
TEST_F(FilterEngine, FullTextSyntaxErrorsFailWithoutDegradingOrLogging) {
  for (T t : {T::ByParty, T::BySubject}) {
    auto r = run_filter_query(f.db(), FilterRequest{.workspace_id = "ws", .template_ = t, .query = "\"alpha"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "sqlite: unterminated string");
  }
  EXPECT_TRUE(log_payloads().empty());
}

// Conditions are joined, and those not given are skipped, so an empty request lists the whole
// workspace by updated_at, newest first. The text is looked for in names and descriptions:
// "contract" occurs just in names, "agreement" just in a description.
TEST_F(FilterEngine, CompositeCombinesGivenConditions) {
  struct Case {
    FilterRequest request;
    V ids;
  } cases[] = {
      {{.template_ = T::Composite}, {"r1", "r3", "r2", "r4"}},
      {{.template_ = T::Composite, .query = "contract", .doc_type = "contract"}, {"r1", "r2"}},
      {{.template_ = T::Composite, .query = "agreement"}, {"r2"}},
      {{.template_ = T::Composite, .query = "%"}, {"r1", "r3", "r2", "r4"}},
      {{.template_ = T::Composite, .query = "  "}, {}},
      {{.template_ = T::Composite, .query = "", .doc_type = ""}, {"r1", "r3", "r2", "r4"}},
      {{.template_ = T::Composite, .date_from = ""}, {"r1", "r3", "r2"}},
      {{.template_ = T::Composite, .date_from = "2024-01-01", .date_to = "2024-01-31"}, {"r1"}},
      {{.template_ = T::Composite, .doc_type = "invoice", .date_to = "2023-12-31"}, {"r3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(run(c.request)), c.ids) << records::to_json_text(c.request);
  // Offset 1 with two items gives r3 and r2 of r1, r3, r2, r4; 1 + 2 = 3 is below the total of 4,
  // so "3" is the next cursor.
  auto paged = run(FilterRequest{.template_ = T::Composite, .cursor = "1", .limit = 2});
  EXPECT_EQ(ids(paged), (V{"r3", "r2"}));
  EXPECT_EQ(paged.total, 4);
  EXPECT_EQ(paged.next_cursor, "3");
}

TEST_F(FilterEngine, FullTextMapsSearchHits) {
  // The type plays no part in this template: r1 is a contract and is found all the same. Its
  // document columns stay empty in the hit even though the row has them.
  auto r = run(FilterRequest{.template_ = T::FullText, .query = " alpha ", .doc_type = "ignored"});
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].resource_id, "r1");
  EXPECT_EQ(r.items[0].rel_path, "contract-alpha.docx");
  EXPECT_EQ(r.items[0].summary, "alpha summary");
  EXPECT_FALSE(r.items[0].doc_type);
  EXPECT_FALSE(r.items[0].classification);
  EXPECT_FALSE(r.items[0].doc_date);
  EXPECT_FALSE(r.items[0].doc_language);
  // A short text here searches the start of names and isn't answered from descriptions. "co" finds
  // r1 and r2, so offset 1 leaves r2 and no further page.
  auto short_query = run(FilterRequest{.template_ = T::FullText, .query = "co", .cursor = "1", .limit = 1});
  EXPECT_EQ(ids(short_query), V{"r2"});  // name prefix search, page from offset 1
  EXPECT_EQ(short_query.total, 2);
  EXPECT_FALSE(short_query.next_cursor);
  EXPECT_TRUE(run(FilterRequest{.template_ = T::FullText, .query = " "}).items.empty());
  // A text the query language cannot read is searched as written, not answered with the engine's error.
  auto unread = run_filter_query(f.db(), FilterRequest{.workspace_id = "ws", .template_ = T::FullText, .query = "\"alpha"});
  ASSERT_TRUE(unread.ok()) << unread.error().text();
  EXPECT_TRUE(unread->items.empty());
}

// A party matches on part of its name and regardless of case: "alpha" finds "甲方 Alpha". The cursor
// "5" doesn't skip the single hit, and r1 passes the amount bounds without having an amount
// stored.
TEST_F(FilterEngine, SimilarUsesMetadataAndLogsBothRows) {
  f.metadata("r1", "entities.party", R"(["甲方 Alpha"])", 0.9);
  f.metadata("r2", "entities.party", R"(["Beta"])", 0.8);
  auto r = run(FilterRequest{.template_ = T::Similar, .doc_type = "contract", .parties = V{"alpha"},
                             .amount_min = 1000, .amount_max = 2000, .cursor = "5"});
  EXPECT_EQ(ids(r), V{"r1"});
  EXPECT_EQ(r.total, 1);
  EXPECT_FALSE(r.next_cursor);
  auto all = run(FilterRequest{.template_ = T::Similar, .limit = 2});
  EXPECT_EQ(all.items.size(), 2u);
  EXPECT_EQ(all.total, 2);
  EXPECT_EQ(log_payloads("find_similar"),
            (V{"doc_type=Some(\"contract\") parties=[\"alpha\"] hit=1", "doc_type=None parties=[] hit=2"}));
  EXPECT_EQ(log_payloads(), (V{"template=similar hit=1 total=1", "template=similar hit=2 total=2"}));
  // The search writes its own row first, and the filter's row follows.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM meta_operations WHERE operation_kind = 'find_similar' AND id = 1"), 1);
}

// A workspace without metadata is a normal, logged run with no hits. A store that can't be read
// fails the run with a "metadata:" prefix, and the log stays at one row.
TEST_F(FilterEngine, SimilarWithoutMetadataAndWithABrokenStore) {
  auto none = run(FilterRequest{.workspace_id = "other", .template_ = T::Similar});
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(log_payloads(), V{"template=similar hit=0 total=0"});
  f.exec("DROP TABLE resource_metadata");
  auto r = run_filter_query(f.db(), FilterRequest{.workspace_id = "ws", .template_ = T::Similar});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "metadata: sqlite error: no such table: resource_metadata");
  EXPECT_EQ(log_payloads().size(), 1u);
}

// Both counts must be exactly 1200, so an id lost or doubled while looking the resources up would
// show.
TEST_F(FilterEngine, SimilarHandlesMoreIdsThanOneStatementBinds) {
  bulk(f, "many", "m", 1200, "x");
  f.exec("INSERT INTO resource_metadata (resource_id, metadata_kind, content_json, created_at, updated_at) "
         "SELECT id, 'full', '{}', '', '' FROM resources WHERE workspace_id = 'many'");
  auto r = run(FilterRequest{.workspace_id = "many", .template_ = T::Similar, .limit = 100000});
  EXPECT_EQ(r.items.size(), 1200u);
  EXPECT_EQ(r.total, 1200);
}

// This test uses the real clock. Ages of 1 and 10 days lie far enough from the 7-day cut-off that
// a slow run can't change the outcome.
TEST_F(FilterEngine, ByRecentComparesWithTheCutOff) {
  auto now = std::chrono::system_clock::now();
  f.add(Res{.id = "new", .workspace = "recent", .name = "new.txt", .updated_at = rfc3339(now - std::chrono::hours(24))});
  f.add(Res{.id = "old", .workspace = "recent", .name = "old.txt",
            .updated_at = rfc3339(now - std::chrono::hours(24 * 10))});
  EXPECT_EQ(ids(run(FilterRequest{.workspace_id = "recent", .template_ = T::ByRecent, .recent_days = 7})), V{"new"});
  EXPECT_EQ(ids(run(FilterRequest{.workspace_id = "recent", .template_ = T::ByRecent})), (V{"new", "old"}));
  // A negative number of days puts the cut-off in the future, here tomorrow, so nothing is recent
  // enough; a huge number falls back to the epoch and lets both through.
  EXPECT_TRUE(run(FilterRequest{.workspace_id = "recent", .template_ = T::ByRecent, .recent_days = -1}).items.empty());
  EXPECT_EQ(run(FilterRequest{.workspace_id = "recent", .template_ = T::ByRecent, .recent_days = INT64_MAX}).total, 2);
}

TEST(FilterRecentCutoff, SecondsBeforeNowOrTheEpoch) {
  // 30750 ms is 30.75 s, and the expected texts end in :30, so fractions of a second are cut off
  // and not rounded.
  SystemTime now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 8} + std::chrono::hours(8) +
                   std::chrono::minutes(15) + std::chrono::milliseconds(30750);
  struct Case {
    std::optional<int64_t> days;
    std::string cutoff;
  } cases[] = {
      {7, "2025-03-01T08:15:30+00:00"},
      {0, "2025-03-08T08:15:30+00:00"},
      {-1, "2025-03-09T08:15:30+00:00"},
      {std::nullopt, "1970-01-01T00:00:00+00:00"},
      {700000, "0108-08-25T08:15:30+00:00"},
      {800000, "-0166-11-10T08:15:30+00:00"},
      {1000000, "-0713-04-11T08:15:30+00:00"},
      {-3000000, "+10238-11-27T08:15:30+00:00"},
      {INT64_MAX, "1970-01-01T00:00:00+00:00"},
      {INT64_MIN, "1970-01-01T00:00:00+00:00"},
      {100000000, "1970-01-01T00:00:00+00:00"},
  };
  // No number of days, or one whose date can't be represented, gives the epoch, so such a request
  // doesn't filter by age. Years outside four digits are written with a sign, and subtracting
  // INT64_MIN or INT64_MAX days must not overflow.
  for (const auto& c : cases) EXPECT_EQ(recent_cutoff(c.days, now), c.cutoff) << c.days.value_or(0);
}

// The cursor is a row offset written as text, and the next one is offset plus items as long as
// that is below the total: 0 + 20 gives "20", while 20 + 10 reaches 30 and gives none. Cursors
// that aren't numbers start at 0, and limits below 1 count as 1.
TEST_F(FilterEngine, PagingConvention) {
  bulk(f, "paged", "p", 30, "", std::string("memo"));
  struct Case {
    std::optional<std::string> cursor;
    std::optional<int64_t> limit;
    size_t items;
    std::optional<std::string> next;
  } cases[] = {
      {std::nullopt, std::nullopt, 30, std::nullopt},
      {std::nullopt, 0, 1, "1"},
      {std::nullopt, -5, 1, "1"},
      {std::nullopt, 100000, 30, std::nullopt},
      {"abc", 20, 20, "20"},
      {"", 20, 20, "20"},
      {"+", 20, 20, "20"},
      {"+20", 20, 10, std::nullopt},
      {"-10", 50, 30, "20"},
      {"100", 20, 0, std::nullopt},
      {"9223372036854775807", 5, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = run(FilterRequest{.workspace_id = "paged", .template_ = T::ByType, .doc_type = "memo",
                               .cursor = c.cursor, .limit = c.limit});
    EXPECT_EQ(r.items.size(), c.items) << c.cursor.value_or("-") << "/" << c.limit.value_or(0);
    EXPECT_EQ(r.next_cursor, c.next) << c.cursor.value_or("-") << "/" << c.limit.value_or(0);
    // The total doesn't depend on the page, even when the offset lies past the end and no items
    // come back.
    EXPECT_EQ(r.total, 30);
  }
}

TEST_F(FilterEngine, DegradedResultJsonAndUnreadableRowsFail) {
  auto degraded = run(FilterRequest{.template_ = T::ByParty, .query = "ta"});
  auto text = records::to_json_text(degraded);
  // The closing brace in the searched text also checks that the reason is the last field.
  EXPECT_NE(text.find(R"("degraded":true,"degradationReason":"fts_hits_overflow"})"), std::string::npos) << text;
  auto empty = records::to_json_text(run(FilterRequest{.template_ = T::ByType}));
  EXPECT_EQ(empty, R"({"items":[],"total":0,"nextCursor":null,"degraded":false})");

  // The two runs above have already logged, so the check at the end compares with this count and
  // not with zero.
  size_t logged = log_payloads().size();
  // A blob where text is expected makes the row of r2 unreadable. The whole query then fails,
  // although r1 could still be read, so a caller doesn't get a partial page that looks complete.
  f.exec("UPDATE resources SET rel_path = x'00' WHERE id = 'r2'");
  auto failed = run_filter_query(f.db(), FilterRequest{.workspace_id = "ws", .template_ = T::ByType,
                                                       .doc_type = "contract"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "sqlite: Invalid column type Blob at index: 2, name: rel_path");
  EXPECT_EQ(log_payloads().size(), logged);
}

}  // namespace
}  // namespace kw::query
