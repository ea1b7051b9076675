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

// A paragraph keeps at most 64 brackets open: a '[' past them opens nothing,
// so a ']' closes the last one open (each link closed after N open image
// brackets walked all N, and 1 MB of "![[]()" took minutes); a blank line
// starts the count again, closed brackets leave it, brackets in code count,
// and the brackets past the bound stay in the text, in code as elsewhere.
TEST(ParseMarkdownText, OpenBracketsAreBounded) {
  auto times = [](const std::string& unit, std::size_t n) { return testing::repeated(unit, n); };
  const struct {
    const char* name;
    std::string markdown;
    std::string plain_text;
  } cases[] = {
      {"a link opened as the 64th", times("[", 63) + "[a](/u)", times("[", 63) + " a"},
      {"a link opened as the 65th", times("[", 64) + "[a](/u)", times("[", 63) + " [a"},
      {"a blank line between", times("[", 64) + "\n\n[a](/u)", times("[", 64) + " a"},
      {"closed brackets", times("[x] ", 100) + "[a](/u)", times("[x] ", 100) + "a"},
      {"brackets in code", "`" + times("[", 100) + "` and [a](/u)", times("[", 100) + " and [a](/u)"},
      {"a link after 70 open images", times("![", 70) + "[a](/u)", times("![", 63) + " " + times("![", 6) + "[a"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_markdown_text(c.markdown).plain_text, c.plain_text) << c.name;
  // Each "[]()" is an empty link after one more open image; past 64 open
  // images each ']' closes the last image, whose text is the '['.
  EXPECT_EQ(parse_markdown_text(times("![[]()", 20000)).plain_text, times("![ ", 63) + times("[ ", 19936) + "[");
}

// A document's parser reads as markup at most 64 Ki plus one per 8 bytes of
// its markup characters and line ends (1 MB of them held ~200 MB of the
// parser's nodes); the rest is its text as written, on one line. A noncharacter
// of the text (the parser's stand-ins) reads as U+FFFD past that point.
TEST(ParseMarkdownText, MarkupPastTheAllowanceIsText) {
  auto times = [](const std::string& unit, std::size_t n) { return testing::repeated(unit, n); };
  // 400,000 bytes allow 115,536: the first 57,768 emphases, two '*' each.
  ParsedDocument emphasis = parse_markdown_text(times("*a* ", 100000));
  EXPECT_EQ(emphasis.plain_text, times("a ", 57768) + times("*a* ", 100000 - 57768 - 1) + "*a*");
  // 800,000 bytes allow 165,536 line ends: the heading after the last one
  // holds the rest of the document.
  ParsedDocument headings = parse_markdown_text(times("# h\n", 200000));
  EXPECT_EQ(headings.metadata.at("heading_count"), "165537");
  ASSERT_EQ(headings.sections.size(), 165537u);
  EXPECT_EQ(headings.sections.back().title, "h" + times(" # h", 200000 - 165537));
  EXPECT_EQ(parse_markdown_text("a \xEF\xB7\x90 b").plain_text, "a \xEF\xB7\x90 b");
  EXPECT_EQ(parse_markdown_text(times("[", 65) + " \xEF\xB7\x90").plain_text, times("[", 65) + " \xEF\xBF\xBD");
  // Real text stays within it: dense links, emphasis and short lines.
  std::string links = times("- [name](https://example.test/x) *new* `code`\n", 20000);
  EXPECT_EQ(parse_markdown_text(links).plain_text, times("name new code ", 19999) + "name new code");
}

// Nothing after an over-long backtick run or a fence is lost to the
// bounds: a run of more than 1,024 backticks is text as written (it used
// to spend the markup allowance and open a fence whose info string took in
// the rest of the document); a fence opened on the line where the
// allowance runs out keeps that line's end, so what follows is its code.
TEST(ParseMarkdownText, NothingFollowingALongRunOrFenceIsLost) {
  auto times = [](const std::string& unit, std::size_t n) { return testing::repeated(unit, n); };
  const struct {
    const char* name;
    std::string markdown;
    std::string plain_text;
    std::string code_block_count;
  } cases[] = {
      {"100,000 backticks", "intro\n\n" + times("`", 100000) + " hello\n\nzanzibarword appears here\n",
       "intro " + times("`", 100000) + " hello zanzibarword appears here", "0"},
      {"1,025 backticks around code", times("`", 1025) + "\ncode\n" + times("`", 1025) + "\nafter",
       times("`", 1025) + " code " + times("`", 1025) + " after", "0"},
      {"a fence of 1,024 backticks", times("`", 1024) + "\ncode\n" + times("`", 1024) + "\nafter", "code after", "1"},
      {"a fence whose line spends the allowance", "```" + times("*", 600000) + "\nlater words\n\nmore words\n",
       "later words more words", "1"},
      {"a tilde fence whose line spends the allowance", "> ~~~ " + times("_", 600000) + "\nlater words\n",
       "later words", "1"},
  };
  for (const auto& c : cases) {
    ParsedDocument doc = parse_markdown_text(c.markdown);
    EXPECT_EQ(doc.plain_text, c.plain_text) << c.name;
    EXPECT_EQ(doc.metadata.at("code_block_count"), c.code_block_count) << c.name;
  }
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
