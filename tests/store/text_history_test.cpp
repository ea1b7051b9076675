// Stored text, file facts, the archival record and the editor command log.
#include <utime.h>

#include <functional>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/sha256.h"
#include "store_fixture.h"

namespace kw::test {
namespace {

// The members are built in order: the store, its workspace, then a file and a folder in it. The
// file's name, n:1.md, is stored as n_1.md, which is why blob() spells it differently.
class StoredText : public ::testing::Test {
 protected:
  Store s;
  std::string ws = s.workspace();
  std::string file = s.create_id(ws, "n:1.md", "file");
  std::string folder = s.create_id(ws, "f", "folder");

  // extra goes in as raw JSON and must start with its own comma.
  std::string args(const std::string& id, const std::string& extra = "") {
    return R"({"workspaceId":")" + ws + R"(","resourceId":")" + id + "\"" + extra + "}";
  }
  fs::path blob() { return s.ws_dir(ws) / ".torva/blobs" / file / "n_1.md"; }
};

TEST_F(StoredText, ReadWriteAndLimits) {
  EXPECT_EQ(s.call("read_resource_text", args(file)).body, "\"\"");
  EXPECT_EQ(s.fail("read_resource_text", args(folder)), "read_resource_text: only file kind supported, got folder");
  EXPECT_EQ(s.fail("read_resource_text", args("nope")), "resource not found: workspace=" + ws + ", id=nope");
  auto stat = s.ok("write_resource_text", args(file, R"(,"content":"第一行\n")"));
  // Three characters of three bytes each plus the line break make 10; the size counts bytes, not
  // characters.
  EXPECT_EQ(stat.get("sizeBytes")->as_int(), 10);
  EXPECT_TRUE(stat.get("changed")->as_bool());
  EXPECT_EQ(str(stat, "updatedAt").size(), 20u);
  EXPECT_EQ(s.call("read_resource_text", args(file)).body, R"("第一行\n")");
  EXPECT_EQ(s.text("SELECT size_bytes || '|' || updated_at FROM resources WHERE id = ?1", {file}),
            "10|" + str(stat, "updatedAt"));
  EXPECT_EQ(s.ok("write_resource_text", args(file, R"(,"content":"")")).get("sizeBytes")->as_int(), 0);
  EXPECT_EQ(read_file(blob()), "");

  // A file of exactly 10485760 bytes (10 MiB) can still be read; one byte more is refused.
  write_text(blob(), std::string(10485760, 'a'));
  EXPECT_TRUE(s.call("read_resource_text", args(file)).ok);
  write_text(blob(), std::string(10485761, 'a'));
  EXPECT_EQ(s.fail("read_resource_text", args(file)), "file too large: 10485761 bytes > 10485760 bytes limit");
  // Neither 0xff nor 0xfe can occur in UTF-8. The read fails instead of putting in replacement
  // characters.
  write_text(blob(), "\xff\xfe");
  EXPECT_EQ(s.fail("read_resource_text", args(file)),
            "read n:1.md as UTF-8 failed: stream did not contain valid UTF-8");
  EXPECT_EQ(s.fail("write_resource_text", args(folder, R"(,"content":"x")")),
            "write_resource_text: only file kind supported, got folder");
}

// Two windows on one file: a write names the text it last saw, and one
// that saw an older text is refused and writes nothing.
TEST_F(StoredText, WriteOnlyOverTheTextItSaw) {
  auto digest = [](const std::string& text) {
    Sha256 h;
    h.update(text);
    return hex_lower(h.finish());
  };
  auto write = [&](const std::string& content, const std::string& expected) {
    return s.call("write_resource_text", args(file, R"(,"content":")" + content + R"(","expectedSha256":")" + expected + "\""));
  };
  // A missing stored file holds the empty text.
  EXPECT_TRUE(write("first", digest("")).ok);
  auto upper = [](std::string hex) {
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  };
  // The expected digest is a function of the text on disk because that text changes as the cases
  // run. The first case replaces "first", which turns it into the older text that the second case
  // names.
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> expected;  // of the text on disk
    bool written;
  } cases[] = {
      {"the text on disk", digest, true},
      {"an older text", [&](const std::string&) { return digest("first"); }, false},
      {"upper-case hex", [&](const std::string& disk) { return upper(digest(disk)); }, false},
      {"nothing", [](const std::string&) { return std::string(); }, false},
  };
  std::string on_disk = "first";
  // An empty digest is refused, not taken as a missing one, and the comparison is exact, so
  // upper-case hex of the right text fails too. A refused write must leave the file as the last
  // accepted one left it.
  for (const auto& c : cases) {
    std::string next = std::string("after ") + c.name;
    auto answer = write(next, c.expected(on_disk));
    EXPECT_EQ(answer.ok, c.written) << c.name;
    if (c.written) on_disk = next;
    else EXPECT_EQ(answer.body, "stored file changed since it was read") << c.name;
    EXPECT_EQ(read_file(blob()), on_disk) << c.name;
  }
  // Without a digest the write replaces whatever is there, as before.
  EXPECT_TRUE(s.call("write_resource_text", args(file, R"(,"content":"plain")")).ok);
  EXPECT_EQ(read_file(blob()), "plain");
}

// With no one signed in, content one byte over the limit gets the size error, while a single
// character gets the sign-in error, so the size check has to come before the sign-in check.
TEST(StoredTextSignedOut, OversizedWriteIsRefusedFirst) {
  Store s(false);
  std::string big(10485761, 'x');
  EXPECT_EQ(s.fail("write_resource_text", R"({"workspaceId":"w","resourceId":"r","content":")" + big + "\"}"),
            "content too large: 10485761 bytes > 10485760 bytes limit");
  EXPECT_EQ(s.fail("write_resource_text", R"({"workspaceId":"w","resourceId":"r","content":"x"})"),
            "请先登录后再操作本地文件");
}

TEST_F(StoredText, RereadComparesSizeAndTime) {
  EXPECT_EQ(s.fail("reread_resource_metadata", args(file)), "blob file missing on disk: n:1.md");
  EXPECT_EQ(s.fail("reread_resource_metadata", args(folder)),
            "reread_resource_metadata: only file kind supported, got folder");
  write_text(blob(), "abc");
  // A fixed file time makes updatedAt predictable: 1700000000 seconds after the epoch is
  // 2023-11-14T22:13:20Z. The answer carries the file's own time, not the time of the call.
  utimbuf times{1700000000, 1700000000};
  ::utime(blob().c_str(), &times);
  auto first = s.ok("reread_resource_metadata", args(file));
  EXPECT_TRUE(first.get("changed")->as_bool());
  EXPECT_EQ(str(first, "updatedAt"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(first.get("sizeBytes")->as_int(), 3);
  EXPECT_FALSE(s.ok("reread_resource_metadata", args(file)).get("changed")->as_bool());
  // The lone file under another name is moved back to its expected name. A rename keeps size and
  // modification time, so nothing counts as changed.
  fs::rename(blob(), blob().parent_path() / "renamed.md");
  EXPECT_FALSE(s.ok("reread_resource_metadata", args(file)).get("changed")->as_bool());
  EXPECT_TRUE(fs::exists(blob()));
}

// Blank text becomes null; other text is kept as given without having to be JSON, so "not json" is
// accepted. 65536 bytes still fit, 65537 do not.
TEST_F(StoredText, ArchivalJson) {
  struct Case {
    std::string value;
    std::string answer;
  } cases[] = {
      {"   ", R"({"resourceId":")" + file + R"(","archivalJson":null})"},
      {"not json", R"({"resourceId":")" + file + R"(","archivalJson":"not json"})"},
      {std::string(65536, 'a'), R"({"resourceId":")" + file + R"(","archivalJson":")" + std::string(65536, 'a') + "\"}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(s.call("set_resource_archival_json", args(file, R"(,"archivalJson":")" + c.value + "\"")).body, c.answer);
  EXPECT_EQ(s.fail("set_resource_archival_json", args(file, R"(,"archivalJson":")" + std::string(65537, 'a') + "\"")),
            "archival_json too large: 65537 bytes > 65536 bytes limit");
  EXPECT_EQ(s.fail("set_resource_archival_json", R"({"workspaceId":"other","resourceId":")" + file +
                                                     R"(","archivalJson":"x"})"),
            "resource not found: ws=other, res=" + file);
}

TEST(EditorLog, NormalisesAndNeverFails) {
  Store s(false);
  std::vector<std::string> warnings;
  auto previous = log::set_sink([&](log::Level, std::string_view target, std::string_view m) {
    warnings.push_back(std::string(target) + " " + std::string(m));
  });
  // An invokedBy that does not match a known word exactly becomes "ai", so "User" does as well. An
  // empty summary stays empty, not null. Summaries are cut at 512 bytes on a character boundary:
  // 511 bytes plus a three-byte character leave 511.
  struct Case {
    std::string params;
    std::string row;
  } cases[] = {
      {R"("workspaceId":"w","commandName":"toggleBold")", "w|toggleBold|null|ai|1"},
      {R"("workspaceId":"w","commandName":"c","invokedBy":"sop","succeeded":false,"payloadSummary":"")", "w|c||sop|0"},
      {R"("workspaceId":"w","commandName":"c","invokedBy":"User")", "w|c|null|ai|1"},
      {R"("workspaceId":"w","commandName":"c","invokedBy":"AI")", "w|c|null|ai|1"},
      {R"("workspaceId":"w","commandName":"c","invokedBy":"user","payloadSummary":")" + std::string(600, 'p') + "\"",
       "w|c|" + std::string(512, 'p') + "|user|1"},
      {R"("workspaceId":"w","commandName":"c","payloadSummary":")" + std::string(511, 'q') + "中\"",
       "w|c|" + std::string(511, 'q') + "|ai|1"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that the query reads the one row just written.
    s.exec("DELETE FROM editor_command_history");
    EXPECT_EQ(s.call("log_editor_command", R"({"params":{)" + c.params + "}}").body, "null");
    EXPECT_EQ(s.text("SELECT workspace_id || '|' || command_name || '|' || ifnull(payload_summary, 'null') || '|' || "
                     "invoked_by || '|' || succeeded FROM editor_command_history"),
              c.row);
  }
  // The row for this unknown resource cannot be inserted. The caller still gets null, and the
  // failure shows only as the warning checked below.
  EXPECT_EQ(s.call("log_editor_command", R"({"params":{"workspaceId":"w","resourceId":"nope","commandName":"c"}})").body,
            "null");
  // An explicit null is not the same as a missing invokedBy: it fails while the arguments are
  // read.
  EXPECT_EQ(s.fail("log_editor_command", R"({"params":{"workspaceId":"w","commandName":"c","invokedBy":null}})"),
            "invalid args `params` for command `log_editor_command`: invalid type: null, expected a string");
  // The sink holds a reference to the local warnings, so it must be gone before a failed ASSERT
  // can leave the test.
  log::set_sink(previous);
  if (log::enabled(log::Level::Warn)) {
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back().rfind("torva_explorer_lib::commands::editor::history log_editor_command: insert failed: ",
                                    0),
              0u);
  }
}

}  // namespace
}  // namespace kw::test
