// docwright end to end: packages written here, changed by the executable,
// read back with the document parser and checked for structure.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "docparse/docparse.h"
#include "json/reader.h"
#include "json/writer.h"
#include "package_check.h"
#include "text_edit.h"
#include "test_support.h"

// POSIX leaves it to the program to declare this variable. run_tool passes it to posix_spawn, so
// the tool runs with the same environment as the test.
extern char** environ;

namespace kw::docwright {
namespace {

namespace fs = std::filesystem;
using docparse::testing::TempDir;
using docparse::testing::write_zip;
using docparse::testing::ZipEntries;
using docwright::testing::check_package;
using docwright::testing::entry_text;
using docwright::testing::raw_entries;

// What one run of the tool left behind. exit_code keeps -1 when the process could not be started
// or was ended by a signal, so such a run cannot be mistaken for one of the exit codes 0, 1 and 2
// that the tests expect.
struct ToolRun {
  int exit_code = -1;
  std::string out, err;
};

// Reads in binary mode, because the callers compare whole packages byte for byte. A file that
// cannot be opened gives an empty string, the same as an empty file, so a caller to whom the
// difference matters has to ask fs::exists first.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the tool, waits for it to end and then reads what it printed. Both output streams go to
// files in the test's folder and not to pipes, so a long output cannot block the child while the
// parent sits in waitpid. The two files are truncated by the next run in the same folder, which is
// why their contents are copied into the ToolRun here.
ToolRun run_tool(const TempDir& dir, const std::vector<std::string>& args) {
  fs::path out = dir.path() / ".stdout", err = dir.path() / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all{KW_DOCWRIGHT_BIN};
  all.insert(all.end(), args.begin(), args.end());
  // argv holds pointers into the strings of all, so that vector must not grow or change once the
  // pointers are taken. The first entry is the program's own path, and the null pointer marks the
  // end of the list.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ToolRun run;
  if (posix_spawn(&pid, KW_DOCWRIGHT_BIN, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // WEXITSTATUS means something only for a process that ended by itself; a crash is reported as
    // -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

// Parses the tool's standard output as one JSON document. The expectation does not stop the test:
// on output that is no JSON the failure is noted with both streams, and the caller goes on with a
// default Value.
json::Value reply_of(const ToolRun& run) {
  auto v = json::parse(run.out);
  EXPECT_TRUE(v.ok()) << run.out << run.err;
  return v.ok() ? *v : json::Value();
}

// Runs a batch and returns the per-command results. The document is named
// as the program names it, in a file (never on the command line).
json::Array batch(const TempDir& dir, const fs::path& file, const std::string& commands) {
  // The two helper files have fixed names, so each call overwrites those of the call before. That
  // does no harm, because run_tool returns only after the tool has ended.
  fs::path input = dir.write("commands.json", commands);
  fs::path named = dir.write("file.txt", file.string());
  ToolRun run = run_tool(dir, {"batch", "--file-from", named.string(), "--input", input.string(), "--json"});
  // Exit code 0 is expected even if commands in the batch fail: a failing command is reported in
  // its own result, and the code speaks for the run as a whole. A run that fails as a whole has to
  // be tested through run_tool.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  json::Value reply = reply_of(run);
  // The results sit under data.results in the reply. When either level is missing, the expectation
  // below fails and an empty array is returned, so a caller that indexes the results should assert
  // their number first.
  const json::Value* results = reply.get("data") ? reply.get("data")->get("results") : nullptr;
  EXPECT_TRUE(results && results->is_array()) << run.out;
  return results && results->is_array() ? results->as_array() : json::Array{};
}

// The document and the text sought go to the tool in files, as the program
// hands them over (never on the command line); given on the command line
// they find the same.
std::vector<std::pair<std::string, std::string>> query(const TempDir& dir, const fs::path& file,
                                                       const std::string& selector, const std::string& find) {
  // An empty search text would still be written to a file and passed on; the text's bytes go in as
  // they are, so the caller needs no escaping for the file form.
  fs::path find_file = dir.write("find.txt", find);
  fs::path named = dir.write("file.txt", file.string());
  ToolRun run =
      run_tool(dir, {"query", "--file-from", named.string(), selector, "--find-file", find_file.string(), "--json"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The same search runs again with the path and the text on the command line, and both outputs
  // must be equal to the byte. So each call of this helper starts the tool twice and covers both
  // ways of passing the input.
  ToolRun inline_run = run_tool(dir, {"query", file.string(), selector, "--find", find, "--json"});
  EXPECT_EQ(inline_run.out, run.out) << find;
  std::vector<std::pair<std::string, std::string>> hits;
  json::Value reply = reply_of(run);
  // Each hit becomes a pair of path and text, in the order the tool reports them. The tests
  // compare whole vectors, so the order of the hits is part of what they check. A reply without
  // data gives no hits.
  if (const json::Value* data = reply.get("data")) {
    for (const json::Value& h : data->get("results")->as_array()) {
      hits.emplace_back(h.get("path")->as_string(), h.get("text")->as_string());
    }
  }
  return hits;
}

// Puts a batch's results into one string, a line for each command in the order sent, so that a
// test can compare everything at once. A success reads like "ok set /body/p[1]: text" and a
// failure like "failed no paragraph 9: the document has 4". The output is taken when there is one,
// otherwise the error.
std::string item_summary(const json::Array& results) {
  std::string out;
  for (const json::Value& r : results) {
    out += r.get("success")->as_bool() ? "ok " : "failed ";
    const json::Value* text = r.get("output") ? r.get("output") : r.get("error");
    out += text ? text->as_string() : "";
    out += "\n";
  }
  return out;
}

// The Default for xml gives a content type to parts that have no Override of their own. The
// headers, notes pages and second sheets which some tests add depend on it, since those tests add
// no Override for them.
const char* kRelsCt = "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";

// Builds the relationships of the package itself. main is relative to the package root and has no
// leading slash, unlike the PartName values in the content types. The second relationship points
// at docProps/core.xml, so each package built with this function also has to hold that part.
std::string package_rels(const std::string& main) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/"
         "2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/"
         "2006/relationships/officeDocument\" Target=\"" +
         main +
         "\"/><Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/"
         "metadata/core-properties\" Target=\"docProps/core.xml\"/></Relationships>";
}

// A part that none of the commands in these tests changes. That makes it a probe: its compressed
// bytes must be the same before and after an edit.
const char* kCore =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/"
    "package/2006/metadata/core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Fixture"
    "</dc:title></cp:coreProperties>";

// A small Word package with the given paragraphs or tables placed before the closing sectPr. The
// order of the entries matters: the document part is at index 2, and the test of failing runs
// replaces it by that index. The body may use the prefixes w and r, which the root declares.
ZipEntries docx_entries(const std::string& body) {
  return {
      {"[Content_Types].xml",
       std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/"
                   "package/2006/content-types\">") +
           kRelsCt +
           "<Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument."
           "wordprocessingml.document.main+xml\"/><Override PartName=\"/docProps/core.xml\" ContentType=\""
           "application/vnd.openxmlformats-package.core-properties+xml\"/></Types>"},
      {"_rels/.rels", package_rels("word/document.xml")},
      {"word/document.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"http://schemas."
       "openxmlformats.org/wordprocessingml/2006/main\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/"
       "2006/relationships\"><w:body>" +
           body + "<w:sectPr/></w:body></w:document>"},
      {"docProps/core.xml", kCore},
  };
}

// Four paragraphs in the tool's numbering, which counts the one in the table cell as p[2]. The
// first is split over three runs, with a link and a bookmark; the last holds a tab and a deleted
// run. The literal is split after \x9F because the e that follows is a hexadecimal digit and would
// otherwise become part of the escape.
const char* kDocxBody =
    "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:rPr><w:b/><w:color w:val=\"112233\"/></w:rPr>"
    "<w:t xml:space=\"preserve\">Alpha </w:t></w:r><w:hyperlink r:id=\"rId9\"><w:r><w:t>beta</w:t></w:r>"
    "</w:hyperlink><w:bookmarkStart w:id=\"0\" w:name=\"m\"/><w:r><w:t xml:space=\"preserve\"> gamma</w:t></w:r>"
    "<w:bookmarkEnd w:id=\"0\"/></w:p>"
    "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell ALPHA text</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
    "<w:p><w:r><w:t>no match here</w:t></w:r></w:p>"
    "<w:p><w:r><w:t>Stra\xC3\x9F" "e ALPHA</w:t><w:tab/><w:t>tabbed</w:t></w:r>"
    "<w:del w:id=\"1\"><w:r><w:delText>alpha deleted</w:delText></w:r></w:del></w:p>";

TEST(DocwrightDocx, QueryFindsParagraphsIgnoringCaseIncludingTables) {
  TempDir dir;
  fs::path file = write_zip(dir, "report.docx", docx_entries(kDocxBody));
  auto hits = query(dir, file, "paragraph", "alpha");
  ASSERT_EQ(hits.size(), 3u);
  // The text of a paragraph is joined over its runs, the one in the link included: "Alpha ",
  // "beta" and " gamma" make one string.
  EXPECT_EQ(hits[0], std::make_pair(std::string("/body/p[1]"), std::string("Alpha beta gamma")));
  EXPECT_EQ(hits[1], std::make_pair(std::string("/body/p[2]"), std::string("cell ALPHA text")));
  // The tab element appears as a tab character. The deleted run adds nothing to the text, although
  // it holds the word sought.
  EXPECT_EQ(hits[2], std::make_pair(std::string("/body/p[4]"), std::string("Stra\xC3\x9F" "e ALPHA\ttabbed")));
  // Full lower-casing on both sides, as the office commands match.
  EXPECT_EQ(query(dir, file, "paragraph", "STRASSE").size(), 0u);
  // Lower-casing leaves the sharp s as it is and does not turn it into two letters. So "STRASSE"
  // finds nothing above, while the spelling with the sharp s matches here.
  EXPECT_EQ(query(dir, file, "paragraph", "stra\xC3\x9F").size(), 1u);
  EXPECT_EQ(query(dir, file, "paragraph", "nothing like it").size(), 0u);
}

// One batch mixes changes that work with two that must fail: a paragraph past the end and a
// property the tool does not know. The working ones are written all the same. Some properties are
// sent under two names with equal values, which the tool has to accept together.
TEST(DocwrightDocx, SetTextChangesTheRunsWordByWordAndFormatsParagraphs) {
  TempDir dir;
  fs::path file = write_zip(dir, "report.docx", docx_entries(kDocxBody));
  auto before = raw_entries(file);
  // The odd font size is 12.3 stored as a 32-bit float and then printed as a double, so it also
  // shows that a size need not be a round number.
  json::Array results = batch(dir, file,
                              R"([{"command":"set","path":"/body/p[1]","props":{"text":"Omega one","value":"Omega one"}},
                                  {"command":"set","path":"/body/p[2]","props":{"alignment":"center","horizontalAlignment":"center","fontColor":"crimson","fontSize":12.300000190734863,"lineSpacing":1.5}},
                                  {"command":"set","path":"/body/p[4]","props":{"text":"line\tnext\nbreak"}},
                                  {"command":"set","path":"/body/p[9]","props":{"text":"x"}},
                                  {"command":"set","path":"/body/p[3]","props":{"colour":"red"}}])");
  ASSERT_EQ(results.size(), 5u);
  // The names of the properties come back sorted, not in the order sent: horizontalAlignment was
  // sent second and is listed fourth. Each command has its own line, failed or not, so the
  // numbering of the results follows the numbering of the commands.
  EXPECT_EQ(item_summary(results),
            "ok set /body/p[1]: text, value\n"
            "ok set /body/p[2]: alignment, fontColor, fontSize, horizontalAlignment, lineSpacing\n"
            "ok set /body/p[4]: text\n"
            "failed no paragraph 9: the document has 4\n"
            "failed unknown property: \"colour\"\n");

  std::vector<std::pair<std::string, std::string>> expected{{"/body/p[1]", "Omega one"}};
  EXPECT_EQ(query(dir, file, "paragraph", "omega"), expected);
  auto parsed = docparse::parse_docx_file(file);
  ASSERT_TRUE(parsed.ok());
  // The link's run held "beta" and now holds "one". Reading the file with the separate document
  // parser shows that the old word is gone from the text and that the table cell, which only got
  // formatting, kept its words.
  EXPECT_EQ(parsed->plain_text.find("beta"), std::string::npos);
  EXPECT_NE(parsed->plain_text.find("cell ALPHA text"), std::string::npos);

  // Each word that changed lands in the run where its change begins; the
  // run left without text goes, the bookmark stays.
  std::string xml = entry_text(file, "word/document.xml");
  EXPECT_NE(xml.find("<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:rPr><w:b/><w:color w:val=\"112233\"/>"
                     "</w:rPr><w:t xml:space=\"preserve\">Omega </w:t></w:r><w:hyperlink r:id=\"rId9\"><w:r><w:t>one"
                     "</w:t></w:r></w:hyperlink><w:bookmarkStart w:id=\"0\" w:name=\"m\"/><w:bookmarkEnd w:id=\"0\"/>"
                     "</w:p>"),
            std::string::npos)
      << xml;
  // Line spacing counts in 240ths of a line, so 1.5 gives 360. Font sizes count in half points:
  // 12.3 points are 24.6 of them, stored as 25. The children of pPr must stand in the schema's
  // order, here spacing, jc and then rPr, which formats the paragraph mark.
  EXPECT_NE(xml.find("<w:pPr><w:spacing w:line=\"360\" w:lineRule=\"auto\"/><w:jc w:val=\"center\"/><w:rPr>"
                     "<w:color w:val=\"DC143C\"/><w:sz w:val=\"25\"/><w:szCs w:val=\"25\"/></w:rPr></w:pPr>"),
            std::string::npos)
      << xml;
  // Within a Word run a tab and a line feed cannot stay plain characters of the text; each becomes
  // an element between two pieces of text. The one string "line\tnext\nbreak" therefore gives
  // three t elements.
  EXPECT_NE(xml.find("<w:t>line</w:t><w:tab/><w:t>next</w:t><w:br/><w:t>break</w:t>"), std::string::npos);
  EXPECT_NE(xml.find("alpha deleted"), std::string::npos) << "deleted text is left as it was";

  // check_package returns a list of the problems it found, so an empty list is the good result.
  EXPECT_TRUE(check_package(file).empty());
  auto after = raw_entries(file);
  // The compressed bytes are compared and not only the contents, so a part that was unpacked and
  // packed again with a different outcome would show up. The content types belong in this list
  // because the edits above add no part.
  for (const char* untouched : {"docProps/core.xml", "_rels/.rels", "[Content_Types].xml"}) {
    EXPECT_EQ(after[untouched].compressed, before[untouched].compressed) << untouched;
    EXPECT_EQ(after[untouched].crc, before[untouched].crc) << untouched;
  }
}

// Ties query and batch together: a path that a search returns must be usable as the target of a
// set, including the path of the paragraph in the table.
TEST(DocwrightDocx, QueryHitPathsAreAcceptedBySet) {
  TempDir dir;
  fs::path file = write_zip(dir, "report.docx", docx_entries(kDocxBody));
  std::string commands = "[";
  for (const auto& [path, text] : query(dir, file, "paragraph", "alpha")) {
    // The string starts as "[", so a length above 1 means that a command is already there and a
    // comma is due.
    if (commands.size() > 1) commands += ",";
    // The path goes into the JSON without escaping. That works for paths such as /body/p[2], which
    // hold neither quotes nor backslashes.
    commands += R"({"command":"set","path":")" + path + R"(","props":{"text":"replaced"}})";
  }
  json::Array results = batch(dir, file, commands + "]");
  for (const json::Value& r : results) EXPECT_TRUE(r.get("success")->as_bool()) << item_summary(results);
  EXPECT_EQ(query(dir, file, "paragraph", "replaced").size(), 3u);
  // The last paragraph still carries its deleted run with "alpha" in it, yet nothing is found,
  // since deleted text is not searched.
  EXPECT_EQ(query(dir, file, "paragraph", "alpha").size(), 0u);
}

// Replacing a file by renaming a new one over it can go wrong in two ways: a link's own entry is
// replaced in place of its target, or the new file comes with its own default mode. Both are ruled
// out here.
TEST(DocwrightDocx, WritesReplaceTheFileBehindALinkAndKeepItsMode) {
  TempDir dir;
  fs::path file = write_zip(dir, "report.docx", docx_entries(kDocxBody));
  // This is mode 0640. It lets the group read and shuts out everyone else, so a replacement
  // created with other permissions would differ from it.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::path link = dir.path() / "link.docx";
  fs::create_symlink(file, link);
  // The edit names the link, while the checks below look at the file behind it: the link must
  // still be one, and the new text must be found under the real name.
  json::Array results = batch(dir, link, R"([{"command":"set","path":"/body/p[3]","props":{"text":"through the link"}}])");
  EXPECT_EQ(item_summary(results), "ok set /body/p[3]: text\n");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(query(dir, file, "paragraph", "through the link").size(), 1u);
}

// A document whose name fills a folder entry (255 bytes) is still replaced
// whole: the replacement's name is cut to fit, and holds the ':' that no
// name the program's store gives a file holds.
TEST(DocwrightDocx, ADocumentNamedAtTheLongestIsReplacedUnderAFittingName) {
  TempDir dir;
  std::string name;
  while (name.size() + 3 + 5 <= 255) name += "报";
  // Each of the characters added above takes three bytes in UTF-8. The loop stops at 249 bytes, as
  // three more and the five of ".docx" would make 257. One x fills the gap: 249 + 1 + 5 = 255.
  name += std::string(255 - 5 - name.size(), 'x') + ".docx";
  ASSERT_EQ(name.size(), 255u);
  // Written under a short name: the zip library's own temporary name would
  // not fit beside the long one.
  fs::path file = dir.path() / name;
  // A rename within the same folder leaves the bytes alone, so the tool gets an ordinary package
  // under the long name.
  fs::rename(write_zip(dir, "short.docx", docx_entries(kDocxBody)), file);
  json::Array results = batch(dir, file, R"([{"command":"set","path":"/body/p[3]","props":{"text":"long named"}}])");
  EXPECT_EQ(item_summary(results), "ok set /body/p[3]: text\n");
  EXPECT_EQ(query(dir, file, "paragraph", "long named").size(), 1u);
  // A replacement file that was not renamed or removed would still be in the folder under a name
  // with this marker.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(":docwright-"), std::string::npos) << "left behind";
}

// A workbook with one sheet and the parts the edits touch: shared strings, styles and
// relationships. rows goes into sheetData, and shared holds the si elements, which cells refer to
// by position from 0. The sheet's name has a space in it, so the paths in the tests have one too.
// The styles part has one font and one cell format, so the first format the tool adds gets index
// 1.
ZipEntries xlsx_entries(const std::string& rows, const std::string& shared) {
  // The common beginning of the content types below; the endings, such as "worksheet+xml", are
  // added where they are used.
  const std::string ct = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
  return {
      {"[Content_Types].xml",
       std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/"
                   "package/2006/content-types\">") +
           kRelsCt + "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" + ct +
           "sheet.main+xml\"/><Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" + ct +
           "worksheet+xml\"/><Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"" + ct +
           "sharedStrings+xml\"/><Override PartName=\"/xl/styles.xml\" ContentType=\"" + ct +
           "styles+xml\"/><Override PartName=\"/docProps/core.xml\" ContentType=\"application/vnd.openxmlformats-"
           "package.core-properties+xml\"/></Types>"},
      {"_rels/.rels", package_rels("xl/workbook.xml")},
      {"xl/workbook.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"http://schemas.openxmlformats.org/"
       "spreadsheetml/2006/main\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
       "<sheets><sheet name=\"Data Sheet\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/"
       "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/"
       "officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
       "Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/"
       "officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/"
       "spreadsheetml/2006/main\"><sheetData>" +
           rows + "</sheetData></worksheet>"},
      {"xl/sharedStrings.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/"
       "2006/main\">" +
           shared + "</sst>"},
      {"xl/styles.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><styleSheet xmlns=\"http://schemas.openxmlformats.org/"
       "spreadsheetml/2006/main\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
       "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/>"
       "</fill></fills><borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
       "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
       "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
       "</styleSheet>"},
      {"docProps/core.xml", kCore},
  };
}

// One cell or more of each kind: A1 and B1 share string 0, B2 alone uses string 1, A2 holds its
// text inline, A3 and B3 are numbers, A4 is a formula with its cached result and B4 is a boolean.
// Rows 5 to 8 are missing, which leaves room for tests that create a cell in between.
const char* kRows =
    "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>0</v></c></row>"
    "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>alpha inline</t></is></c><c r=\"B2\" t=\"s\"><v>1</v></c></row>"
    "<row r=\"3\"><c r=\"A3\"><v>12345</v></c><c r=\"B3\"><v>7</v></c></row>"
    "<row r=\"4\"><c r=\"A4\"><f>A3*2</f><v>24690</v></c><c r=\"B4\" t=\"b\"><v>1</v></c></row>"
    "<row r=\"9\"><c r=\"A9\" t=\"s\"><v>2</v></c></row>";
// A cell's v value is the position in this list, counted from 0. String 1 is rich text in two
// runs, the first of them bold, so its text "Rich alpha" only appears once the runs are joined.
const char* kShared =
    "<si><t>Alpha one</t></si><si><r><rPr><b/></rPr><t>Rich</t></r><r><t> alpha</t></r></si><si><t>last</t></si>";

TEST(DocwrightXlsx, QueryListsMatchingCellsOfEveryKind) {
  TempDir dir;
  fs::path file = write_zip(dir, "book.xlsx", xlsx_entries(kRows, kShared));
  auto hits = query(dir, file, "cell", "ALPHA");
  // The hits go row by row and, within a row, from left to right. A shared string is reported once
  // for each cell that uses it, so "Alpha one" comes up for A1 and for B1.
  std::vector<std::pair<std::string, std::string>> expected{{"/Data Sheet/A1", "Alpha one"},
                                                            {"/Data Sheet/B1", "Alpha one"},
                                                            {"/Data Sheet/A2", "alpha inline"},
                                                            {"/Data Sheet/B2", "Rich alpha"}};
  EXPECT_EQ(hits, expected);
  // Numbers are matched by their digits: 234 lies inside 12345. The cached 24690 of the formula
  // does not contain it.
  expected = {{"/Data Sheet/A3", "12345"}};
  EXPECT_EQ(query(dir, file, "cell", "234"), expected);
  // The file stores the boolean as 1, but it is searched and reported as the word a reader of the
  // sheet sees, with case ignored as usual.
  expected = {{"/Data Sheet/B4", "TRUE"}};
  EXPECT_EQ(query(dir, file, "cell", "true"), expected);
}

// A long batch over all kinds of cells, followed by checks on the sheet, the shared strings and
// the styles. The rule behind them is that a change to one cell must not show in another: shared
// strings still in use stay as they are, and an equal format is reused and not added twice.
TEST(DocwrightXlsx, SetKeepsValueKindsAndFormatsCells) {
  TempDir dir;
  fs::path file = write_zip(dir, "book.xlsx", xlsx_entries(kRows, kShared));
  auto before = raw_entries(file);
  // A1 and B1 get the same format in different spellings, "#ff0000" and "FF0000", with one or two
  // names for the alignment. Their formats can only turn out equal if the values are brought to
  // one form first.
  json::Array results = batch(dir, file, R"([
    {"command":"set","path":"/Data Sheet/A1","props":{"text":"Beta one","value":"Beta one"}},
    {"command":"set","path":"/Data Sheet/A2","props":{"text":"beta inline","value":"beta inline"}},
    {"command":"set","path":"/Data Sheet/B2","props":{"value":"Rich beta"}},
    {"command":"set","path":"/Data Sheet/A3","props":{"value":"999.5"}},
    {"command":"set","path":"/Data Sheet/B3","props":{"value":"n/a"}},
    {"command":"set","path":"/Data Sheet/A4","props":{"value":"1"}},
    {"command":"set","path":"/Data Sheet/C7","props":{"value":"created"}},
    {"command":"set","path":"/Data Sheet/A1","props":{"fontColor":"#ff0000","fontSize":14,"alignment":"center","horizontalAlignment":"center"}},
    {"command":"set","path":"/Data Sheet/B1","props":{"fontColor":"FF0000","fontSize":14,"horizontalAlignment":"center"}},
    {"command":"set","path":"/Nope/A1","props":{"value":"x"}},
    {"command":"set","path":"/Data Sheet/1A","props":{"value":"x"}},
    {"command":"set","path":"/Data Sheet/A1","props":{"lineSpacing":2}}
  ])");
  // Four commands fail, each for its own reason: a formula, an unknown sheet, a malformed cell
  // reference and a property that cells do not have. The commands after a failure still run, as
  // the results for C7, A1 and B1 show.
  EXPECT_EQ(item_summary(results),
            "ok set /Data Sheet/A1: text, value\n"
            "ok set /Data Sheet/A2: text, value\n"
            "ok set /Data Sheet/B2: value\n"
            "ok set /Data Sheet/A3: value\n"
            "ok set /Data Sheet/B3: value\n"
            "failed cell A4 holds a formula; its value is not replaced\n"
            "ok set /Data Sheet/C7: value\n"
            "ok set /Data Sheet/A1: alignment, fontColor, fontSize, horizontalAlignment\n"
            "ok set /Data Sheet/B1: fontColor, fontSize, horizontalAlignment\n"
            "failed no sheet named \"Nope\"\n"
            "failed not a cell reference: \"1A\"\n"
            "failed lineSpacing does not apply to cells\n");

  auto parsed = docparse::parse_spreadsheet(file);
  ASSERT_TRUE(parsed.ok());
  // "Alpha one" must still be there because B1 shows it after A1 has changed, and 24690 because
  // the formula cell was refused. The others are the new values.
  for (const char* text : {"Beta one", "Alpha one", "beta inline", "Rich beta", "999.5", "n/a", "created", "24690"}) {
    EXPECT_NE(parsed->plain_text.find(text), std::string::npos) << text << " in " << parsed->plain_text;
  }
  std::string sheet = entry_text(file, "xl/worksheets/sheet1.xml");
  // An inline string stays inline and is not moved to the shared strings.
  EXPECT_NE(sheet.find("<c r=\"A2\" t=\"inlineStr\"><is><t>beta inline</t></is></c>"),
            std::string::npos)
      << sheet;
  // The value arrives as the JSON string "999.5" but is stored without a t attribute, so the cell
  // is still a number.
  EXPECT_NE(sheet.find("<c r=\"A3\"><v>999.5</v></c>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<c r=\"A4\"><f>A3*2</f><v>24690</v></c>"), std::string::npos);
  EXPECT_NE(sheet.find("<row r=\"4\">"), std::string::npos);
  EXPECT_NE(sheet.find("</row><row r=\"7\"><c r=\"C7\" t=\"s\"><v>"), std::string::npos) << "rows stay in order";
  // The list had strings 0 to 2, so the new text of A1 becomes string 3, while B1 still points at
  // 0. Both cells carry s="1", the one format added after the existing format 0.
  EXPECT_NE(sheet.find("<c r=\"A1\" t=\"s\" s=\"1\"><v>3</v></c><c r=\"B1\" t=\"s\" s=\"1\"><v>0</v></c>"),
            std::string::npos)
      << "one new format for both cells; B1 keeps the shared string A1 no longer uses";
  std::string shared = entry_text(file, "xl/sharedStrings.xml");
  // B2 alone used its string: it is rewritten in place, each run keeping
  // its formatting.
  EXPECT_NE(shared.find("<si><t>Alpha one</t></si><si><r><rPr><b/></rPr><t>Rich</t></r><r><t xml:space=\"preserve\"> "
                        "beta</t></r></si><si><t>last</t></si><si><t>Beta one</t></si>"),
            std::string::npos)
      << shared;
  EXPECT_NE(sheet.find("<c r=\"B2\" t=\"s\"><v>1</v></c>"), std::string::npos);
  std::string styles = entry_text(file, "xl/styles.xml");
  // The new font starts from the one the cell used, which is why the name Calibri is still there.
  // The colour is stored with a leading FF for full opacity, and its element stands between sz and
  // name.
  EXPECT_NE(styles.find("<font><sz val=\"14\"/><color rgb=\"FFFF0000\"/><name val=\"Calibri\"/></font>"),
            std::string::npos)
      << styles;
  EXPECT_NE(styles.find("<alignment horizontal=\"center\"/></xf></cellXfs>"), std::string::npos) << styles;
  // A3 went from 12345 to 999.5, but A4 still holds 24690, the cached result for the old value.
  // This flag asks the spreadsheet program to compute all formulas again when it opens the file.
  EXPECT_NE(entry_text(file, "xl/workbook.xml").find("<calcPr fullCalcOnLoad=\"1\"/>"), std::string::npos);

  EXPECT_TRUE(check_package(file).empty());
  EXPECT_EQ(raw_entries(file)["docProps/core.xml"].compressed, before["docProps/core.xml"].compressed);
}

// Follows a presentation from nothing: create writes the empty file, add builds slides and shapes,
// and query and set then work on what was added. Each batch builds on the file the one before it
// left, so the order of the steps matters.
TEST(DocwrightPptx, CreateBuildsSlidesThenQueryAndSetFindThem) {
  TempDir dir;
  fs::path file = dir.path() / "deck.pptx";
  ToolRun created = run_tool(dir, {"create", "--file-from", dir.write("file.txt", file.string()).string()});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  EXPECT_TRUE(check_package(file).empty());
  // Sizes are in EMU, 914400 to the inch, so the slide is 13.333 inches wide and 7.5 inches high.
  EXPECT_NE(entry_text(file, "ppt/presentation.xml").find("<p:sldSz cx=\"12192000\" cy=\"6858000\"/>"),
            std::string::npos);
  EXPECT_EQ(run_tool(dir, {"create", file.string()}).exit_code, 1) << "an existing file is not replaced";

  // The lengths use several units on purpose: centimetres, millimetres, inches, points and a bare
  // number. Slides are referred to by their number as soon as the command before has added them,
  // so later commands of one batch see the effect of earlier ones.
  json::Array results = batch(dir, file, R"([
    {"command":"add","parent":"/","type":"slide","props":{"background":"FFFFFF","layout":"blank"}},
    {"command":"add","parent":"/slide[1]","type":"shape","props":{"bold":"true","color":"1A1A2E","fill":"none","height":"3cm","line":"none","preset":"rect","size":"36","text":"Quarterly Review","width":"31cm","x":"1cm","y":"1cm"}},
    {"command":"add","parent":"/slide[1]","type":"shape","props":{"color":"37474F","fill":"none","height":"13cm","line":"none","preset":"rect","size":"18","text":"• Revenue up\n• Costs down","width":"31cm","x":"1cm","y":"5cm"}},
    {"command":"add","parent":"/","type":"slide","props":{"background":"FFFFFF","layout":"blank"}},
    {"command":"add","parent":"/slide[2]","type":"shape","props":{"text":"Next steps","x":"2in","y":"36pt","width":914400,"height":"5mm","fill":"lightblue","line":"#000000"}},
    {"command":"add","parent":"/slide[3]","type":"shape","props":{"text":"x"}},
    {"command":"add","parent":"/","type":"slide","props":{"layout":"no such layout"}},
    {"command":"add","parent":"/slide[1]","type":"shape","props":{"x":"1 parsec"}}
  ])");
  // A successful add answers with the path of what it made, which is the path to use in later
  // commands. The failed commands add nothing: the count in the message for slide 3 is still 2.
  EXPECT_EQ(item_summary(results),
            "ok /slide[1]\nok /slide[1]/shape[1]\nok /slide[1]/shape[2]\nok /slide[2]\nok /slide[2]/shape[1]\n"
            "failed no slide 3: the presentation has 2\n"
            "failed no slide layout named \"no such layout\"\n"
            "failed x: not a length: \"1 parsec\"\n");
  // The part after << is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(check_package(file).empty()) << check_package(file).front();

  // The line feed in the text given to add splits it into two paragraphs, so the first bullet is
  // p[1] and the second one does not appear in the hit.
  std::vector<std::pair<std::string, std::string>> expected{{"/slide[1]/shape[2]/p[1]", "• Revenue up"}};
  EXPECT_EQ(query(dir, file, "paragraph", "revenue"), expected);
  // The second batch changes what the first one added. The text goes to one shape and the
  // formatting to another, so the checks can tell what each of them leaves alone.
  results = batch(dir, file, R"([
    {"command":"set","path":"/slide[1]/shape[2]/p[1]","props":{"text":"• Revenue flat","value":"• Revenue flat"}},
    {"command":"set","path":"/slide[1]/shape[1]/p[1]","props":{"alignment":"center","fontColor":"navy","fontSize":40,"lineSpacing":1.2}},
    {"command":"set","path":"/slide[1]/shape[7]/p[1]","props":{"text":"x"}}
  ])");
  EXPECT_EQ(item_summary(results),
            "ok set /slide[1]/shape[2]/p[1]: text, value\n"
            "ok set /slide[1]/shape[1]/p[1]: alignment, fontColor, fontSize, lineSpacing\n"
            "failed no shape 7 on slide 1: it has 2\n");

  auto parsed = docparse::parse_pptx_file(file);
  ASSERT_TRUE(parsed.ok());
  for (const char* text : {"Quarterly Review", "Revenue flat", "Costs down", "Next steps"}) {
    EXPECT_NE(parsed->plain_text.find(text), std::string::npos) << text << " in " << parsed->plain_text;
  }
  std::string slide = entry_text(file, "ppt/slides/slide1.xml");
  // The units differ from Word's: a spacing of 1.2 is 120000 thousandths of a percent, and 40
  // points are 4000 hundredths. "navy" becomes 000080. The b="1" comes from the earlier add and
  // has to survive the new size and colour.
  EXPECT_NE(slide.find("<a:pPr algn=\"ctr\"><a:lnSpc><a:spcPct val=\"120000\"/></a:lnSpc></a:pPr><a:r><a:rPr "
                       "lang=\"en-US\" sz=\"4000\" b=\"1\" dirty=\"0\"><a:solidFill><a:srgbClr val=\"000080\"/>"),
            std::string::npos)
      << slide;
  // Only the text changed in this paragraph: size 18 and colour 37474F are still those given when
  // the shape was added.
  EXPECT_NE(slide.find("<a:rPr lang=\"en-US\" sz=\"1800\" dirty=\"0\"><a:solidFill><a:srgbClr val=\"37474F\"/>"
                       "</a:solidFill></a:rPr><a:t>• Revenue flat</a:t>"),
            std::string::npos);
  EXPECT_TRUE(check_package(file).empty());
}

// Every C0 control character, NUL included, around a word.
std::string every_control_character() {
  // The result has 34 bytes: A, the 32 values from 0 to 31, and Z. They are appended one by one
  // because a string built from a C literal would end at the NUL. The two letters show whether
  // text before and after the control characters survives.
  std::string text = "A";
  for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
  return text + "Z";
}

// Lets the JSON writer do the quoting and escaping, so that control characters and quotes can be
// put into a command. The result includes its own quotation marks and is inserted without adding
// any.
std::string json_text(const std::string& text) { return json::to_text(json::Value(text)); }

// The XML between the first `from` and the next `to` after it.
std::string between(const std::string& xml, const std::string& from, const std::string& to) {
  // Both markers are part of the result: with "<w:r>" and "</w:r>" it is the whole first run. If
  // the first marker is missing, the result is a text that says so, which then shows up in the
  // failed comparison; if only the second is missing, the rest of the document is returned.
  size_t a = xml.find(from);
  if (a == std::string::npos) return "<" + from + " absent>";
  size_t b = xml.find(to, a + from.size());
  return b == std::string::npos ? xml.substr(a) : xml.substr(a, b + to.size() - a);
}

// Puts the same string into each of the three formats. Of its control characters, five survive in
// some form: the tab as a tab, and line feed, vertical tab, form feed and carriage return as
// breaks. XML 1.0 does not allow the others, so they must be gone.
TEST(DocwrightControlCharacters, BecomeLineBreaksOrAreLeftOutInEveryFormat) {
  TempDir dir;
  const std::string text = json_text(every_control_character());

  fs::path docx = write_zip(dir, "c.docx", docx_entries("<w:p><w:r><w:t>before</w:t></w:r></w:p>"));
  EXPECT_EQ(item_summary(batch(dir, docx, R"([{"command":"set","path":"/body/p[1]","props":{"text":)" + text + "}}]")),
            "ok set /body/p[1]: text\n");
  // One tab element and then four breaks, for the characters 10 to 13 in turn. The 27 remaining
  // control characters leave no trace between A and Z.
  EXPECT_EQ(between(entry_text(docx, "word/document.xml"), "<w:r>", "</w:r>"),
            "<w:r><w:t>A</w:t><w:tab/><w:br/><w:br/><w:br/><w:br/><w:t>Z</w:t></w:r>");

  fs::path xlsx = write_zip(dir, "c.xlsx", xlsx_entries(kRows, kShared));
  // Three cells for three ways of storing text: B2 has a rich shared string to itself, A2 is
  // inline, and D9 does not exist yet and gets a new string.
  EXPECT_EQ(item_summary(batch(dir, xlsx, R"([{"command":"set","path":"/Data Sheet/B2","props":{"value":)" + text +
                                              R"(}},{"command":"set","path":"/Data Sheet/A2","props":{"value":)" +
                                              text + R"(}},{"command":"set","path":"/Data Sheet/D9","props":{"value":)" +
                                              text + "}}]")),
            "ok set /Data Sheet/B2: value\nok set /Data Sheet/A2: value\nok set /Data Sheet/D9: value\n");
  // In a cell the breaks are line feeds in the text itself, four in a row after the tab. Such a
  // run of white space needs xml:space="preserve" to be kept.
  const std::string cell_text = "<t xml:space=\"preserve\">A\t\n\n\n\nZ</t>";
  std::string sheet = entry_text(xlsx, "xl/worksheets/sheet1.xml"), shared = entry_text(xlsx, "xl/sharedStrings.xml");
  EXPECT_NE(sheet.find("<c r=\"A2\" t=\"inlineStr\"><is>" + cell_text + "</is></c>"), std::string::npos) << sheet;
  EXPECT_NE(shared.find("<si>" + cell_text + "</si>"), std::string::npos) << shared;
  // B2 had two runs, and its new text begins where the first one began, so it takes that run's
  // bold formatting. The check before this one finds the plain string made for D9.
  EXPECT_NE(shared.find("<r><rPr><b/></rPr>" + cell_text + "</r>"), std::string::npos) << shared;

  fs::path pptx = dir.path() / "c.pptx";
  ASSERT_EQ(run_tool(dir, {"create", pptx.string()}).exit_code, 0);
  // The first shape receives the text when it is added, the second by a set on its existing
  // paragraph. The two ways treat the line feed differently, as the checks below show.
  EXPECT_EQ(item_summary(batch(dir, pptx, R"([{"command":"add","parent":"/","type":"slide","props":{}},
      {"command":"add","parent":"/slide[1]","type":"shape","props":{"text":)" + text + R"(}},
      {"command":"add","parent":"/slide[1]","type":"shape","props":{"text":"plain"}},
      {"command":"set","path":"/slide[1]/shape[2]/p[1]","props":{"text":)" + text + "}}]")),
            "ok /slide[1]\nok /slide[1]/shape[1]\nok /slide[1]/shape[2]\nok set /slide[1]/shape[2]/p[1]: text\n");
  std::string slide = entry_text(pptx, "ppt/slides/slide1.xml");
  // The line feed parts the new shape's text into paragraphs; vertical tab,
  // form feed and carriage return break a line within one.
  EXPECT_NE(slide.find("<a:p><a:r><a:rPr lang=\"en-US\" dirty=\"0\"/><a:t>A\t</a:t></a:r><a:endParaRPr lang=\"en-US\" "
                       "dirty=\"0\"/></a:p><a:p><a:br><a:rPr lang=\"en-US\" dirty=\"0\"/></a:br><a:br><a:rPr "
                       "lang=\"en-US\" dirty=\"0\"/></a:br><a:br><a:rPr lang=\"en-US\" dirty=\"0\"/></a:br><a:r>"
                       "<a:rPr lang=\"en-US\" dirty=\"0\"/><a:t>Z</a:t></a:r><a:endParaRPr"),
            std::string::npos)
      << slide;
  // A set must leave the number of paragraphs as it is, so here the line feed also becomes a
  // break. The run with "A" is followed directly by the a:br, whereas in the added shape the
  // paragraph ended at that point.
  EXPECT_NE(slide.find("<a:r><a:rPr lang=\"en-US\" dirty=\"0\"/><a:t>A\t</a:t></a:r><a:br><a:rPr lang=\"en-US\" "
                       "dirty=\"0\"/></a:br><a:br>"),
            std::string::npos)
      << slide;

  for (const fs::path& file : {docx, xlsx, pptx}) {
    std::vector<std::string> problems = check_package(file);
    // As the streamed message is built only on failure, front() is reached only when there is a
    // problem to show.
    EXPECT_TRUE(problems.empty()) << file << ": " << problems.front();
  }
}

TEST(DocwrightTextEdit, ChangesLandInThePiecesWhereTheyBegin) {
  // pieces are the texts of neighbouring runs, after is the whole text wanted, and expected is the
  // text of each run afterwards. There are as many pieces out as in, and a piece may end up empty.
  // In "Hello Wor" and "ld again" the changed word begins in the first piece, so that one gets all
  // of "Earth" and the second keeps " again".
  struct Case {
    std::vector<std::string> pieces;
    std::string after;
    std::vector<std::string> expected;
  } cases[] = {
      {{"Hello ", "World", " news"}, "Hello Earth news", {"Hello ", "Earth", " news"}},
      {{"Hello Wor", "ld again"}, "Hello Earth again", {"Hello Earth", " again"}},     // across pieces: the first
      {{"World", " and ", "World"}, "Earth and Earth", {"Earth", " and ", "Earth"}},  // two matches apart
      {{"World", "World"}, "EarthEarth", {"EarthEarth", ""}},                          // one word over both
      {{"ab", "cd"}, "Xabcd", {"Xab", "cd"}},                                          // at the start: the first
      {{"ab", "cd"}, "abXcd", {"abX", "cd"}},                                          // between: the one before
      {{"ab", "cd"}, "abcdX", {"ab", "cdX"}},
      {{"one two", " three"}, "", {"", ""}},
      {{"Worlds"}, "Earths", {"Earths"}},
      {{"合同", "甲方", "乙方"}, "合同丙方乙方", {"合同", "丙方", "乙方"}},
      {{"cafe\xCC\x81 ", "noir"}, "caf\xC3\xA9 noir", {"caf\xC3\xA9 ", "noir"}},  // a combining mark stays whole
      {{"a\t", "b", "\n", "c"}, "a\tB\nc", {"a\t", "B", "\n", "c"}},
      {{"", "text"}, "next", {"", "next"}},
  };
  for (const Case& c : cases) {
    // distribute_text takes the old pieces and the new text and works out by itself which words
    // changed; the caller passes no positions.
    EXPECT_EQ(distribute_text(c.pieces, c.after), c.expected) << c.after;
    std::string joined;
    for (const std::string& p : distribute_text(c.pieces, c.after)) joined += p;
    // Whatever way the text is divided, the pieces joined in order must give the new text exactly,
    // with nothing lost or doubled at the borders.
    EXPECT_EQ(joined, c.after);
  }
  // Past the bound of changed words the stretch between the common head and
  // tail is one change, still exact.
  std::string before = "head", after = "head";
  // Each round adds one word that differs between the two texts, a0 against b0, a1 against b1 and
  // so on, until there are kMaxChangedWords of them. The spaces between the words are equal in
  // both, so an ordinary word by word comparison would find many small changes.
  for (size_t i = 0; i < kMaxChangedWords; ++i) {
    before += " a" + std::to_string(i);
    after += " b" + std::to_string(i);
  }
  std::vector<TextChange> changes = text_changes(before + " tail", after + " tail");
  ASSERT_EQ(changes.size(), 1u);
  // The common head is "head" and the space after it, five bytes, so the change starts at offset
  // 5.
  EXPECT_EQ(changes[0].begin, 5u);
  // begin and end are offsets into the old text. Swapping that stretch for the change's text has
  // to give the new text. before was compared with " tail" behind it but does not contain it, so
  // the tail is added by hand.
  EXPECT_EQ(before.substr(0, changes[0].begin) + changes[0].text + before.substr(changes[0].end) + " tail",
            after + " tail");
}

// A paragraph of runs, a link, a bookmark and a field; a match inside one
// run changes that run only.
const char* kFormattedBody =
    "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:t xml:space=\"preserve\">See </w:t></w:r>"
    "<w:hyperlink r:id=\"rId9\"><w:r><w:rPr><w:rStyle w:val=\"Hyperlink\"/></w:rPr><w:t>the site</w:t></w:r>"
    "</w:hyperlink><w:r><w:t xml:space=\"preserve\"> for </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>important</w:t>"
    "</w:r><w:bookmarkStart w:id=\"0\" w:name=\"m\"/><w:r><w:t xml:space=\"preserve\"> World news </w:t></w:r>"
    "<w:bookmarkEnd w:id=\"0\"/><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\">"
    " PAGE </w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>1</w:t></w:r><w:r><w:fldChar "
    "w:fldCharType=\"end\"/></w:r></w:p>"
    "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Hello Wor</w:t></w:r><w:r><w:rPr><w:i/></w:rPr>"
    "<w:t>ld again</w:t></w:r></w:p>"
    "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>World</w:t></w:r><w:r><w:t xml:space=\"preserve\"> and </w:t></w:r><w:r>"
    "<w:rPr><w:i/></w:rPr><w:t>World</w:t></w:r><w:r><w:rPr><w:u w:val=\"single\"/></w:rPr><w:t>s</w:t></w:r></w:p>"
    "<w:p><w:r><w:t>Line World</w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t>!</w:t></w:r></w:p>";

TEST(DocwrightDocx, ReplacementChangesOnlyTheRunsItSpans) {
  TempDir dir;
  fs::path file = write_zip(dir, "report.docx", docx_entries(kFormattedBody));
  // The field shows its result, 1, in the paragraph's text, while its instruction " PAGE " does
  // not appear. In p[2] the word sought is spread over two runs and is still found.
  std::vector<std::pair<std::string, std::string>> expected{
      {"/body/p[1]", "See the site for important World news 1"},
      {"/body/p[2]", "Hello World again"},
      {"/body/p[3]", "World and Worlds"},
      {"/body/p[4]", "Line World!"}};
  ASSERT_EQ(query(dir, file, "paragraph", "world"), expected);
  // Each set sends the whole new text of its paragraph, not just the word replaced. Finding out
  // which run the difference belongs to is left to the tool, and that is what the checks below
  // look at.
  json::Array results = batch(dir, file, R"([
    {"command":"set","path":"/body/p[1]","props":{"text":"See the site for important Earth news 1","value":"See the site for important Earth news 1"}},
    {"command":"set","path":"/body/p[2]","props":{"text":"Hello Earth again"}},
    {"command":"set","path":"/body/p[3]","props":{"text":"Earth and Earths"}},
    {"command":"set","path":"/body/p[4]","props":{"text":"Line one\u000btwo!"}}
  ])");
  EXPECT_EQ(item_summary(results), "ok set /body/p[1]: text, value\nok set /body/p[2]: text\nok set /body/p[3]: text\n"
                                   "ok set /body/p[4]: text\n");
  std::string xml = entry_text(file, "word/document.xml");
  // Builds the expected first paragraph from the fixture itself: everything up to and including
  // the first "</w:p>", which is 6 characters long, with the 12 characters of " World news "
  // exchanged. The link, the bookmark, the bold run and the field thus have to come back byte for
  // byte.
  std::string first(kFormattedBody);
  first = first.substr(0, first.find("</w:p>") + 6);
  first.replace(first.find(" World news "), 12, " Earth news ");
  EXPECT_NE(xml.find(first), std::string::npos) << "only the run of the match changes:\n" << xml;
  // A match across runs takes the first run's formatting.
  EXPECT_NE(xml.find("<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Hello Earth</w:t></w:r><w:r><w:rPr>"
                     "<w:i/></w:rPr><w:t xml:space=\"preserve\"> again</w:t></w:r></w:p>"),
            std::string::npos)
      << xml;
  // The second word is spread over two runs, "World" in italics and an underlined "s". Both the
  // old and the new word end in s, so that letter stays in its own run and only the italic text
  // changes.
  EXPECT_NE(xml.find("<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Earth</w:t></w:r><w:r><w:t xml:space=\"preserve\"> and </w:t>"
                     "</w:r><w:r><w:rPr><w:i/></w:rPr><w:t>Earth</w:t></w:r><w:r><w:rPr><w:u w:val=\"single\"/></w:rPr>"
                     "<w:t>s</w:t></w:r></w:p>"),
            std::string::npos)
      << xml;
  // The new text has a vertical tab after "one", which becomes a break inside the same run. The
  // exclamation mark is unchanged and stays in its italic run.
  EXPECT_NE(xml.find("<w:p><w:r><w:t>Line one</w:t><w:br/><w:t>two</w:t></w:r><w:r><w:rPr><w:i/>"
                     "</w:rPr><w:t>!</w:t></w:r></w:p>"),
            std::string::npos)
      << xml;
  EXPECT_TRUE(check_package(file).empty());
}

// A document whose text also stands in headers, footers, notes and comments.
ZipEntries docx_with_stories() {
  // Wraps the content in a root element of the given name and declares the prefix w, which the
  // paragraphs made by the next helper use.
  auto part = [](const std::string& root, const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:" + root +
           " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">" + inner + "</w:" + root + ">";
  };
  auto p = [](const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; };
  ZipEntries e = docx_entries(p("Body World"));
  const std::string rel = "<Relationship Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // The second header comes after the footer in this list. Its path in the tool is still
  // header[2], so headers and footers are numbered separately and not by relationship id. The
  // targets are relative to the word folder.
  e.push_back({"word/_rels/document.xml.rels",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/"
               "package/2006/relationships\">" +
                   rel + "header\" Id=\"rId1\" Target=\"header1.xml\"/>" + rel +
                   "footer\" Id=\"rId2\" Target=\"footer1.xml\"/>" + rel + "header\" Id=\"rId3\" Target=\"header2.xml\"/>" +
                   rel + "footnotes\" Id=\"rId4\" Target=\"footnotes.xml\"/>" + rel +
                   "endnotes\" Id=\"rId5\" Target=\"endnotes.xml\"/>" + rel +
                   "comments\" Id=\"rId6\" Target=\"comments.xml\"/></Relationships>"});
  e.push_back({"word/header1.xml", part("hdr", p("Header World"))});
  e.push_back({"word/header2.xml", part("hdr", p("First page") + p("Second World header"))});
  e.push_back({"word/footer1.xml", part("ftr", p("Footer World"))});
  // The separator note holds a paragraph without text. It counts all the same, so the text of the
  // real footnote is p[2].
  e.push_back({"word/footnotes.xml",
               part("footnotes", "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p>"
                                 "</w:footnote><w:footnote w:id=\"1\">" +
                                     p("Footnote World") + "</w:footnote>")});
  e.push_back({"word/endnotes.xml", part("endnotes", "<w:endnote w:id=\"1\">" + p("Endnote World") + "</w:endnote>")});
  e.push_back({"word/comments.xml", part("comments", "<w:comment w:id=\"0\" w:author=\"A\">" + p("Comment World") +
                                                         "</w:comment>")});
  return e;
}

TEST(DocwrightDocx, HeadersFootersNotesAndCommentsAreQueriedAndSet) {
  TempDir dir;
  fs::path file = write_zip(dir, "stories.docx", docx_with_stories());
  // The body comes first, then headers, footers, footnotes, endnotes and comments. Headers and
  // footers carry a number because there can be several; notes and comments have one part each and
  // no number. The match in the second header is in its second paragraph, hence p[2].
  std::vector<std::pair<std::string, std::string>> expected{
      {"/body/p[1]", "Body World"},           {"/header[1]/p[1]", "Header World"},
      {"/header[2]/p[2]", "Second World header"}, {"/footer[1]/p[1]", "Footer World"},
      {"/footnotes/p[2]", "Footnote World"},  {"/endnotes/p[1]", "Endnote World"},
      {"/comments/p[1]", "Comment World"}};
  auto hits = query(dir, file, "paragraph", "world");
  ASSERT_EQ(hits, expected);
  std::string commands = "[";
  // Turns each hit into a command for its own path. The search ignores case, but the texts of this
  // fixture all spell the word "World", so the find succeeds. Each command ends with a comma,
  // which is right because more commands are appended after the loop.
  for (const auto& [path, text] : hits) {
    std::string changed = text;
    changed.replace(changed.find("World"), 5, "Earth");
    commands += R"({"command":"set","path":")" + path + R"(","props":{"text":)" + json_text(changed) + "}},";
  }
  commands += R"({"command":"set","path":"/header[1]/p[1]","props":{"alignment":"center"}},
                 {"command":"set","path":"/header[3]/p[1]","props":{"text":"x"}},
                 {"command":"set","path":"/footnotes/p[9]","props":{"text":"x"}},
                 {"command":"set","path":"/sidebar/p[1]","props":{"text":"x"}}])";
  json::Array results = batch(dir, file, commands);
  // Seven commands from the hits and the four appended ones. The summary below skips the first
  // seven and shows the rest.
  ASSERT_EQ(results.size(), 11u);
  EXPECT_EQ(item_summary(json::Array(results.begin() + 7, results.end())),
            "ok set /header[1]/p[1]: alignment\n"
            "failed no header 3: the document has 2\n"
            "failed no paragraph 9: /footnotes has 2\n"
            "failed not a paragraph path (/body/p[N], /header[N]/p[K], /footnotes/p[K] ...): \"/sidebar/p[1]\"\n");
  EXPECT_TRUE(query(dir, file, "paragraph", "world").empty());
  EXPECT_EQ(query(dir, file, "paragraph", "earth").size(), 7u);
  // Two commands changed this header, one its text and a later one its alignment. Both must be in
  // the part, so the second may not start from the header as it was on disk before the batch.
  EXPECT_NE(entry_text(file, "word/header1.xml").find("<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:t>Header "
                                                      "Earth</w:t></w:r></w:p>"),
            std::string::npos);
  // The separator paragraph has no text and was not the target of a command, so it must still be
  // there after its part was rewritten.
  EXPECT_NE(entry_text(file, "word/footnotes.xml").find("<w:separator/>"), std::string::npos);
  EXPECT_TRUE(check_package(file).empty());

  // A document without a comments part: the path is well formed but has nothing to refer to, and
  // the message says so in place of naming a missing paragraph.
  fs::path plain = write_zip(dir, "plain.docx", docx_entries(kDocxBody));
  EXPECT_EQ(item_summary(batch(dir, plain, R"([{"command":"set","path":"/comments/p[1]","props":{"text":"x"}}])")),
            "failed the document has no comments\n");
}

TEST(DocwrightXlsx, RichTextKeepsItsRunsAndEverySheetIsSearched) {
  TempDir dir;
  // B1 and B2 share the rich string; A2 holds a rich inline string.
  const std::string rich = "<r><rPr><b/></rPr><t>Rich</t></r><r><t xml:space=\"preserve\"> alpha</t></r>";
  // Three cells point at string 0, and A2 has its own rich text inline. Changing one of the three
  // must therefore not change the string in place.
  ZipEntries entries = xlsx_entries(
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>0</v></c></row><row r=\"2\"><c r=\"A2\" "
      "t=\"inlineStr\"><is><r><rPr><i/></rPr><t>Inline</t></r><r><t xml:space=\"preserve\"> alpha</t></r></is></c>"
      "<c r=\"B2\" t=\"s\"><v>0</v></c></row>",
      "<si>" + rich + "</si>");
  // A second sheet.
  for (auto& [name, bytes] : entries) {
    if (name == "xl/workbook.xml") {
      bytes.replace(bytes.find("</sheets>"), 9, "<sheet name=\"Second\" sheetId=\"2\" r:id=\"rId4\"/></sheets>");
    } else if (name == "xl/_rels/workbook.xml.rels") {
      bytes.replace(bytes.find("</Relationships>"), 16,
                    "<Relationship Id=\"rId4\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                    "relationships/worksheet\" Target=\"worksheets/sheet2.xml\"/></Relationships>");
    }
  }
  entries.push_back({"xl/worksheets/sheet2.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/"
                     "spreadsheetml/2006/main\"><sheetData><row r=\"3\"><c r=\"C3\" t=\"inlineStr\"><is><t>second "
                     "alpha</t></is></c></row></sheetData></worksheet>"});
  fs::path file = write_zip(dir, "rich.xlsx", entries);
  // The sheets are searched in the order of the workbook, and each path starts with the name of
  // its sheet.
  std::vector<std::pair<std::string, std::string>> expected{{"/Data Sheet/A1", "Rich alpha"},
                                                            {"/Data Sheet/B1", "Rich alpha"},
                                                            {"/Data Sheet/A2", "Inline alpha"},
                                                            {"/Data Sheet/B2", "Rich alpha"},
                                                            {"/Second/C3", "second alpha"}};
  ASSERT_EQ(query(dir, file, "cell", "alpha"), expected);
  EXPECT_EQ(item_summary(batch(dir, file, R"([
    {"command":"set","path":"/Data Sheet/A1","props":{"value":"Rich beta"}},
    {"command":"set","path":"/Data Sheet/A2","props":{"value":"Inline beta"}},
    {"command":"set","path":"/Second/C3","props":{"value":"second beta"}}])")),
            "ok set /Data Sheet/A1: value\nok set /Data Sheet/A2: value\nok set /Second/C3: value\n");
  std::string shared = entry_text(file, "xl/sharedStrings.xml");
  // Two cells still use the old string, so A1 gets a copy at the end of the list. The copy keeps
  // the bold run with "Rich" and changes only the second run.
  EXPECT_NE(shared.find("<si>" + rich + "</si><si><r><rPr><b/></rPr><t>Rich</t></r><r><t xml:space=\"preserve\"> beta"
                        "</t></r></si>"),
            std::string::npos)
      << "the cells still sharing the old string keep it:\n" << shared;
  EXPECT_NE(entry_text(file, "xl/worksheets/sheet1.xml")
                .find("<is><r><rPr><i/></rPr><t>Inline</t></r><r><t xml:space=\"preserve\"> beta</t></r></is>"),
            std::string::npos);
  EXPECT_NE(entry_text(file, "xl/worksheets/sheet2.xml").find("<t>second beta</t>"), std::string::npos);
  // B1 and B2 are left. A1, the inline A2 and the cell on the second sheet no longer match.
  EXPECT_EQ(query(dir, file, "cell", "alpha").size(), 2u);
  EXPECT_TRUE(check_package(file).empty());
}

// Replaces every occurrence of `from` in the named entry.
void replace_in(ZipEntries& entries, const std::string& name, const std::string& from, const std::string& to) {
  // An entry name that is not in the package changes nothing and raises no error.
  for (auto& [entry, bytes] : entries) {
    if (entry != name) continue;
    // The search goes on behind the inserted text. Without that step a replacement that contains
    // the text sought, such as "</sheetData>" followed by more elements, would be found again and
    // again and the loop would not end.
    for (size_t at = 0; (at = bytes.find(from, at)) != std::string::npos; at += to.size()) bytes.replace(at, from.size(), to);
  }
}

TEST(DocwrightXlsx, HeaderAndFooterAreSearchedAndReplaced) {
  TempDir dir;
  ZipEntries entries = xlsx_entries(kRows, kShared);
  // The headerFooter element has to follow sheetData. The codes &L, &R and &P are part of the
  // stored text and are written as &amp; in XML.
  replace_in(entries, "xl/worksheets/sheet1.xml", "</sheetData>",
             "</sheetData><headerFooter><oddHeader>&amp;LHeader World&amp;RPage &amp;P</oddHeader>"
             "<oddFooter>Footer World</oddFooter><evenHeader>none here</evenHeader></headerFooter>");
  fs::path file = write_zip(dir, "hf.xlsx", entries);
  // The paths name the element inside the sheet in place of a cell. The text is reported with its
  // codes, decoded from XML but not interpreted, and the even header does not match.
  std::vector<std::pair<std::string, std::string>> expected{
      {"/Data Sheet/headerFooter/oddHeader", "&LHeader World&RPage &P"},
      {"/Data Sheet/headerFooter/oddFooter", "Footer World"}};
  ASSERT_EQ(query(dir, file, "cell", "world"), expected);
  // The new header text repeats the codes, because a set replaces the whole stored string and
  // leaving them out would remove them. The two commands that follow must fail: a header or footer
  // has no format to set, and this sheet has no firstHeader.
  EXPECT_EQ(item_summary(batch(dir, file, R"([
    {"command":"set","path":"/Data Sheet/headerFooter/oddHeader","props":{"text":"&LHeader Earth&RPage &P","value":"&LHeader Earth&RPage &P"}},
    {"command":"set","path":"/Data Sheet/headerFooter/oddFooter","props":{"fontColor":"red"}},
    {"command":"set","path":"/Data Sheet/headerFooter/firstHeader","props":{"value":"x"}}])")),
            "ok set /Data Sheet/headerFooter/oddHeader: text, value\n"
            "failed a header or footer takes a text, not a format\n"
            "failed sheet \"Data Sheet\" has no firstHeader\n");
  EXPECT_NE(entry_text(file, "xl/worksheets/sheet1.xml")
                .find("<oddHeader>&amp;LHeader Earth&amp;RPage &amp;P</oddHeader><oddFooter>Footer World</oddFooter>"),
            std::string::npos);
  // Only the footer still matches. The refused format command did not alter its text.
  EXPECT_EQ(query(dir, file, "cell", "world").size(), 1u);
  EXPECT_TRUE(check_package(file).empty());
}

// A cell holds at most 32,767 characters; a change that would make it
// longer is refused, as creating such a cell is.
TEST(DocwrightXlsx, ACellGrownPastItsLimitIsRefused) {
  TempDir dir;
  fs::path file = write_zip(dir, "long.xlsx", xlsx_entries(kRows, kShared));
  // The whole file is kept for comparison. When every command of a batch is refused, the file must
  // be the same to the last byte, not merely equal in content.
  std::string before = slurp(file);
  // Six characters over the limit. The quotation marks are part of the string, as it is pasted
  // into the command as a complete JSON value.
  const std::string too_long = "\"" + std::string(32773, 'x') + "\"";
  // A2 is an inline string and A1 a shared one, so the limit is checked on both ways of storing
  // text.
  EXPECT_EQ(item_summary(batch(dir, file, R"([{"command":"set","path":"/Data Sheet/A2","props":{"value":)" + too_long +
                                              R"(}},{"command":"set","path":"/Data Sheet/A1","props":{"value":)" +
                                              too_long + "}}]")),
            "failed cell A2 would hold 32773 characters, more than the 32767 a cell can hold\n"
            "failed cell A1 would hold 32773 characters, more than the 32767 a cell can hold\n");
  EXPECT_EQ(slurp(file), before);
  // Characters, not bytes: 32,767 CJK characters fit.
  std::string cjk;
  // Each character takes three bytes in UTF-8, so the text has 98301 bytes but exactly 32767
  // characters. A limit counted in bytes would refuse it.
  for (int i = 0; i < 32767; ++i) cjk += "\xe4\xb8\xad";
  EXPECT_EQ(item_summary(batch(dir, file, R"([{"command":"set","path":"/Data Sheet/A2","props":{"value":")" + cjk + "\"}}]")),
            "ok set /Data Sheet/A2: value\n");
  EXPECT_TRUE(check_package(file).empty());
}

// The ZIP archive as written, its first local header's modification time
// changed: the central directory no longer matches it, which libzip's
// consistency check refuses and every reader ignores.
std::string with_inconsistent_local_header(const fs::path& zip) {
  std::string bytes = slurp(zip);
  // In a ZIP local header the modification time starts at offset 10, and the first header stands
  // at the start of the file. Flipping one bit makes it differ from the copy in the central
  // directory, whatever the value was, and the data of the entry stays readable.
  bytes[10] = static_cast<char>(bytes[10] ^ 0x01);
  return bytes;
}

// Shapes of real workbooks that other readers open: each is searched and
// edited, and the result is read back strictly.
TEST(DocwrightXlsx, WorkbooksOfOtherWritersAreEdited) {
  const std::string sheet_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  // shape changes the entries of the ordinary workbook before they are zipped, and
  // inconsistent_zip alters the finished archive afterwards. problems_kept lists what
  // check_package finds wrong because of the shape, and it must report just that after the edit.
  const struct {
    const char* name;
    std::function<void(ZipEntries&)> shape;
    bool inconsistent_zip = false;
    std::vector<std::string> problems_kept = {};  // the shape's own, left as they were
  } cases[] = {
      {"workbook and relationships with prefixes of their own",
       [&](ZipEntries& e) {
         // The default namespace becomes the prefix s on every element of the workbook, and the
         // relationships get ns0 in the same way. "<sheet " is sought with its space so that it
         // does not also match "<sheets>".
         replace_in(e, "xl/workbook.xml", "<workbook xmlns=", "<s:workbook xmlns:s=");
         replace_in(e, "xl/workbook.xml", "<sheets>", "<s:sheets>");
         replace_in(e, "xl/workbook.xml", "</sheets></workbook>", "</s:sheets></s:workbook>");
         replace_in(e, "xl/workbook.xml", "<sheet ", "<s:sheet ");
         replace_in(e, "xl/_rels/workbook.xml.rels", "<Relationships xmlns=", "<ns0:Relationships xmlns:ns0=");
         replace_in(e, "xl/_rels/workbook.xml.rels", "<Relationship ", "<ns0:Relationship ");
         replace_in(e, "xl/_rels/workbook.xml.rels", "</Relationships>", "</ns0:Relationships>");
       }},
      {"every part with another prefix",
       [&](ZipEntries& e) {
         for (const char* part : {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"}) {
           std::string text;
           for (auto& [name, bytes] : e)
             if (name == part) text = bytes;
           // The two parts get different prefixes, so a prefix found in one part cannot be used
           // for another.
           std::string prefixed = std::string(part).ends_with("sheet1.xml") ? "x:" : "ss:";
           std::string out;
           for (size_t i = 0; i < text.size(); ++i) {
             out += text[i];
             // Puts the prefix behind each opening bracket except that of the XML declaration. For
             // a closing tag the slash is copied first: "</row>" becomes "</x:row>" and "<row"
             // becomes "<x:row".
             if (text[i] == '<' && i + 1 < text.size() && text[i + 1] != '?') {
               if (text[i + 1] == '/') out += text[++i];
               out += prefixed;
             }
           }
           replace_in(e, part, text, out);
           // The loop renamed the root but left its xmlns declaration, which now has to bind the
           // prefix: x for the sheet and ss for the strings. In each part only one of these two
           // calls finds its root; the other changes nothing.
           replace_in(e, part, prefixed + "worksheet xmlns=", prefixed + "worksheet xmlns:" + prefixed.substr(0, 1) + "=");
           replace_in(e, part, prefixed + "sst xmlns=", prefixed + "sst xmlns:" + prefixed.substr(0, 2) + "=");
         }
       }},
      {"a relationship to a shared strings part the package lacks",
       [&](ZipEntries& e) {
         // The part and its content type go, but the relationship to it stays in the workbook.
         // That dangling relationship is the shape under test.
         std::erase_if(e, [](const auto& entry) { return entry.first == "xl/sharedStrings.xml"; });
         replace_in(e, "[Content_Types].xml",
                    "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/vnd.openxmlformats-"
                    "officedocument.spreadsheetml.sharedStrings+xml\"/>",
                    "");
         // Without the list the cells cannot refer to positions in it, so each of them gets an
         // inline text of its own, "text 0" for a cell that pointed at string 0.
         for (const char* index : {"0", "1", "2"}) {
           replace_in(e, "xl/worksheets/sheet1.xml", std::string("t=\"s\"><v>") + index + "</v>",
                      std::string("t=\"inlineStr\"><is><t>text ") + index + "</t></is>");
         }
       },
       false,
       {"xl/_rels/workbook.xml.rels points at a missing part: xl/sharedStrings.xml"}},
      {"an archive whose local header disagrees with its directory", [](ZipEntries&) {}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ZipEntries entries = xlsx_entries(kRows, kShared);
    c.shape(entries);
    fs::path file = write_zip(dir, "shape.xlsx", entries);
    // Writes the altered bytes under the same name, over the archive just made.
    if (c.inconsistent_zip) file = dir.write("shape.xlsx", with_inconsistent_local_header(file));
    auto hits = query(dir, file, "cell", "alpha inline");
    ASSERT_EQ(hits.size(), 1u) << c.name;
    EXPECT_EQ(hits[0].first, "/Data Sheet/A2") << c.name;
    // One command edits an existing inline cell and the other creates C5 in a row the sheet does
    // not have, so both changing and adding elements is tried with each shape.
    EXPECT_EQ(item_summary(batch(dir, file, R"([{"command":"set","path":"/Data Sheet/A2","props":{"value":"beta inline"}},
        {"command":"set","path":"/Data Sheet/C5","props":{"value":"new text"}}])")),
              "ok set /Data Sheet/A2: value\nok set /Data Sheet/C5: value\n")
        << c.name;
    // The lists must be equal: a problem the workbook came with is still reported, and the edit
    // may not add one.
    EXPECT_EQ(check_package(file), c.problems_kept) << c.name;
    auto parsed = docparse::parse_spreadsheet(file);
    ASSERT_TRUE(parsed.ok()) << c.name;
    for (const char* text : {"beta inline", "new text"}) {
      EXPECT_NE(parsed->plain_text.find(text), std::string::npos) << c.name << ": " << parsed->plain_text;
    }
  }
}

TEST(DocwrightErrors, EchoedValuesAreCut) {
  TempDir dir;
  fs::path file = write_zip(dir, "book.xlsx", xlsx_entries(kRows, kShared));
  const std::string long_value(65536, 'q');
  // Each of the three commands sends a very long value by another route: a colour, the name of a
  // sheet inside a path, and an object where a number is expected. In the last one the long text
  // is nested, so the tool has to shorten the value as it prints it, not only plain strings.
  json::Array results = batch(dir, file, R"([{"command":"set","path":"/Data Sheet/A1","props":{"fontColor":")" +
                                             long_value + R"("}},{"command":"set","path":"/)" + long_value +
                                             R"(/A1","props":{"value":"x"}},{"command":"set","path":"/Data Sheet/A1","props":{"fontSize":{"k":")" +
                                             std::string(30000, '1') + "\"}}}]");
  ASSERT_EQ(results.size(), 3u);
  for (const json::Value& r : results) {
    std::string error = r.get("error") ? r.get("error")->as_string() : "";
    // The limit leaves room for the wording of the message around the shortened value. The marker
    // with the ellipsis and the bracket shows that the value was cut, not left out. Only the first
    // 400 characters go into the test's own output.
    EXPECT_LT(error.size(), 400u) << error.substr(0, 400);
    EXPECT_NE(error.find("… ("), std::string::npos) << error.substr(0, 400);
  }
}

TEST(DocwrightXlsx, FormattingAddsAMissingStylesPart) {
  TempDir dir;
  ZipEntries entries;
  // Copies the ordinary workbook without its styles. Leaving out the part is not enough: its
  // content type and its relationship go as well, so that the package is consistent and simply has
  // no styles.
  for (auto& [name, bytes] : xlsx_entries(kRows, kShared)) {
    if (name == "xl/styles.xml") continue;
    if (name == "[Content_Types].xml") {
      size_t at = bytes.find("<Override PartName=\"/xl/styles.xml\"");
      // Erases one whole element, from its start up to and including the closing "/>"; the 2 is
      // the length of that ending.
      bytes.erase(at, bytes.find("/>", at) + 2 - at);
    }
    if (name == "xl/_rels/workbook.xml.rels") {
      size_t at = bytes.find("<Relationship Id=\"rId3\"");
      bytes.erase(at, bytes.find("/>", at) + 2 - at);
    }
    entries.push_back({name, bytes});
  }
  fs::path file = write_zip(dir, "bare.xlsx", entries);
  // Two cells with different formats, so two formats must be added to a styles part that did not
  // exist before.
  EXPECT_EQ(item_summary(batch(dir, file, R"([
    {"command":"set","path":"/Data Sheet/A1","props":{"fontSize":14,"fontColor":"FF0000"}},
    {"command":"set","path":"/Data Sheet/B1","props":{"horizontalAlignment":"center"}}])")),
            "ok set /Data Sheet/A1: fontColor, fontSize\nok set /Data Sheet/B1: horizontalAlignment\n");
  std::string styles = entry_text(file, "xl/styles.xml");
  // The font has a family element, which the fixture's own styles do not contain, so this font
  // comes from the styles the tool created. Size and colour are those of the command.
  EXPECT_NE(styles.find("<font><sz val=\"14\"/><color rgb=\"FFFF0000\"/><name val=\"Calibri\"/><family val=\"2\"/>"
                        "</font></fonts>"),
            std::string::npos)
      << styles;
  EXPECT_NE(styles.find("<alignment horizontal=\"center\"/>"), std::string::npos) << styles;
  // Format 0 is the default one of the new part. A1 gets the first added format and B1 the second,
  // and the strings they point at are unchanged.
  EXPECT_NE(entry_text(file, "xl/worksheets/sheet1.xml").find("<c r=\"A1\" t=\"s\" s=\"1\"><v>0</v></c><c r=\"B1\" "
                                                              "t=\"s\" s=\"2\">"),
            std::string::npos);
  // For a spreadsheet program to find the new part, the workbook needs a relationship to it and
  // the package a content type for it. Both were taken out above, so finding them here means the
  // tool wrote them.
  EXPECT_NE(entry_text(file, "xl/_rels/workbook.xml.rels").find("relationships/styles\" Target=\"styles.xml\""),
            std::string::npos);
  EXPECT_NE(entry_text(file, "[Content_Types].xml")
                .find("<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-"
                      "officedocument.spreadsheetml.styles+xml\"/>"),
            std::string::npos);
  EXPECT_TRUE(check_package(file).empty());
}

// A presentation written by hand: one slide with a notes page.
ZipEntries pptx_with_notes(const std::string& slide_paragraph, const std::string& notes_paragraph) {
  const std::string ns = "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:r=\"http://"
                         "schemas.openxmlformats.org/officeDocument/2006/relationships\" xmlns:p=\"http://"
                         "schemas.openxmlformats.org/presentationml/2006/main\"";
  // The beginning of a relationships part, cut off in the middle of the Type value. Each use
  // completes it with the kind of relationship and its target and closes the element, so each such
  // part holds the single id rId1.
  const std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas."
                           "openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://"
                           "schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // The same tree of one shape with one paragraph serves the slide and its notes page, whose roots
  // differ only in their names. Their paths in the tool therefore both contain shape[1]/p[1].
  auto tree = [](const std::string& paragraph) {
    return "<p:cSld><p:spTree><p:sp><p:txBody><a:bodyPr/>" + paragraph + "</p:txBody></p:sp></p:spTree></p:cSld>";
  };
  // The target of the notes page is relative to the folder of the slide, hence the step up with
  // "../". Only the presentation has an Override; the slide and its notes use the default type for
  // xml.
  return {
      {"[Content_Types].xml",
       std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/"
                   "package/2006/content-types\">") +
           kRelsCt +
           "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"application/vnd.openxmlformats-"
           "officedocument.presentationml.presentation.main+xml\"/></Types>"},
      {"_rels/.rels", package_rels("ppt/presentation.xml")},
      {"docProps/core.xml", kCore},
      {"ppt/presentation.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:presentation " + ns +
                                   "><p:sldIdLst><p:sldId id=\"256\" r:id=\"rId1\"/></p:sldIdLst></p:presentation>"},
      {"ppt/_rels/presentation.xml.rels", rels + "slide\" Target=\"slides/slide1.xml\"/></Relationships>"},
      {"ppt/slides/slide1.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:sld " + ns + ">" +
                                    tree(slide_paragraph) + "</p:sld>"},
      {"ppt/slides/_rels/slide1.xml.rels",
       rels + "notesSlide\" Target=\"../notesSlides/notesSlide1.xml\"/></Relationships>"},
      {"ppt/notesSlides/notesSlide1.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:notes " + ns + ">" +
                                              tree(notes_paragraph) + "</p:notes>"},
  };
}

TEST(DocwrightPptx, ReplacementKeepsRunsAndFieldsAndNotesAreSearched) {
  TempDir dir;
  // Two runs with different formatting and a field for the slide number. The text of the field
  // counts as text of the paragraph, so the paragraph ends in "review 1".
  const std::string slide_p =
      "<a:p><a:r><a:rPr lang=\"en-US\" b=\"1\"/><a:t>Quarterly</a:t></a:r><a:r><a:rPr lang=\"en-US\"/><a:t> World "
      "review </a:t></a:r><a:fld id=\"{5C1E}\" type=\"slidenum\"><a:rPr lang=\"en-US\"/><a:t>1</a:t></a:fld>"
      "<a:endParaRPr lang=\"en-US\"/></a:p>";
  fs::path file = write_zip(dir, "notes.pptx",
                            pptx_with_notes(slide_p, "<a:p><a:r><a:rPr lang=\"en-US\" i=\"1\"/><a:t>Say World twice"
                                                     "</a:t></a:r></a:p>"));
  // The notes come after their slide, and their path names the slide they belong to.
  std::vector<std::pair<std::string, std::string>> expected{{"/slide[1]/shape[1]/p[1]", "Quarterly World review 1"},
                                                            {"/slide[1]/notes/shape[1]/p[1]", "Say World twice"}};
  ASSERT_EQ(query(dir, file, "paragraph", "world"), expected);
  EXPECT_EQ(item_summary(batch(dir, file, R"([
    {"command":"set","path":"/slide[1]/shape[1]/p[1]","props":{"text":"Quarterly Earth\u000bnext review 1"}},
    {"command":"set","path":"/slide[1]/notes/shape[1]/p[1]","props":{"text":"Say Earth twice"}},
    {"command":"set","path":"/slide[1]/notes/shape[2]/p[1]","props":{"text":"x"}}])")),
            "ok set /slide[1]/shape[1]/p[1]: text\nok set /slide[1]/notes/shape[1]/p[1]: text\n"
            "failed no shape 2 on the notes of slide 1: it has 1\n");
  // The bold run is untouched. The second run is split at the vertical tab into " Earth", a break
  // and "next review ", and the break and the new run carry the same properties as the run they
  // came from. The field and the endParaRPr stay where they were.
  EXPECT_NE(entry_text(file, "ppt/slides/slide1.xml")
                .find("<a:p><a:r><a:rPr lang=\"en-US\" b=\"1\"/><a:t>Quarterly</a:t></a:r><a:r><a:rPr lang=\"en-US\"/>"
                      "<a:t> Earth</a:t></a:r><a:br><a:rPr lang=\"en-US\"/></a:br><a:r><a:rPr lang=\"en-US\"/><a:t>"
                      "next review </a:t></a:r><a:fld id=\"{5C1E}\" type=\"slidenum\"><a:rPr lang=\"en-US\"/><a:t>1"
                      "</a:t></a:fld><a:endParaRPr lang=\"en-US\"/></a:p>"),
            std::string::npos)
      << entry_text(file, "ppt/slides/slide1.xml");
  EXPECT_NE(entry_text(file, "ppt/notesSlides/notesSlide1.xml")
                .find("<a:r><a:rPr lang=\"en-US\" i=\"1\"/><a:t>Say Earth twice</a:t></a:r>"),
            std::string::npos);
  EXPECT_TRUE(check_package(file).empty());
}

// Each failing run must leave the document byte for byte as it was.
struct ErrorCase {
  std::string name;
  // A function and not a plain list, since a case may first have to write its own files into the
  // folder made for it. The second argument is an intact document that the loop has already
  // created there.
  std::function<std::vector<std::string>(const TempDir&, const fs::path& file)> args;
  int exit_code;
  // Has to occur somewhere in the error output. An empty string is found in every text, so a case
  // that leaves it empty checks only the exit code and the file.
  std::string stderr_part;
};

std::string bomb_package(const TempDir& dir) {
  // A document part whose header declares more than any part may inflate to.
  ZipEntries entries = docx_entries("<w:p><w:r><w:t>x</w:t></w:r></w:p>");
  // Starts from an ordinary archive and changes only the declared size. The document itself
  // remains tiny, so the tool has to refuse it because of what the header says.
  fs::path file = write_zip(dir, "bomb-src.docx", entries);
  std::string bytes = slurp(file);
  std::string name = "word/document.xml";
  // The entry's name stands once behind its local header, which has 30 bytes before the name, and
  // once in the central directory, where it is 46 bytes. The signature at that distance tells
  // which one was found, and any other occurrence is skipped.
  for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    bool central = at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0;
    bool local = at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0;
    // The uncompressed size is at offset 22 of the local header and at offset 24 of the central
    // one. Both are changed, so they agree with each other.
    size_t size_at = central ? at - 46 + 24 : local ? at - 30 + 22 : std::string::npos;
    if (size_at == std::string::npos) continue;
    // 300 MiB are 314572800 bytes, more than the 268435456 named in the message the test expects.
    // The four bytes are written with the lowest first, as ZIP stores its numbers.
    std::uint32_t huge = 300u * 1024 * 1024;
    for (int i = 0; i < 4; ++i) bytes[size_at + i] = static_cast<char>((huge >> (8 * i)) & 0xFF);
  }
  return bytes;
}

TEST(DocwrightErrors, FailedRunsExitNonZeroAndLeaveTheFileAlone) {
  // The exit codes follow a pattern. 2 stands for a command line that does not fit the tool's
  // usage, such as an unknown verb or two sources for one input. 1 stands for a run that could not
  // do its work. 0 is also the code of a batch in which every command failed, since the run itself
  // succeeded.
  std::vector<ErrorCase> cases = {
      {"missing file", [](const TempDir& d, const fs::path&) {
         return std::vector<std::string>{"query", (d.path() / "absent.docx").string(), "paragraph", "--find", "a"};
       }, 1, "cannot open"},
      {"not a zip", [](const TempDir& d, const fs::path&) {
         return std::vector<std::string>{"query", d.write("plain.docx", "just text").string(), "paragraph", "--find", "a"};
       }, 1, "is not a valid office package"},
      {"zip without content types", [](const TempDir& d, const fs::path&) {
         return std::vector<std::string>{"query", write_zip(d, "bare.docx", {{"word/document.xml", "<w:document/>"}}).string(),
                                         "paragraph", "--find", "a"};
       }, 1, "no [Content_Types].xml part"},
      {"malformed document part", [](const TempDir& d, const fs::path&) {
         ZipEntries e = docx_entries("");
         // Index 2 is the document part in the order docx_entries builds. Its elements are never
         // closed, so the XML parser has to stop with an error.
         e[2].second = "<w:document><w:body>";
         return std::vector<std::string>{"batch", write_zip(d, "broken.docx", e).string(), "--input",
                                         d.write("c.json", R"([{"command":"set","path":"/body/p[1]","props":{"text":"x"}}])").string()};
       }, 1, "part word/document.xml is not well-formed XML"},
      {"zip bomb entry", [](const TempDir& d, const fs::path&) {
         return std::vector<std::string>{"query", d.write("bomb.docx", bomb_package(d)).string(), "paragraph", "--find", "x"};
       }, 1, "more than the 268435456 allowed"},
      {"text sought twice", [](const TempDir& d, const fs::path& f) {
         return std::vector<std::string>{"query", f.string(), "paragraph", "--find", "a", "--find-file",
                                         d.write("find.txt", "a").string()};
       }, 2, "query needs one of --find <text> and --find-file <text file>"},
      {"no text sought", [](const TempDir&, const fs::path& f) {
         return std::vector<std::string>{"query", f.string(), "paragraph", "--json"};
       }, 2, "query needs one of --find <text> and --find-file <text file>"},
      {"missing text file", [](const TempDir& d, const fs::path& f) {
         return std::vector<std::string>{"query", f.string(), "paragraph", "--find-file", (d.path() / "none.txt").string()};
       }, 1, "cannot open"},
      {"missing path file", [](const TempDir& d, const fs::path&) {
         return std::vector<std::string>{"query", "--file-from", (d.path() / "none.txt").string(), "paragraph", "--find", "a"};
       }, 1, "cannot open"},
      {"empty path file", [](const TempDir& d, const fs::path&) {
         return std::vector<std::string>{"batch", "--file-from", d.write("file.txt", "").string(), "--input",
                                         d.write("c.json", "[]").string()};
       }, 1, "holds no file path"},
      {"a path file beside the file", [](const TempDir& d, const fs::path& f) {
         return std::vector<std::string>{"batch", f.string(), "--file-from", d.write("file.txt", f.string()).string(),
                                         "--input", d.write("c.json", "[]").string()};
       }, 2, "batch takes <file> --input <commands.json>"},
      {"unknown verb", [](const TempDir&, const fs::path& f) {
         return std::vector<std::string>{"explode", f.string()};
       }, 2, "unknown verb: explode"},
      {"unknown selector", [](const TempDir&, const fs::path& f) {
         return std::vector<std::string>{"query", f.string(), "table", "--find", "a"};
       }, 2, "unknown selector: table"},
      {"selector of another kind", [](const TempDir&, const fs::path& f) {
         return std::vector<std::string>{"query", f.string(), "cell", "--find", "a"};
       }, 1, "the selector cell does not apply to a document"},
      {"bad JSON input", [](const TempDir& d, const fs::path& f) {
         return std::vector<std::string>{"batch", f.string(), "--input", d.write("c.json", "[{\"command\":").string(), "--json"};
       }, 1, "not valid JSON"},
      {"input not an array", [](const TempDir& d, const fs::path& f) {
         return std::vector<std::string>{"batch", f.string(), "--input", d.write("c.json", R"({"command":"set"})").string()};
       }, 1, "not a JSON array of commands"},
      {"missing input file", [](const TempDir& d, const fs::path& f) {
         return std::vector<std::string>{"batch", f.string(), "--input", (d.path() / "none.json").string()};
       }, 1, "cannot open"},
      {"every command fails", [](const TempDir& d, const fs::path& f) {
         // Three failures of different kinds: a paragraph that does not exist, an add of a slide
         // to a Word document, and an entry that is not even an object. With no command carried
         // out, the document must not be rewritten.
         return std::vector<std::string>{"batch", f.string(), "--input",
                                         d.write("c.json", R"([{"command":"set","path":"/body/p[99]","props":{"text":"x"}},{"command":"add","type":"slide"},7])").string()};
       }, 0, ""},
      {"create beside a document", [](const TempDir&, const fs::path& f) {
         return std::vector<std::string>{"create", f.string()};
       }, 1, "does not end with .pptx"},
  };
  for (const ErrorCase& c : cases) {
    TempDir dir;
    fs::path file = write_zip(dir, "doc.docx", docx_entries(kDocxBody));
    // Has to run before the file is read for comparison, since some cases create their target
    // here.
    std::vector<std::string> args = c.args(dir, file);
    // The second argument is the document in most cases. Where it is the option --file-from, it
    // names no existing file; the checks on fs::exists then skip the comparison.
    fs::path target = args.size() > 1 ? fs::path(args[1]) : file;
    std::string before = fs::exists(target) ? slurp(target) : "";
    ToolRun run = run_tool(dir, args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.stderr_part), std::string::npos) << c.name << ": " << run.err;
    if (fs::exists(target)) {
      EXPECT_EQ(slurp(target), before) << c.name;
    }
    int leftovers = 0;
    // The comparison yields 1 for each name with the marker of a temporary replacement and 0
    // otherwise, so the sum counts the files left over.
    for (const auto& e : fs::directory_iterator(dir.path())) leftovers += e.path().filename().string().find(":docwright-") != std::string::npos;
    EXPECT_EQ(leftovers, 0) << c.name;
  }
}

TEST(DocwrightErrors, JsonRepliesOfFailedRunsAreReadable) {
  TempDir dir;
  fs::path file = write_zip(dir, "doc.docx", docx_entries(kDocxBody));
  // The input file is not JSON, so the whole run fails, and not just a command in it. With --json
  // the reason must still arrive on standard output as an object with success and error, where a
  // calling program looks for it.
  ToolRun run = run_tool(dir, {"batch", file.string(), "--input", dir.write("c.json", "nope").string(), "--json"});
  EXPECT_EQ(run.exit_code, 1);
  json::Value reply = reply_of(run);
  EXPECT_EQ(reply.get("success")->as_bool(), false);
  EXPECT_NE(reply.get("error")->as_string().find("not valid JSON"), std::string::npos);

  ToolRun help = run_tool(dir, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // The help text has to name each verb. close succeeds on a document that no earlier command has
  // opened, so calling it at any time is no error.
  for (const char* verb : {"query", "batch", "create", "close"}) EXPECT_NE(help.out.find(verb), std::string::npos);
  EXPECT_EQ(run_tool(dir, {"close", file.string()}).exit_code, 0);
}

TEST(DocwrightLibreOffice, WrittenFilesConvertToPdf) {
  std::string office;
  // There is no early exit, so if both paths exist the second one is used. Without either of them
  // the test is skipped, not failed.
  for (const char* candidate : {"/usr/bin/libreoffice", "/usr/bin/soffice"}) {
    if (fs::exists(candidate)) office = candidate;
  }
  if (office.empty()) GTEST_SKIP() << "LibreOffice is not installed";
  TempDir dir;
  fs::path docx = write_zip(dir, "report.docx", docx_entries(kDocxBody));
  batch(dir, docx, R"([{"command":"set","path":"/body/p[1]","props":{"text":"Converted","fontColor":"red","alignment":"right"}}])");
  fs::path xlsx = write_zip(dir, "book.xlsx", xlsx_entries(kRows, kShared));
  // Z99 lies far outside the filled rows and columns, so the sheet with a new distant cell is part
  // of what the converter has to open.
  batch(dir, xlsx, R"([{"command":"set","path":"/Data Sheet/A1","props":{"value":"Converted","fontSize":16}},{"command":"set","path":"/Data Sheet/Z99","props":{"value":"42"}}])");
  fs::path pptx = dir.path() / "deck.pptx";
  ASSERT_EQ(run_tool(dir, {"create", pptx.string()}).exit_code, 0);
  batch(dir, pptx, R"([{"command":"add","parent":"/","type":"slide","props":{"layout":"blank","background":"FFFFFF"}},
                       {"command":"add","parent":"/slide[1]","type":"shape","props":{"text":"Converted","size":"36","bold":"true","color":"1A1A2E","fill":"none","line":"none","x":"1cm","y":"1cm","width":"31cm","height":"3cm"}}])");

  // A profile of its own, so that parallel runs do not share one.
  std::string profile = "-env:UserInstallation=file://" + (dir.path() / "profile").string();
  // The three files have different base names, so their PDF files do not overwrite each other in
  // the shared output folder.
  for (const fs::path& file : {docx, xlsx, pptx}) {
    std::string command = office + " --headless " + profile + " --convert-to pdf --outdir " + dir.path().string() +
                          " " + file.string() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << file;
    // The converter names its output after the input, with the extension exchanged, so report.docx
    // gives report.pdf.
    fs::path pdf = dir.path() / file.filename().replace_extension(".pdf");
    ASSERT_TRUE(fs::exists(pdf)) << pdf;
    // A low bar that only rules out an empty or cut-off file; whether the text arrived on the page
    // is checked by reading the PDF below.
    EXPECT_GT(fs::file_size(pdf), 500u);
    auto text = docparse::parse_pdf_file(pdf);
    ASSERT_TRUE(text.ok()) << pdf;
    // A narrow cell may clip the end of its text on the page.
    EXPECT_NE(text->plain_text.find("Convert"), std::string::npos) << pdf << ": " << text->plain_text;
  }
}

}  // namespace
}  // namespace kw::docwright
