// Copies into place: the one routine every copy of a person's file goes
// through, and the commands built on it (export, deep copy) when the disk
// fills up part-way, when names clash inside one export, and when another
// process swaps a link in for a temporary file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

#include "store/copy_faults.h"
#include "store/export_journal.h"
#include "store/files.h"
#include "store_fixture.h"

namespace kw::test {
namespace {

// Runs single-file copies, exports and deep copies, then checks that the destination and the
// command's answer agree on what was written. Where a fault is wanted, a test installs a fault
// object inside a block, runs the copy there, and inspects the result after the block, so that the
// fault no longer applies. The fault object has to outlive the InstalledCopyFaults built on it. In
// the export tests, import turns names and contents into resource ids, run exports those ids to
// one shared target folder, and the answer's counts and lists are compared with the folder's real
// entries.
std::string bytes_of(size_t size, char seed) {
  std::string out(size, '\0');
  // The i / 97 term shifts the pattern, so it repeats only after 23 * 97 = 2231 bytes, not after
  // 23. A copy that repeats or swaps 4096-byte blocks therefore differs from its source.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 13 + i / 97) % 23);
  return out;
}

TEST(CopyIntoPlace, AFailedCopyLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  std::string source = bytes_of(300 * 1024, 'a');
  write_text(dir / "source", source);
  struct Case {
    std::string label;
    std::optional<size_t> room;  // none: no fault
    bool target_there, replace;
    std::optional<std::errc> error;
  } cases[] = {
      {"a new file", std::nullopt, false, false, std::nullopt},
      {"over an old file", std::nullopt, true, true, std::nullopt},
      {"never over an old file unless asked", std::nullopt, true, false, std::errc::file_exists},
      {"the disk fills up part-way", 100 * 1024, true, true, std::errc::no_space_on_device},
      {"the disk fills up at the last byte", 300 * 1024 - 1, false, false, std::errc::no_space_on_device},
      {"the disk is full", 0, true, true, std::errc::no_space_on_device},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The label doubles as the folder's name, which gives each case a folder of its own. Labels
    // must therefore be distinct and hold no slash.
    fs::path folder = dir / c.label;
    fs::create_directories(folder);
    if (c.target_there) write_text(folder / "target", "old");
    std::error_code ec;
    {
      // The disk is declared before the faults that refer to it, so it is destroyed after them.
      // With no room given, both stay empty and the copy meets no fault.
      std::optional<store::DiskRoom> disk;
      std::optional<store::InstalledCopyFaults> faults;
      if (c.room) faults.emplace(disk.emplace(*c.room));
      ec = store::copy_file_whole(dir / "source", folder / "target", c.replace);
    }
    if (c.error) {
      // Comparing two error codes needs the same category as well as the same value, so the copy
      // has to report its errors in the generic category.
      EXPECT_EQ(ec, std::make_error_code(*c.error)) << ec.message();
      if (c.target_there) EXPECT_EQ(read_file(folder / "target"), "old");
      else EXPECT_FALSE(fs::exists(folder / "target"));
    } else {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(read_file(folder / "target"), source);
    }
    // Counts what the folder holds, so that a stray temporary file shows up. A refused copy over
    // an old file leaves 1 entry, a failed copy into an empty folder leaves 0, and a good copy
    // leaves 1.
    EXPECT_EQ(entries(folder).size(), c.target_there || !c.error ? 1u : 0u);
  }

  // A copy whose caller places it itself leaves nothing when it fails.
  store::DiskRoom disk(10);
  store::InstalledCopyFaults faults(disk);
  // Ten bytes of the 300 KiB fit, so the new file has been started when the copy fails and must be
  // removed again. Comparing with a plain errc matches by condition, whatever the code's category.
  EXPECT_EQ(store::copy_to_new_file(dir / "source", dir / "new"), std::errc::no_space_on_device);
  EXPECT_FALSE(fs::exists(dir / "new"));
}

class ExportInPlace : public ::testing::Test {
 protected:
  // The store is declared before ws, whose initializer makes a workspace in it. Swapping the two
  // would call into a store not yet built.
  Store s;
  TempDir out;
  std::string ws = s.workspace();

  // Imports the files in one command and returns the ids in the order of the answer.
  std::vector<std::string> import(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string list;
    for (const auto& [name, content] : files) list += (list.empty() ? "" : ",") + import_file(name, content);
    auto made = s.ok("import_resources", R"({"params":{"workspaceId":")" + ws + R"(","files":[)" + list + "]}}");
    std::vector<std::string> ids;
    for (const auto& n : made.as_array()) ids.push_back(str(n, "id"));
    return ids;
  }

  // Exports the ids to the out folder and returns the answer. Ids, path and policy go into the
  // JSON unescaped, so they must hold no quotes or backslashes. A file that cannot be written does
  // not fail the command: it is listed under "failed" in the answer.
  json::Value run(const std::vector<std::string>& ids, const std::string& policy) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
    return s.ok("export_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[)" + list +
                                        R"(],"targetDir":")" + out.path().string() + R"(","conflictPolicy":")" +
                                        policy + R"(","emitProgress":false})");
  }
};

TEST_F(ExportInPlace, OnlyFilesThatAreInTheTargetCountAsCopied) {
  // Five names the export makes alike, two of them the same name.
  auto ids = import({{"a:b.md", "one"}, {"a?b.md", "two"}, {"a|b.md", "three"}, {"a_b.md", "four"},
                     {"a_b.md", "five"}});
  // The counts below add up to five in each row, so an import that merged the two equal names
  // would upset all of them.
  ASSERT_EQ(ids.size(), 5u);
  struct Case {
    std::string policy;
    // A clash inside one export is a failure under "skip" too, not a skip: one file gets a_b.md
    // and the other four are reported as failed. Only "rename" finds places for all five.
    int64_t copied, skipped, renamed, failed;
    std::set<std::string> target;
  } cases[] = {
      {"overwrite", 1, 0, 0, 4, {"a_b.md"}},
      {"skip", 1, 0, 0, 4, {"a_b.md"}},
      {"rename", 1, 0, 4, 0, {"a_b.md", "a_b (1).md", "a_b (2).md", "a_b (3).md", "a_b (4).md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // Empties the target, so that a policy meets only the clashes among its own five files and not
    // what the policy before it wrote.
    for (const auto& name : entries(out.path())) fs::remove(out.path() / name);
    auto r = run(ids, c.policy);
    EXPECT_EQ(r.get("copied")->as_int(), c.copied);
    EXPECT_EQ(r.get("skipped")->as_int(), c.skipped);
    EXPECT_EQ(r.get("renamed")->as_int(), c.renamed);
    EXPECT_EQ(static_cast<int64_t>(r.get("failed")->as_array().size()), c.failed);
    EXPECT_EQ(entries(out.path()), c.target);
    // Every file counted as written holds what one resource holds, no two alike.
    std::set<std::string> texts;
    // Equal texts collapse in the set, so two files with the same content would make it smaller
    // than the list of names.
    for (const auto& name : c.target) texts.insert(read_file(out.path() / name));
    EXPECT_EQ(texts.size(), c.target.size());
    EXPECT_EQ(static_cast<int64_t>(c.target.size()), c.copied + c.renamed);
  }
  // Over a file that was there before, an overwrite still counts once, and
  // each file that found its place taken names the one that took it.
  auto again = run(ids, "overwrite");
  EXPECT_EQ(again.get("copied")->as_int(), 1);
  // The reason names the resource that took the place by its own name, a:b.md, not by the name
  // a_b.md it has in the folder.
  EXPECT_EQ(str(again.get("failed")->as_array()[0], "reason"), "与本次导出的「a:b.md」在目标文件夹中是同一个名字，未导出");
}

TEST_F(ExportInPlace, RenamedNamesFitAFolderEntry) {
  // With ".md" the name is 254 bytes, within the usual limit of 255 for a folder entry, but adding
  // " (1)" would make 258. The stem is therefore cut to 248: 248 + 4 + 3 = 255.
  std::string stem(251, 'n');
  auto ids = import({{stem + ".md", "first"}, {stem + ".md", "second"}});
  auto r = run(ids, "rename");
  EXPECT_EQ(r.get("copied")->as_int(), 1);
  EXPECT_EQ(r.get("renamed")->as_int(), 1);
  EXPECT_TRUE(r.get("failed")->as_array().empty());
  EXPECT_EQ(read_file(out.path() / (stem.substr(0, 248) + " (1).md")), "second");
}

// Puts a link to `victim` in place of each temporary file export makes, the
// moment it is made and before a byte is written, as another account that
// can write to the target folder can.
struct LinkPlanter : store::CopyFaults {
  fs::path victim;
  int planted = 0;
  void temp_made(const fs::path& folder, std::string_view temp_name) override {
    // Other temporary names are left alone, so the count covers only the export's own.
    if (!store::is_export_temp_name(temp_name)) return;
    fs::path temp = folder / temp_name;
    // A failed ASSERT returns from this hook and not from the test. The count then stays short,
    // which the test notices.
    ASSERT_EQ(::unlink(temp.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
    ++planted;
  }
};

TEST_F(ExportInPlace, ALinkPlantedForTheTemporaryFileIsNeverWrittenThrough) {
  TempDir elsewhere;
  fs::path victim = elsewhere.write("bashrc", "the person's own settings");
  // One name has an older file in the target and the other is new, so both ways into place meet a
  // planted link.
  auto ids = import({{"notes.md", "rm -rf ~"}, {"fresh.md", "new"}});
  write_text(out.path() / "notes.md", "the older export");
  LinkPlanter planter;
  planter.victim = victim;
  json::Value r;
  {
    store::InstalledCopyFaults faults(planter);
    r = run(ids, "overwrite");
  }
  EXPECT_EQ(planter.planted, 2);
  EXPECT_EQ(read_file(victim), "the person's own settings");
  EXPECT_EQ(r.get("copied")->as_int(), 0);
  ASSERT_EQ(r.get("failed")->as_array().size(), 2u);
  EXPECT_EQ(read_file(out.path() / "notes.md"), "the older export");
  struct stat st {};
  // Reading the file follows links, so its content alone cannot show that it is still a regular
  // file. lstat looks at the entry itself.
  ASSERT_EQ(::lstat((out.path() / "notes.md").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // symlink_status does not follow links, so even a link pointing nowhere would count as an entry
  // here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out.path() / "fresh.md")));
}

TEST_F(ExportInPlace, AFullTargetSaysSoAndKeepsTheOlderFile) {
  auto ids = import({{"report.md", bytes_of(64 * 1024, 'r')}});
  write_text(out.path() / "report.md", "older");
  json::Value r;
  {
    // Only 1000 of the 65536 bytes fit, so the write stops after it has begun.
    store::DiskRoom disk(1000);
    store::InstalledCopyFaults faults(disk);
    r = run(ids, "overwrite");
  }
  EXPECT_EQ(r.get("copied")->as_int(), 0);
  ASSERT_EQ(r.get("failed")->as_array().size(), 1u);
  EXPECT_EQ(str(r.get("failed")->as_array()[0], "reason"), "目标磁盘已满");
  EXPECT_EQ(read_file(out.path() / "report.md"), "older");
  EXPECT_EQ(entries(out.path()), std::set<std::string>{"report.md"});
}

// A drive that goes bad part-way through an export: it refuses the steps
// it is told to with an I/O error, and takes `room` more bytes.
struct BadDrive : store::CopyFaults {
  std::set<Step> refused;
  // As good as unlimited, so a test that only refuses steps never runs out of room.
  size_t left = SIZE_MAX;
  // Grants what is left when more is wanted. With 1000 left, a request for 4096 gets 1000 and the
  // next one gets 0, which is how the drive appears full.
  size_t room(size_t want) override {
    size_t taken = std::min(want, left);
    left -= taken;
    return taken;
  }
  std::error_code refuse(Step step) override {
    return refused.count(step) ? std::make_error_code(std::errc::io_error) : std::error_code();
  }
};

TEST_F(ExportInPlace, AnAnswerSaysWhatTheTargetHoldsWhenTheDriveRefusesASync) {
  auto ids = import({{"report.md", "new text"}});
  struct Case {
    std::string label;
    // The files are synced before they are renamed into place, so a refusal there still leaves the
    // older file and counts nothing as copied.
    store::CopyFaults::Step refused;
    int64_t copied;
    std::string failure, warning, held;
  } cases[] = {
      {"the written files' sync", store::CopyFaults::Step::SyncFiles, 0, "fs::copy: Input/output error", "", "older"},
      // Renamed into place, the old file is gone: the new one is counted,
      // and the answer says the drive did not confirm it.
      {"the folders' sync after the renames", store::CopyFaults::Step::SyncFolders, 1, "",
       "in place, but the drive did not confirm it was saved: Input/output error", "new text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_text(out.path() / "report.md", "older");
    json::Value r;
    {
      BadDrive drive;
      drive.refused = {c.refused};
      store::InstalledCopyFaults faults(drive);
      r = run(ids, "overwrite");
    }
    EXPECT_EQ(r.get("copied")->as_int(), c.copied);
    const auto& failed = r.get("failed")->as_array();
    EXPECT_EQ(failed.empty() ? "" : str(failed[0], "reason"), c.failure);
    const auto& warnings = r.get("warnings")->as_array();
    EXPECT_EQ(warnings.empty() ? "" : str(warnings[0], "reason"), c.warning);
    if (!warnings.empty()) EXPECT_EQ(str(warnings[0], "relPath"), "report.md");
    EXPECT_EQ(read_file(out.path() / "report.md"), c.held);
    EXPECT_EQ(entries(out.path()), std::set<std::string>{"report.md"});
    // With no temporary file left behind there is nothing to clean up later, so the journal has to
    // be gone even when a sync was refused.
    EXPECT_TRUE(entries(s.profile_dir() / store::kExportJournalsDir).empty());
  }
}

TEST_F(ExportInPlace, ATemporaryFileLeftOnTheDriveIsNamedAndGoesOnceItCan) {
  auto ids = import({{"report.md", bytes_of(64 * 1024, 'r')}});
  fs::path journals = s.profile_dir() / store::kExportJournalsDir;
  // The drive fills up, then turns read-only before the temporary file can
  // be removed; it is removed at the next start, or at the next export to
  // the same target.
  for (bool at_next_start : {true, false}) {
    SCOPED_TRACE(at_next_start ? "at the next start" : "at the next export");
    write_text(out.path() / "report.md", "older");
    json::Value r;
    {
      BadDrive drive;
      drive.left = 1000;
      // Running out of room makes the copy fail, and refusing the removal keeps its temporary file
      // on the drive. Both are needed to get a leftover.
      drive.refused = {store::CopyFaults::Step::RemoveTemp};
      store::InstalledCopyFaults faults(drive);
      r = run(ids, "overwrite");
    }
    EXPECT_EQ(r.get("copied")->as_int(), 0);
    ASSERT_EQ(r.get("failed")->as_array().size(), 1u);
    ASSERT_EQ(r.get("leftovers")->as_array().size(), 1u);
    fs::path left = r.get("leftovers")->as_array()[0].as_string();
    EXPECT_EQ(left.parent_path(), out.path());
    EXPECT_TRUE(store::is_export_temp_name(left.filename().native())) << left;
    EXPECT_TRUE(fs::exists(left));
    EXPECT_EQ(entries(journals).size(), 1u);
    // While the drive is not plugged in, its folder is not there: the
    // journal keeps the entry.
    fs::path away = out.path().string() + "-away";
    fs::rename(out.path(), away);
    // Dropping the entry because its folder is absent would leave the temporary file on the drive
    // for good once it is plugged in again.
    EXPECT_EQ(store::remove_export_leftovers(s.profile_dir()), 0u);
    EXPECT_EQ(entries(journals).size(), 1u);
    fs::rename(away, out.path());
    if (at_next_start) {
      EXPECT_EQ(store::remove_export_leftovers(s.profile_dir()), 1u);
    } else {
      auto again = run(ids, "overwrite");
      EXPECT_EQ(again.get("copied")->as_int(), 1);
      // The second export clears the earlier leftover through the journal and must not report it
      // again as its own.
      EXPECT_TRUE(again.get("leftovers")->as_array().empty());
      EXPECT_EQ(read_file(out.path() / "report.md"), bytes_of(64 * 1024, 'r'));
    }
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(entries(out.path()), std::set<std::string>{"report.md"});
    EXPECT_TRUE(entries(journals).empty());
  }
}

TEST_F(ExportInPlace, NewFilesFollowTheUmask) {
  auto ids = import({{"notes.md", "text"}});
  for (mode_t mask : {077, 022, 002}) {
    SCOPED_TRACE(mask);
    for (const auto& name : entries(out.path())) fs::remove(out.path() / name);
    // The umask belongs to the whole process, so it is put back right after the export, before any
    // check can end the test.
    mode_t before = ::umask(mask);
    auto r = run(ids, "overwrite");
    ::umask(before);
    EXPECT_EQ(r.get("copied")->as_int(), 1);
    struct stat st {};
    ASSERT_EQ(::stat((out.path() / "notes.md").c_str(), &st), 0);
    // A mask of 077 gives 0600, 022 gives 0644 and 002 gives 0664.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

TEST(DeepCopyInPlace, ACopyThatRunsOutOfSpaceAddsNothing) {
  Store s;
  std::string ws = s.workspace();
  std::string folder = s.create_id(ws, "f", "folder");
  std::vector<std::string> files;
  for (const char* name : {"a.docx", "b.docx", "c.docx"}) {
    files.push_back(s.create_id(ws, name, "file", folder));
    write_text(s.ws_dir(ws) / ".torva/blobs" / files.back() / name, bytes_of(40 * 1024, name[0]));
  }
  int64_t rows = s.count("SELECT COUNT(*) FROM resources");
  auto blobs = entries(s.ws_dir(ws) / ".torva/blobs");
  std::string failure;
  {
    // The three files need 120 KiB, so the room runs out before all of them are copied, and copies
    // already finished have to be undone too.
    store::DiskRoom disk(100 * 1024);
    store::InstalledCopyFaults faults(disk);
    failure = s.fail("deep_copy_resource", R"({"params":{"resourceId":")" + folder + R"(","targetWorkspaceId":")" +
                                               ws + R"(","targetName":"f copy"}})");
  }
  EXPECT_EQ(failure, "io: No space left on device");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM resources"), rows);
  EXPECT_EQ(entries(s.ws_dir(ws) / ".torva/blobs"), blobs);
  for (size_t i = 0; i < files.size(); ++i) {
    std::string name = std::string(1, static_cast<char>('a' + i)) + ".docx";
    EXPECT_EQ(read_file(s.ws_dir(ws) / ".torva/blobs" / files[i] / name), bytes_of(40 * 1024, name[0]));
  }
}

TEST(DeepCopyInPlace, ACopyUnderANewNameOfAnEditedDocumentReads) {
  Store s;
  std::string ws = s.workspace();
  std::string id = s.create_id(ws, "report.docx", "file");
  fs::path blob_dir = s.ws_dir(ws) / ".torva/blobs" / id;
  write_text(blob_dir / "report.docx", "edited twice");
  // What two edits leave beside the document.
  write_text(blob_dir / "report.bak-1700000000000.docx", "original");
  write_text(blob_dir / "report.bak-1700000000001.docx", "edited once");
  struct Case {
    // The row keeps the name as asked for, while the stored file has characters such as the colon
    // replaced.
    std::string target_name, stored_name;
  } cases[] = {
      {"copy of report.docx", "copy of report.docx"},
      {"report copy.docx ", "report copy.docx "},  // kept as given, as create keeps it
      {"a:b.docx", "a_b.docx"},
  };
  TempDir out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target_name);
    auto copy = s.ok("deep_copy_resource", R"({"params":{"resourceId":")" + id + R"(","targetWorkspaceId":")" + ws +
                                                R"(","targetName":")" + c.target_name + R"("}})");
    EXPECT_EQ(str(copy, "name"), c.target_name);
    std::string copy_id = str(copy, "id");
    // The copy holds the current document alone: neither backup comes along, and the file has its
    // new name, not the source's.
    EXPECT_EQ(entries(s.ws_dir(ws) / ".torva/blobs" / copy_id), std::set<std::string>{c.stored_name});
    // One target folder serves all cases. Their stored names differ, so "skip" finds no file from
    // an earlier case.
    auto exported = s.ok("export_resources", R"({"workspaceId":")" + ws + R"(","resourceIds":[")" + copy_id +
                                                 R"("],"targetDir":")" + out.path().string() +
                                                 R"(","conflictPolicy":"skip","emitProgress":false})");
    EXPECT_EQ(exported.get("copied")->as_int(), 1) << json::to_text(exported);
    EXPECT_EQ(read_file(out.path() / c.stored_name), "edited twice");
  }
  // The source still has its document and both backups.
  EXPECT_EQ(entries(blob_dir).size(), 3u);
}

}  // namespace
}  // namespace kw::test
