/*
 * Checks the default workspace a new profile starts with: the welcome text itself, the rows and
 * file the seeding writes, and the test for a seed nobody has touched. That test decides whether
 * old data may replace a profile's content, so it must turn false as soon as anything else is
 * there. Most tests seed a temporary folder through an open index, then look at both the rows and
 * the files, since the two must agree.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "index/database.h"
#include "index/seed.h"
#include "support/temp_dir.h"

namespace kw::seed {
namespace {

namespace fs = std::filesystem;
using kw::testing::read_file;
using kw::testing::TempDir;

// Line feeds are counted alone and as part of CR LF; equal counts of 54 mean that no line ends in
// a bare LF.
TEST(WelcomeText, Has54CrLfLinesAndNamesTheStoreTwice) {
  std::string_view t = WELCOME_MARKDOWN;
  size_t crlf = 0, lf = 0, pos = 0;
  for (char c : t) lf += c == '\n';
  while ((pos = t.find("\r\n", pos)) != std::string_view::npos) ++crlf, pos += 2;
  EXPECT_EQ(crlf, 54u);
  EXPECT_EQ(lf, 54u);
  EXPECT_TRUE(t.ends_with("\r\n"));
  EXPECT_TRUE(t.starts_with("# 欢迎使用 Kestrelwin\r\n"));
  auto occurrences = [&](std::string_view needle) {
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string_view::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(occurrences("Kestrelwin"), 2u);
  EXPECT_EQ(occurrences(".torva/blobs/"), 2u);
}

TEST(Seed, NewProfileGetsWorkspaceDocumentAndText) {
  TempDir tmp;
  auto db = std::move(db::open_index_database(tmp.path())).value();
  std::string err;
  // Collects log lines in err, while the captured stderr must stay empty: with a sink set, nothing
  // is printed as well.
  auto previous = log::set_sink([&](log::Level level, std::string_view target, std::string_view message) {
    err += fmt::format("{} {} {}\n", static_cast<int>(level), target, message);
  });
  ::testing::internal::CaptureStderr();
  auto seeded = seed_default_workspace(*db, tmp.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Restored before the first ASSERT, which could leave the test early with the sink still
  // pointing at the local err.
  log::set_sink(previous);
  ASSERT_TRUE(seeded.ok());
  EXPECT_TRUE(*seeded);
  // The ids are generated, so they are read back by the columns the seed must have set, then used
  // to build the file's path and the log line.
  auto wid = *std::move(db->query_text(
                            "SELECT id FROM workspaces WHERE name = '默认空间' AND type = 'personal' AND icon = 'folder' "
                            "AND description = 'Kestrelwin 自动创建的默认工作空间'"))
                  .value();
  auto rid = *std::move(db->query_text("SELECT id FROM resources WHERE name = '欢迎使用.md' AND kind = 'file' AND "
                                       "mime_type = 'text/markdown' AND parent_id IS NULL"))
                  .value();
  EXPECT_EQ(read_file(tmp / "workspaces" / wid / ".torva" / "blobs" / rid / "欢迎使用.md"), WELCOME_MARKDOWN);
  EXPECT_EQ(err, "3 torva_explorer_lib::seed [seed] 默认空间已创建 wid=" + wid + " 欢迎文件 rid=" + rid + "\n");
  EXPECT_TRUE(holds_only_untouched_seed(*db, tmp.path()));
}

// An index with any workspace is not seeded: the result is false, not an error. The row alone,
// without a file on disk, already rules out an untouched seed.
TEST(Seed, IndexWithAWorkspaceIsLeftAlone) {
  TempDir tmp;
  auto db = std::move(db::open_index_database(tmp.path())).value();
  ASSERT_TRUE(db->execute_batch("INSERT INTO workspaces (id, name, type, section, manifest_path, created_at, updated_at, "
                                "locked) VALUES ('w', 'x', 'personal', 'workspaces', 'm', 't', 't', 1)")
                  .ok());
  ::testing::internal::CaptureStderr();
  auto seeded = seed_default_workspace(*db, tmp.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(seeded.ok());
  EXPECT_FALSE(*seeded);
  EXPECT_FALSE(holds_only_untouched_seed(*db, tmp.path()));
}

TEST(Seed, AnyOtherFileMeansTheProfileHoldsData) {
  TempDir tmp;
  auto db = std::move(db::open_index_database(tmp.path())).value();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(seed_default_workspace(*db, tmp.path()).ok());
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(holds_only_untouched_seed(*db, tmp.path()));
  // The stray file is empty and has no row in the index, so only a look through the folder can
  // find it.
  kw::testing::write_file(tmp / "workspaces" / "stray.txt", "");
  EXPECT_FALSE(holds_only_untouched_seed(*db, tmp.path()));
}

// Without the table the check for existing workspaces fails. The caller gets SQLite's own message,
// not a false that would read as "already has a workspace".
TEST(Seed, CountFailureIsReturned) {
  auto db = std::move(db::open_memory_database()).value();
  ASSERT_TRUE(db->execute_batch("DROP TABLE workspaces").ok());
  TempDir tmp;
  auto seeded = seed_default_workspace(*db, tmp.path());
  ASSERT_FALSE(seeded.ok());
  EXPECT_EQ(seeded.error().message, "no such table: workspaces");
}

}  // namespace
}  // namespace kw::seed
