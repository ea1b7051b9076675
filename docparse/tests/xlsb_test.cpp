/*
 * Checks the reading of xlsb workbooks, whose sheets are binary records inside a zip archive. Each
 * test joins records into sheet bodies, lets package() add the surrounding parts, writes the
 * archive and parses it from its path. The results are compared as sections, metadata or exact
 * error messages.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "workbook_fixtures.h"

namespace kw::docparse {
namespace {

using namespace std::string_literals;
using testing::TempDir;
using namespace testing::xlsb;

TEST(ParseSpreadsheetXlsb, CellRecords) {
  // A cell record holds only its column; the row comes from the row record before it, so row()
  // must precede its cells. Shared string 1 is "one", as indexes start at 0. Types 8 to 11 are
  // formula results, with two more bytes after the text of the first. The closing type 1 record is
  // a blank cell: twelve cell records, but 11 counted.
  std::string cells = row(0) + record(2, cell(0) + le32((42u << 2) | 2)) + record(5, cell(1) + f64(0.1)) +
                      record(6, cell(2) + wide("inline")) + record(7, cell(3) + le32(1)) + record(4, cell(4) + "\1"s) +
                      record(3, cell(5) + "\x07"s) + row(1) + record(8, cell(0) + wide("calc") + "\0\0"s) +
                      record(9, cell(1) + f64(45292.0)) + record(10, cell(2) + "\0"s) + record(11, cell(3) + "\x2A"s) +
                      record(62, cell(4) + "\0"s + wide("rich")) + record(1, cell(5));
  TempDir dir;
  auto path = testing::write_zip(dir, "book.xlsb", package({{"Data", cells}, {"Empty", ""}}, {"zero", "one"}));
  ParseResult result = parse_spreadsheet(path);
  ASSERT_TRUE(result) << testing::outcome(result);
  const std::vector<DocSection> sections{
      {0, "Data", "42 0.1 inline one TRUE #ERR:Div0 calc 45292 FALSE #ERR:NA rich"}, {0, "Empty", ""}};
  EXPECT_EQ(result->sections, sections);
  EXPECT_EQ(result->metadata.at("total_cells"), "11");
  EXPECT_EQ(result->metadata.at("sheet_names"), "Data,Empty");
  EXPECT_EQ(result->kind, DocKind::Xlsx);
}

TEST(ParseSpreadsheetXlsb, RowLimitAndSparseCells) {
  std::string many;
  // Packed integers again: r + 1 shifted left by two, with bit 1 set to mark an integer. Row 0
  // holds 1 and row 200 holds 201, the first one cut off.
  for (std::uint32_t r = 0; r < 201; ++r) many += row(r) + record(2, cell(0) + le32(((r + 1) << 2) | 2));
  // The second cell sits in the last row and column that the format allows, with nothing in
  // between.
  std::string far = row(0) + record(2, cell(0) + le32((1u << 2) | 2)) + row(1048575) + record(2, cell(16383) + le32((2u << 2) | 2));
  TempDir dir;
  ParseResult result = parse_spreadsheet(testing::write_zip(dir, "b.xlsb", package({{"Many", many}, {"Far", far}}, {})));
  ASSERT_TRUE(result) << testing::outcome(result);
  EXPECT_TRUE(result->sections[0].text.ends_with("199 200 …(后续行已截断)"));
  EXPECT_EQ(result->sections[1].text, "1 …(后续行已截断)");
  // Cut-off cells are not counted: 200 from "Many" and 1 from "Far".
  EXPECT_EQ(result->metadata.at("total_cells"), "201");
}

TEST(ParseSpreadsheetXlsb, Failures) {
  TempDir dir;
  // Only the number record is cut, as substr binds to it and not to the sum; six bytes cannot hold
  // even its eight-byte double.
  std::string truncated = row(0) + record(5, cell(0) + f64(1.0)).substr(0, 6);
  EXPECT_EQ(testing::outcome(parse_spreadsheet(testing::write_zip(dir, "a.xlsb", package({{"S", truncated}}, {})))),
            "XLSB 解析失败: sheet S: xl/worksheets/sheet1.bin: truncated record");
  // Index 3 into a table with the single string "x".
  std::string bad_index = row(0) + record(7, cell(0) + le32(3));
  EXPECT_EQ(testing::outcome(parse_spreadsheet(testing::write_zip(dir, "b.xlsb", package({{"S", bad_index}}, {"x"})))),
            "XLSB 解析失败: sheet S: xl/worksheets/sheet1.bin: shared string index 3 out of range");
  auto missing = package({{"S", ""}}, {});
  // The workbook part still lists sheet "S", so the parser looks for a part that the archive
  // lacks.
  std::erase_if(missing, [](const auto& entry) { return entry.first == "xl/worksheets/sheet1.bin"; });
  EXPECT_EQ(testing::outcome(parse_spreadsheet(testing::write_zip(dir, "c.xlsb", missing))),
            "XLSB 解析失败: sheet S: xl/worksheets/sheet1.bin: entry xl/worksheets/sheet1.bin not found in archive");
  EXPECT_EQ(testing::outcome(parse_spreadsheet(dir.write("d.xlsb", "no zip"))),
            "XLSB 解析失败: invalid zip archive: Not a zip archive");
}

}  // namespace
}  // namespace kw::docparse
