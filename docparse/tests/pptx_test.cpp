/*
 * Tests parse_pptx_file end to end: slide, core and the two name helpers produce XML parts and
 * their archive paths, testing::write_zip packs them into a file under a TempDir, and the parsed
 * result is compared with literal expectations. One table covers slide order, notes, titles and
 * metadata; further tests sit on both sides of the slide-count and slide-length limits and pin the
 * error texts. The archives hold just the parts a case names, with no relationship or content-type
 * parts, so the parser has to find slides by path alone.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace kw::docparse {
namespace {

using testing::section_titles;
using testing::TempDir;
using testing::ZipEntries;

// Each inner vector becomes one a:p and each string one a:r inside it. Run text is pasted in
// unescaped, so a caller must pass text that is already valid XML; cases that need entities, CDATA
// or broken markup write their part by hand.
std::string slide(const std::vector<std::vector<std::string>>& paragraphs) {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody>)";
  for (const auto& runs : paragraphs) {
    xml += "<a:p>";
    for (const auto& run : runs) xml += "<a:r><a:rPr lang=\"en-US\"/><a:t>" + run + "</a:t></a:r>";
    // The break closing each paragraph adds no character of its own: the length test below counts
    // one space and one line feed after a single run, and nothing for a:br.
    xml += "<a:br/></a:p>";
  }
  return xml + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// The prefixes are bound to dummy URIs, yet title and creator are still expected to be found, so
// these cases rely on element names and not on namespace URIs.
std::string core(const std::string& props) {
  return R"(<?xml version="1.0"?><cp:coreProperties xmlns:cp="x" xmlns:dc="y" xmlns:dcterms="z">)" + props +
         "</cp:coreProperties>";
}

std::string slide_name(int n) { return "ppt/slides/slide" + std::to_string(n) + ".xml"; }
// Notes belong to a slide through the number in their path: notesSlide1 is appended to slide 1,
// while notesSlide7 beside a lone slide 1 contributes nothing, though it still sets has_notes.
std::string notes_name(int n) { return "ppt/notesSlides/notesSlide" + std::to_string(n) + ".xml"; }

// metadata is the complete expected map, so an unexpected extra key fails a case just as a missing
// one does.
struct PptxCase {
  const char* name;
  ZipEntries entries;
  std::optional<std::string> title;
  std::vector<std::string> section_titles;
  std::string plain_text;
  std::map<std::string, std::string> metadata;
};

TEST(ParsePptxFile, SlidesNotesAndCore) {
  // Slides sort by the value of their number: 10, 2, 1 in the archive come out as 1, 2, 10, where
  // a text sort would put 10 before 2. A leading zero or plus sign still parses, so slide01 is
  // slide 1 and slide+3 is slide 3; a twenty-digit number overflows and is ignored. Titles fall
  // back to the file's stem, "deck", when core properties are absent, malformed or have an empty
  // title.
  const PptxCase cases[] = {
      {"numeric order", {{slide_name(10), slide({{"ten"}})}, {slide_name(2), slide({{"two"}})}, {slide_name(1), slide({{"one"}})}},
       "deck", {"第 1 张幻灯片", "第 2 张幻灯片", "第 10 张幻灯片"}, "one two ten",
       {{"slide_count", "3"}, {"has_notes", "false"}}},
      {"gap in numbers", {{slide_name(1), slide({{"a"}})}, {slide_name(3), slide({{"c"}})}}, "deck",
       {"第 1 张幻灯片", "第 3 张幻灯片"}, "a c", {{"slide_count", "2"}, {"has_notes", "false"}}},
      {"runs and paragraphs", {{slide_name(1), slide({{"Hel", "lo"}, {"next"}})}}, "deck", {"第 1 张幻灯片"},
       "Hel lo next", {{"slide_count", "1"}, {"has_notes", "false"}}},
      {"notes appended", {{slide_name(1), slide({{"body"}})}, {notes_name(1), slide({{"speaker"}})}}, "deck",
       {"第 1 张幻灯片"}, "body [备注] speaker", {{"slide_count", "1"}, {"has_notes", "true"}}},
      {"white-space notes add nothing", {{slide_name(1), slide({{"body"}})}, {notes_name(1), slide({{"  "}})}}, "deck",
       {"第 1 张幻灯片"}, "body", {{"slide_count", "1"}, {"has_notes", "true"}}},
      {"unmatched notes", {{slide_name(1), slide({{"s"}})}, {notes_name(7), "<broken"}}, "deck", {"第 1 张幻灯片"}, "s",
       {{"slide_count", "1"}, {"has_notes", "true"}}},
      {"malformed notes dropped", {{slide_name(1), slide({{"s"}})}, {notes_name(1), "<a:t>x</a:p>"}}, "deck",
       {"第 1 张幻灯片"}, "s", {{"slide_count", "1"}, {"has_notes", "true"}}},
      {"names that are not slides",
       {{"ppt/slides/slide.xml", "x"}, {"ppt/slides/slideA.xml", "x"}, {"ppt/slides/slide-1.xml", "x"},
        {"ppt/Slides/slide1.xml", "x"}, {"ppt/slides/slide+.xml", "x"}, {"ppt/slides/slide99999999999999999999.xml", "x"},
        {"ppt/slides/slide+3.xml", slide({{"plus"}})}, {"ppt/slides/slide01.xml", slide({{"lead"}})}},
       "deck", {"第 1 张幻灯片", "第 3 张幻灯片"}, "lead plus", {{"slide_count", "2"}, {"has_notes", "false"}}},
      {"no slides", {{"ppt/presentation.xml", "<p/>"}}, "deck", {}, "", {{"slide_count", "0"}, {"has_notes", "false"}}},
      {"core properties",
       {{slide_name(1), slide({{"x"}})},
        {"docProps/core.xml", core("<dc:title> Quarterly &amp; Plan </dc:title><dc:creator>Bo</dc:creator>"
                                   "<dcterms:created>2024-05-06T07:08:09Z</dcterms:created>"
                                   "<dcterms:modified>2024-06-07T00:00:00Z</dcterms:modified>")}},
       "Quarterly & Plan", {"第 1 张幻灯片"}, "x",
       {{"slide_count", "1"}, {"has_notes", "false"}, {"creator", "Bo"}, {"created", "2024-05-06T07:08:09Z"},
        {"modified", "2024-06-07T00:00:00Z"}}},
      {"empty core title", {{"docProps/core.xml", core("<dc:title></dc:title><dc:creator>Bo</dc:creator>")}}, "deck", {}, "",
       {{"slide_count", "0"}, {"has_notes", "false"}, {"creator", "Bo"}}},
      {"malformed core drops everything", {{"docProps/core.xml", core("<dc:title>T</dc:title><dc:creator>Bo&nbsp;</dc:creator>")}},
       "deck", {}, "", {{"slide_count", "0"}, {"has_notes", "false"}}},
      {"cdata and entities", {{slide_name(1), "<p:sld><a:p><a:t>A&lt;B&#x4e2d;<![CDATA[skip]]></a:t></a:p></p:sld>"}},
       "deck", {"第 1 张幻灯片"}, "A<B中", {{"slide_count", "1"}, {"has_notes", "false"}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ParseResult result = parse_pptx_file(testing::write_zip(dir, "deck.pptx", c.entries));
    // A fatal assertion, because the checks after it dereference result.
    ASSERT_TRUE(result) << c.name << ": " << testing::outcome(result);
    EXPECT_EQ(result->title, c.title) << c.name;
    EXPECT_EQ(section_titles(*result), c.section_titles) << c.name;
    EXPECT_EQ(result->plain_text, c.plain_text) << c.name;
    EXPECT_EQ(result->metadata, c.metadata) << c.name;
    EXPECT_EQ(result->kind, DocKind::Pptx);
  }
}

TEST(ParsePptxFile, SlideLimit) {
  TempDir dir;
  // 200 is the last count kept whole. At 201 the final slide is dropped, but slide_count still
  // reports 201.
  for (int count : {200, 201}) {
    ZipEntries entries;
    for (int i = 1; i <= count; ++i) entries.push_back({slide_name(i), slide({{"s" + std::to_string(i)}})});
    ParseResult result = parse_pptx_file(testing::write_zip(dir, "many.pptx", entries));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sections.size(), 200u);
    EXPECT_EQ(result->metadata.at("slide_count"), std::to_string(count));
    // The two truncation keys must be absent, not "false", when nothing was cut.
    EXPECT_EQ(result->metadata.count("truncated"), count > 200 ? 1u : 0u);
    EXPECT_EQ(result->metadata.count("max_slides"), count > 200 ? 1u : 0u);
    if (count > 200) {
      EXPECT_EQ(result->metadata.at("truncated"), "true");
      EXPECT_EQ(result->metadata.at("max_slides"), "200");
    }
    EXPECT_TRUE(result->plain_text.ends_with("s200"));
  }
}

// A slide's text is its runs, a space after each run and a line feed
// after each paragraph: one run of n characters gives n + 2 characters.
TEST(ParsePptxFile, SlideTextCutAtFiveThousandCharacters) {
  const std::string wide = "\U0001F600";  // outside the BMP: one character, four bytes
  struct Case {
    std::size_t run_chars;
    // 4998 + 2 is exactly 5000 and stays whole; 4999 + 2 is 5001 and is cut. Counted in bytes, the
    // first would already be 19,992 and far over.
    bool cut;
  } cases[] = {{4998, false}, {4999, true}};
  TempDir dir;
  for (const auto& c : cases) {
    std::string run;
    for (std::size_t i = 0; i < c.run_chars; ++i) run += wide;
    ParseResult result = parse_pptx_file(testing::write_zip(dir, "long.pptx", {{slide_name(1), slide({{run}})}}));
    ASSERT_TRUE(result);
    // When cut, the 5000 characters kept are the 4999 of the run and its space, which is why a
    // space precedes the marker; the line feed is what falls off. Uncut text loses its trailing
    // white space.
    EXPECT_EQ(result->sections.at(0).text, c.cut ? run + " …(已截断)" : run) << c.run_chars;
  }
}

TEST(ParsePptxFile, Failures) {
  TempDir dir;
  EXPECT_EQ(testing::outcome(parse_pptx_file(dir.write("a.pptx", "not a zip"))),
            "PPTX 解析失败: 打开 zip 容器失败: Not a zip archive");
  std::string malformed = testing::outcome(
      parse_pptx_file(testing::write_zip(dir, "b.pptx", {{slide_name(1), "<p:sld><a:t>x</a:p></p:sld>"}})));
  // Just the start is compared, which leaves the text after the tag names unpinned.
  EXPECT_TRUE(malformed.starts_with("PPTX 解析失败: 解析 ppt/slides/slide1.xml: xml parse: expected </a:t>, found </a:p>"))
      << malformed;
  EXPECT_EQ(testing::outcome(parse_pptx_file(
                testing::write_zip(dir, "c.pptx", {{slide_name(1), "<p:sld><a:t>&nbsp;</a:t></p:sld>"}}))),
            "PPTX 解析失败: 解析 ppt/slides/slide1.xml: xml unescape: unrecognized entity &nbsp;");
  // Invalid UTF-8 is reported as a failure to read the part, unlike the markup and entity errors
  // above, which are failures to parse it.
  EXPECT_EQ(testing::outcome(parse_pptx_file(testing::write_zip(dir, "d.pptx", {{slide_name(1), "<a:t>\xff</a:t>"}}))),
            "PPTX 解析失败: 读取 ppt/slides/slide1.xml 失败: stream did not contain valid UTF-8");
  std::string deep;
  // The tags are never closed, so the expected message also shows that the depth limit is hit
  // before the missing end tags are noticed.
  for (int i = 0; i < 5000; ++i) deep += "<a:p>";
  std::string too_deep = testing::outcome(parse_pptx_file(testing::write_zip(dir, "e.pptx", {{slide_name(1), deep}})));
  EXPECT_TRUE(too_deep.starts_with("PPTX 解析失败: 解析 ppt/slides/slide1.xml: xml parse: elements nested deeper than 1024"))
      << too_deep;
  // A missing file gives the general read error without the PPTX prefix.
  EXPECT_EQ(testing::outcome(parse_pptx_file(dir.path() / "none.pptx")),
            "文件读取失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kw::docparse
