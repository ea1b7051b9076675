/*
 * Checks the conversion of Markdown into Word, Excel and PowerPoint files, and the command that
 * stores the result as a workspace resource. The first half calls the converters directly and
 * reads the produced packages back: helpers pull one part out of the ZIP bytes and turn its XML
 * into short strings that tables of cases can compare. PowerPoint goes through an external
 * program, so those tests put a scripted fake in its place and check both the calls it received
 * and the bytes that came back. The second half sends the whole command through a test profile,
 * then compares the answer with the database row and the file on disk, for refusals and failed
 * writes as well as successes.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <regex>

#include "commands/office/create.h"
#include "json/writer.h"
#include "office/office_fixture.h"
#include "strict_xml.h"
#include "support/temp_dir.h"

namespace kw::office {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::DocWrightEnv;
using testing::FakeDocWright;
using testing::OfficeProfile;
using kw::testing::read_file;

// One entry of a ZIP package held in memory; empty when absent.
std::string zip_entry(const std::string& bytes, const std::string& name) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves ownership of the buffer with the caller: libzip reads straight from bytes, which
  // must outlive the archive. It does, as the archive is closed before this function returns.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!archive) {
    // A failed open does not take over the source, so it is released here. After a successful open
    // the archive owns it and zip_close releases it.
    zip_source_free(src);
    return "";
  }
  std::string out;
  if (zip_file_t* f = zip_fopen(archive, name.c_str(), 0)) {
    char buf[4096];
    // zip_fread gives 0 at the end and -1 on an error, and both stop the loop, so an entry that
    // fails partway comes back shortened rather than reported.
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, n);
    zip_fclose(f);
  }
  zip_close(archive);
  return out;
}

// The paragraphs of a Word package, each as "[style,line] text".
std::vector<std::string> word_paragraphs(const std::string& docx) {
  std::string xml = zip_entry(docx, "word/document.xml");
  std::vector<std::string> out;
  // Matches one exact paragraph shape: optional style, optional line spacing, then a single run
  // with the SimSun font. A group that takes no part in the match reads as an empty string, which
  // is how a table row without style or spacing becomes "[,] Name | Age". The text stays
  // XML-escaped, so cases expect &lt; and not <.
  std::regex p(
      R"re(<w:p>(?:<w:pPr>(?:<w:pStyle w:val="(\w+)"/>)?(?:<w:spacing w:line="(\d+)"/>)?</w:pPr>)?<w:r><w:rPr><w:rFonts w:eastAsia="SimSun"/></w:rPr><w:t xml:space="preserve">([^<]*)</w:t></w:r></w:p>)re");
  size_t paragraphs = 0;
  // Counts paragraph openings without the regex. The closing bracket in the search text keeps
  // <w:pPr> from being counted.
  for (size_t at = 0; (at = xml.find("<w:p>", at)) != std::string::npos; ++at) ++paragraphs;
  for (std::sregex_iterator it(xml.begin(), xml.end(), p), end; it != end; ++it) {
    out.push_back("[" + (*it)[1].str() + "," + (*it)[2].str() + "] " + (*it)[3].str());
  }
  // The regex silently skips whatever it does not match, so without this comparison a paragraph
  // with, say, two runs would just vanish from the result and the caller would see a misleading
  // difference.
  EXPECT_EQ(out.size(), paragraphs) << "a paragraph of another shape in " << xml;
  return out;
}

// Pins how each kind of block maps to paragraphs. Headings and plain text get line spacing 360,
// items of a tight list 320, and table rows none. Numbered items all restart at "1.", so "3. a"
// gives "1. a"; a list with blank lines between its items loses the bullets and takes 360. A
// fenced block runs into the paragraph after it, or stands alone with its final newline when
// nothing follows.
TEST(MarkdownToWord, OneParagraphPerBlock) {
  using P = std::vector<std::string>;
  struct Case {
    std::string markdown;
    P paragraphs;
  } cases[] = {
      {"# Title\n\nHello", {"[Heading1,360] Title", "[,360] Hello"}},
      {"###### six\n\n#\n", {"[Heading6,360] six", "[Heading1,360] "}},
      {"- a\n- b", {"[,320] • a", "[,320] • b"}},
      {"3. a\n4. b\n5. c", {"[,320] 1. a", "[,320] 1. b", "[,320] 1. c"}},
      {"- a\n  - b", {"[,320] • b"}},
      {"- a\n\n- b", {"[,360] a", "[,360] b"}},
      {"| Name | Age |\n|---|---|\n| Bob | 30 |", {"[,] Name | Age", "[,] Bob | 30"}},
      {"**bold** and [site](http://x) ![alt](i.png)", {"[,360] bold and site alt"}},
      {"```\ncode\n```\n\npara", {"[,360] code\npara"}},
      {"text\n\n```\nlast\n```", {"[,360] text", "[,360] last\n"}},
      {"line one\nline two  \nthree", {"[,360] line one line two three"}},
      {"<div>\nhtml\n</div>\n\nafter", {"[,360] after"}},
      {"~~gone~~ kept\n\n- [x] done", {"[,360] gone kept", "[,320] • done"}},
      {"> quoted", {"[,360] quoted"}},
      {"a < b & c \"q\"", {"[,360] a &lt; b &amp; c &quot;q&quot;"}},
      {"中文 `code`", {"[,360] 中文 code"}},
      {"---\n\n   \n", {}},
  };
  for (const auto& c : cases) {
    auto docx = markdown_to_docx(c.markdown);
    // Dereferencing a failed result would be invalid, so this ends the test at once, while a
    // mismatch in the next check lets the remaining cases run.
    ASSERT_TRUE(docx.ok()) << docx.error();
    EXPECT_EQ(word_paragraphs(*docx), c.paragraphs) << c.markdown;
  }
}

TEST(MarkdownToWord, PackageDefinesTheHeadingStyles) {
  auto docx = markdown_to_docx("# a");
  ASSERT_TRUE(docx.ok());
  std::string styles = zip_entry(*docx, "word/styles.xml");
  // The source has only a level 1 heading, yet all six styles must be present: the style part does
  // not depend on which levels the text uses.
  for (int n = 1; n <= 6; ++n) {
    EXPECT_NE(styles.find("w:styleId=\"Heading" + std::to_string(n) + "\""), std::string::npos) << n;
  }
  // A reader finds the main document through these two parts: the content types declare what it is
  // and the root relationships point to it. A package lacking either would not open as a Word
  // document.
  EXPECT_NE(zip_entry(*docx, "[Content_Types].xml").find("/word/document.xml"), std::string::npos);
  EXPECT_NE(zip_entry(*docx, "_rels/.rels").find("word/document.xml"), std::string::npos);
}

// Every sheet of a workbook by name: cells "A1=text", all shared strings.
std::map<std::string, std::vector<std::string>> workbook_cells(const std::string& xlsx) {
  std::vector<std::string> strings;
  std::string shared = zip_entry(xlsx, "xl/sharedStrings.xml");
  std::regex si(R"re(<si><t(?: xml:space="preserve")?>([^<]*)</t></si>)re");
  // Order matters here: the position of a string in this list is the index that cells refer to in
  // their <v> element.
  for (std::sregex_iterator it(shared.begin(), shared.end(), si), end; it != end; ++it) strings.push_back((*it)[1]);
  std::map<std::string, std::vector<std::string>> out;
  std::string workbook = zip_entry(xlsx, "xl/workbook.xml");
  // The sheetId doubles as the number in the part's file name, so sheetId="2" is read from
  // xl/worksheets/sheet2.xml.
  std::regex sheet(R"re(<sheet name="([^"]+)" sheetId="(\d+)")re");
  std::regex cell(R"re(<c r="([A-Z]+\d+)"([^>]*)>(?:<v>(\d+)</v>)?</c>)re");
  for (std::sregex_iterator it(workbook.begin(), workbook.end(), sheet), end; it != end; ++it) {
    std::string xml = zip_entry(xlsx, "xl/worksheets/sheet" + (*it)[2].str() + ".xml");
    // Indexing creates the entry even when the sheet turns out to have no cells, so an empty sheet
    // still shows up in a comparison.
    auto& cells = out[(*it)[1]];
    for (std::sregex_iterator c(xml.begin(), xml.end(), cell); c != end; ++c) {
      // t="s" marks a shared string. A cell B2 with that mark and <v>3</v> becomes "B2=" plus the
      // fourth string; a cell of another type becomes "B2 not text", which no expected book
      // contains. An index past the end makes at() throw.
      bool text = (*c)[2].str().find("t=\"s\"") != std::string::npos;
      cells.push_back((*c)[1].str() + (text ? "=" + strings.at(std::stoul((*c)[3])) : " not text"));
    }
  }
  return out;
}

// Numbers stay text exactly as typed, so "1.5e3" is not turned into 1500. With a table present,
// text outside tables is dropped; with none, each non-blank source line fills one row of column A,
// keeping its Markdown marks and leading spaces but losing trailing whitespace.
TEST(MarkdownToExcel, OneSheetOfTextCellsPerTable) {
  using Book = std::map<std::string, std::vector<std::string>>;
  struct Case {
    std::string markdown;
    Book book;
  } cases[] = {
      {"| Name | Age |\n|---|---|\n| Bob | 30 |\n| Ann | 41 |",
       {{"Sheet1", {"A1=Name", "B1=Age", "A2=Bob", "B2=30", "A3=Ann", "B3=41"}}}},
      {"| a |\n|---|\n| 1 |\n\nbetween\n\n| b |\n|---|\n| 2 |",
       {{"Sheet1", {"A1=a", "A2=1"}}, {"Sheet2", {"A1=b", "A2=2"}}}},
      {"# Heading\n\n  indented  \n\n\nlast\t\r\n", {{"Sheet1", {"A1=# Heading", "A2=  indented", "A3=last"}}}},
      {"| **x** `y` |\n|---|\n| 1.5e3 |", {{"Sheet1", {"A1=x y", "A2=1.5e3"}}}},
  };
  for (const auto& c : cases) {
    auto xlsx = markdown_to_xlsx(c.markdown);
    ASSERT_TRUE(xlsx.ok()) << xlsx.error();
    EXPECT_EQ(workbook_cells(*xlsx), c.book) << c.markdown;
  }
}

// U+FFFE and U+FFFF, which XML 1.0 cannot hold, and a C0 control never
// reach a part: every part reads back under a strict XML parser.
TEST(MarkdownToOffice, CharactersXmlCannotHoldAreLeftOut) {
  // The literal is split after each escape because a hex escape swallows every hex digit that
  // follows: b, c and d would otherwise become part of the number. With the three odd characters
  // removed, "abcd" remains.
  const std::string odd = "a\xEF\xBF\xBE" "b\xEF\xBF\xBF" "c\x01" "d";
  struct Case {
    const char* name;
    Result<std::string, std::string> (*convert)(std::string_view);
    std::string part;
  } cases[] = {
      {"book.xlsx", &markdown_to_xlsx, "xl/sharedStrings.xml"},
      {"paper.docx", &markdown_to_docx, "word/document.xml"},
  };
  kw::testing::TempDir dir;
  for (const auto& c : cases) {
    // Places the odd text in a heading, a table cell and a paragraph, so that both converters meet
    // it: the workbook takes only the table, the Word document all three.
    auto bytes = c.convert("# " + odd + "\n\n| h |\n|---|\n| " + odd + " |\n\n" + odd + "\n");
    ASSERT_TRUE(bytes.ok()) << c.name << ": " << bytes.error();
    fs::path file = dir.write(c.name, *bytes);
    EXPECT_EQ(docwright::testing::strict_xml_problems(file), std::vector<std::string>{}) << c.name;
    // A strict parse alone would also pass if the whole text were dropped, so this confirms that
    // the surrounding letters survive and close up.
    EXPECT_NE(zip_entry(*bytes, c.part).find("abcd"), std::string::npos) << c.name;
  }
}

// Headings of level 1 and 2 start a slide, while level 3 becomes a body line. Text before the
// first heading gets a slide with an empty title. Tables and code are left out beside other
// content, but a source made of just a table falls back to its raw lines. Unlike in Word, the ~~
// marks stay.
TEST(MarkdownToSlides, HeadingsOpenSlides) {
  using S = std::vector<OfficeSlide>;
  struct Case {
    std::string markdown;
    S slides;
  } cases[] = {
      {"# A\n\nx\n\n## B\n\n- y\n- z", {{"A", {"x"}}, {"B", {"• y", "• z"}}}},
      {"# A\n\n### C\n\ntext", {{"A", {"C", "text"}}}},
      {"# A\n\n- a\n  - b", {{"A", {"• a", "• b"}}}},
      {"# A\n\n- a\n\n- b", {{"A", {"a", "b"}}}},
      {"before\n\n# T\n\nafter", {{"", {"before"}}, {"T", {"after"}}}},
      {"#\n\nbody", {{"", {"body"}}}},
      {"# T\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```\ncode\n```\n\nend", {{"T", {"end"}}}},
      {"| a | b |\n|---|---|\n| 1 | 2 |", {{"", {"| a | b |", "|---|---|", "| 1 | 2 |"}}}},
      {"# T\n\n~~s~~ and\nmore\n\n- [ ] task", {{"T", {"~~s~~ and more", "• task"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_to_slides(c.markdown), c.slides) << c.markdown;
}

// Compares the full JSON text, so key order and each property value are fixed. Every slide adds
// itself under "/" and its shapes under "/slide[n]", counted from 1. An empty title or body adds
// no shape: the second slide has one shape and the third has none. Body lines are joined by a
// newline into a single shape.
TEST(MarkdownToSlides, TheExactBatch) {
  EXPECT_EQ(json::to_text(markdown_to_docwright_batch({{"Title", {"• a", "b"}}, {"", {"only body"}}, {"", {}}})),
            R"([{"command":"add","parent":"/","props":{"background":"FFFFFF","layout":"blank"},"type":"slide"},)"
            R"({"command":"add","parent":"/slide[1]","props":{"bold":"true","color":"1A1A2E","fill":"none","height":"3cm","line":"none","preset":"rect","size":"36","text":"Title","width":"31cm","x":"1cm","y":"1cm"},"type":"shape"},)"
            R"({"command":"add","parent":"/slide[1]","props":{"color":"37474F","fill":"none","height":"13cm","line":"none","preset":"rect","size":"18","text":"• a\nb","width":"31cm","x":"1cm","y":"5cm"},"type":"shape"},)"
            R"({"command":"add","parent":"/","props":{"background":"FFFFFF","layout":"blank"},"type":"slide"},)"
            R"({"command":"add","parent":"/slide[2]","props":{"color":"37474F","fill":"none","height":"13cm","line":"none","preset":"rect","size":"18","text":"only body","width":"31cm","x":"1cm","y":"5cm"},"type":"shape"},)"
            R"({"command":"add","parent":"/","props":{"background":"FFFFFF","layout":"blank"},"type":"slide"}])");
}

struct Slides : ::testing::Test {
  FakeDocWright fake;
  // Built from fake, so it must stay declared after it: members are initialised in declaration
  // order.
  DocWrightEnv env{fake.exe()};
};

TEST_F(Slides, DocWrightCreatesAndFillsATemporaryFile) {
  // "$2" is the target path, the argument after the subcommand. The two scripts write different
  // text, so reading "filled" back proves the file is loaded after the batch step and not after
  // creation.
  fake.script("create", "printf 'empty' > \"$2\"\n");
  fake.script("batch", "printf 'filled' > \"$2\"\n");
  // A failed entry inside results does not fail the conversion; only a failure at the top level of
  // the reply does, as the next test shows.
  fake.reply("batch", R"({"data":{"results":[{"success":false}]}})");
  auto bytes = markdown_to_pptx("# Hi\n\nthere");
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  EXPECT_EQ(*bytes, "filled");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The recorded call is "create <path>", so cutting the prefix leaves the temporary path, which
  // the checks below need to follow the file through the batch call and its removal.
  std::string file = calls[0].substr(std::string("create ").size());
  EXPECT_TRUE(fs::path(file).filename().string().starts_with("kw-pptx-"));
  EXPECT_TRUE(file.ends_with(".pptx"));
  EXPECT_TRUE(calls[1].starts_with("batch " + file + " --input "));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(fs::path(file).parent_path()));
  EXPECT_EQ(fake.input("batch"), json::to_text(markdown_to_docwright_batch({{"Hi", {"there"}}})));
}

// An exit code of 0 is not enough: the second case creates no file and still fails at the create
// step. The third gets past creation, so its error comes from the batch reply.
TEST_F(Slides, FailuresNameTheirStep) {
  struct Case {
    std::string create_script;
    int create_code;
    std::string batch_reply;
    std::string error;
  } cases[] = {
      {"", 2, "{}", "生成 .pptx 失败: DocWright create exit=2 stderr=bad"},
      {"", 0, "{}", "生成 .pptx 失败: DocWright create exit=0 stderr=bad"},
      {"printf x > \"$2\"\n", 0, R"({"success":false,"error":"no deck"})",
       "生成 .pptx 失败: batch batch_top_level_error: \"no deck\""},
  };
  for (const auto& c : cases) {
    fake.script("create", c.create_script);
    // Two lines with a carriage return, of which the message keeps just "bad": the error carries
    // the first line of stderr without its line ending.
    fake.reply("create", "", c.create_code, "bad\r\nmore\n");
    fake.reply("batch", c.batch_reply);
    auto bytes = markdown_to_pptx("# x");
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), c.error);
  }
  ::setenv("DOCWRIGHT_BIN", (fake.dir() / "missing").c_str(), 1);
  ::setenv("LOCALAPPDATA", (fake.dir() / "nothing").c_str(), 1);
  // Both variables now point at paths that do not exist, so the lookup ends with no program and
  // the message tells the user how to supply one.
  EXPECT_EQ(markdown_to_pptx("# x").error(),
            "生成 .pptx 失败: 未找到 DocWright binary(请设 DOCWRIGHT_BIN 环境变量或装 install.ps1)");
  ::unsetenv("LOCALAPPDATA");
}

struct Creation : ::testing::Test {
  OfficeProfile profile;

  // The params text is pasted in after workspaceId, so a non-empty one must begin with a comma and
  // already be valid JSON. Inside the raw literals used by callers, \n is therefore a JSON escape
  // and not a line break.
  Answer create(const std::string& params) {
    return profile.call("create_office_from_markdown", R"({"params":{"workspaceId":")" + profile.workspace + "\"" +
                                                           params + "}}");
  }
  size_t resource_count() {
    // The query result wraps an optional value, hence value() followed by a dereference; COUNT(*)
    // yields a row even for an empty table.
    return static_cast<size_t>(*profile.db().query_int("SELECT COUNT(*) FROM resources").value());
  }
};

// The format is trimmed and lowercased before it is judged, so " PDF " is reported as `pdf`. The
// file name must end in the extension of the requested format, which is why "Report.docx" is
// refused for xlsx.
TEST_F(Creation, RefusalsCreateNothing) {
  struct Case {
    std::string params, error;
  } cases[] = {
      {R"(,"fileName":"a.docx","markdown":" \n\t\n","format":"docx")", "markdown 内容不能为空"},
      {R"(,"fileName":"a.pdf","markdown":"x","format":"pdf")", "不支持的格式 `pdf`;v0.8.0 支持 `docx` / `xlsx` / `pptx`"},
      {R"(,"fileName":"a.pdf","markdown":"x","format":" PDF ")", "不支持的格式 `pdf`;v0.8.0 支持 `docx` / `xlsx` / `pptx`"},
      {R"(,"fileName":"Report.doc","markdown":"x","format":"docx")", "fileName 必须以 .docx 结尾,当前: Report.doc"},
      {R"(,"fileName":"Report.docx","markdown":"x","format":"xlsx")", "fileName 必须以 .xlsx 结尾,当前: Report.docx"},
      {R"(,"parentFolderId":"nope","fileName":"a.docx","markdown":"x","format":"docx")",
       "建资源失败: parent resource not found: nope"},
  };
  size_t before = resource_count();
  for (const auto& c : cases) {
    Answer a = create(c.params);
    EXPECT_FALSE(a.ok) << c.params;
    EXPECT_EQ(a.body, c.error);
  }
  // Checked once after all cases, since a single leftover row from any of them would raise the
  // count.
  EXPECT_EQ(resource_count(), before);
  Answer missing = profile.call("create_office_from_markdown", R"({"params":{"workspaceId":"w","markdown":"x"}})");
  EXPECT_EQ(missing.body,
            "invalid args `params` for command `create_office_from_markdown`: missing field `fileName`");
}

// A folder never gets a second item of one name: the document is refused and
// the one already there keeps its bytes.
TEST_F(Creation, ANameTakenInTheFolderIsRefused) {
  Answer first = create(R"(,"fileName":"季度报告.docx","markdown":"# 第一版","format":"docx")");
  ASSERT_TRUE(first.ok) << first.body;
  std::string id = json::parse(first.body)->get("resource")->get("id")->as_string();
  std::string bytes = read_file(profile.blob_dir(id) / "季度报告.docx");
  size_t before = resource_count();
  Answer again = create(R"(,"fileName":"季度报告.docx","markdown":"# 第二版","format":"docx")");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.body, "已有同名项「季度报告.docx」,未新建。请换一个文件名,或先处理已有的那一项。");
  EXPECT_EQ(resource_count(), before);
  // The row count would not reveal an overwrite in place. The second request carries a different
  // heading, so replaced content would show up here.
  EXPECT_EQ(read_file(profile.blob_dir(id) / "季度报告.docx"), bytes);
  // Another name, or only another case, is another item.
  EXPECT_TRUE(create(R"(,"fileName":"季度报告-2.docx","markdown":"x","format":"docx")").ok);
  EXPECT_TRUE(create(R"(,"fileName":"季度报告.DOCX","markdown":"x","format":"docx")").ok);
}

TEST_F(Creation, StoresTheDocumentAsANewResource) {
  // The mixed case and padding are deliberate: " DOCX " must be accepted and answered as "docx",
  // and the upper-case extension must satisfy the file name check.
  Answer a = create(R"(,"fileName":"Plan:Q1.DOCX","markdown":"# 计划\n\nbody","format":" DOCX ")");
  ASSERT_TRUE(a.ok) << a.body;
  auto v = json::parse(a.body);
  const json::Value& node = *v->get("resource");
  std::string id = node.get("id")->as_string();
  EXPECT_EQ(node.get("name")->as_string(), "Plan:Q1.DOCX");
  EXPECT_EQ(node.get("mimeType")->as_string(),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(v->get("format")->as_string(), "docx");
  // The resource keeps the name as given, but the file on disk has the colon replaced by "_", so
  // the two names differ from here on.
  auto stored = profile.blob_dir(id) / "Plan_Q1.DOCX";
  std::string bytes = read_file(stored);
  EXPECT_EQ(v->get("bytesWritten")->as_int(), static_cast<int64_t>(bytes.size()));
  // The row is committed with the file's size, the file being written first.
  EXPECT_EQ(node.get("rawSizeBytes")->as_int(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(word_paragraphs(bytes), (std::vector<std::string>{"[Heading1,360] 计划", "[,360] body"}));
  auto size = profile.db().query_int("SELECT size_bytes FROM resources WHERE id = ?1", {sqlite::param(id)});
  EXPECT_EQ(**size, static_cast<int64_t>(bytes.size()));
  auto archival = profile.db().query_text("SELECT archival_json FROM resources WHERE id = ?1", {sqlite::param(id)});
  // The query itself succeeds and the column is NULL: without a source canvas no record is
  // written.
  EXPECT_FALSE(archival->has_value());
}

// A cell holds at most 32,767 characters: a longer text is cut there (in
// characters, not bytes), the rest of the workbook is made as it stands and
// the answer names the cut cells; a text of exactly the limit stays whole
// and the answer has no notice.
TEST_F(Creation, CellsLongerThanACellHoldsAreCutAndNamed) {
  // Repeats a unit n times, so n counts characters while the size of the result is in bytes:
  // 32,767 copies of the three-byte CJK character take 98,301 bytes.
  auto times = [](const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string cjk = "中";
  struct Case {
    const char* name;
    std::string markdown;        // as a JSON string's content
    std::string kept;            // the longest cell text the workbook holds
    std::optional<std::string> notice;
  } cases[] = {
      {"a table cell one over", "| h | i |\\n|---|---|\\n| " + times("x", 32768) + " | y |", times("x", 32767),
       "1 个单元格超过 32767 个字符, 已截断为前 32767 个字符: Sheet1!A2"},
      {"CJK cells in two tables", "| " + times(cjk, 40000) + " |\\n|---|\\n| a |\\n\\ntext\\n\\n| b |\\n|---|\\n| " +
                                      times(cjk, 32768) + " |",
       times("\xe4\xb8\xad", 32767), "2 个单元格超过 32767 个字符, 已截断为前 32767 个字符: Sheet1!A1, Sheet2!A2"},
      {"a source line without a table", "first\\n" + times("z", 50000), times("z", 32767),
       "1 个单元格超过 32767 个字符, 已截断为前 32767 个字符: Sheet1!A2"},
      {"a cell at the limit", "| " + times("x", 32767) + " |\\n|---|\\n| y |", times("x", 32767), std::nullopt},
  };
  int made = 0;
  for (const auto& c : cases) {
    // Each case needs its own file name, because all of them land in the same folder and a
    // repeated name would be refused.
    std::string file = "long-" + std::to_string(++made) + ".xlsx";
    Answer a = create(R"(,"fileName":")" + file + R"(","markdown":")" + c.markdown + R"(","format":"xlsx")");
    ASSERT_TRUE(a.ok) << c.name << ": " << a.body.substr(0, 300);
    auto v = json::parse(a.body);
    const json::Value* notice = v->get("notice");
    // An absent notice key gives a null pointer, which is mapped to nullopt so that "no notice"
    // and a wrong notice both compare against the case.
    EXPECT_EQ(notice ? std::optional<std::string>(notice->as_string()) : std::nullopt, c.notice) << c.name;
    std::string bytes = read_file(profile.blob_dir(v->get("resource")->get("id")->as_string()) / file);
    std::string shared = zip_entry(bytes, "xl/sharedStrings.xml");
    size_t longest = 0;
    // The search text omits the closing bracket so that <t> and <t xml:space="preserve"> are both
    // found; the text is then measured from the next ">" to "</t>".
    for (size_t at = 0; (at = shared.find("<t", at)) != std::string::npos; ++at) {
      size_t open = shared.find('>', at) + 1;
      longest = std::max(longest, shared.find("</t>", open) - open);
    }
    // Both sides are byte lengths. Taking the longest string in the workbook proves that no uncut
    // copy is left, and the next check proves that the kept text is the right one.
    EXPECT_EQ(longest, c.kept.size()) << c.name;
    EXPECT_NE(shared.find(">" + c.kept + "</t>"), std::string::npos) << c.name;
  }
}

TEST_F(Creation, StoredNamesFollowTheStoresRule) {
  // Control characters too become "_", so edits and restores find the file.
  Answer a = create(R"(,"fileName":"a\tb|c.xlsx","markdown":"x","format":"xlsx")");
  ASSERT_TRUE(a.ok) << a.body;
  std::string id = json::parse(a.body)->get("resource")->get("id")->as_string();
  EXPECT_TRUE(fs::is_regular_file(profile.blob_dir(id) / "a_b_c.xlsx"));
  // The backup listing reports the name on disk, not the one requested, and a freshly created file
  // has no backups yet.
  EXPECT_EQ(profile.call("recovery_list_backups",
                         R"({"workspaceId":")" + profile.workspace + R"(","resourceId":")" + id + R"("})")
                .body,
            R"({"originalFileName":"a_b_c.xlsx","backups":[]})");
}

TEST_F(Creation, ALongMarkdownSourceIsAccepted) {
  std::string line = "| cell | another cell with some words |\n";
  std::string markdown = "| a | b |\n|---|---|\n";
  while (markdown.size() < 300'000) markdown += line;
  // Going through the JSON writer escapes the newlines and adds the quotes, which pasting the text
  // directly would not do.
  Answer a = create(R"(,"fileName":"long.xlsx","format":"xlsx","markdown":)" + json::to_text(json::Value(markdown)));
  EXPECT_TRUE(a.ok) << a.body.substr(0, 200);
}

TEST_F(Creation, ASourceCanvasIsRecorded) {
  Answer a = create(R"(,"fileName":"t.xlsx","markdown":"| a |\n|---|\n| 1 |","format":"xlsx","sourceCanvasId":"canvas-1")");
  ASSERT_TRUE(a.ok) << a.body;
  std::string id = json::parse(a.body)->get("resource")->get("id")->as_string();
  auto archival = profile.db().query_text("SELECT archival_json FROM resources WHERE id = ?1", {sqlite::param(id)});
  // Only the timestamp may vary, and it must be in UTC to the second. regex_match has to cover the
  // whole text, so an extra key or another key order fails.
  std::regex record(R"re(\{"created_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","format":"xlsx","resource_subtype":"office_output","source_canvas":"canvas-1"\})re");
  EXPECT_TRUE(std::regex_match(**archival, record)) << **archival;
}

TEST_F(Creation, AFailedWriteLeavesNoResourceBehind) {
  // A file where the workspace's blob folder belongs makes the write fail.
  fs::create_directories(profile.profile_dir() / "workspaces" / profile.workspace / ".torva");
  kw::testing::write_file(profile.profile_dir() / "workspaces" / profile.workspace / ".torva" / "blobs", "in the way");
  size_t before = resource_count();
  Answer a = create(R"(,"fileName":"a.docx","markdown":"x","format":"docx")");
  EXPECT_FALSE(a.ok);
  // The prefix shows that the failure came from making the folder, and thus that the request
  // passed the earlier checks on format and name.
  EXPECT_TRUE(a.body.starts_with("mkdir ")) << a.body;
  EXPECT_EQ(resource_count(), before);
}

}  // namespace
}  // namespace kw::office
