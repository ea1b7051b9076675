/*
 * Exercises listing and restoring the backups that lie beside an office document, through the
 * profile fixture's folder and database. A test adds a document, plants files with chosen names
 * and times in its blob folder, calls list or restore, and compares the JSON or the error text.
 * Names carry the meaning: the document's stem followed by .bak- marks a backup, and .pre-restore-
 * marks the copy taken before a restore. Each test works on a fixture of its own, so nothing
 * carries over between them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "common/time.h"
#include "office/office_fixture.h"

namespace kw::office {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::OfficeProfile;
using kw::testing::read_file;
using kw::testing::write_file;

void set_mtime(const fs::path& p, int64_t unix_seconds) {
  // The file clock may count from another epoch than the system clock, so Unix seconds are
  // converted before they can serve as a file time.
  auto t = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)));
  fs::last_write_time(p, t);
}

struct Recovery : ::testing::Test {
  OfficeProfile profile;

  Answer list(const std::string& id) { return profile.list_backups(id); }
  Answer restore(const std::string& id, const std::string& backup) { return profile.restore_backup(id, backup); }
  // Reads the row straight from the database, so a restore's effect on the index is seen without
  // going through the commands. A null size comes back as -1, which no file size equals. The id
  // must exist, since the columns are read from the row that step found.
  std::pair<int64_t, std::string> index_size_and_time(const std::string& id) {
    auto stmt = profile.db().prepare("SELECT size_bytes, updated_at FROM resources WHERE id = ?1");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->bind_all({sqlite::param(id)}).ok());
    EXPECT_TRUE(*stmt->step());
    return {stmt->get_opt_int(0).value_or(-1), stmt->get_text(1)};
  }
};

TEST_F(Recovery, ListsBackupsNewestFirst) {
  std::string id = profile.add_file("Report.docx", "current");
  auto dir = profile.blob_dir(id);
  write_file(dir / "Report.bak-2000.docx", "older by time");
  write_file(dir / "Report.bak-1000.docx", "newer by time");
  write_file(dir / "Report.bak-old", "no extension");
  write_file(dir / "Report.pre-restore-5.docx", "snapshot");
  write_file(dir / "Other.bak-1.docx", "other");
  // A backup whose copy was cut short: under its temporary name, not one yet.
  write_file(dir / "Report.bak-3000.docx:kw-tmp--0f3c", "torn");
  // Names and times disagree: bak-2000 gets the earlier time and bak-1000 the later one. Seeing
  // bak-1000 first in the list shows that the file time outranks the number in the name.
  set_mtime(dir / "Report.bak-2000.docx", 1700000000);
  set_mtime(dir / "Report.bak-1000.docx", 1800000000);
  set_mtime(dir / "Report.bak-old", 1600000000);
  // Of the six planted files three are listed. The snapshot, the file with another stem and the
  // torn copy are left out, as is the document itself.
  EXPECT_EQ(list(id).body,
            R"({"originalFileName":"Report.docx","backups":[)"
            R"({"fileName":"Report.bak-1000.docx","sizeBytes":13,"modifiedAt":"2027-01-15T08:00:00Z"},)"
            R"({"fileName":"Report.bak-2000.docx","sizeBytes":13,"modifiedAt":"2023-11-14T22:13:20Z"},)"
            R"({"fileName":"Report.bak-old","sizeBytes":12,"modifiedAt":"2020-09-13T12:26:40Z"}]})");
}

TEST_F(Recovery, BackupsOfOneSecondAreListedByTheMillisecondsInTheirNames) {
  std::string id = profile.add_file("Report.docx", "current");
  auto dir = profile.blob_dir(id);
  // Named in no order the listing could follow by chance.
  const char* names[] = {"Report.bak-1700000000100.docx",   "Report.bak-old",
                         "Report.bak-1700000000500-1.docx", "Report.bak-1700000000900.docx",
                         "Report.bak-99.docx",              "Report.bak-1700000000500.docx",
                         "Report.bak-1700000000500-2.docx", "Report.bak-1700000000050.docx",
                         "Report.bak-7x.docx"};
  for (const char* n : names) {
    write_file(dir / n, "x");
    // All nine names share one file time, so their order can come from the names alone.
    set_mtime(dir / n, 1700000000);
  }
  // The smallest stamp gets a file time one second later. It must come first, which shows that
  // stamps only decide between files of the same second.
  write_file(dir / "Report.bak-1.docx", "x");
  set_mtime(dir / "Report.bak-1.docx", 1700000001);
  Answer a = list(id);
  ASSERT_TRUE(a.ok) << a.body;
  auto v = json::parse(a.body);
  std::vector<std::string> order;
  for (const auto& b : v->get("backups")->as_array()) order.push_back(b.get("fileName")->as_string());
  // Nine names and the later one make ten. The size is asserted first because the slices below
  // step eight elements past the beginning.
  ASSERT_EQ(order.size(), 10u);
  std::vector<std::string> stamped(order.begin(), order.begin() + 8);
  // Stamps compare as numbers: as text, 99 would rank above 1700000000900, but here it is last. At
  // an equal stamp the higher suffix is newer, so 500-2 precedes 500-1, and the name without a
  // suffix follows.
  EXPECT_EQ(stamped, (std::vector<std::string>{"Report.bak-1.docx", "Report.bak-1700000000900.docx",
                                               "Report.bak-1700000000500-2.docx", "Report.bak-1700000000500-1.docx",
                                               "Report.bak-1700000000500.docx", "Report.bak-1700000000100.docx",
                                               "Report.bak-1700000000050.docx", "Report.bak-99.docx"}));
  // Names without a stamp come last, in the folder's order.
  std::set<std::string> rest(order.begin() + 8, order.end());
  // Compared as a set because the order of these two is not fixed. 7x begins with a digit but is
  // not a number as a whole, so it counts as no stamp.
  EXPECT_EQ(rest, (std::set<std::string>{"Report.bak-old", "Report.bak-7x.docx"}));
}

TEST_F(Recovery, ListWithoutBlobFolderIsEmptyAndUnknownResourceFails) {
  std::string id = profile.add_file("Q1:plan?.docx", "x");
  // With the folder gone the name still comes from the resource's record, with its colon and
  // question mark turned into underscores, and the list is empty and not an error.
  fs::remove_all(profile.blob_dir(id));
  EXPECT_EQ(list(id).body, R"({"originalFileName":"Q1_plan_.docx","backups":[]})");
  Answer missing = list("nope");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.body, "找不到资源: Query returned no rows");
}

TEST_F(Recovery, RefusedNamesChangeNothing) {
  std::string id = profile.add_file("Report.docx", "current");
  auto dir = profile.blob_dir(id);
  write_file(dir / "Report.bak-1.docx", "backup");
  write_file(profile.profile_dir() / "x", "outside");
  std::string readme = profile.add_file("README", "current");
  write_file(profile.blob_dir(readme) / "README.bak-1:kw-tmp--0f3c", "torn");
  // The rows also show which check answers first. "../x" lacks the stem as well, yet is refused
  // for its path characters, and Report.bak-1.xlsx does not exist, yet its extension is named. Two
  // dots in a row are refused even without a separator.
  struct Case {
    std::string name, error;
  } cases[] = {
      {"../x", "backupFileName 含非法路径字符"},
      {"Report.bak-1..docx", "backupFileName 含非法路径字符"},
      {"sub/Report.bak-1.docx", "backupFileName 含非法路径字符"},
      {"sub\\\\Report.bak-1.docx", "backupFileName 含非法路径字符"},
      {"Other.bak-1.docx", "backupFileName 必须以 `Report.bak-` 开头,当前: Other.bak-1.docx"},
      {"Report.bak-1.xlsx", "backupFileName 必须以 `.docx` 结尾,当前: Report.bak-1.xlsx"},
      {"Report.bak-9.docx", ".bak 文件不存在: Report.bak-9.docx"},
  };
  for (const auto& c : cases) {
    Answer a = restore(id, c.name);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.body, c.error);
  }
  EXPECT_EQ(read_file(profile.blob(id, "Report.docx")), "current");
  // The two entries are the document and its one real backup; a snapshot would make three.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2u);  // no snapshot was taken
  // A backup still being copied is none, even where no extension is asked for.
  EXPECT_EQ(restore(readme, "README.bak-1:kw-tmp--0f3c").body,
            ".bak 文件不存在: README.bak-1:kw-tmp--0f3c");
  EXPECT_EQ(read_file(profile.blob(readme, "README")), "current");
}

TEST_F(Recovery, RestoreSnapshotsCopiesAndUpdatesTheIndex) {
  std::string id = profile.add_file("Report.docx", "current content");
  auto dir = profile.blob_dir(id);
  write_file(dir / "Report.bak-1.docx", "old");
  // Compared as text with updated_at below, which gives the order in time only while both use the
  // same fixed-width UTC form.
  std::string before = now_utc_seconds();
  Answer a = restore(id, "Report.bak-1.docx");
  ASSERT_TRUE(a.ok) << a.body;
  auto v = json::parse(a.body);
  // The snapshot's name is not known beforehand, so it is taken from the reply and then used to
  // build the whole expected body and to find the file.
  std::string snapshot = v->get("preRestoreSnapshot")->as_string();
  EXPECT_TRUE(snapshot.starts_with("Report.pre-restore-") && snapshot.ends_with(".docx")) << snapshot;
  EXPECT_EQ(a.body, R"({"restored":true,"preRestoreSnapshot":")" + snapshot + R"(","bytesRestored":3})");
  EXPECT_EQ(read_file(dir / snapshot), "current content");
  EXPECT_EQ(read_file(profile.blob(id, "Report.docx")), "old");
  // The backup must survive: a restore copies it over the document and does not move it, so the
  // same backup can be restored again.
  EXPECT_EQ(read_file(dir / "Report.bak-1.docx"), "old");
  auto [size, time] = index_size_and_time(id);
  EXPECT_EQ(size, 3);
  EXPECT_GE(time, before);
  // The snapshot is not a backup, so it is not listed.
  EXPECT_EQ(list(id).body.find("pre-restore"), std::string::npos);
}

TEST_F(Recovery, RestoreOverAMissingFileTakesNoSnapshot) {
  std::string id = profile.add_file("README", "x");
  auto dir = profile.blob_dir(id);
  fs::remove(profile.blob(id, "README"));
  write_file(dir / "README.bak-anything", "restored");
  Answer a = restore(id, "README.bak-anything");
  EXPECT_EQ(a.body, R"({"restored":true,"preRestoreSnapshot":null,"bytesRestored":8})");
  EXPECT_EQ(read_file(profile.blob(id, "README")), "restored");
  // The first restore put the document back, so this time there is something to keep and a
  // snapshot is named.
  Answer again = restore(id, "README.bak-anything");
  auto v = json::parse(again.body);
  EXPECT_TRUE(v->get("preRestoreSnapshot")->as_string().starts_with("README.pre-restore-"));
  // The search starts at 7, just past "README.", so it finds only a further dot. None may follow,
  // because the document has no extension to carry over.
  EXPECT_EQ(v->get("preRestoreSnapshot")->as_string().find('.', 7), std::string::npos);
}

TEST_F(Recovery, SignedOutCallsAreRefused) {
  *profile.app.try_state<ProfileState>()->dir.lock().value() = std::nullopt;
  // Neither "x" nor "y" names anything that exists, so this answer also shows that the sign-in is
  // checked before the resource is looked up.
  EXPECT_EQ(list("x").body, "请先登录后再操作本地文件");
  EXPECT_EQ(restore("x", "y").body, "请先登录后再操作本地文件");
}

}  // namespace
}  // namespace kw::office
