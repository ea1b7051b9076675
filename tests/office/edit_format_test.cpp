#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "commands/office/edit.h"
#include "commands/office/format.h"
#include "office/office_fixture.h"

namespace kw::office {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::DocWrightEnv;
using testing::FakeDocWright;
using testing::OfficeProfile;
using kw::testing::read_file;
using kw::testing::TempDir;
using kw::testing::write_file;

// Matches are taken from left to right without overlap, so "aa" in "aaa" is replaced once and
// leaves "ba". Inserted text is not searched again. Ignoring case means lower-casing, not full
// folding: "straße" does not match "STRASSE". An empty search text counts as a hit but replaces
// nothing.
TEST(OfficeMatching, FindAndReplaceRules) {
  struct Case {
    std::string text, find, replacement;
    bool case_sensitive;
    bool hit;
    std::string replaced;
  } cases[] = {
      {"xABCyAbc", "abc", "Z", false, true, "xZyZ"},
      {"xABCyAbc", "abc", "Z", true, false, "xABCyAbc"},
      {"aaa", "aa", "b", true, true, "ba"},
      {"aaa", "AA", "b", false, true, "ba"},
      {"one two one", "one", "", true, true, " two "},
      {"xABCy", "abc", "X", false, true, "xXy"},
      {"Straße STRASSE", "straße", "road", false, true, "road STRASSE"},
      {"合同 ABC 合同", "合同", "协议", false, true, "协议 ABC 协议"},
      {"ΟΔΟΣ οδος", "οδος", "x", false, true, "x x"},                        // final capital sigma
      {"\xC4\xB0stanbul", "i", "I", false, true, "Istanbul"},                 // U+0130 lower-cases to two characters
      {"\xC4\xB0\xC4\xB0x", "\xCC\x87i", "-", false, true, "-x"},  // a match starting inside one takes it whole
      {"abc", "", "Z", false, true, "abc"},
      {"   ", "  ", "_", true, true, "_ "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hit_matches(c.text, c.find, c.case_sensitive), c.hit) << c.text << " / " << c.find;
    // In the row with two U+0130 letters, each lower-cases to i plus a combining dot. The search
    // text, dot then i, starts inside the first letter and ends inside the second, so both are
    // consumed and "-x" remains.
    EXPECT_EQ(replace_all_matches(c.text, c.find, c.replacement, c.case_sensitive), c.replaced)
        << c.text << " / " << c.find;
  }
}

// The copy's name is the stem, then .bak- and digits, then the extension. A leading dot does not
// start an extension, so .docx is all stem, and the lone trailing dot of "dot." is dropped.
TEST(OfficeBackup, NamesBesideTheDocument) {
  TempDir dir;
  struct Case {
    std::string name, prefix, suffix;
  } cases[] = {{"plan.docx", "plan.bak-", ".docx"}, {"README", "README.bak-", ""}, {".docx", ".docx.bak-", ""},
               {"a.b.xlsx", "a.b.bak-", ".xlsx"}, {"dot.", "dot.bak-", ""}};
  for (const auto& c : cases) {
    auto doc = dir.write(c.name, "content " + c.name);
    auto backup = backup_office_file(doc);
    ASSERT_TRUE(backup.ok()) << backup.error();
    std::string name = backup->filename().string();
    EXPECT_EQ(backup->parent_path(), dir.path());
    // Has to stop the test on failure, because the subtraction below relies on both parts being
    // present. For plan.bak-123.docx it is 17 - 9 - 5, which leaves the three digits.
    ASSERT_TRUE(name.starts_with(c.prefix) && name.ends_with(c.suffix)) << name;
    std::string digits = name.substr(c.prefix.size(), name.size() - c.prefix.size() - c.suffix.size());
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(read_file(*backup), "content " + c.name);
  }
}

TEST(OfficeBackup, BackupsOfOneMillisecondNeverReplaceEachOther) {
  TempDir dir;
  auto doc = dir.write("plan.docx", "v");
  // A frozen clock makes all 30 copies ask for the same name, a collision that the real clock
  // would produce only by chance.
  const SystemTime instant{std::chrono::milliseconds(1700000000123)};
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    // The content differs in each round, so a call that returned an older copy would show.
    write_file(doc, "v" + std::to_string(i));
    auto backup = backup_office_file(doc, [&] { return instant; });
    ASSERT_TRUE(backup.ok());
    names.push_back(backup->filename().string());
    EXPECT_EQ(read_file(*backup), "v" + std::to_string(i));
  }
  ASSERT_EQ(names.size(), 30u);
  EXPECT_EQ(names[0], "plan.bak-1700000000123.docx");
  // The first copy takes the plain name; later ones add a counter after the milliseconds, here -1
  // up to -29.
  for (int i = 1; i < 30; ++i) EXPECT_EQ(names[i], "plan.bak-1700000000123-" + std::to_string(i) + ".docx");
}

TEST(OfficeBackup, FiveFailedAttemptsReportTheLast) {
  TempDir dir;
  auto started = std::chrono::steady_clock::now();
  auto backup = backup_office_file(dir / "gone.docx");
  ASSERT_FALSE(backup.ok());
  EXPECT_EQ(backup.error(), "backup attempt 5: No such file or directory (os error 2)");
  // The lower bound shows that the attempts are spaced by waits and not made back to back. It also
  // means this test takes at least 1.5 seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
}

// The find-and-replace and formatting commands against the stand-in tool.
struct OfficeChange : ::testing::Test {
  // Declaration order matters: env is built from fake.exe(), so fake has to come before it.
  OfficeProfile profile;
  FakeDocWright fake;
  DocWrightEnv env{fake.exe()};

  // The result with the backup's path replaced by BACKUP, after checking
  // that it names an existing file beside the document.
  std::string normalized(const Answer& a, const std::string& id) {
    // The prefix keeps a rejected call apart from a JSON answer that reports ok as false, which
    // arrives here with a.ok true.
    if (!a.ok) return "err " + a.body;
    auto v = json::parse(a.body);
    EXPECT_TRUE(v.ok());
    std::string text = a.body;
    if (const json::Value* b = v->get("backupPath")) {
      fs::path backup = b->as_string();
      EXPECT_TRUE(fs::is_regular_file(backup)) << backup;
      EXPECT_EQ(backup.parent_path(), profile.blob_dir(id));
      // Searches the raw JSON for the decoded path, which works only while the path needs no JSON
      // escapes.
      text.replace(text.find(b->as_string()), b->as_string().size(), "BACKUP");
    }
    return text;
  }

  // The extra text is appended directly after the id's closing quote, so it has to be empty or
  // start with a comma. Nothing is escaped on the way in.
  Answer edit(const std::string& id, const std::string& extra) {
    return profile.call("edit_office_document",
                        R"({"workspaceId":")" + profile.workspace + R"(","resourceId":")" + id + "\"" + extra + "}");
  }
  // Takes extra text under the same rule as edit(), but this command expects its arguments inside
  // a params object.
  Answer format(const std::string& id, const std::string& extra) {
    return profile.call("format_office_document", R"({"params":{"workspaceId":")" + profile.workspace +
                                                      R"(","resourceId":")" + id + "\"" + extra + "}}");
  }
};

// The tool's hits are filtered again by the command. For "abc" without regard to case the first
// and third match, giving an attemptedCount of 2; a case-sensitive "ABC" matches only the first.
// The third has its text in value alone.
constexpr const char* kThreeHits =
    R"({"data":{"results":[{"path":"/p[1]","text":"xABCy"},{"path":"/p[2]","text":"none here"},{"path":"/p[3]","value":"abc abc"}]}})";

// Rows follow the order in which a change can stop. The first four are refused before any run, the
// fifth fails at the query, two find nothing to change, and the rest reach the batch. One
// successful item is enough for ok, as Part.docx shows; none at all, even from an empty reply, is
// all_failed and brings the original back. Same.pptx does match, but its replacement leaves the
// text equal, so no command is sent and the answer is no_match.
TEST_F(OfficeChange, EditReasons) {
  struct Case {
    std::string name;
    std::string args;
    std::string query_reply;
    // A nonzero code makes the query fail even though its reply is well formed, as in the
    // Report.DOCX row. That row also shows that the extension check ignores case.
    int query_code = 0;
    std::string batch_reply;
    std::string expected;  // normalized result
    std::vector<std::string> calls;  // first words of the runs
    // True only for the partly successful batch; after the other batches the file has to hold its
    // original content again.
    bool document_changed = false;  // the batch's change survives
  } cases[] = {
      {"Report.docx", R"(,"operation":"replace","findText":"a")", "", 0, "",
       R"({"ok":false,"operation":"replace","changedCount":0,"attemptedCount":0,"restored":false,"results":[],"reason":"unsupported_operation","detail":"仅支持 operation='find_replace'"})",
       {}},
      {"Report.docx", R"(,"operation":"find_replace")", "", 0, "",
       R"({"ok":false,"operation":"find_replace","changedCount":0,"attemptedCount":0,"restored":false,"results":[],"reason":"invalid_find","detail":"findText 不能为空"})",
       {}},
      {"Report.docx", R"(,"operation":"find_replace","findText":"","replaceText":"x")", "", 0, "",
       R"({"ok":false,"operation":"find_replace","changedCount":0,"attemptedCount":0,"restored":false,"results":[],"reason":"invalid_find","detail":"findText 不能为空"})",
       {}},
      {"data.csv", R"(,"operation":"find_replace","findText":"a")", "", 0, "",
       R"({"ok":false,"operation":"find_replace","changedCount":0,"attemptedCount":0,"restored":false,"results":[],"reason":"unsupported_extension","detail":"仅支持 .docx / .xlsx / .pptx ;文件 data.csv 不在范围内"})",
       {}},
      {"Report.DOCX", R"(,"operation":"find_replace","findText":"abc","replaceText":"X")", kThreeHits, 2, "",
       // The query failed before any change: the document is as it was and no copy of it is kept.
       R"({"ok":false,"operation":"find_replace","changedCount":0,"attemptedCount":0,"restored":true,"unchanged":true,"results":[],"reason":"nonzero_exit","detail":"query selector=paragraph exit=2 stderr=err"})",
       {"close", "query"}},
      {"Book.xlsx", R"(,"operation":"find_replace","findText":"zzz","replaceText":"X")", kThreeHits, 0, "",
       R"({"ok":true,"operation":"find_replace","changedCount":0,"attemptedCount":0,"backupPath":"BACKUP","restored":false,"results":[],"reason":"no_match"})",
       {"close", "query", "close"}},
      {"Same.pptx", R"(,"operation":"find_replace","findText":"ABC","replaceText":"ABC","caseSensitive":true)",
       kThreeHits, 0, "",
       R"({"ok":true,"operation":"find_replace","changedCount":0,"attemptedCount":0,"backupPath":"BACKUP","restored":false,"results":[],"reason":"no_match"})",
       {"close", "query", "close"}},
      {"Top.docx", R"(,"operation":"find_replace","findText":"abc","replaceText":"X")", kThreeHits, 0,
       R"({"success":false,"error":"locked"})",
       R"({"ok":false,"operation":"find_replace","changedCount":0,"attemptedCount":2,"backupPath":"BACKUP","restored":true,"results":[],"reason":"batch_top_level_error","detail":"\"locked\""})",
       {"close", "query", "batch", "close"}},
      {"All.docx", R"(,"operation":"find_replace","findText":"abc","replaceText":"X")", kThreeHits, 0,
       R"({"data":{"results":[{"success":false,"error":"e1"},{}]}})",
       R"({"ok":false,"operation":"find_replace","changedCount":0,"attemptedCount":2,"backupPath":"BACKUP","restored":true,"results":[{"success":false,"error":"e1"},{"success":false}],"reason":"all_failed","detail":"batch 所有命令均失败,已从备份恢复"})",
       {"close", "query", "batch", "close"}},
      {"Empty.docx", R"(,"operation":"find_replace","findText":"abc","replaceText":"X")", kThreeHits, 0, "{}",
       R"({"ok":false,"operation":"find_replace","changedCount":0,"attemptedCount":2,"backupPath":"BACKUP","restored":true,"results":[],"reason":"all_failed","detail":"batch 所有命令均失败,已从备份恢复"})",
       {"close", "query", "batch", "close"}},
      {"Part.docx", R"(,"operation":"find_replace","findText":"abc","replaceText":"X","caseSensitive":null)",
       kThreeHits, 0, R"({"success":true,"data":{"results":[{"success":true,"output":"ok"},{"success":false,"error":"no"}]}})",
       R"({"ok":true,"operation":"find_replace","changedCount":1,"attemptedCount":2,"backupPath":"BACKUP","restored":false,"results":[{"success":true,"output":"ok"},{"success":false,"error":"no"}]})",
       {"close", "query", "batch", "close"}, true},
      {"Bad.docx", R"(,"operation":"find_replace","findText":"abc","replaceText":"X")", kThreeHits, 0, "not json",
       R"({"ok":false,"operation":"find_replace","changedCount":0,"attemptedCount":2,"backupPath":"BACKUP","restored":true,"results":[],"reason":"json_parse_error","detail":"batch json: expected ident at line 1 column 2; stdout head: not json"})",
       {"close", "query", "batch", "close"}},
  };
  // The stand-in's batch changes the document, so a restore shows.
  fake.script("batch", "printf 'changed' > \"$2\"\n");
  // The row's size and time, as the explorer shows them.
  auto row = [&](const std::string& id) {
    // Size and time are joined with a bar so that one string comparison covers both.
    auto text = profile.db().query_text("SELECT size_bytes || '|' || updated_at FROM resources WHERE id = ?1", {id});
    EXPECT_TRUE(text.ok());
    return text.ok() ? text->value_or("") : "";
  };
  // 8 is the length of "original". The batch writes "changed", which has 7 bytes, so the size
  // alone tells the two states apart.
  const std::string imported = "8|2020-01-01T00:00:00.000Z";
  for (const auto& c : cases) {
    // Each row gets a document of its own, so copies and row values from earlier rows cannot
    // affect its checks.
    std::string id = profile.add_file(c.name, "original");
    // The row is stamped with a fixed past time, since a stamp from the import could be too close
    // to that of the change to tell them apart.
    ASSERT_TRUE(profile.db()
                    .execute("UPDATE resources SET size_bytes = 8, updated_at = '2020-01-01T00:00:00.000Z' WHERE id = ?1",
                             {id})
                    .ok());
    // One fake serves all rows, so its log is cleared here; otherwise the verbs of earlier rows
    // would be counted again.
    std::remove((fake.dir() / "calls.log").c_str());
    fake.reply("query", c.query_reply, c.query_code, "err");
    fake.reply("batch", c.batch_reply);
    Answer a = edit(id, c.args);
    EXPECT_EQ(normalized(a, id), c.expected) << c.name;
    std::vector<std::string> verbs;
    // Only the verb is kept, because the rest of each line holds paths that differ from run to
    // run.
    for (const auto& call : fake.calls()) verbs.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(verbs, c.calls) << c.name;
    EXPECT_EQ(read_file(profile.blob(id, c.name)), c.document_changed ? "changed" : "original") << c.name;
    // A copy is left whenever the tool was run and the answer is not marked unchanged. That
    // includes no_match and restored batches; only the failed query removes its copy.
    bool kept_copy = !c.calls.empty() && c.expected.find(R"("unchanged":true)") == std::string::npos;
    EXPECT_EQ(profile.backups(id).size(), kept_copy ? 1u : 0u) << c.name;
    // A change stamps the row with the changed file's size and time; anything else leaves it.
    if (c.document_changed) {
      EXPECT_TRUE(row(id).starts_with("7|")) << c.name << ": " << row(id);
      EXPECT_NE(row(id), "7|2020-01-01T00:00:00.000Z") << c.name;
    } else {
      EXPECT_EQ(row(id), imported) << c.name;
    }
  }
}

TEST_F(OfficeChange, EditSendsOneSetCommandPerChangedHit) {
  std::string id = profile.add_file("Report.docx", "original");
  fake.reply("query", kThreeHits);
  fake.reply("batch", R"({"data":{"results":[{"success":true},{"success":true}]}})");
  Answer a = edit(id, R"(,"operation":"find_replace","findText":"abc","replaceText":"X")");
  ASSERT_TRUE(a.ok) << a.body;
  // The second hit has no match and gets no command. Each command writes the new string to both
  // text and value, whichever of the two the hit came with: "abc abc" from value becomes "X X" in
  // both.
  EXPECT_EQ(fake.input("batch"),
            R"([{"command":"set","path":"/p[1]","props":{"text":"xXy","value":"xXy"}},)"
            R"({"command":"set","path":"/p[3]","props":{"text":"X X","value":"X X"}}])");
  std::string doc = profile.blob(id, "Report.docx").string();
  std::string find_file = fake.input_path("query");
  // Index 1 is the query, since the close before the backup is the first run.
  EXPECT_EQ(fake.calls()[1], "query " + doc + " paragraph --find-file " + find_file + " --json");
  EXPECT_EQ(fake.input("query"), "abc");
}

TEST_F(OfficeChange, ATimedOutQueryLeavesTheDocumentAndAnswersTimeout) {
  std::string id = profile.add_file("Slow.docx", "original");
  fake.script("query", "sleep 30\n");
  // Calls change_office_document directly so that the deadline can be 300 ms. The command_for
  // callback can return nothing because no hit arrives before the timeout.
  ChangeRequest request{.operation = "find_replace",
                        .prefix = "edit_office: ",
                        .find_text = "a",
                        .no_match_detail = std::nullopt,
                        .command_for = [](const Hit&) { return std::optional<json::Value>(); },
                        .timeout = 300ms};
  auto r = change_office_document(profile.app, *profile.state, profile.workspace, id, request);
  // Two levels of success: the outer result is ok because the request could be carried through to
  // an answer, while r->ok tells whether the change itself worked.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->reason, "timeout");
  // Nothing was changed: the answer says so and no copy of the document is kept.
  EXPECT_TRUE(r->unchanged);
  EXPECT_TRUE(r->restored);
  EXPECT_FALSE(r->backup_path.has_value());
  EXPECT_EQ(read_file(profile.blob(id, "Slow.docx")), "original");
  EXPECT_TRUE(profile.backups(id).empty());
}

// These failures reject the call with plain text instead of a JSON answer, and each command puts
// its own prefix before the same message.
TEST_F(OfficeChange, LookUpFailuresRejectTheCall) {
  std::string folder = profile.add_file("Folder", "", "folder");
  std::string gone = profile.add_file("Q1:plan?.docx", "x");
  // Removes only the file and leaves the database row, so the look-up finds the resource and fails
  // at its content.
  fs::remove(profile.blob(gone, "Q1:plan?.docx"));
  // Named by its place in the workspace, not the data folder's path.
  std::string missing = "Q1:plan?.docx";
  std::string ws = profile.workspace;
  struct Case {
    std::string id;
    std::string edit_text, format_text;
  } cases[] = {
      {"nope", "edit_office: resource not found: workspace=" + ws + ", id=nope",
       "docwright: resource not found: workspace=" + ws + ", id=nope"},
      {folder, "edit_office: only file kind supported, got folder", "docwright: only file kind supported, got folder"},
      {gone, "edit_office: blob file not found at " + missing, "docwright: blob file not found at " + missing},
  };
  for (const auto& c : cases) {
    Answer e = edit(c.id, R"(,"operation":"find_replace","findText":"a")");
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.body, c.edit_text);
    Answer f = format(c.id, R"(,"findText":"a","fontSize":12)");
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.body, c.format_text);
  }
  *profile.app.try_state<ProfileState>()->dir.lock().value() = std::nullopt;
  // The profile's folder was emptied just before, which affects later calls too, so this check has
  // to follow the table.
  EXPECT_EQ(edit("x", R"(,"operation":"find_replace","findText":"a")").body, "请先登录后再操作本地文件");
  // Covers all the calls above: not even the initial close runs until the document has been found.
  EXPECT_TRUE(fake.calls().empty());
}

// DOCWRIGHT_BIN is cleared and LOCALAPPDATA points at a folder without the tool. Setting the
// latter matters: it keeps the search from going on to the data folder, where a tool installed on
// the machine could be found.
TEST_F(OfficeChange, WithoutTheToolTheAnswerIsUnavailable) {
  ::unsetenv("DOCWRIGHT_BIN");
  ::setenv("LOCALAPPDATA", (profile.root / "nothing").c_str(), 1);
  std::string id = profile.add_file("Report.docx", "original");
  EXPECT_EQ(edit(id, R"(,"operation":"find_replace","findText":"a")").body,
            R"({"ok":false,"operation":"find_replace","changedCount":0,"attemptedCount":0,"restored":false,"results":[],"reason":"unavailable","detail":"未找到 DocWright binary。请设 DOCWRIGHT_BIN 环境变量,或安装 install.ps1。"})");
  EXPECT_EQ(format(id, R"(,"findText":"a","fontSize":12)").body,
            R"({"ok":false,"operation":"set_format","changedCount":0,"attemptedCount":0,"restored":false,"results":[],"reason":"unavailable","detail":"未找到 DocWright binary。请设 DOCWRIGHT_BIN 环境变量,或安装 install.ps1。"})");
  ::unsetenv("LOCALAPPDATA");
  // The tool is looked for before any copy is made, so neither call leaves one.
  EXPECT_TRUE(profile.backups(id).empty());
}

TEST_F(OfficeChange, ABackupThatCannotBeMadeStopsBeforeAnyChange) {
  std::string id = profile.add_file("Locked.docx", "");
  // Swapping the file for a folder of the same name gets past the look-up, which needs something
  // to exist at the path, and makes the copy itself fail on each of its five attempts.
  fs::remove(profile.blob(id, "Locked.docx"));
  fs::create_directories(profile.blob(id, "Locked.docx"));  // a folder cannot be copied as a file
  Answer a = format(id, R"(,"findText":"a","fontSize":12)");
  auto v = json::parse(a.body);
  ASSERT_TRUE(v.ok()) << a.body;
  EXPECT_EQ(v->get("reason")->as_string(), "backup_failed");
  EXPECT_TRUE(v->get("detail")->as_string().starts_with("backup attempt 5: "));
  // A null pointer means the key is absent from the answer, not present with a null value.
  EXPECT_EQ(v->get("backupPath"), nullptr);
  EXPECT_EQ(fake.calls().size(), 1u);  // the close before the backup
}

// Sizes pass through a 32-bit float and are widened again, so 12.3 is sent as 12.300000190734863
// and 12 as 12.0. An empty fontColor does not count as a format parameter by itself, but is sent
// as given once another one is present. textAlign is written under two property names, and
// lineHeight goes out as lineSpacing. Unlike the edit command, no_match comes with a detail here.
TEST_F(OfficeChange, FormatReasonsAndProperties) {
  struct Case {
    std::string args;
    std::string expected;  // normalized result
    std::string batch_input;  // empty: no batch
  } cases[] = {
      {R"(,"findText":"","fontSize":12)",
       R"({"ok":false,"operation":"set_format","changedCount":0,"attemptedCount":0,"restored":false,"results":[],"reason":"invalid_find","detail":"findText 不能为空"})"},
      {R"(,"findText":"abc","fontColor":"","textAlign":"")",
       R"J({"ok":false,"operation":"set_format","changedCount":0,"attemptedCount":0,"restored":false,"results":[],"reason":"invalid_format","detail":"至少传 1 个格式参数(fontSize / fontColor / textAlign / lineHeight)"})J"},
      {R"(,"findText":"zzz","lineHeight":1.5)",
       R"({"ok":true,"operation":"set_format","changedCount":0,"attemptedCount":0,"backupPath":"BACKUP","restored":false,"results":[],"reason":"no_match","detail":"findText \"zzz\" 未命中文档中任何段落 / 单元格"})"},
      {R"(,"findText":"Abc","caseSensitive":true,"fontSize":12)",
       R"({"ok":true,"operation":"set_format","changedCount":0,"attemptedCount":0,"backupPath":"BACKUP","restored":false,"results":[],"reason":"no_match","detail":"findText \"Abc\" 未命中文档中任何段落 / 单元格"})"},
      {R"(,"findText":"abc","fontSize":12.3,"fontColor":"","lineHeight":1.1)",
       R"({"ok":true,"operation":"set_format","changedCount":1,"attemptedCount":2,"backupPath":"BACKUP","restored":false,"results":[{"success":true},{"success":false}]})",
       R"([{"command":"set","path":"/p[1]","props":{"fontColor":"","fontSize":12.300000190734863,"lineSpacing":1.100000023841858}},)"
       R"({"command":"set","path":"/p[3]","props":{"fontColor":"","fontSize":12.300000190734863,"lineSpacing":1.100000023841858}}])"},
      {R"(,"findText":"ABC","caseSensitive":true,"textAlign":"center","fontColor":"FF0000","fontSize":12)",
       R"({"ok":true,"operation":"set_format","changedCount":1,"attemptedCount":1,"backupPath":"BACKUP","restored":false,"results":[{"success":true},{"success":false}]})",
       R"([{"command":"set","path":"/p[1]","props":{"alignment":"center","fontColor":"FF0000","fontSize":12.0,"horizontalAlignment":"center"}}])"},
  };
  fake.reply("query", kThreeHits);
  // The same two results answer each batch, so in the last row one command is attempted while two
  // results are listed; changedCount follows the successes in the reply.
  fake.reply("batch", R"({"data":{"results":[{"success":true},{"success":false}]}})");
  for (const auto& c : cases) {
    // Without this, a row that sends no batch would read the input left by an earlier row and fail
    // its empty comparison.
    std::remove((fake.dir() / "batch-input.json").c_str());
    std::string id = profile.add_file("Report.docx", "original");
    EXPECT_EQ(normalized(format(id, c.args), id), c.expected) << c.args;
    EXPECT_EQ(fake.input("batch"), c.batch_input) << c.args;
  }
}

// The scripted batch really overwrites the file, so finding "original" at the end proves that the
// copy was put back and not merely that nothing was written.
TEST_F(OfficeChange, FormatAllFailedRestoresTheDocument) {
  std::string id = profile.add_file("Deck.pptx", "original");
  fake.reply("query", kThreeHits);
  fake.reply("batch", R"({"data":{"results":[{"success":false},{"success":false}]}})");
  fake.script("batch", "printf 'changed' > \"$2\"\n");
  std::string body = normalized(format(id, R"(,"findText":"abc","fontSize":14)"), id);
  EXPECT_EQ(body,
            R"({"ok":false,"operation":"set_format","changedCount":0,"attemptedCount":2,"backupPath":"BACKUP","restored":true,"results":[{"success":false},{"success":false}],"reason":"all_failed","detail":"batch 所有命令均失败,已从备份恢复"})");
  EXPECT_EQ(read_file(profile.blob(id, "Deck.pptx")), "original");
}

// The two changes come from different commands on different threads, so the ordering has to hold
// per document and not just within one command.
TEST_F(OfficeChange, ChangesOfOneDocumentDoNotInterleave) {
  std::string id = profile.add_file("Report.docx", "original");
  fake.reply("query", kThreeHits);
  fake.reply("batch", R"({"data":{"results":[{"success":true},{"success":true}]}})");
  // Each batch notes its start and end; overlapping runs would interleave.
  fake.script("batch", "echo start >> \"$d/order\"\nsleep 0.2\necho end >> \"$d/order\"\n");
  // Which of the two goes first does not matter, because either order writes the same four lines.
  // The 0.2 s pause in the script gives an overlap time to show as two starts in a row.
  std::thread other([&] { format(id, R"(,"findText":"abc","fontSize":14)"); });
  edit(id, R"(,"operation":"find_replace","findText":"abc","replaceText":"X")");
  // The thread captures the fixture and id by reference, so it has to finish before the test ends,
  // and before the order file is read.
  other.join();
  EXPECT_EQ(read_file(fake.dir() / "order"), "start\nend\nstart\nend\n");
}

}  // namespace
}  // namespace kw::office
