/*
 * Checks two queries over the index, the grouped resource statistics and the list of recorded
 * moves, against small databases filled by hand. Each fixture adds its rows in SetUp, which gtest
 * runs on a fresh object for every test, and the tests compare counts, order, JSON and error texts
 * with values worked out from those rows. Changing a row in SetUp therefore means recomputing the
 * expected tables.
 */
#include <gtest/gtest.h>

#include "index_fixture.h"
#include "queries/placement.h"
#include "queries/stats.h"
#include "records/kinds.h"

namespace kw::query {
namespace {

using testing::IndexFixture;
using testing::Res;

class Statistics : public ::testing::Test {
 protected:
  // Nine rows land in workspace ws, with sizes adding up to 100 + 50 + 7 + 1 + 2 + 3 + 4 = 167;
  // docs and README set none. Row x has size 1000 in another workspace, so a query that lost its
  // workspace condition would show in the totals.
  void SetUp() override {
    f.add(Res{.id = "docs", .kind = "folder", .resource_kind = "folder", .name = "docs", .rel_path = "docs",
              .updated_at = "2024-04-30T23:00:00+00:00"});
    f.add(Res{.id = "a", .name = "report.PDF", .size = 100, .rel_path = "docs/report.PDF",
              .updated_at = "2024-05-01T10:00:00+00:00", .lifecycle = "record"});
    f.add(Res{.id = "b", .name = "notes.pdf", .size = 50, .rel_path = "docs/sub/notes.pdf",
              .updated_at = "2024-05-02T00:00:00Z"});
    f.add(Res{.id = "c", .name = "archive.tar.gz", .size = 7, .rel_path = "docs2/archive.tar.gz",
              .updated_at = "2024-06-01T00:00:00+00:00", .lifecycle = "archive"});
    f.add(Res{.id = "d", .name = "README", .rel_path = "README", .updated_at = "2024-06-15T00:00:00+00:00"});
    f.add(Res{.id = "e", .name = ".env", .size = 1, .rel_path = ".env", .updated_at = "2024-06-15T00:00:00+00:00"});
    f.add(Res{.id = "g", .name = "draft.", .size = 2, .rel_path = "draft.", .updated_at = "2023-12-31T00:00:00+00:00"});
    f.add(Res{.id = "h", .name = "Straße.DOC", .size = 3, .rel_path = "Straße.DOC",
              .updated_at = "2023-12-31T00:00:00+00:00"});
    f.add(Res{.id = "i", .name = "plan.doc", .size = 4, .rel_path = "plan.doc",
              .updated_at = "2023-12-31T00:00:00+00:00"});
    f.add(Res{.id = "x", .workspace = "other", .name = "x.pdf", .size = 1000});
  }
  ResourceStats stats(const std::string& group_by, ResourceStatsFilter filter = {}) {
    auto r = aggregate_resource_stats(f.db(), "ws", group_by, filter);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? std::move(r).value() : ResourceStats{};
  }
  static std::string groups(const ResourceStats& s) {
    std::string out;
    // Keeps the order the query returned and ends each group with a space, so the expected strings
    // end in one too.
    for (const auto& g : s.groups) out += fmt::format("{}:{}:{} ", g.key, g.count, g.total_size);
    return out;
  }
  IndexFixture f;
};

// Groups come with the largest count first and equal counts in ascending key order: archive
// precedes record at one row each, although it holds 7 bytes against 100. By extension, the folder
// docs, README, .env and "draft." make up no_ext, which gives 4 rows and 0 + 0 + 1 + 2 = 3 bytes.
TEST_F(Statistics, EveryGrouping) {
  struct Case {
    std::string group_by;
    std::string groups;
  } cases[] = {
      {"kind", "file:8:167 folder:1:0 "},
      {"lifecycle", "draft:7:60 archive:1:7 record:1:100 "},
      {"month", "2023-12:3:9 2024-06:3:8 2024-05:2:150 2024-04:1:0 "},
      {"extension", "no_ext:4:3 doc:2:7 pdf:2:150 gz:1:7 "},
  };
  for (const auto& c : cases) {
    auto s = stats(c.group_by);
    EXPECT_EQ(groups(s), c.groups) << c.group_by;
    EXPECT_EQ(s.total, 9) << c.group_by;
    EXPECT_EQ(s.total_size, 167) << c.group_by;
    EXPECT_EQ(s.group_by, c.group_by);
  }
}

TEST_F(Statistics, UnknownGroupingIsRefusedBeforeAnyStatement) {
  for (std::string g : {"Kind", "size", "", "kind "}) {
    auto r = aggregate_resource_stats(f.db(), "ws", g, {});
    ASSERT_FALSE(r.ok()) << g;
    EXPECT_EQ(r.error().text(), "sqlite: Query is not read-only");
  }
}

// Empty strings for kind and extension mean no filter. The prefix docs finds the folder itself and
// the two files below it, but not docs2, which only shares its first letters. A bare date acts as
// the start of that day: until 2024-05-01 leaves out the row of 10:00 and gives 4, while the full
// timestamp includes it and gives 5.
TEST_F(Statistics, EveryFilterField) {
  using F = ResourceStatsFilter;
  struct Case {
    std::string name;
    F filter;
    int64_t total;
  } cases[] = {
      {"kind", F{.kind = "folder"}, 1},
      {"empty kind", F{.kind = ""}, 9},
      {"lifecycle", F{.lifecycle = "archive"}, 1},
      {"extension with dot", F{.extension = ".PDF"}, 2},
      {"extension bare", F{.extension = "pdf"}, 2},
      {"extension many dots", F{.extension = "..gz"}, 1},
      {"extension upper case", F{.extension = "DOC"}, 2},
      {"empty extension", F{.extension = ""}, 9},
      {"path prefix", F{.path_prefix = "docs"}, 3},
      {"path prefix slash", F{.path_prefix = "docs/"}, 3},
      {"path prefix keeps its own slashes", F{.path_prefix = "docs/sub//"}, 0},
      {"since bare date", F{.since = "2024-06-01"}, 3},
      {"until bare date", F{.until = "2024-05-01"}, 4},
      {"until inclusive", F{.until = "2024-05-01T10:00:00+00:00"}, 5},
      {"combined", F{.kind = "file", .extension = "pdf", .path_prefix = "docs"}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(stats("kind", c.filter).total, c.total) << c.name;
}

TEST_F(Statistics, OtherWorkspaceAndEmptyWorkspace) {
  auto r = aggregate_resource_stats(f.db(), "nothing", "extension", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->total, 0);
  EXPECT_EQ(records::to_json_text(*r), R"({"total":0,"totalSize":0,"groups":[],"groupBy":"extension"})");
}

// Both rows have the extension bin, so the sum overflows inside one group as well as in the grand
// total, and each has to stop at INT64_MAX.
TEST_F(Statistics, HugeSizesSaturateInsteadOfWrapping) {
  f.add(Res{.id = "big1", .workspace = "big", .name = "a.bin", .size = INT64_MAX});
  f.add(Res{.id = "big2", .workspace = "big", .name = "b.bin", .size = INT64_MAX});
  auto r = aggregate_resource_stats(f.db(), "big", "extension", {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->total_size, INT64_MAX);
  EXPECT_EQ(r->groups[0].total_size, INT64_MAX);
}

// The key is the text after the last dot, lowercased beyond ASCII too. A name whose only dot comes
// first, one that ends in a dot and one without a dot give no_ext.
TEST(StatsExtensionKey, NamesToKeys) {
  struct Case {
    std::string name, key;
  } cases[] = {{"a.PDF", "pdf"}, {"archive.tar.gz", "gz"}, {"README", "no_ext"}, {".env", "no_ext"},
               {"x.", "no_ext"}, {"ÉTÉ.ÄÖ", "äö"},       {"a..b", "b"}};
  for (const auto& c : cases) EXPECT_EQ(extension_group_key(c.name), c.key) << c.name;
}

class Placement : public ::testing::Test {
 protected:
  // Three of these five moves belong to ws: far lives in another workspace, and gone has history
  // but no resource row. They are added out of time order, so insertion order cannot pass for
  // newest first.
  void SetUp() override {
    f.add(Res{.id = "a", .name = "a.txt"});
    f.add(Res{.id = "d", .kind = "folder", .name = "d"});
    f.add(Res{.id = "far", .workspace = "other", .name = "far.txt"});
    f.moved("a", "x/a.txt", "a.txt", "2024-01-02T00:00:00+00:00", std::string("tidy"));
    f.moved("a", "a.txt", "y/a.txt", "2024-01-03T00:00:00+00:00");
    f.moved("d", "old/d", "d", "2024-01-01T00:00:00+00:00");
    f.moved("far", "far.txt", "z/far.txt", "2024-01-04T00:00:00+00:00");
    f.moved("gone", "g.txt", "h.txt", "2024-01-05T00:00:00+00:00");
  }
  IndexFixture f;
};

TEST_F(Placement, NewestFirstWithCurrentKindAndOptionalReason) {
  auto r = placement_corrections_query(f.db(), "ws", 10);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].to_path, "y/a.txt");
  EXPECT_EQ((*r)[1].reason, "tidy");
  EXPECT_EQ((*r)[2].kind, "folder");
  EXPECT_EQ(records::to_json_text((*r)[0]),
            R"({"fromPath":"a.txt","toPath":"y/a.txt","movedAt":"2024-01-03T00:00:00+00:00","movedBy":"ai","kind":"file"})");
  // A resource moved in from another workspace brings its whole history.
  f.exec("UPDATE resources SET workspace_id = 'ws' WHERE id = 'far'");
  EXPECT_EQ(placement_corrections_query(f.db(), "ws", 10)->size(), 4u);
  EXPECT_TRUE(placement_corrections_query(f.db(), "other", 10)->empty());
}

TEST_F(Placement, LimitsBelowOneAnswerNothingAndLargeOnesAreCapped) {
  // This database has no tables, so a statement that reached it would fail and r.ok() would be
  // false.
  auto bare = sqlite::Connection::open(":memory:");
  ASSERT_TRUE(bare.ok());
  for (int64_t limit : {int64_t{0}, int64_t{-5}, INT64_MIN}) {
    auto r = placement_corrections_query(**bare, "ws", limit);  // no statement runs
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  for (int i = 0; i < 120; ++i) f.moved("a", "p", "q", fmt::format("2025-01-01T00:00:{:03}", i));
  // The three moves from SetUp and these 120 make 123 rows, above the cap of 100.
  EXPECT_EQ(placement_corrections_query(f.db(), "ws", 1000)->size(), 100u);
  EXPECT_EQ(placement_corrections_query(f.db(), "ws", 1)->size(), 1u);
}

TEST_F(Placement, UnreadableRowFailsTheCall) {
  // The move of d is the oldest of the three, so two readable rows come before the bad one and
  // still no partial list is returned.
  f.exec("UPDATE path_history SET moved_by = x'00' WHERE resource_id = 'd'");
  auto r = placement_corrections_query(f.db(), "ws", 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "sqlite: Invalid column type Blob at index: 3, name: moved_by");
}

}  // namespace
}  // namespace kw::query
