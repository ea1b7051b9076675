/*
 * Runs parse_csv_file on small generated files and checks the flattened text, the counts in the
 * metadata and the single section. The first test covers how records and fields are split, the
 * next two the limits of 200 data rows and 50 fields, and the last the title, the encoding and a
 * missing file.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace kw::docparse {
namespace {

using namespace std::string_literals;
using testing::TempDir;

// The header is not in the count: data_rows(2) gives id,name then 0,n0 and 1,n1, so the last row
// is numbered count - 1.
std::string data_rows(int count) {
  std::string out = "id,name\n";
  for (int i = 0; i < count; ++i) out += std::to_string(i) + ",n" + std::to_string(i) + "\n";
  return out;
}

std::string fields(int count, const std::string& prefix) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += (i > 1 ? "," : "") + prefix + std::to_string(i);
  return out + "\n";
}

// The counts are text because the metadata holds strings. row_count leaves out the header.
struct CsvCase {
  const char* name;
  std::string bytes;
  std::string text;
  std::string row_count;
  std::string col_count;
};

TEST(ParseCsvFile, DialectAndText) {
  // col_count follows the first record, not the widest: the ragged case has a row of three fields
  // and still reports 2. A quote opens a quoted field only at the field's start, so ab"c keeps its
  // quote. Line breaks inside quotes stay within the record and show as a space in the text.
  const CsvCase cases[] = {
      {"header and rows", "a,b\n1,2\n3,4\n", "a b 1 2 3 4", "2", "2"},
      {"empty file", "", "", "0", "0"},
      {"only header", "x,y,z\n", "x y z", "0", "3"},
      {"blank lines skipped", "a,b\n\n1,2\r\n\r\n\n3,4", "a b 1 2 3 4", "2", "2"},
      {"leading blank lines before header", "\n\r\nh1,h2\n1,2\n", "h1 h2 1 2", "1", "2"},
      {"quoted comma and line break", "h\n\"x,y\",\"line1\nline2\"\n", "h x,y line1 line2", "1", "1"},
      {"doubled quote", "h\n\"say \"\"hi\"\"\"\n", "h say \"hi\"", "1", "1"},
      {"quote inside unquoted field", "h\nab\"c,d\n", "h ab\"c d", "1", "1"},
      {"text after closing quote", "h\n\"ab\"cd,e\n", "h abcd e", "1", "1"},
      {"unterminated quote runs to end", "h\n\"abc,def\n", "h abc,def", "1", "1"},
      {"carriage return alone ends record", "a\r1\r2", "a 1 2", "2", "1"},
      {"ragged rows", "a,b\n1\n1,2,3\n", "a b 1 1 2 3", "2", "2"},
      {"fields are not trimmed", "h\n\" a \",b \n", "h a b", "1", "1"},
      {"utf-16le with mark", "\xFF\xFE" "a\0,\0b\0\n\0" "1\0,\0" "2\0"s, "a b 1 2", "1", "2"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ParseResult result = parse_csv_file(dir.write("t.csv", c.bytes));
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->plain_text, c.text) << c.name;
    EXPECT_EQ(result->metadata.at("row_count"), c.row_count) << c.name;
    EXPECT_EQ(result->metadata.at("col_count"), c.col_count) << c.name;
    // An assertion, since the next lines index sections[0].
    ASSERT_EQ(result->sections.size(), 1u) << c.name;
    EXPECT_EQ(result->sections[0].title, "CSV");
    EXPECT_EQ(result->sections[0].text, c.text);
  }
}

TEST(ParseCsvFile, RowLimitAndMarker) {
  TempDir dir;
  ParseResult exact = parse_csv_file(dir.write("exact.csv", data_rows(200)));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->metadata.at("row_count"), "200");
  EXPECT_TRUE(exact->plain_text.ends_with("199 n199"));

  // 201 rows end with 200,n200, the one row past the limit; it is dropped, the marker follows row
  // 199, and row_count gives the rows kept.
  ParseResult over = parse_csv_file(dir.write("over.csv", data_rows(201)));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->metadata.at("row_count"), "200");
  EXPECT_TRUE(over->plain_text.ends_with("199 n199 …(后续行已截断)")) << over->plain_text;
  EXPECT_EQ(over->plain_text.find("n200"), std::string::npos);
}

TEST(ParseCsvFile, FieldLimit) {
  TempDir dir;
  ParseResult result = parse_csv_file(dir.write("wide.csv", fields(60, "h") + fields(60, "v")));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->metadata.at("col_count"), "50");
  // h50 directly followed by v1 shows the header was cut at 50 fields and the next record still
  // began on its own.
  EXPECT_NE(result->plain_text.find("h50 v1"), std::string::npos);
  EXPECT_EQ(result->plain_text.find("h51"), std::string::npos);
  EXPECT_TRUE(result->plain_text.ends_with("v50"));
}

TEST(ParseCsvFile, TitleEncodingAndErrors) {
  TempDir dir;
  // The literal is split because a is a hex digit and would be read into the \xBF escape. Only the
  // last extension leaves the title.
  ParseResult result = parse_csv_file(dir.write("report.2024.csv", "\xEF\xBB\xBF" "a\n"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->title, "report.2024");
  EXPECT_EQ(result->mime, "text/csv");
  EXPECT_EQ(result->kind, DocKind::Csv);
  EXPECT_EQ(result->metadata.at("encoding"), "UTF-8 (BOM)");
  EXPECT_EQ(testing::outcome(parse_csv_file(dir.path() / "missing.csv")),
            "文件读取失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kw::docparse
