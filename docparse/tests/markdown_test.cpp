#include <gtest/gtest.h>

#include "test_support.h"

namespace kw::docparse {
namespace {

using testing::section_titles;
using testing::TempDir;

struct MarkdownCase {
  const char* name;
  std::string markdown;
  std::optional<std::string> title;
  std::string plain_text;
  std::vector<std::string> section_titles;
  std::string heading_count;
  std::string code_block_count;
};

TEST(ParseMarkdownText, SectionsTitlesAndCounts) {
  const MarkdownCase cases[] = {
      {"empty", "", std::nullopt, "", {}, "0", "0"},
      {"no headings", "Just some\ntext here.", "Just some text here.", "Just some text here.", {"<none>"}, "0", "0"},
      {"level-1 title after level 2", "## Two\nbody\n# One\nmore", "One", "Two body One more", {"Two", "One"}, "2", "0"},
      {"headings in a row", "# A\n# B\ntext", "A", "A B text", {"A", "B"}, "2", "0"},
      {"emphasised middle letters", "w*or*d", "w or d", "w or d", {"<none>"}, "0", "0"},
      {"escaped character stays in word", "a\\*b &amp; c", "a*b & c", "a*b & c", {"<none>"}, "0", "0"},
      {"setext heading over two lines", "Line one\nline two\n===\n", "Line oneline two", "Line oneline two",
       {"Line oneline two"}, "1", "0"},
      {"inline code in heading", "# Use `make`  now\n", "Use make  now", "Use make now", {"Use make  now"}, "1", "0"},
      {"pipe table is paragraph text", "| a | b |\n|---|---|\n| 1 | 2 |\n", "| a | b | |---|---| | 1 | 2 |",
       "| a | b | |---|---| | 1 | 2 |", {"<none>"}, "0", "0"},
      {"html block dropped, inline tags dropped", "<div>\nhidden\n</div>\n\nsee <b>bold</b> text", "see bold text",
       "see bold text", {"<none>"}, "0", "0"},
      {"fenced and indented code", "# T\n```\nint x;\n```\n\n    indented()\n", "T", "T int x; indented()", {"T"}, "1", "2"},
      {"link and image text kept, destinations not", "[site](http://x.test) ![alt](p.png)", "site alt", "site alt",
       {"<none>"}, "0", "0"},
      {"blank level-1 heading", "#\nbody", "", "body", {""}, "1", "0"},
  };
  for (const auto& c : cases) {
    ParsedDocument doc = parse_markdown_text(c.markdown);
    EXPECT_EQ(doc.title, c.title) << c.name;
    EXPECT_EQ(doc.plain_text, c.plain_text) << c.name;
    EXPECT_EQ(section_titles(doc), c.section_titles) << c.name;
    EXPECT_EQ(doc.metadata.at("heading_count"), c.heading_count) << c.name;
    EXPECT_EQ(doc.metadata.at("code_block_count"), c.code_block_count) << c.name;
    EXPECT_EQ(doc.metadata.size(), 2u) << c.name;
  }
}

// A line opens at most 64 quotes or lists: the marker after them is
// escaped and the rest of the line is text (half a million markers on one
// line took the parser seconds and ~240 MB); shallower nesting reads as
// before.
TEST(ParseMarkdownText, ContainersOnOneLineAreBounded) {
  auto repeated = [](const std::string& unit, int times) { return testing::repeated(unit, static_cast<size_t>(times)); };
  const struct {
    const char* name;
    std::string markdown;
    std::string plain_text;
  } cases[] = {
      {"64 quotes", repeated("> ", 64) + "x", "x"},
      {"200 quotes", repeated("> ", 200) + "x", repeated("> ", 136) + "x"},
      {"200 list items", repeated("- ", 200) + "x", repeated("- ", 136) + "x"},
      {"200 ordered items", repeated("1. ", 200) + "x", repeated("1. ", 136) + "x"},
      {"quotes and lists after a paragraph", "text\n\n" + repeated(" > - ", 40) + "y", "text " + repeated("> - ", 8) + "y"},
      {"a nested list of five", "- a\n  - b\n    - c\n      - d\n        - e\n", "a b c d e"},
  };
  for (const auto& c : cases) {
    ParsedDocument doc = parse_markdown_text(c.markdown);
    EXPECT_EQ(doc.plain_text, c.plain_text) << c.name;
  }
  ParsedDocument deep = parse_markdown_text(repeated("- ", 500000) + "x\n");
  EXPECT_EQ(deep.plain_text.size(), 2u * (500000 - 64) + 1) << "half a million list markers";
}

TEST(ParseMarkdownText, SectionLevelsAndTexts) {
  ParsedDocument doc = parse_markdown_text("intro\n\n# A\n\none\n\n### C\n\n- item 1\n- item 2\n");
  const std::vector<DocSection> expected{
      {0, std::nullopt, "intro"}, {1, "A", "one"}, {3, "C", "item 1 item 2"}};
  EXPECT_EQ(doc.sections, expected);
  EXPECT_EQ(doc.mime, "text/markdown");
  EXPECT_EQ(doc.kind, DocKind::Markdown);
}

TEST(ParseMarkdownText, TitleFallbackCutsAtEightyCharacters) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "字";
  ParsedDocument doc = parse_markdown_text(text);
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "字";
  EXPECT_EQ(doc.title, expected);
}

TEST(ParseMarkdownFile, InvalidUtf8IsIoError) {
  TempDir dir;
  EXPECT_EQ(testing::outcome(parse_markdown_file(dir.write("bad.md", "ok \xff\xfe"))),
            "文件读取失败: stream did not contain valid UTF-8");
  ParseResult good = parse_markdown_file(dir.write("good.md", "# Hi"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->title, "Hi");
}

}  // namespace
}  // namespace kw::docparse
