// Office changes on a disk that fills up part-way through a copy (the
// store's copy faults), on names at the edge of what a folder entry holds,
// and after renames: the document and every listed backup stay whole, and
// every answer that did not do its work says so.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/unicode_text.h"
#include "office/office_fixture.h"
#include "store/copy_faults.h"
#include "store/resources.h"

namespace kw::office {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::DocWrightEnv;
using testing::FakeDocWright;
using testing::OfficeProfile;
using kw::testing::read_file;
using kw::testing::write_file;

// Bytes that no prefix of stands for the whole.
std::string document_bytes(size_t size) {
  std::string out(size, '\0');
  // The step of 7 repeats after 26 bytes, and i / 251 shifts the pattern by one letter per block:
  // byte 251 is 'Q', where the plain step would give 'P'. A copy with a piece missing or moved
  // therefore differs from the whole.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
  return out;
}

constexpr size_t kDocumentSize = 96 * 1024;
// The hit's text is the "abc" that edit() and format() search for, so the query stage finds a
// match and the command goes on to its backup and batch stages.
constexpr const char* kOneHit = R"({"data":{"results":[{"path":"/p[1]","text":"abc"}]}})";

struct FullDisk : ::testing::Test {
  OfficeProfile profile;
  FakeDocWright fake;
  // Built from fake.exe(), so it has to stay declared after fake; on the way out the variable is
  // unset before the script's folder is removed.
  DocWrightEnv env{fake.exe()};
  std::string original = document_bytes(kDocumentSize);

  Answer edit(const std::string& id) {
    return profile.call("edit_office_document", R"({"workspaceId":")" + profile.workspace + R"(","resourceId":")" +
                                                    id + R"(","operation":"find_replace","findText":"abc"})");
  }
  Answer format(const std::string& id) {
    return profile.call("format_office_document", R"({"params":{"workspaceId":")" + profile.workspace +
                                                      R"(","resourceId":")" + id +
                                                      R"(","findText":"abc","fontSize":14}})");
  }
  Answer restore(const std::string& id, const std::string& backup) { return profile.restore_backup(id, backup); }
  // Returns the names in the order the command gave them. The rename test compares that order, so
  // nothing is sorted here.
  std::vector<std::string> listed(const std::string& id) {
    Answer a = profile.list_backups(id);
    EXPECT_TRUE(a.ok) << a.body;
    std::vector<std::string> out;
    auto v = json::parse(a.body);
    for (const auto& b : v->get("backups")->as_array()) out.push_back(b.get("fileName")->as_string());
    return out;
  }
  // Every entry of the document's folder but the document: backups and
  // snapshots, never a temporary file.
  std::vector<std::string> beside(const std::string& id, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(profile.blob_dir(id))) {
      std::string n = e.path().filename().string();
      EXPECT_FALSE(store::is_temp_file_name(n)) << n;
      // The document's entry carries the sanitized name, as in profile.blob(); comparing with the
      // raw name could count the document among its own backups.
      if (n != store::sanitize_file_name(name)) out.push_back(n);
    }
    return out;
  }
  // Holds only where no change reached the document. An empty listing passes the loop, so callers
  // check the number of backups separately.
  void expect_whole(const std::string& id, const std::string& name) {
    EXPECT_EQ(read_file(profile.blob(id, name)), original) << name;
    for (const auto& b : listed(id)) EXPECT_EQ(read_file(profile.blob_dir(id) / b), original) << b;
  }
};

// The room is spent by the store's copies in turn: first the backup, then the copy back. With
// 131072 bytes, a backup of 98304 leaves 32768, too little to copy the document back. With 49152
// bytes the backup itself fails.
TEST_F(FullDisk, AChangeThatRunsOutOfSpaceLeavesTheDocumentAndItsBackupsWhole) {
  struct Case {
    std::string label;
    size_t room;                 // bytes the disk takes before it is full
    bool tool_writes;            // the tool cut the document before it failed
    std::string reason;          // of the answer
    // Also true when the tool failed without touching the document: it already holds its old
    // content, so no second copy has to fit on the disk.
    bool restored;
    bool unchanged;
    size_t backups_listed;
  } cases[] = {
      {"the backup is cut short", kDocumentSize / 2, false, "backup_failed", false, false, 0},
      {"the tool fails without touching the document: no copy is kept of it", kDocumentSize + kDocumentSize / 3,
       false, "batch_top_level_error", true, true, 0},
      {"the tool cut the document and the copy back is cut short", kDocumentSize + kDocumentSize / 3, true,
       "batch_top_level_error", false, false, 1},
      {"no room at all", 0, false, "backup_failed", false, false, 0},
  };
  fake.reply("query", kOneHit);
  // The tool fails as it does on a full disk.
  fake.reply("batch", R"({"success":false,"error":"docwright-SzKiuA: No space left on device"})", 1);
  for (bool formatting : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + (formatting ? " (format)" : " (edit)"));
      // Written anew for each case, with empty text where the tool must not write. Otherwise the
      // script of the cutting case would stay in place for the cases after it and for the format
      // round.
      fake.script("batch", c.tool_writes ? "printf 'cut' > \"$2\"\n" : "");
      // A fresh resource per case starts with no backups, and its file is written before the
      // faults are installed, so setting it up uses none of the room.
      std::string id = profile.add_file("Report.docx", original);
      std::optional<Answer> a;
      {
        // The limit lasts for this block alone. The call waits for its answer, so the command's
        // copies up to that point meet the full disk, while the listings and reads below run
        // without it.
        store::DiskRoom disk(c.room);
        store::InstalledCopyFaults faults(disk);
        a = formatting ? format(id) : edit(id);
      }
      // The command itself succeeds even though the edit failed; the failure is told by the "ok"
      // and "reason" inside the JSON body.
      ASSERT_TRUE(a->ok) << a->body;
      auto v = json::parse(a->body);
      EXPECT_FALSE(v->get("ok")->as_bool()) << a->body;
      EXPECT_EQ(v->get("reason")->as_string(), c.reason) << a->body;
      EXPECT_EQ(v->get("restored")->as_bool(), c.restored) << a->body;
      // The field may be missing from the answer, which counts as false here.
      EXPECT_EQ(v->get("unchanged") != nullptr && v->get("unchanged")->as_bool(), c.unchanged) << a->body;
      EXPECT_EQ(v->get("backupPath") != nullptr, c.backups_listed > 0) << a->body;
      EXPECT_NE(v->get("detail")->as_string().find("No space left on device"), std::string::npos) << a->body;
      if (c.tool_writes) {
        // The failed copy back must leave the document as the tool left it, not half overwritten.
        // The backup is then the one whole copy, which is why this case expects it to be kept and
        // listed.
        EXPECT_EQ(read_file(profile.blob(id, "Report.docx")), "cut");
        for (const auto& b : listed(id)) EXPECT_EQ(read_file(profile.blob_dir(id) / b), original) << b;
      } else {
        expect_whole(id, "Report.docx");
      }
      EXPECT_EQ(listed(id).size(), c.backups_listed);
      // The listing could hide a partial file, so the folder is counted too; equal numbers mean
      // that nothing unlisted was left behind.
      EXPECT_EQ(beside(id, "Report.docx").size(), c.backups_listed);
    }
  }
}

// A restore first copies the current document to a snapshot, then copies the backup into place.
// With 147456 bytes of room the snapshot takes 98304 and leaves 49152, so the second copy is the
// one cut short.
TEST_F(FullDisk, ARestoreThatRunsOutOfSpaceLeavesTheDocumentAsItWas) {
  std::string id = profile.add_file("Report.docx", original);
  // The same length as the original but shifted by 100 bytes, so it starts with 'Y' instead of
  // 'A'. A mix-up of the two shows in the content, though not in the size.
  std::string older = document_bytes(kDocumentSize + 100).substr(100);
  write_file(profile.blob_dir(id) / "Report.bak-1.docx", older);
  struct Case {
    std::string label;
    size_t room;
    std::string error_start;
    // Empty means that no ending is checked, since every string ends with an empty one.
    std::string error_end;
  } cases[] = {
      {"the snapshot is cut short", kDocumentSize / 2, "snapshot Report.pre-restore-", ""},
      // The document was never replaced: the snapshot made for it goes.
      {"the restored copy is cut short", kDocumentSize + kDocumentSize / 2, "restore copy 失败: No space left on device",
       ";文档没有改动"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<Answer> a;
    {
      store::DiskRoom disk(c.room);
      store::InstalledCopyFaults faults(disk);
      a = restore(id, "Report.bak-1.docx");
    }
    EXPECT_FALSE(a->ok) << a->body;
    EXPECT_TRUE(a->body.starts_with(c.error_start)) << a->body;
    EXPECT_TRUE(a->body.ends_with(c.error_end)) << a->body;
    EXPECT_NE(a->body.find("No space left on device"), std::string::npos) << a->body;
    // The message may name files, but it must not show where the profile lies on the machine.
    EXPECT_EQ(a->body.find(profile.profile_dir().string()), std::string::npos) << a->body;
    EXPECT_EQ(read_file(profile.blob(id, "Report.docx")), original);
    EXPECT_EQ(read_file(profile.blob_dir(id) / "Report.bak-1.docx"), older);
    // Neither a cut snapshot nor a finished one may stay after a failed restore, and the second
    // case starts from the same folder as the first.
    EXPECT_EQ(beside(id, "Report.docx"), std::vector<std::string>{"Report.bak-1.docx"});
  }
  // With room again the same backup goes back whole.
  Answer again = restore(id, "Report.bak-1.docx");
  ASSERT_TRUE(again.ok) << again.body;
  EXPECT_EQ(read_file(profile.blob(id, "Report.docx")), older);
}

TEST_F(FullDisk, NamesUpToTheLongestEntryEditAndRestore) {
  fake.reply("query", kOneHit);
  fake.reply("batch", R"({"data":{"results":[{"success":true}]}})");
  fake.script("batch", "printf 'changed' > \"$2\"\n");
  // A mark such as ".bak-" with thirteen digits adds 18 bytes, so a name of 238 bytes would grow
  // to 256, one over the 255 allowed. The longer names need a deeper cut.
  for (size_t bytes : {238u, 250u, 255u}) {
    // Three-byte characters, so that a cut in the wrong place would split one.
    std::string stem;
    while (stem.size() + 3 <= bytes - 5) stem += "報";
    // Tops up what three-byte characters cannot fill. For 255 bytes the stem needs 250: 83
    // characters give 249, and one 'x' completes it.
    stem += std::string(bytes - 5 - stem.size(), 'x');
    std::string name = stem + ".docx";
    ASSERT_EQ(name.size(), bytes);
    SCOPED_TRACE(bytes);
    std::string id = profile.add_file(name, original);
    Answer e = edit(id);
    ASSERT_TRUE(e.ok) << e.body;
    auto v = json::parse(e.body);
    EXPECT_TRUE(v->get("ok")->as_bool()) << e.body;
    auto backups = listed(id);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_LE(backups[0].size(), 255u);
    EXPECT_TRUE(is_valid_utf8(backups[0]));
    EXPECT_EQ(read_file(profile.blob_dir(id) / backups[0]), original);
    EXPECT_EQ(read_file(profile.blob(id, name)), "changed");

    Answer r = restore(id, backups[0]);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(read_file(profile.blob(id, name)), original);
    std::string snapshot = json::parse(r.body)->get("preRestoreSnapshot")->as_string();
    EXPECT_LE(snapshot.size(), 255u);
    EXPECT_EQ(read_file(profile.blob_dir(id) / snapshot), "changed");
    // Comparing the whole list also shows that the backup just restored is still there and can be
    // used again.
    EXPECT_EQ(listed(id), backups);  // the snapshot is no backup
  }
}

struct Renamed : FullDisk {
  // Gives the new name alone; the remaining optional fields stay empty.
  store::UpdateResourceParams rename_to(const std::string& id, const std::string& name) {
    return store::UpdateResourceParams{profile.workspace, id, name, std::nullopt, std::nullopt, std::nullopt};
  }
};

TEST_F(Renamed, ARenameOntoABackupsNameIsRefusedAndTheBackupKept) {
  std::string id = profile.add_file("report.docx", original);
  write_file(profile.blob_dir(id) / "report.bak-1700000000000.docx", "backup");
  write_file(profile.blob_dir(id) / "report.pre-restore-1700000000001.docx", "snapshot");
  for (const char* taken : {"report.bak-1700000000000.docx", "report.pre-restore-1700000000001.docx"}) {
    auto r = store::update_resource(profile.db(), profile.profile_dir(), rename_to(id, taken));
    ASSERT_FALSE(r.ok()) << taken;
    EXPECT_EQ(r.error().text(), std::string("validation: another file of this resource is already named '") + taken +
                                    "' (a backup or snapshot); choose another name");
  }
  // Checked after both refusals: the stored file, the backup and the database row must still agree
  // on the old state, as a rename concerns the disk and the index together.
  EXPECT_EQ(read_file(profile.blob(id, "report.docx")), original);
  EXPECT_EQ(read_file(profile.blob_dir(id) / "report.bak-1700000000000.docx"), "backup");
  EXPECT_EQ(profile.db().query_text("SELECT name FROM resources WHERE id = ?1", {id})->value_or(""), "report.docx");
  EXPECT_EQ(listed(id), std::vector<std::string>{"report.bak-1700000000000.docx"});
}

TEST_F(Renamed, BackupsFollowTheDocumentThroughARename) {
  std::string id = profile.add_file("report.docx", original);
  write_file(profile.blob_dir(id) / "report.bak-1700000000000.docx", "older");
  write_file(profile.blob_dir(id) / "report.bak-1700000000000-1.docx", "old");
  write_file(profile.blob_dir(id) / "report.pre-restore-1700000000002.docx", "snapshot");
  // With ".docx" this makes 253 bytes, which fits, but adding ".bak-1700000000000-1" would make
  // 273. The backups' names must be shortened for this step of the chain.
  std::string long_stem(248, 'f');
  for (std::string name : {std::string("final.docx"), long_stem + ".docx", std::string("report.docx")}) {
    SCOPED_TRACE(name.size());
    auto r = store::update_resource(profile.db(), profile.profile_dir(), rename_to(id, name));
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto backups = listed(id);
    ASSERT_EQ(backups.size(), 2u);
    for (const auto& b : backups) EXPECT_LE(b.size(), 255u);
    EXPECT_EQ(read_file(profile.blob(id, name)), original);
  }
  // Back under the short name, the backups have their first names again, so the shortening in
  // between lost neither the stamp nor the "-1" that tells the two apart.
  EXPECT_EQ(listed(id), (std::vector<std::string>{"report.bak-1700000000000-1.docx", "report.bak-1700000000000.docx"}));
  // The listing leaves snapshots out, so this one is looked up by its file name to show that it
  // followed the renames too.
  EXPECT_EQ(read_file(profile.blob_dir(id) / "report.pre-restore-1700000000002.docx"), "snapshot");
  Answer back = restore(id, "report.bak-1700000000000.docx");
  ASSERT_TRUE(back.ok) << back.body;
  EXPECT_EQ(read_file(profile.blob(id, "report.docx")), "older");
}

}  // namespace
}  // namespace kw::office
