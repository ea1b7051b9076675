/*
 * Checks the folder overview: how a page size and a path are normalized, and what
 * folder_overview_query returns for a folder, the root, a file and a path that does not exist. The
 * FolderOverviewQuery fixture builds a small tree under "docs", and the overview helper runs the
 * query on it in workspace "ws". Later tests add rows or damage columns to reach the page limit
 * and the error paths, and one checks the JSON text.
 */
#include <gtest/gtest.h>

#include "index_fixture.h"
#include "queries/overview.h"
#include "records/kinds.h"

namespace kw::query {
namespace {

using testing::IndexFixture;
using testing::Res;

// A failed query is recorded and answered with an empty overview, so the calling test goes on to
// its own checks. Tests that expect a failure call folder_overview_query directly.
FolderOverview overview(IndexFixture& f, const std::string& path, std::optional<int64_t> limit = std::nullopt) {
  auto r = folder_overview_query(f.db(), "ws", path, limit);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(r).value() : FolderOverview{};
}

std::vector<std::string> child_names(const FolderOverview& o) {
  std::vector<std::string> out;
  for (const auto& c : o.children) out.push_back(c.name);
  return out;
}

TEST(OverviewPageSize, DefaultsAndClamps) {
  // No limit means 200; a given limit is clamped to 1 through 500, so 0 and -5 become 1 and 10000
  // becomes 500. The two int64 extremes check that clamping does not overflow.
  struct Case {
    std::optional<int64_t> limit;
    int64_t size;
  } cases[] = {{std::nullopt, 200}, {0, 1}, {-5, 1}, {1, 1}, {3, 3}, {500, 500}, {10000, 500},
               {INT64_MIN, 1}, {INT64_MAX, 500}};
  for (const auto& c : cases) EXPECT_EQ(overview_page_size(c.limit), c.size);
}

TEST(OverviewPath, TrimsWhiteSpaceThenSlashes) {
  // The order of the two trims shows in "/ docs": it starts with a slash, so no white space is
  // trimmed first, and removing the slash leaves " docs" with its space. The ideographic space
  // U+3000 counts as white space, and letter case is kept.
  struct Case {
    std::string in, out;
  } cases[] = {{" /docs/ ", "docs"}, {"\u3000docs/sub//", "docs/sub"}, {"/", ""}, {"", ""},
               {"//", ""},          {"/ docs", " docs"},               {"Docs", "Docs"}};
  for (const auto& c : cases) EXPECT_EQ(overview_path(c.in), c.out) << c.in;
}

class FolderOverviewQuery : public ::testing::Test {
 protected:
  // Children are linked by parent id, and rel_path is set to agree with it. "top" stands beside
  // "docs", so the root has two direct children.
  void SetUp() override {
    f.add(Res{.id = "docs", .kind = "folder", .resource_kind = "folder", .name = "docs", .rel_path = "docs"});
    f.add(Res{.id = "c", .parent = "docs", .name = "C.txt", .size = 10, .rel_path = "docs/C.txt"});
    // The empty description here and the empty summary stored below must both come back as absent
    // values.
    f.add(Res{.id = "b", .parent = "docs", .name = "b.txt", .description = "", .rel_path = "docs/b.txt",
              .lifecycle = "record"});
    f.add(Res{.id = "d", .parent = "docs", .name = "d.txt", .description = "notes", .rel_path = "docs/d.txt"});
    f.add(Res{.id = "z", .parent = "docs", .kind = "folder", .resource_kind = "folder", .name = "zeta",
              .rel_path = "docs/zeta"});
    f.add(Res{.id = "top", .name = "top.md"});
    f.summary("d", 1, "the summary");
    f.summary("b", 1, "");
    f.summary("c", 1, "old", false);
    // Points c at version 2 while only version 1 is stored. The overview must then show no summary
    // instead of falling back to the old text.
    f.exec("UPDATE resources SET summary_version = 2 WHERE id = 'c'");
  }
  IndexFixture f;
};

TEST_F(FolderOverviewQuery, FolderWithChildrenFoldersFirstAndFields) {
  auto o = overview(f, " /docs/ ");
  ASSERT_TRUE(o.self_node);
  EXPECT_EQ(o.self_node->id, "docs");
  // Folders come first, then names without regard to case. A plain byte order would put "C.txt"
  // before "b.txt".
  EXPECT_EQ(child_names(o), (std::vector<std::string>{"zeta", "b.txt", "C.txt", "d.txt"}));
  EXPECT_EQ(o.children_total, 4);
  EXPECT_FALSE(o.truncated);
  const auto& b = o.children[1];
  EXPECT_FALSE(b.description);
  EXPECT_FALSE(b.summary);
  EXPECT_EQ(b.lifecycle, "record");
  EXPECT_FALSE(b.size_bytes);
  const auto& c = o.children[2];
  EXPECT_FALSE(c.summary);  // its current version has no row
  EXPECT_EQ(c.size_bytes, 10);
  const auto& d = o.children[3];
  EXPECT_EQ(d.description, "notes");
  EXPECT_EQ(d.summary, "the summary");
}

TEST_F(FolderOverviewQuery, LimitTruncates) {
  auto o = overview(f, "docs", 2);
  EXPECT_EQ(child_names(o), (std::vector<std::string>{"zeta", "b.txt"}));
  // The total counts all children, not just the page, which is how a caller learns that two of the
  // four are left out.
  EXPECT_EQ(o.children_total, 4);
  EXPECT_TRUE(o.truncated);
  // A limit of 0 is raised to 1, so one child comes back. A limit of 4 fits the four children
  // exactly and does not count as truncated.
  EXPECT_EQ(overview(f, "docs", 0).children.size(), 1u);
  EXPECT_FALSE(overview(f, "docs", 4).truncated);
}

TEST_F(FolderOverviewQuery, RootFileAndMissingPaths) {
  // The slash is trimmed to an empty path, which means the root. The root has no row of its own,
  // hence no self node, and only direct children are listed.
  auto root = overview(f, "/");
  EXPECT_FALSE(root.self_node);
  EXPECT_EQ(child_names(root), (std::vector<std::string>{"docs", "top.md"}));
  EXPECT_EQ(root.children_total, 2);

  auto file = overview(f, "docs/d.txt");
  ASSERT_TRUE(file.self_node);
  EXPECT_EQ(file.self_node->name, "d.txt");
  EXPECT_TRUE(file.children.empty());
  EXPECT_EQ(file.children_total, 0);

  // A path that matches nothing is an empty answer, not an error. "DOCS" is among them because
  // paths are compared with case.
  for (std::string path : {"nothing", "DOCS", "docs/zeta/x"}) {
    auto none = overview(f, path);
    EXPECT_FALSE(none.self_node) << path;
    EXPECT_TRUE(none.children.empty());
    EXPECT_EQ(none.children_total, 0);
    EXPECT_FALSE(none.truncated);
  }
  auto other = folder_overview_query(f.db(), "no-such-workspace", "", std::nullopt);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->children_total, 0);
}

TEST_F(FolderOverviewQuery, LargeFolderIsCutAtTheDefaultPage) {
  // 250 children exceed the default page of 200. The parent is the folder's id "z", not its name
  // "zeta", and the zero-padded numbers give each child its own id.
  for (int i = 0; i < 250; ++i) {
    f.add(Res{.id = fmt::format("m{:03}", i), .parent = "z", .name = fmt::format("m{:03}", i),
              .rel_path = fmt::format("docs/zeta/m{:03}", i)});
  }
  auto o = overview(f, "docs/zeta");
  EXPECT_EQ(o.children.size(), 200u);
  EXPECT_EQ(o.children_total, 250);
  EXPECT_TRUE(o.truncated);
}

TEST_F(FolderOverviewQuery, JsonLeavesOutAbsentFieldsAndSelfNodeAtRoot) {
  auto o = overview(f, "docs/zeta");
  // Absent description, summary and size leave no key at all, while an empty children list and a
  // zero total are still written.
  EXPECT_EQ(records::to_json_text(o),
            R"({"selfNode":{"id":"z","name":"zeta","kind":"folder","relPath":"docs/zeta","lifecycle":"draft",)"
            R"("updatedAt":"2024-05-01T10:00:00+00:00"},"children":[],"childrenTotal":0,"truncated":false})");
  auto root = records::to_json_text(overview(f, ""));
  EXPECT_EQ(root.find("selfNode"), std::string::npos);
}

TEST_F(FolderOverviewQuery, UnreadableRequiredColumnFailsOptionalOnesAreLenient) {
  // Neither value can be read as its column's type: SQLite keeps the text 'big' as text, and x'00'
  // is a blob. Both columns are optional, so the row stays and the fields are simply absent.
  f.exec("UPDATE resources SET size_bytes = 'big', description = x'00' WHERE id = 'c'");
  auto o = overview(f, "docs");
  ASSERT_EQ(o.children.size(), 4u);
  EXPECT_FALSE(o.children[2].size_bytes);
  EXPECT_FALSE(o.children[2].description);
  // These bytes spell "ab" but are stored as a blob. The name is required, so the whole query
  // fails instead of dropping one child, and the error gives the column's position and name.
  f.exec("UPDATE resources SET name = x'6162' WHERE id = 'c'");
  auto failed = folder_overview_query(f.db(), "ws", "docs", std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "sqlite: Invalid column type Blob at index: 1, name: name");
}

}  // namespace
}  // namespace kw::query
