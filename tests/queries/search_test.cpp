#include <gtest/gtest.h>

#include "index_fixture.h"
#include "queries_search.h"
#include "records/kinds.h"

namespace kw::query {
namespace {

using testing::IndexFixture;
using testing::Res;

std::vector<std::string> names(const NodePage<SearchHit>& page) {
  std::vector<std::string> out;
  for (const auto& h : page.items) out.push_back(h.node.name);
  return out;
}

NodePage<SearchHit> search(IndexFixture& f, const std::string& q, std::optional<std::string> cursor = std::nullopt,
                           std::optional<int64_t> limit = std::nullopt, bool folders_only = false,
                           const std::string& ws = "ws") {
  auto r = search_resource_nodes(f.db(), ws, q, cursor, limit, folders_only);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(r).value() : NodePage<SearchHit>{};
}

class NameSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    f.add(Res{.id = "f1", .kind = "folder", .resource_kind = "folder", .name = "Reports"});
    f.add(Res{.id = "f2", .name = "report.docx"});
    f.add(Res{.id = "f3", .name = "RE-draft.md"});
    f.add(Res{.id = "f4", .name = "prereading.txt"});
    f.add(Res{.id = "f5", .workspace = "other", .name = "review.txt"});
    f.add(Res{.id = "c1", .name = "合同审批.docx"});
    f.add(Res{.id = "c2", .name = "审批记录.xlsx"});
  }
  IndexFixture f;
};

TEST_F(NameSearch, ShortQueriesMatchNamePrefixesFoldersFirst) {
  auto page = search(f, "re");
  EXPECT_EQ(names(page), (std::vector<std::string>{"Reports", "RE-draft.md", "report.docx"}));
  EXPECT_EQ(page.total, 3);
  EXPECT_FALSE(page.next_cursor);
  for (const auto& h : page.items) EXPECT_DOUBLE_EQ(h.score, kNameSearchScore);
}

TEST_F(NameSearch, ChineseQueriesSplitAtThreeCharacters) {
  struct Case {
    std::string query;
    std::vector<std::string> expected;
    double score;
  } cases[] = {
      {"合", {"合同审批.docx"}, kNameSearchScore},
      {"合同", {"合同审批.docx"}, kNameSearchScore},
      // Two characters find the name that begins with them, not the one holding them further in.
      {"审批", {"审批记录.xlsx"}, kNameSearchScore},
      {"同审批", {"合同审批.docx"}, kFullTextScore},
      {"\u3000 合同 \u3000", {"合同审批.docx"}, kNameSearchScore},
  };
  for (const auto& c : cases) {
    auto page = search(f, c.query);
    EXPECT_EQ(names(page), c.expected) << c.query;
    for (const auto& h : page.items) EXPECT_DOUBLE_EQ(h.score, c.score) << c.query;
  }
}

TEST_F(NameSearch, WildcardsInShortQueriesStayWildcards) {
  EXPECT_EQ(search(f, "%").total, 6);
  EXPECT_EQ(search(f, "_e").total, 3);
}

TEST_F(NameSearch, FoldersOnlyLeavesFilesOut) {
  auto page = search(f, "re", std::nullopt, std::nullopt, true);
  EXPECT_EQ(names(page), std::vector<std::string>{"Reports"});
  EXPECT_EQ(page.total, 1);
}

TEST(SearchBlankQuery, AnswersEmptyPageWithoutTouchingTheDatabase) {
  auto bare = sqlite::Connection::open(":memory:");
  ASSERT_TRUE(bare.ok());
  for (std::string q : {"", "   ", "\u3000\u3000", "\t\n"}) {
    auto r = search_resource_nodes(**bare, "ws", q, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->items.empty());
    EXPECT_EQ(r->total, 0);
    EXPECT_FALSE(r->next_cursor);
  }
}

TEST(SearchPaging, CursorAndLimitFollowThePagingConvention) {
  IndexFixture f;
  for (int i = 0; i < 12; ++i) f.add(Res{.id = fmt::format("n{:02}", i), .name = fmt::format("na{:02}.txt", i)});
  struct Case {
    std::optional<std::string> cursor;
    std::optional<int64_t> limit;
    size_t items;
    std::optional<std::string> next;
    std::string first;
  } cases[] = {
      {std::nullopt, 5, 5, "5", "na00.txt"},  {"5", 5, 5, "10", "na05.txt"},
      {"10", 5, 2, std::nullopt, "na10.txt"}, {"abc", 0, 1, "1", "na00.txt"},
      {"-4", 6, 6, "2", "na00.txt"},          {std::nullopt, std::nullopt, 12, std::nullopt, "na00.txt"},
      {"99999999999999999999", 3, 3, "3", "na00.txt"},
  };
  for (const auto& c : cases) {
    auto page = search(f, "na", c.cursor, c.limit);
    EXPECT_EQ(page.items.size(), c.items) << c.cursor.value_or("-");
    EXPECT_EQ(page.next_cursor, c.next) << c.cursor.value_or("-");
    EXPECT_EQ(page.total, 12);
    if (!page.items.empty()) EXPECT_EQ(page.items[0].node.name, c.first);
  }
}

class FullTextSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    f.add(Res{.id = "d1", .kind = "folder", .resource_kind = "folder", .name = "zetadir", .rel_path = "zetadir"});
    f.add(Res{.id = "d2", .parent = "d1", .kind = "folder", .resource_kind = "folder", .name = "inner",
              .rel_path = "zetadir/inner"});
    f.add(Res{.id = "a", .parent = "d2", .name = "Budget.xlsx", .rel_path = "zetadir/inner/Budget.xlsx"});
    f.add(Res{.id = "b", .name = "alpha.txt", .tags_json = R"(["quarterly"])"});
    f.add(Res{.id = "c", .name = "beta.txt", .description = "the quarterly figures"});
    f.add(Res{.id = "d", .name = "gamma.txt"});
    f.summary("d", 1, "old quarterly text", false);
    f.summary("d", 2, "a summary about quarterly results");
    f.add(Res{.id = "e", .name = "Quarterly plan.md"});
    f.add(Res{.id = "x", .workspace = "other", .name = "quarterly.txt"});
  }
  IndexFixture f;
};

TEST_F(FullTextSearch, MatchesEveryColumnAndOrdersByNameOnly) {
  auto page = search(f, "quarterly");
  EXPECT_EQ(names(page), (std::vector<std::string>{"alpha.txt", "beta.txt", "gamma.txt", "Quarterly plan.md"}));
  EXPECT_EQ(page.total, 4);
  for (const auto& h : page.items) EXPECT_DOUBLE_EQ(h.score, kFullTextScore);
  // The path matches: the folder is not put first.
  auto by_path = search(f, "zetadir");
  EXPECT_EQ(names(by_path), (std::vector<std::string>{"Budget.xlsx", "inner", "zetadir"}));
}

TEST_F(FullTextSearch, HitsCarryAncestorsAndCurrentSummary) {
  auto page = search(f, "budget");
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].ancestors, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_FALSE(page.items[0].summary);
  auto top = search(f, "gamma");
  ASSERT_EQ(top.items.size(), 1u);
  EXPECT_TRUE(top.items[0].ancestors.empty());
  EXPECT_EQ(top.items[0].summary, "a summary about quarterly results");
}

TEST_F(FullTextSearch, EmptyOrStaleSummariesAreLeftOut) {
  f.summary("b", 1, "");
  f.add(Res{.id = "s", .name = "stale.txt"});
  f.exec("UPDATE resources SET summary_version = 7 WHERE id = 's'");
  for (std::string q : {"alpha", "stale"}) {
    auto page = search(f, q);
    ASSERT_EQ(page.items.size(), 1u) << q;
    EXPECT_FALSE(page.items[0].summary) << q;
  }
}

TEST_F(FullTextSearch, QueryLanguageAppliesAndSyntaxErrorsAreReported) {
  EXPECT_EQ(names(search(f, "quarterly figures")), std::vector<std::string>{"beta.txt"});
  EXPECT_EQ(names(search(f, "\"quarterly plan\"")), std::vector<std::string>{"Quarterly plan.md"});
  auto bad = search_resource_nodes(f.db(), "ws", "\"quarterly", std::nullopt, std::nullopt, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "sqlite: unterminated string");
  // A point is an operator of the query language, not part of a word.
  auto dotted = search_resource_nodes(f.db(), "ws", "budget.xlsx", std::nullopt, std::nullopt, false);
  ASSERT_FALSE(dotted.ok());
  EXPECT_EQ(dotted.error().text(), "sqlite: fts5: syntax error near \".\"");
}

TEST_F(FullTextSearch, FoldersOnlyAppliesToFullText) {
  auto page = search(f, "zetadir", std::nullopt, std::nullopt, true);
  EXPECT_EQ(names(page), (std::vector<std::string>{"inner", "zetadir"}));
  EXPECT_EQ(page.total, 2);
}

TEST(SearchStrength, StrongBestMatchShrinksThePageToFive) {
  IndexFixture f;
  // "common" is in every row (weak); "rare" in few rows of many (strong).
  for (int i = 0; i < 40; ++i) {
    f.add(Res{.id = fmt::format("r{:02}", i), .name = fmt::format("common{:02}.txt", i),
              .description = i < 8 ? std::optional<std::string>("rare words") : std::nullopt});
  }
  auto strong = search(f, "rare", std::nullopt, 20);
  EXPECT_EQ(strong.items.size(), 5u);
  EXPECT_EQ(strong.total, 8);
  EXPECT_EQ(strong.next_cursor, "5");
  EXPECT_EQ(search(f, "rare", "5", 1).items.size(), 3u);  // even an asked limit of 1 becomes 5

  auto weak = search(f, "common", std::nullopt, 20);
  EXPECT_EQ(weak.items.size(), 20u);
  EXPECT_EQ(weak.next_cursor, "20");
  // The test looks at the whole profile: a strong match in another workspace counts.
  f.add(Res{.id = "o", .workspace = "other", .name = "uncommonword.txt"});
  auto still_weak = search(f, "common", std::nullopt, 20);
  EXPECT_EQ(still_weak.items.size(), 20u);
}

TEST(SearchAncestors, WalkStopsAtCyclesAndMissingRows) {
  IndexFixture f;
  f.add(Res{.id = "p", .parent = "q", .kind = "folder", .name = "p"});
  f.add(Res{.id = "q", .parent = "p", .kind = "folder", .name = "q"});
  f.add(Res{.id = "leaf", .parent = "p", .name = "leaf"});
  f.add(Res{.id = "orphan", .parent = "gone", .name = "orphan"});
  EXPECT_EQ(resource_ancestors(f.db(), "leaf"), (std::vector<std::string>{"q", "p"}));
  EXPECT_EQ(resource_ancestors(f.db(), "p"), std::vector<std::string>{"q"});
  EXPECT_EQ(resource_ancestors(f.db(), "orphan"), std::vector<std::string>{"gone"});
  EXPECT_TRUE(resource_ancestors(f.db(), "missing").empty());
}

TEST(SearchAncestors, DeepChainsAreCutAtTheDepthLimit) {
  IndexFixture f;
  f.add(Res{.id = "n0", .kind = "folder", .name = "n0"});
  f.exec(
      "INSERT INTO resources (id, workspace_id, parent_id, kind, resource_kind, name, rel_path, created_at, "
      "updated_at, manifest_path) WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < ?1) "
      "SELECT 'n' || i, 'ws', 'n' || (i - 1), 'folder', 'folder', 'n' || i, 'n' || i, '', '', '' FROM seq",
      {sqlite::param(static_cast<int64_t>(kMaxAncestorDepth + 10))});
  auto chain = resource_ancestors(f.db(), fmt::format("n{}", kMaxAncestorDepth + 10));
  EXPECT_EQ(chain.size(), kMaxAncestorDepth);
}

TEST(SearchHitJson, WritesKeysInOrderWithScoreLayout) {
  IndexFixture f;
  f.add(Res{.id = "t", .name = "to.md", .size = 2048});
  f.summary("t", 1, "sum");
  auto short_hit = search(f, "to");
  ASSERT_EQ(short_hit.items.size(), 1u);
  EXPECT_EQ(records::to_json_text(short_hit),
            R"({"items":[{"node":{"id":"t","name":"to.md","type":"file","resourceKind":"document","extension":"md",)"
            R"("updatedAt":"2024-05-01T10:00:00+00:00","size":"2 KB","rawSizeBytes":2048,"relPath":"to.md",)"
            R"("hasChildren":false,"childCount":0,"aiState":"none","securityState":"plain"},"ancestors":[],)"
            R"("score":0.6,"summary":"sum"}],"nextCursor":null,"total":1})");
  auto long_hit = search(f, "sum");
  ASSERT_EQ(long_hit.items.size(), 1u);
  EXPECT_NE(records::to_json_text(long_hit.items[0]).find(R"("score":1.0)"), std::string::npos);
}

}  // namespace
}  // namespace kw::query
