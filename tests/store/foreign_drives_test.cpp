// Export onto drives whose names follow rules of their own: exFAT folds the
// case of names, FAT too and holds files up to 4 GiB; a plain folder of the
// computer's disk takes the same table, where only the names the store
// makes alike (a:b and a?b both become a_b) clash. Every stored file is in
// the target, renamed, or named in `failed`, and the counts are what the
// target holds.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "store/copy_faults.h"
#include "store/export_journal.h"
#include "store_fixture.h"
#include "support/drive_mount.h"

namespace kw::test {
namespace {

using kw::testing::DriveMount;

void empty_folder(const fs::path& dir) {
  for (const auto& name : entries(dir)) fs::remove_all(dir / name);
}

// Case twins, NFC and NFD spellings of one name, names the store makes
// alike, the same name twice, and one name nothing clashes with.
const std::vector<std::pair<std::string, std::string>> kTwins = {
    {"Report.docx", "upper"},  {"report.docx", "lower"},     {"caf\xc3\xa9.txt", "nfc"}, {"cafe\xcc\x81.txt", "nfd"},
    {"a:b.md", "colon"},       {"a?b.md", "question mark"},  {"same.md", "first"},       {"same.md", "second"},
    {"notes.md", "alone"},
};

class ForeignDrive : public ::testing::Test {
 protected:
  TempDir images;
  TempDir out;
  std::optional<DriveMount> drive;
  std::optional<Store> s;
  std::string ws;

  // The drive first: the mount namespace is taken before the store starts
  // any thread.
  void mount(std::optional<DriveMount::Kind> kind) {
    if (kind) drive.emplace(*kind, images / "drive.img", out.path());
    s.emplace();
    ws = s->workspace();
  }

  std::vector<std::string> import(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string list;
    for (const auto& [name, content] : files) list += (list.empty() ? "" : ",") + import_file(name, content);
    auto made = s->ok("import_resources", R"({"params":{"workspaceId":")" + ws + R"(","files":[)" + list + "]}}");
    std::vector<std::string> ids;
    for (const auto& n : made.as_array()) ids.push_back(str(n, "id"));
    return ids;
  }

  json::Value run(const std::vector<std::string>& ids, const std::string& policy) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
    return s->ok("export_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[)" + list + R"(],"targetDir":")" +
                                         out.path().string() + R"(","conflictPolicy":")" + policy +
                                         R"(","emitProgress":false})");
  }

  // The answer agrees with the target: each file counted as copied or
  // renamed is there with one stored file's text, no two alike; each other
  // file is skipped or named with a reason.
  void expect_counts_are_the_target(const json::Value& r, size_t total, bool target_was_empty) {
    auto n = [&](const char* key) { return static_cast<size_t>(r.get(key)->as_int()); };
    const auto& failed = r.get("failed")->as_array();
    EXPECT_EQ(n("copied") + n("renamed") + n("skipped") + failed.size(), total) << json::to_text(r);
    auto names = entries(out.path());
    std::set<std::string> texts;
    for (const auto& name : names) {
      EXPECT_FALSE(store::is_export_temp_name(name)) << name;
      texts.insert(read_file(out.path() / name));
    }
    EXPECT_EQ(texts.size(), names.size()) << "two names of the target hold one text";
    for (const auto& f : failed) EXPECT_FALSE(str(f, "reason").empty());
    if (!target_was_empty) return;
    EXPECT_EQ(n("skipped"), 0u) << json::to_text(r);
    EXPECT_EQ(n("copied") + n("renamed"), names.size()) << json::to_text(r);
  }

  void policies_keep_every_file() {
    auto ids = import(kTwins);
    ASSERT_EQ(ids.size(), kTwins.size());
    std::set<std::string> stored;
    for (const auto& [name, text] : kTwins) stored.insert(text);
    for (const std::string policy : {"skip", "overwrite", "rename"}) {
      SCOPED_TRACE(policy);
      empty_folder(out.path());
      auto r = run(ids, policy);
      expect_counts_are_the_target(r, kTwins.size(), true);
      // A clash inside one export names the file that took the place.
      for (const auto& f : r.get("failed")->as_array())
        EXPECT_EQ(str(f, "reason").rfind("与本次导出的「", 0), 0u) << str(f, "reason");
      if (policy == "rename") {
        EXPECT_TRUE(r.get("failed")->as_array().empty());
        std::set<std::string> texts;
        for (const auto& name : entries(out.path())) texts.insert(read_file(out.path() / name));
        EXPECT_EQ(texts, stored);
      }
    }
    // Over what the rename left: every place was held before this export.
    auto names_before = entries(out.path());
    auto again = run(ids, "skip");
    EXPECT_EQ(again.get("skipped")->as_int(), static_cast<int64_t>(kTwins.size()));
    EXPECT_EQ(entries(out.path()), names_before);
    // Overwriting them replaces each place once and never a file this
    // export wrote.
    auto over = run(ids, "overwrite");
    expect_counts_are_the_target(over, kTwins.size(), false);
    EXPECT_EQ(over.get("skipped")->as_int(), 0);
  }
};

TEST_F(ForeignDrive, TwinsOnAPlainFolderArePlacedOrNamed) {
  mount(std::nullopt);
  policies_keep_every_file();
  // Names the store makes alike, under skip: the second is no file the
  // target held before, so it is named, not skipped.
  empty_folder(out.path());
  auto r = run(import({{"x:y.md", "one"}, {"x?y.md", "two"}}), "skip");
  EXPECT_EQ(r.get("copied")->as_int(), 1);
  EXPECT_EQ(r.get("skipped")->as_int(), 0);
  ASSERT_EQ(r.get("failed")->as_array().size(), 1u);
  EXPECT_EQ(str(r.get("failed")->as_array()[0], "relPath"), "x?y.md");
  EXPECT_EQ(str(r.get("failed")->as_array()[0], "reason"), "与本次导出的「x:y.md」在目标文件夹中是同一个名字，未导出");
}

TEST_F(ForeignDrive, TwinsOnADriveThatFoldsCaseArePlacedOrNamed) {
  mount(DriveMount::Kind::Exfat);
  if (!drive->mounted()) GTEST_SKIP() << drive->why();
  policies_keep_every_file();
}

TEST_F(ForeignDrive, AFileOverFourGibibytesToFatIsRefusedBeforeAByteIsWritten) {
  mount(DriveMount::Kind::Fat);
  if (!drive->mounted()) GTEST_SKIP() << drive->why();
  auto ids = import({{"disk.iso", "x"}, {"small.txt", "fits"}});
  // The stored file grown one byte past what FAT holds, without writing it.
  fs::resize_file(s->ws_dir(ws) / ".torva/blobs" / ids[0] / "disk.iso", uintmax_t{1} << 32);
  auto r = run(ids, "overwrite");
  EXPECT_EQ(r.get("copied")->as_int(), 1);
  ASSERT_EQ(r.get("failed")->as_array().size(), 1u);
  EXPECT_EQ(str(r.get("failed")->as_array()[0], "relPath"), "disk.iso");
  EXPECT_EQ(str(r.get("failed")->as_array()[0], "reason"), "这个磁盘只能存放不超过 4 GiB 的文件");
  EXPECT_EQ(entries(out.path()), std::set<std::string>{"small.txt"});
}

// Counts the temporary files export makes, and pulls the drive out once
// the `at`-th is made.
struct PullAt : store::CopyFaults {
  const DriveMount* drive = nullptr;
  int at = 0, made = 0;
  void temp_made(const fs::path&, std::string_view temp_name) override {
    if (store::is_export_temp_name(temp_name) && ++made == at) EXPECT_TRUE(drive->pull());
  }
};

TEST_F(ForeignDrive, ADrivePulledOutOrReadOnlyIsSaidOnceAndNothingMoreIsTried) {
  for (auto kind : {DriveMount::Kind::Exfat, DriveMount::Kind::ReadOnlyFat}) {
    bool pulled = kind == DriveMount::Kind::Exfat;
    SCOPED_TRACE(pulled ? "pulled out" : "read-only");
    drive.reset();
    s.reset();
    mount(kind);
    if (!drive->mounted()) GTEST_SKIP() << drive->why();
    auto ids = import({{"a.md", "1"}, {"b.md", "2"}, {"c.md", "3"}, {"d.md", "4"}});
    PullAt faults;
    faults.drive = &*drive;
    faults.at = pulled ? 2 : 0;
    json::Value r;
    {
      store::InstalledCopyFaults installed(faults);
      r = run(ids, "rename");
    }
    // The first file was written but not yet placed with its batch when
    // the drive went, so it is not on the drive either.
    EXPECT_EQ(r.get("copied")->as_int(), 0);
    const auto& failed = r.get("failed")->as_array();
    ASSERT_EQ(failed.size(), 4u);
    for (const auto& f : failed) EXPECT_EQ(str(f, "reason"), pulled ? "目标磁盘已被移除" : "目标磁盘是只读的");
    // No file was tried once the drive was gone.
    EXPECT_EQ(faults.made, pulled ? 2 : 0);
  }
}

}  // namespace
}  // namespace kw::test
