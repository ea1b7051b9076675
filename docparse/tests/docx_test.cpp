/*
 * Builds small DOCX archives from XML strings and checks what parse_docx_file makes of them. The
 * helpers nest: para() writes a paragraph, document() and core() wrap their strings into whole
 * parts, and package() joins the parts into entries that testing::write_zip puts into a temporary
 * directory. Good parses are compared by title, sections, plain text and metadata, failed ones by
 * the message from testing::outcome. Cases with a missing or malformed main part bypass package()
 * and list their entries by hand.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support.h"

namespace kw::docparse {
namespace {

using testing::section_titles;
using testing::TempDir;
using testing::ZipEntries;

// The relationship to docProps/core.xml stays even when package() adds no such entry, so cases
// without core properties also show that a dangling target does not fail the parse.
const char* const kRootRels =
    R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
    R"(</Relationships>)";

std::string document(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "<w:sectPr/></w:body></w:document>";
}

std::string core(const std::string& props) {
  return R"(<?xml version="1.0"?><cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/">)" +
         props + "</cp:coreProperties>";
}

// Text and style go in unescaped, so callers must pass strings that are already valid inside XML.
// An empty style leaves out w:pPr altogether.
std::string para(const std::string& text, const std::string& style = "") {
  std::string props = style.empty() ? "" : "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
  return "<w:p>" + props + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

// Empty core_props means the archive has no core part at all, not a core part without properties.
ZipEntries package(const std::string& body, const std::string& core_props = "") {
  ZipEntries entries{{"_rels/.rels", kRootRels}, {"word/document.xml", document(body)}};
  if (!core_props.empty()) entries.push_back({"docProps/core.xml", core(core_props)});
  return entries;
}

struct DocxCase {
  const char* name;
  ZipEntries entries;
  // nullopt means no title, as for the empty document; a blank level-1 heading gives an empty
  // string instead.
  std::optional<std::string> title;
  std::vector<std::string> section_titles;
  std::string plain_text;
  std::map<std::string, std::string> metadata;
};

TEST(ParseDocxFile, SectionsTitlesAndMetadata) {
  // The first cell is styled Heading1, yet the case below expects no section for it: inside a
  // table it is plain text. The nested table adds neither text nor paragraphs, so the count is 3:
  // the body paragraph and two cells.
  const std::string table =
      "<w:tbl><w:tr><w:tc>" + para("cell one", "Heading1") +
      "<w:tbl><w:tr><w:tc>" + para("nested") + "</w:tc></w:tr></w:tbl></w:tc><w:tc>" + para("cell two") +
      "</w:tc></w:tr></w:tbl>";
  const DocxCase cases[] = {
      {"no headings, no core title", package(para("Body text.") + table), "Body text. cell one cell two", {"<none>"},
       "Body text. cell one cell two", {{"paragraph_count", "3"}}},
      {"core properties", package(para("x", "Heading1"),
           "<dc:title>Core Title</dc:title><dc:creator>Ann</dc:creator>"
           "<dcterms:created>2024-01-02T03:04:05Z</dcterms:created><dcterms:modified>2024-02-03T00:00:00Z</dcterms:modified>"),
       "Core Title", {"x"}, "x",
       {{"paragraph_count", "1"}, {"docx_title", "Core Title"}, {"author", "Ann"},
        {"created", "2024-01-02T03:04:05Z"}, {"modified", "2024-02-03T00:00:00Z"}}},
      {"empty core title falls back", package(para("Intro") + para(" Main ", "heading 1") + para("text"), "<dc:title></dc:title>"),
       "Main", {"<none>", "Main"}, "Intro Main text", {{"paragraph_count", "3"}}},
      {"only levels 2 and 3", package(para("A", "Heading2") + para("a") + para("B", "HEADING3") + para("b")), "A a B b",
       {"A", "B"}, "A a B b", {{"paragraph_count", "4"}}},
      {"blank level-1 heading", package(para("   ", "Heading1") + para("after")), "", {""}, "after",
       {{"paragraph_count", "2"}}},
      {"headings in a row", package(para("One", "Heading1") + para("Two", "Heading2")), "One", {"One", "Two"}, "One Two",
       {{"paragraph_count", "2"}}},
      {"other styles are body text", package(para("T", "Title") + para("H7", "Heading7") + para("H10", "Heading10")),
       "T H7 H10", {"<none>"}, "T H7 H10", {{"paragraph_count", "3"}}},
      {"hyperlink-only paragraph counted, no text",
       package("<w:p><w:hyperlink><w:r><w:t>link</w:t></w:r></w:hyperlink></w:p>" + para("kept")), "kept", {"<none>"},
       "kept", {{"paragraph_count", "2"}}},
      {"empty document", package(""), std::nullopt, {}, "", {{"paragraph_count", "0"}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ParseResult result = parse_docx_file(testing::write_zip(dir, "doc.docx", c.entries));
    // The checks below dereference result, so a failed parse has to end the test here.
    ASSERT_TRUE(result) << c.name << ": " << testing::outcome(result);
    EXPECT_EQ(result->title, c.title) << c.name;
    EXPECT_EQ(section_titles(*result), c.section_titles) << c.name;
    EXPECT_EQ(result->plain_text, c.plain_text) << c.name;
    EXPECT_EQ(result->metadata, c.metadata) << c.name;
    EXPECT_EQ(result->kind, DocKind::Docx);
  }
}

TEST(ParseDocxFile, RunChildrenTabsAndBreaks) {
  // Written by hand because para() puts only one w:t in a run, and this test needs tabs and breaks
  // between texts.
  std::string body =
      "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t>Left</w:t><w:tab/><w:t>Right</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>line</w:t><w:br/><w:t>break</w:t></w:r><w:ins><w:r><w:t>inserted</w:t></w:r></w:ins></w:p>";
  TempDir dir;
  ParseResult result = parse_docx_file(testing::write_zip(dir, "runs.docx", package(body)));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->sections.size(), 1u);
  // The section title keeps the tab, while plain_text turns it into a space.
  EXPECT_EQ(result->sections[0].title, "Left\tRight");
  EXPECT_EQ(result->sections[0].level, 2);
  // The run inside w:ins is expected to be left out, and the break becomes a space.
  EXPECT_EQ(result->sections[0].text, "line break");
  EXPECT_EQ(result->plain_text, "Left Right line break");
}

TEST(ParseDocxFile, LongTextTitleCutAtEightyCharacters) {
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word ";
  TempDir dir;
  ParseResult result = parse_docx_file(testing::write_zip(dir, "long.docx", package(para(words))));
  ASSERT_TRUE(result);
  // Thirty words give more than 80 characters. The cut falls after 16 groups of five, so the
  // expected title ends in a space. Bytes equal characters here only because the text is ASCII.
  EXPECT_EQ(result->title, result->plain_text.substr(0, 80));
}

TEST(ParseDocxFile, Failures) {
  TempDir dir;
  // The third message ends before the byte offset, so it is compared as a prefix.
  const std::pair<const char*, std::string> cases[] = {
      {"text file", "DOCX 解析失败: invalid zip archive: Not a zip archive"},
      {"missing main part", "DOCX 解析失败: cannot read main part word/document.xml: entry word/document.xml not found in archive"},
      {"malformed xml", "DOCX 解析失败: word/document.xml: expected </w:body>, found </w:document> at byte "},
  };
  EXPECT_EQ(testing::outcome(parse_docx_file(dir.write("a.docx", "plain text"))), cases[0].second);
  // With no relationships part in the archive, the message still names word/document.xml as the
  // main part.
  EXPECT_EQ(testing::outcome(parse_docx_file(testing::write_zip(dir, "b.docx", {{"other.xml", "<x/>"}}))),
            cases[1].second);
  std::string bad = testing::outcome(parse_docx_file(
      testing::write_zip(dir, "c.docx", {{"word/document.xml", "<w:document><w:body></w:document>"}})));
  EXPECT_TRUE(bad.starts_with(cases[2].second)) << bad;
  // A file that cannot be opened reports a read error, without the DOCX prefix of the other
  // failures.
  EXPECT_EQ(testing::outcome(parse_docx_file(dir.path() / "none.docx")),
            "文件读取失败: No such file or directory (os error 2)");
}

// The main part is read as a stream: many elements cost no memory, and
// unclosed ones stop at the nesting limit.
TEST(ParseDocxFile, LargeAndDeepMainParts) {
  // Empty paragraphs add no text but are counted: 200000 of them and the last one make 200001.
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "<w:p/>";
  many += para("end");
  TempDir dir;
  ParseResult result = parse_docx_file(testing::write_zip(dir, "many.docx", package(many)));
  ASSERT_TRUE(result) << testing::outcome(result);
  EXPECT_EQ(result->plain_text, "end");
  EXPECT_EQ(result->metadata.at("paragraph_count"), "200001");

  // The end tags that package() appends would not match either, so the expected message also shows
  // that the depth limit is hit before they are reached.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<w:p>";
  std::string refused = testing::outcome(parse_docx_file(testing::write_zip(dir, "deep.docx", package(deep))));
  EXPECT_TRUE(refused.starts_with("DOCX 解析失败: word/document.xml: elements nested deeper than 1024")) << refused;
}

// An entry that inflates past the cap is refused instead of filling memory.
TEST(ParseDocxFile, OversizedEntryIsRefused) {
  // One byte more than 256 MiB, 268435457 against a cap of 268435456, so the smallest excess is
  // tested. Spaces compress well, which keeps the archive small.
  std::string huge(256u * 1024 * 1024 + 1, ' ');
  TempDir dir;
  auto path = testing::write_zip(dir, "bomb.docx", {{"word/document.xml", huge}});
  // clear() alone keeps the capacity; asking for it back lets the test drop its own large buffer
  // before the parse starts.
  huge.clear();
  huge.shrink_to_fit();
  EXPECT_EQ(testing::outcome(parse_docx_file(path)),
            "DOCX 解析失败: cannot read main part word/document.xml: entry inflates to more than 268435456 bytes");
}

}  // namespace
}  // namespace kw::docparse
