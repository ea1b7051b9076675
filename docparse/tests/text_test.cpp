/*
 * Checks parse_text_file against files written to a TempDir. The expected results fix its
 * contract: sections cover 100 lines each, text past 1000 lines is dropped, white space is
 * normalised, and the encoding and the counts are reported as metadata strings.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace kw::docparse {
namespace {

using namespace std::string_literals;
using testing::numbered_lines;
using testing::section_titles;
using testing::TempDir;

// name is printed when a check fails, so it should tell the case apart.
struct TextCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> titles;
  std::map<std::string, std::string> metadata;
};

TEST(ParseTextFile, LinesChunksAndMetadata) {
  std::string blank_middle = numbered_lines("a", 100) + std::string(100, '\n') + numbered_lines("c", 5);
  const TextCase cases[] = {
      {"empty file", "", {}, {{"line_count", "0"}, {"byte_count", "0"}, {"encoding", "UTF-8"}}},
      {"250 lines", numbered_lines("l", 250), {"第 1 段", "第 2 段", "第 3 段"},
       {{"line_count", "250"}, {"byte_count", std::to_string(numbered_lines("l", 250).size())}, {"encoding", "UTF-8"}}},
      {"exactly 1000 lines", numbered_lines("l", 1000),
       {"第 1 段", "第 2 段", "第 3 段", "第 4 段", "第 5 段", "第 6 段", "第 7 段", "第 8 段", "第 9 段", "第 10 段"},
       {{"line_count", "1000"}, {"byte_count", std::to_string(numbered_lines("l", 1000).size())}, {"encoding", "UTF-8"}}},
      {"blank middle chunk keeps its number", blank_middle, {"第 1 段", "第 3 段"},
       {{"line_count", "205"}, {"byte_count", std::to_string(blank_middle.size())}, {"encoding", "UTF-8"}}},
      {"utf-8 mark counted in bytes", "\xEF\xBB\xBFhi\n"s, {"第 1 段"},
       {{"line_count", "1"}, {"byte_count", "6"}, {"encoding", "UTF-8 (BOM)"}}},
      {"utf-16le mark only", "\xFF\xFE"s, {}, {{"line_count", "0"}, {"byte_count", "2"}, {"encoding", "UTF-16 LE (BOM)"}}},
      {"letter and two line feeds", "a\n\n", {"第 1 段"}, {{"line_count", "2"}, {"byte_count", "3"}, {"encoding", "UTF-8"}}},
  };
  TempDir dir;
  // Every case overwrites case.txt and is parsed at once; the expected title is the file name
  // without its extension. The metadata maps are compared whole, so an extra key fails as well,
  // such as "truncated" at exactly 1000 lines.
  for (const auto& c : cases) {
    ParseResult result = parse_text_file(dir.write("case.txt", c.bytes));
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(section_titles(*result), c.titles) << c.name;
    EXPECT_EQ(result->metadata, c.metadata) << c.name;
    EXPECT_EQ(result->mime, "text/plain");
    EXPECT_EQ(result->kind, DocKind::Txt);
    EXPECT_EQ(result->title, "case");
  }
}

// One line over the limit: line_count still reports 1001, but the ten sections of 100 lines end
// with line1000.
TEST(ParseTextFile, LinesPastTheLimitAreCountedButDropped) {
  TempDir dir;
  ParseResult result = parse_text_file(dir.write("big.log", numbered_lines("line", 1001)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->metadata.at("line_count"), "1001");
  EXPECT_EQ(result->metadata.at("truncated"), "true");
  EXPECT_EQ(result->metadata.at("max_lines"), "1000");
  EXPECT_EQ(result->sections.size(), 10u);
  EXPECT_TRUE(result->plain_text.ends_with("line1000"));
  EXPECT_EQ(result->sections.back().text.find("line1001"), std::string::npos);
}

TEST(ParseTextFile, CrLfAndLfGiveSameResult) {
  TempDir dir;
  ParseResult lf = parse_text_file(dir.write("lf.txt", numbered_lines("x", 150)));
  ParseResult crlf = parse_text_file(dir.write("crlf.txt", numbered_lines("x", 150, "\r\n")));
  ASSERT_TRUE(lf && crlf);
  // Only sections and text are compared, since the byte counts differ by the 150 carriage returns.
  EXPECT_EQ(lf->sections, crlf->sections);
  EXPECT_EQ(lf->plain_text, crlf->plain_text);
  EXPECT_EQ(crlf->metadata.at("line_count"), "150");
}

TEST(ParseTextFile, ChunkTextIsNormalisedLines) {
  TempDir dir;
  // Leading and trailing spaces go; the tab, the ideographic space U+3000 and the line break each
  // become one space.
  ParseResult result = parse_text_file(dir.write("notes.txt", "  first\tline \r\nsecond\u3000line\n"));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->sections.size(), 1u);
  EXPECT_EQ(result->sections[0].level, 0);
  EXPECT_EQ(result->sections[0].text, "first line second line");
  EXPECT_EQ(result->plain_text, "first line second line");
}

TEST(ParseTextFile, BinaryBytesDecodeWithoutFailure) {
  TempDir dir;
  // The s suffix keeps the leading zero byte, where a plain C string would end. The literal is
  // nine bytes long, so substr keeps all of it.
  ParseResult result = parse_text_file(dir.write("blob.log", "\x00\x01\xff\xfe\x80 abc"s.substr(0, 9)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->metadata.at("byte_count"), "9");
}

TEST(ParseTextFile, Utf16WithoutMarkCountsItsLines) {
  std::string bytes;
  // Each ASCII character followed by a zero byte is UTF-16LE. There is no byte order mark, so the
  // encoding has to be found from the bytes, and the expected name differs from the one reported
  // for a marked file.
  for (char c : std::string("first\nsecond\nthird\n")) bytes += std::string{c, '\0'};
  TempDir dir;
  ParseResult result = parse_text_file(dir.write("u16.txt", bytes));
  ASSERT_TRUE(result) << testing::outcome(result);
  EXPECT_EQ(result->plain_text, "first second third");
  EXPECT_EQ(result->metadata.at("line_count"), "3");
  EXPECT_EQ(result->metadata.at("encoding"), "UTF-16LE");
}

// Error 2 is ENOENT; the folder is missing too, so the open cannot succeed.
TEST(ParseTextFile, MissingFileIsIoError) {
  EXPECT_EQ(testing::outcome(parse_text_file("/nonexistent-dir/none.txt")),
            "文件读取失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kw::docparse
