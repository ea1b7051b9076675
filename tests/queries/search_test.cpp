#include <sched.h>

#include <cmath>
#include <random>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "common/parallel.h"
#include "index_fixture.h"
#include "queries/search.h"
#include "records/kinds.h"
#include "sqlite/bm25_strength.h"
#include "support/temp_dir.h"

namespace kw::query {
namespace {

// The calling thread kept to the first core of its affinity mask while it
// lives, as `taskset` would keep the process; the mask given back after.
class OneCore {
 public:
  OneCore() {
    CPU_ZERO(&saved_);
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &one);
      break;
    }
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCore() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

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
    if (!page.items.empty()) {
      EXPECT_EQ(page.items[0].node.name, c.first);
    }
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

TEST_F(FullTextSearch, QueryLanguageAppliesAndTextItCannotReadIsSearchedAsWritten) {
  EXPECT_EQ(names(search(f, "quarterly figures")), std::vector<std::string>{"beta.txt"});
  EXPECT_EQ(names(search(f, "\"quarterly plan\"")), std::vector<std::string>{"Quarterly plan.md"});
  EXPECT_EQ(names(search(f, "quarterly OR gamma")).size(), 4u);
  f.add(Res{.id = "h", .name = "合同-2024.docx"});
  f.add(Res{.id = "i", .name = "合同 2024 草稿.docx"});
  f.add(Res{.id = "j", .name = "he said \"hi\".md"});
  // A hyphen, a point, a colon or a stray quote reads as an operator the text does not mean: each word is looked up as written.
  struct Case {
    const char* query;
    std::vector<std::string> names;
  } cases[] = {
      {"合同-2024", {"合同-2024.docx"}},
      {"budget.xlsx", {"Budget.xlsx"}},
      {"合同-2024 docx", {"合同-2024.docx"}},
      {"2024:草稿", {}},
      {"\"hi\".md", {"he said \"hi\".md"}},
      // The stray quote is looked for too: alpha.txt's tags are stored as ["quarterly"].
      {"\"quarterly", {"alpha.txt"}},
  };
  for (const auto& c : cases) {
    auto page = search_resource_nodes(f.db(), "ws", c.query, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(page.ok()) << c.query << ": " << page.error().text();
    EXPECT_EQ(names(*page), c.names) << c.query;
  }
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

// A term and the share of rows, in percent, that hold it.
struct TermShare {
  const char* word;
  unsigned percent;
};

// Each term in its share of the texts, repeated 1-4 times among 0-30 filler
// numbers: common terms score low, and some best matches fall near the
// strength threshold.
std::string text_of(std::mt19937& rng, std::span<const TermShare> terms) {
  std::string text;
  for (const auto& t : terms) {
    if (rng() % 100 >= t.percent) continue;
    for (unsigned r = 0; r < 1 + rng() % 4; ++r) text += std::string(t.word) + " ";
  }
  for (unsigned w = 0; w < rng() % 31; ++w) text += fmt::format("{:05} ", rng() % 100000);
  return text;
}

// The strength test settles most rows by a bound of bm25 and the rest by
// bm25 itself: on rows of many lengths and term counts, with terms whose
// best match falls on both sides of the threshold and near it, it decides
// as the lowest rank does.
TEST(SearchStrength, DecidedAsTheLowestRank) {
  IndexFixture f;
  std::mt19937 rng(5);
  const TermShare terms[] = {{"kiwi", 25}, {"lime", 33}, {"plum", 35}, {"pear", 36},
                             {"fig", 37},  {"date", 40}, {"yam", 60}};
  for (int i = 0; i < 800; ++i)
    f.add(Res{.id = fmt::format("r{:03}", i), .name = fmt::format("{:04}.txt", i), .description = text_of(rng, terms)});
  int strong = 0, weak = 0;
  for (const char* q : {"kiwi", "lime", "plum", "pear", "fig", "date", "yam", "kiwi lime", "plum OR yam",
                        "date NOT fig", "\"fig date\"", "pear pear", "description : pear", "pea*", "^date",
                        "NEAR(lime)", "{name description} : plum"}) {
    auto best = f.db().prepare("SELECT MIN(rank) FROM resources_fts WHERE resources_fts MATCH ?1");
    ASSERT_TRUE(best.ok() && best->bind(1, sqlite::param(q)).ok() && *best->step());
    bool expected = best->get_double(0) <= -kStrongMatchThreshold;
    auto page = search(f, q, std::nullopt, 50);
    ASSERT_GT(page.total, 5) << q;
    EXPECT_EQ(page.items.size() == 5u, expected) << q << " best " << best->get_double(0);
    (expected ? strong : weak)++;
  }
  EXPECT_GT(strong, 0);
  EXPECT_GT(weak, 0);
}

// Row sizes are read straight from the full-text table's size records: one
// SQLite varint per column, summed; a record cut inside a varint is refused.
TEST(SearchStrength, RowSizesReadFromTheSizeRecords) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string record;
    std::optional<int64_t> tokens;
  } cases[] = {
      {"no columns", ""s, 0},
      {"one byte each", "\x01\x00\x7f"s, 128},
      {"two bytes", "\x81\x00"s, 128},
      {"three bytes", "\x81\x80\x00"s, 16384},
      {"nine bytes keep the last byte whole", "\x80\x80\x80\x80\x80\x80\x80\x80\xff"s, 255},
      {"cut inside a varint", "\x05\x81"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sqlite::fts_row_tokens(c.record), c.tokens) << c.label;

  // And they are the sizes bm25 reads.
  IndexFixture f;
  f.add(Res{.id = "a", .name = "short.txt", .description = std::string(300, 'x')});
  auto size = f.db().prepare(
      "SELECT d.sz, bm25_input(resources_fts, 1) FROM resources_fts JOIN resources_fts_docsize d ON d.id = "
      "resources_fts.rowid WHERE resources_fts MATCH 'xxx'");
  ASSERT_TRUE(size.ok() && *size->step());
  EXPECT_EQ(sqlite::fts_row_tokens(size->get_blob(0)), size->get_int(1));
  EXPECT_GT(size->get_int(1), 300);
}

// A term found in many rows is counted and paged from row ids rather than
// by joining every match to its row; the answer must stay the one the plain
// statements give: the same total, the same rows in the same order (equal
// names by rowid) and the same page size after the strength test, which the
// lowest rank in the whole profile decides. Answers whether it was strong.
bool expect_plain_answer(IndexFixture& f, const std::string& query, const std::optional<std::string>& cursor,
                         std::optional<int64_t> limit, const std::string& where) {
  const std::string from =
      "FROM resources_fts f JOIN resources r ON r.id = f.resource_id LEFT JOIN file_summaries fs ON "
      "fs.resource_id = r.id AND fs.summary_kind = 'file' AND fs.version = r.summary_version "
      "WHERE r.workspace_id = 'ws' AND resources_fts MATCH ?1";
  auto counted = f.db().prepare("SELECT COUNT(*) " + from);
  EXPECT_TRUE(counted.ok() && counted->bind(1, sqlite::param(query)).ok() && *counted->step()) << where;
  int64_t total = counted.ok() ? counted->get_int(0) : -1;
  auto best = f.db().prepare("SELECT MIN(rank) FROM resources_fts WHERE resources_fts MATCH ?1");
  EXPECT_TRUE(best.ok() && best->bind(1, sqlite::param(query)).ok() && *best->step()) << where;
  bool strong = best.ok() && std::fabs(best->get_double(0)) >= kStrongMatchThreshold;

  auto page = search(f, query, cursor, limit);
  int64_t offset = page_offset(cursor);
  auto expected = f.db().prepare("SELECT r.id, COALESCE(fs.summary_text, '') " + from +
                                 " ORDER BY r.name COLLATE NOCASE, r.rowid LIMIT ?2 OFFSET ?3");
  EXPECT_TRUE(expected.ok() && expected
                                   ->bind_all({sqlite::param(query),
                                               sqlite::param(strong ? kStrongMatchPageSize : page_limit(limit)),
                                               sqlite::param(offset)})
                                   .ok())
      << where;
  std::vector<std::string> want, got;
  while (expected.ok() && *expected->step()) want.push_back(expected->get_text(0) + "|" + expected->get_text(1));
  for (const auto& h : page.items) {
    got.push_back(h.node.id + "|" + h.summary.value_or(""));
    // Each hit's own row gives its parent: the walk from there is the one
    // from the hit's id.
    EXPECT_EQ(h.ancestors, resource_ancestors(f.db(), h.node.id)) << where << " " << h.node.id;
  }
  EXPECT_EQ(got, want) << where;
  EXPECT_EQ(page.total, total) << where;
  EXPECT_EQ(page.next_cursor, next_cursor(offset, want.size(), total)) << where;
  return strong;
}

TEST(SearchManyMatches, AnswerAsThePlainStatements) {
  struct Case {
    const char* label;
    int in_workspace;    // rows of "ws" holding the term
    int other_matching;  // rows of "other" holding it
    int other_plain;     // rows of "other" without it
    bool far_rowids = false;  // rowids past those a bitmap of the matches holds
  } cases[] = {
      {"one workspace", 1100, 0, 0},
      {"matches in another workspace", 700, 600, 0},
      {"another workspace larger than the matches", 1100, 0, 2500},
      {"rowids far apart", 700, 600, 0, true},
  };
  for (const auto& c : cases) {
    IndexFixture f;
    f.add(Res{.id = "root", .kind = "folder", .resource_kind = "folder", .name = "Root"});
    f.add(Res{.id = "top", .parent = "root", .kind = "folder", .resource_kind = "folder", .name = "Lantern folder"});
    for (int i = 0; i < c.in_workspace; ++i) {
      std::string id = fmt::format("w{}", i);
      // Names repeat, in both cases, so that the order leans on the tie rule.
      f.add(Res{.id = id, .parent = i % 3 ? std::optional<std::string>("top") : std::nullopt,
                .name = fmt::format("{} lantern {:03}.txt", i % 2 ? "Item" : "item", i % 400)});
      if (i % 7 == 0) f.summary(id, 1, "summary of " + id);
    }
    for (int i = 0; i < 50; ++i) f.add(Res{.id = fmt::format("p{}", i), .name = fmt::format("plain {}.txt", i)});
    for (int i = 0; i < c.other_matching; ++i)
      f.add(Res{.id = fmt::format("o{}", i), .workspace = "other", .name = fmt::format("lantern {}.md", i)});
    for (int i = 0; i < c.other_plain; ++i)
      f.add(Res{.id = fmt::format("q{}", i), .workspace = "other", .name = fmt::format("plain {}.md", i)});
    if (c.far_rowids) {
      // Every other row moves past 2^26, each full-text row with its own.
      f.exec("UPDATE resources SET rowid = rowid + 100000000 WHERE rowid % 2 = 0");
      f.exec("UPDATE resources_fts SET rowid = rowid + 100000000 WHERE rowid % 2 = 0");
      ASSERT_EQ(f.count("SELECT COUNT(*) FROM resources r JOIN resources_fts f ON f.rowid = r.rowid "
                        "AND f.resource_id = r.id"),
                f.count("SELECT COUNT(*) FROM resources"));
    }

    struct Page {
      std::optional<std::string> cursor;
      std::optional<int64_t> limit;
    } pages[] = {{std::nullopt, 50}, {"37", 200}, {"600", 50}, {"690", 20}, {"1050", 1}, {"1095", std::nullopt},
                 {"5000", 50}};
    for (const auto& p : pages)
      expect_plain_answer(f, "lantern", p.cursor, p.limit, fmt::format("{} / {}", c.label, p.cursor.value_or("-")));
  }
}

// Plain words read their matches in one walk of each word's phrase in a
// small profile, in stretches of rowids gathered inside the engine in a
// large one (here stretches of 150 rows, on reader connections), a query of
// one phrase there as bits with only the rows of largest bm25 bound kept
// ("slate", in most rows, can never rank strong; "tawny" looks so in the
// first rowids and is read again with its bounds), a plain word's first
// stretch in one walk of its phrase ("ochre"'s one strong row lies there);
// other queries fall back to reading row by row. Over a table of queries on
// rows of many sizes and term counts, in two workspaces, with rows deleted, every
// answer and every strength decision, read either way, is the plain
// statements' and the lowest rank's.
TEST(SearchManyMatches, EveryKindOfQueryAnswersAsThePlainStatements) {
  kw::testing::TempDir dir;
  IndexFixture f(dir.path());
  std::mt19937 rng(11);
  // Shares near 40 % put the best match of a term near the threshold, on
  // one side or the other; the Chinese terms are phrases of two and of one
  // trigram.
  const TermShare terms[] = {{"amber", 38}, {"cobalt", 42}, {"umber", 55}, {"会议纪要", 40}, {"年度报", 45},
                             {"slate", 85}, {"kiwi", 37}};
  for (int i = 0; i < 3200; ++i) {
    std::string text = text_of(rng, terms);
    // In nearly every row of the profile's first rowids, in a third of the
    // others: it looks too common to rank strong there, and the count of
    // all its matches says otherwise.
    if (i < 140 || i % 3 == 0) text += " tawny";
    // In three rows of eight, too common to rank strong there; one early row
    // holds it alone, many times: the only strong match, in the first
    // stretch of rowids.
    if (i % 8 < 3) text += " ochre";
    if (i == 6) text = "ochre ochre ochre ochre ochre ochre ochre ochre";
    std::string id = fmt::format("r{:04}", i);
    // Names repeat so that equal names fall back on the rowid.
    f.add(Res{.id = id, .workspace = i % 9 == 4 ? "other" : "ws", .name = fmt::format("{:03}.txt", i % 700),
              .description = text});
    if (i % 11 == 0) f.summary(id, 1, "summary " + id);
  }
  for (int i = 3; i < 3200; i += 29) {
    f.exec("DELETE FROM resources_fts WHERE rowid = (SELECT rowid FROM resources WHERE id = ?1)",
           {sqlite::param(fmt::format("r{:04}", i))});
    f.exec("DELETE FROM resources WHERE id = ?1", {sqlite::param(fmt::format("r{:04}", i))});
  }
  // Plain words of many matches, more words than a stretch's read takes
  // among them; then words of fewer matches, single phrases that are not
  // words, and queries of other phrases.
  std::string seventeen = "cobalt";
  for (int i = 0; i < 16; ++i) seventeen += " cobalt";
  const std::vector<std::string> plain = {"amber", "cobalt", "umber",         "会议纪要",      "年度报",   "slate",
                                          "kiwi",  "tawny",  "ochre",        "cobalt slate", "cobalt cobalt",
                                          seventeen};
  const std::vector<std::string> others = {"amber cobalt", "cobalt 会议纪要",       "amb*",           "\"amber amber\"",
                                           "description : cobalt", "umber NOT amber", "amber OR 年度报"};
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM resources_fts f JOIN resources r ON r.rowid = f.rowid "
                    "WHERE resources_fts MATCH 'ochre' AND f.rank <= ?1 AND r.id = 'r0006'",
                    {sqlite::param(-kStrongMatchThreshold)}),
            f.count("SELECT COUNT(*) FROM resources_fts WHERE resources_fts MATCH 'ochre' AND rank <= ?1",
                    {sqlite::param(-kStrongMatchThreshold)}));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM resources_fts WHERE resources_fts MATCH 'ochre' AND rank <= ?1",
                    {sqlite::param(-kStrongMatchThreshold)}),
            1);
  for (const auto& q : plain) {
    EXPECT_GE(f.count("SELECT COUNT(*) FROM resources_fts WHERE resources_fts MATCH ?1", {sqlite::param(q)}),
              static_cast<int64_t>(kManyMatches))
        << q;
  }
  std::vector<std::string> queries = plain;
  queries.insert(queries.end(), others.begin(), others.end());
  // Read in stretches, a query of one phrase keeps only the rows of each
  // stretch whose bm25 could be largest for the strength test; keeping two
  // makes the test fall back to every row's, or settle it from the two. A
  // process allowed one core reads the stretches as one, on its own
  // connection.
  struct Reading {
    const char* slice_rows;
    const char* kept_rows;
    bool one_core = false;
  };
  for (auto [slice_rows, kept_rows, one_core] : {Reading{nullptr, nullptr}, Reading{"150", nullptr},
                                                 Reading{"150", nullptr, true}, Reading{"150", "2"}}) {
    if (slice_rows) {
      ASSERT_EQ(::setenv("KW_READ_SLICE_ROWS", slice_rows, 1), 0);
    }
    if (kept_rows) {
      ASSERT_EQ(::setenv("KW_SEARCH_KEPT_ROWS", kept_rows, 1), 0);
    }
    std::optional<OneCore> pinned;
    if (one_core) {
      pinned.emplace();
      ASSERT_EQ(usable_cores(), 1u);
    }
    int strong = 0, weak = 0;
    for (const auto& q : queries) {
      bool was_strong = false;
      for (auto cursor : {std::optional<std::string>(), std::optional<std::string>("333"),
                          std::optional<std::string>("900")})
        was_strong = expect_plain_answer(
            f, q, cursor, 40,
            fmt::format("{} / {} / slices of {} / kept {}", q.substr(0, 20), cursor.value_or("-"),
                        slice_rows ? slice_rows : "-", kept_rows ? kept_rows : "-"));
      (was_strong ? strong : weak)++;
    }
    EXPECT_GT(strong, 0);
    EXPECT_GT(weak, 0);
  }
  ::unsetenv("KW_READ_SLICE_ROWS");
  ::unsetenv("KW_SEARCH_KEPT_ROWS");
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(f.db().open_readers(), 0u);
  }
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
