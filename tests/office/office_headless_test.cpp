// The office commands end to end through `kestrelwin --headless`. Without
// a tool: refused input answers its text and changes nothing. With the
// real DocWright (when the build has it): documents created from Markdown,
// edited, formatted, backed up and restored, the index following the file
// and the parser reading the new text back.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "json/writer.h"
#ifdef KW_DOCWRIGHT_PATH
#include "strict_xml.h"
#endif
#include "support/headless_session.h"
#include "support/temp_dir.h"

namespace kw::office {
namespace {

namespace fs = std::filesystem;
using kw::testing::HeadlessSession;
using kw::testing::read_file;
using kw::testing::TempDir;

// Gives the string with its quotes and escapes, so control characters, quotes and path-like names
// can be spliced into a request without breaking its JSON.
std::string quoted(const std::string& s) { return json::to_text(json::Value(s)); }
// A missing or non-string field gives a marker instead of a null pointer, so a wrong answer shows
// up as a readable mismatch in the failing check.
std::string text(const json::Value& v, std::string_view key) {
  const json::Value* f = v.get(key);
  return f && f->is_string() ? f->as_string() : "<absent>";
}

// A signed-in headless session with one workspace.
struct Session {
  // Declared before host, which keeps its data below this folder; in reverse order of destruction
  // the session ends before the folder is removed.
  TempDir tmp;
  HeadlessSession host;
  std::string ws;

  // The profile has to be switched before the workspace is created, as the workspace is stored in
  // the signed-in profile. The environment entries are handed to the session, which is how a test
  // chooses the tool.
  explicit Session(std::vector<std::string> env)
      : host(KW_KESTRELWIN_PATH, tmp.path() / "data", std::move(env)) {
    host.call("switch_data_profile", R"({"req":{"profileKey":"user-office"}})");
    ws = text(host.call("create_workspace", R"({"params":{"name":"Office","type":"personal"}})"), "id");
  }

  // Repeats the layout on disk so that tests can look at the stored files directly, without
  // relying on what the commands answer.
  fs::path profile() const { return tmp.path() / "data/com.torva.explorer/profiles/user-office"; }
  fs::path blob_dir(const std::string& id) const { return profile() / "workspaces" / ws / ".torva/blobs" / id; }

  // Pass ok as false where the call itself is to be refused; the value returned is then the error
  // text as a JSON string.
  json::Value create(const std::string& name, const std::string& markdown, const std::string& format,
                     bool ok = true) {
    return host.call("create_office_from_markdown", R"({"params":{"workspaceId":")" + ws + R"(","fileName":)" +
                                                        quoted(name) + R"(,"markdown":)" + quoted(markdown) +
                                                        R"(,"format":")" + format + R"("}})",
                     ok);
  }
  // An empty workspace stands for the session's own. Naming another one lets a test ask for an
  // existing document through a workspace it does not belong to.
  json::Value edit(const std::string& id, const std::string& find, const std::string& replace, bool ok = true,
                   const std::string& workspace = "") {
    return host.call("edit_office_document",
                     R"({"workspaceId":")" + (workspace.empty() ? ws : workspace) + R"(","resourceId":")" + id +
                         R"(","operation":"find_replace","findText":)" + quoted(find) + R"(,"replaceText":)" +
                         quoted(replace) + "}",
                     ok);
  }
  // The text in props is appended as it is, so it must begin with a comma and hold finished JSON
  // members, such as ,"fontSize":12.
  json::Value format(const std::string& id, const std::string& find, const std::string& props) {
    return host.call("format_office_document", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + id +
                                                   R"(","findText":)" + quoted(find) + props + "}}");
  }
  json::Value list_backups(const std::string& id) {
    return host.call("recovery_list_backups", R"({"workspaceId":")" + ws + R"(","resourceId":")" + id + R"("})");
  }
  json::Value restore(const std::string& id, const std::string& backup, bool ok = true) {
    return host.call("recovery_restore_backup", R"({"params":{"workspaceId":")" + ws + R"(","resourceId":")" + id +
                                                    R"(","backupFileName":)" + quoted(backup) + "}}",
                     ok);
  }
  // Reads the document back through the parser rather than from the edit's answer, so a change
  // counts only once it is in the stored file.
  std::string parsed_text(const std::string& id) {
    return text(host.call("doc_parse_resource", R"({"workspaceId":")" + ws + R"(","resourceId":")" + id + R"("})"),
                "plain_text");
  }
  // The resource's node as the workspace tree lists it.
  json::Value node(const std::string& id) {
    // Looks at the workspace's direct children and no deeper; an id that is not there gives a null
    // value.
    json::Value workspaces = host.call("list_workspaces", "{}");
    for (const auto& w : workspaces.as_array()) {
      if (text(w, "id") != ws) continue;
      for (const auto& n : w.get("children")->as_array())
        if (text(n, "id") == id) return n;
    }
    return json::Value();
  }
  // Every file of the workspace folder with its content.
  std::map<std::string, std::string> files() {
    // Keyed by path with the full content, so comparing two of these maps reveals an added, a
    // removed or a changed file, including those in the hidden blob folder.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(profile() / "workspaces" / ws)) {
      if (e.is_regular_file()) out[e.path().string()] = read_file(e.path());
    }
    return out;
  }
};

TEST(HeadlessOffice, BadInputAnswersItsTextAndChangesNothing) {
  Session s({});
  json::Value notes = s.create("notes.docx", "# Notes\n\nalpha", "docx");
  ASSERT_TRUE(notes.get("resource")) << json::to_text(notes);
  std::string md = text(*notes.get("resource"), "id");
  // The three bytes are the text "a,b": a stored file that exists but is of a kind the edit
  // command does not take.
  auto csv = s.host.call("import_resources", R"({"params":{"workspaceId":")" + s.ws +
                                                 R"(","parentId":null,"files":[{"fileName":"data.csv","mimeType":null,"size":3,"relativePath":null,"bytes":[97,44,98]}]}})");
  std::string csv_id = text(csv.as_array().at(0), "id");
  // Taken once the two files are in place; the refusals below are all measured against this one
  // state.
  auto before = s.files();

  // The id exists, but not in the workspace named, and the answer is the same as for an id that
  // does not exist at all.
  EXPECT_EQ(s.edit(md, "alpha", "beta", false, "workspace-other").as_string(),
            "edit_office: resource not found: workspace=workspace-other, id=" + md);
  EXPECT_EQ(s.edit("../../x", "alpha", "beta", false).as_string(),
            "edit_office: resource not found: workspace=" + s.ws + ", id=../../x");
  // There are two ways to be refused: an unknown resource fails the call with an error text, while
  // an unsuitable file or an empty search text gives a normal answer with a "reason".
  EXPECT_EQ(text(s.edit(csv_id, "a", "b"), "reason"), "unsupported_extension");
  EXPECT_EQ(text(s.edit(md, "", "b"), "reason"), "invalid_find");
  EXPECT_EQ(text(s.format(md, "", R"(,"fontSize":12)"), "reason"), "invalid_find");
  // A name with path parts is refused for its form, before the question whether such a file
  // exists; the plain name in the next check gets as far as being looked for.
  EXPECT_EQ(s.restore(md, "../notes.bak-1.docx", false).as_string(), "backupFileName 含非法路径字符");
  EXPECT_EQ(s.restore(md, "notes.bak-1.docx", false).as_string(),
            ".bak 文件不存在: notes.bak-1.docx");
  EXPECT_EQ(s.create("../../escape.docx", "x", "pdf", false).as_string(),
            "不支持的格式 `pdf`;v0.8.0 支持 `docx` / `xlsx` / `pptx`");
  EXPECT_EQ(s.files(), before);

  // A name that looks like a path stays a name inside its blob folder.
  auto made = s.create("../../escape.docx", "x", "docx");
  std::string id = text(*made.get("resource"), "id");
  // Each slash becomes an underscore and the dots stay, so "../../escape.docx" is stored as
  // ".._.._escape.docx", a single entry.
  EXPECT_TRUE(fs::exists(s.blob_dir(id) / ".._.._escape.docx"));
  EXPECT_FALSE(fs::exists(s.profile() / "workspaces" / "escape.docx"));
}

#ifdef KW_DOCWRIGHT_PATH

// Every file written on the way, control characters in the Markdown and
// in the replacement included, is read back by a strict XML parser.
TEST(HeadlessOffice, CreateEditFormatBackUpAndRestoreWithTheRealTool) {
  Session s({std::string("DOCWRIGHT_BIN=") + KW_DOCWRIGHT_PATH});
  std::string controls;  // every C0 character, and the two noncharacters XML forbids
  // Starts at zero, so the string holds a NUL byte. That works because std::string carries its
  // length and quoted() writes the byte as an escape.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += "\xEF\xBF\xBE\xEF\xBF\xBF";
  std::string in_a_row = controls;  // those a table row can hold
  // A line feed or carriage return would end the Markdown table row early, so the spreadsheet case
  // gets the other 30 control characters and the two noncharacters.
  std::erase_if(in_a_row, [](char c) { return c == '\n' || c == '\r'; });
  struct Doc {
    std::string name, format, markdown, word;
  } docs[] = {
      {"报告.docx", "docx", "# 季度报告\n\n收入 alpha 增长\n\n- 第一项 alpha\n- second\n\nx" + controls + "y", "alpha"},
      {"表格.xlsx", "xlsx", "| 名称 | 数量 |\n|---|---|\n| alpha | 30" + in_a_row + " |", "alpha"},
      {"演示.pptx", "pptx", "# 标题 alpha\n\n内容 alpha\n\n## Second\n\n- point\n\nx" + controls + "y", "alpha"},
  };
  using docwright::testing::strict_xml_problems;
  for (const auto& d : docs) {
    SCOPED_TRACE(d.name);
    json::Value made = s.create(d.name, d.markdown, d.format);
    ASSERT_TRUE(made.get("resource")) << json::to_text(made);
    std::string id = text(*made.get("resource"), "id");
    fs::path stored = s.blob_dir(id) / d.name;
    ASSERT_TRUE(fs::exists(stored));
    EXPECT_EQ(made.get("bytesWritten")->as_int(), static_cast<int64_t>(fs::file_size(stored)));
    EXPECT_NE(s.parsed_text(id).find(d.word), std::string::npos) << s.parsed_text(id);
    EXPECT_EQ(strict_xml_problems(stored), std::vector<std::string>{});
    std::string original = read_file(stored);

    // A word processor's line break (U+000B) comes with pasted text.
    json::Value edited = s.edit(id, "ALPHA", "omega" + controls + "valid from May");
    // The search is for "ALPHA" while the documents hold "alpha", so an edit that heeded case
    // would change nothing and fail here.
    EXPECT_TRUE(edited.get("ok")->as_bool()) << json::to_text(edited);
    // A lower bound, since the documents differ: the text document and the slides hold the word
    // twice, the sheet once.
    EXPECT_GE(edited.get("changedCount")->as_int(), 1) << json::to_text(edited);
    std::string after_edit = s.parsed_text(id);
    EXPECT_EQ(after_edit.find("alpha"), std::string::npos) << after_edit;
    // These two checks also guard the one before it: a failed parse would contain no "alpha"
    // either, but it would lack the new text on both sides of the control characters.
    EXPECT_NE(after_edit.find("omega"), std::string::npos) << after_edit;
    EXPECT_NE(after_edit.find("valid from May"), std::string::npos) << after_edit;
    EXPECT_EQ(strict_xml_problems(stored), std::vector<std::string>{});
    fs::path edit_backup = text(edited, "backupPath");
    EXPECT_EQ(read_file(edit_backup), original);

    // Searches for "omega", which is in the document only through the edit above, so the two steps
    // cannot change places.
    json::Value formatted = s.format(id, "omega", R"(,"fontSize":14,"fontColor":"FF0000","textAlign":"center")");
    EXPECT_TRUE(formatted.get("ok")->as_bool()) << json::to_text(formatted);
    EXPECT_GE(formatted.get("changedCount")->as_int(), 1) << json::to_text(formatted);
    EXPECT_EQ(strict_xml_problems(stored), std::vector<std::string>{});

    json::Value backups = s.list_backups(id);
    EXPECT_EQ(text(backups, "originalFileName"), d.name);
    // One backup from the edit and one from the formatting, each taken before its change.
    ASSERT_EQ(backups.get("backups")->as_array().size(), 2u) << json::to_text(backups);

    // The answer gave a full path, but the restore takes a bare file name. This is the older
    // backup, so restoring it undoes the formatting and the edit together.
    json::Value restored = s.restore(id, edit_backup.filename().string());
    EXPECT_TRUE(restored.get("restored")->as_bool());
    fs::path snapshot = s.blob_dir(id) / text(restored, "preRestoreSnapshot");
    EXPECT_TRUE(fs::exists(snapshot));
    // The snapshot keeps the edited and formatted document that the restore replaced, so its bytes
    // must differ from the first version.
    EXPECT_NE(read_file(snapshot), original);
    EXPECT_EQ(read_file(stored), original);
    EXPECT_EQ(restored.get("bytesRestored")->as_int(), static_cast<int64_t>(original.size()));
    json::Value node = s.node(id);
    EXPECT_EQ(node.get("rawSizeBytes")->as_int(), static_cast<int64_t>(original.size()));
    // The times are compared as text and may be equal, because the steps can follow one another
    // within one tick of the clock.
    EXPECT_GE(text(node, "updatedAt"), text(*made.get("resource"), "updatedAt"));
    EXPECT_NE(s.parsed_text(id).find("alpha"), std::string::npos);
  }
}

// Other accounts can read every process's command line: the text sought,
// the replacement and the stored document's path (which names the workspace
// and the document) reach the tool in files of the user's alone. The tool here
// is the real one behind a script that, while the edit runs, notes every
// command line on the machine.
TEST(HeadlessOffice, ARunningEditShowsNoDocumentTextInAnyCommandLine) {
  TempDir scripts;
  fs::path seen = scripts / "command-lines.txt";
  // The doubled braces are for fmt and come out single. Arguments in /proc are separated by NUL
  // bytes, which tr turns into spaces so they can be searched. Errors are dropped because a
  // process may end while it is being read, and exec then hands the arguments unchanged to the
  // real tool.
  fs::path tool = scripts.write("docwright", fmt::format(R"(#!/bin/sh
for f in /proc/[0-9]*/cmdline; do {{ tr '\0' ' ' < "$f"; echo; }} 2>/dev/null; done >> '{}'
exec '{}' "$@"
)",
                                                         seen.string(), KW_DOCWRIGHT_PATH));
  fs::permissions(tool, fs::perms::owner_all);
  Session s({"DOCWRIGHT_BIN=" + tool.string()});
  json::Value made = s.create("board-minutes.docx", "# Minutes\n\nProject Nightjar budget 4.2M agreed", "docx");
  ASSERT_TRUE(made.get("resource")) << json::to_text(made);
  std::string id = text(*made.get("resource"), "id");
  // Drops what was noted before the edit, so the checks below judge the edit's own runs; removing
  // a file that is not there is no error.
  fs::remove(seen);

  json::Value edited = s.edit(id, "Project NIGHTJAR budget 4.2M", "Heron fund 9.9M");
  EXPECT_TRUE(edited.get("ok")->as_bool()) << json::to_text(edited);
  EXPECT_EQ(edited.get("changedCount")->as_int(), 1) << json::to_text(edited);
  EXPECT_NE(s.parsed_text(id).find("Heron fund 9.9M agreed"), std::string::npos) << s.parsed_text(id);
  std::string lines = read_file(seen);
  // Shows first that the script did note the runs. With an empty log, the search for leaked text
  // below would succeed without proving anything.
  ASSERT_NE(lines.find(" query --file-from "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" paragraph --find-file "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" batch --file-from "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" close --file-from "), std::string::npos) << lines;
  // The stored folder lies in this test's own data folder: no other process names it.
  std::string stored_folder = s.blob_dir(id).string();
  // The capitals tell the sources apart: "NIGHTJAR" is the text sought, "Nightjar" the document's
  // own, "Heron" and "9.9M" come from the replacement, and "4.2M" is in both the search and the
  // document.
  for (const std::string& secret : {std::string("NIGHTJAR"), std::string("Nightjar"), std::string("Heron"),
                                    std::string("9.9M"), std::string("4.2M"), stored_folder}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret << " in\n" << lines;
  }
}

#endif

}  // namespace
}  // namespace kw::office
