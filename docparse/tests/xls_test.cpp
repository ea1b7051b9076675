/*
 * Builds small Excel binary workbooks out of raw records, parses them and compares the text,
 * section titles, metadata and error messages. Cell records are joined into one string per sheet,
 * wrapped into a workbook stream and written to disk as an OLE2 file, because the parser takes a
 * path. A result that should succeed is asserted before it is dereferenced; one that should fail
 * is turned into its message by testing::outcome. Each test has a temporary folder of its own, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "workbook_fixtures.h"

namespace kw::docparse {
namespace {

using namespace std::string_literals;
using testing::section_titles;
using testing::TempDir;
using namespace testing::xls;

// One number per row, all in column 0: row r holds r + 1, so the last number in the text is also
// the count of rows read.
std::string rows_of_numbers(unsigned count) {
  std::string out;
  for (unsigned r = 0; r < count; ++r) out += rk_int(r, 0, static_cast<int>(r + 1));
  return out;
}

// The cells string is the body of a single sheet named "S". total_cells is a string because
// metadata values are compared as text.
struct XlsCase {
  const char* name;
  std::string cells;
  std::string text;
  std::string total_cells;
};

TEST(ParseSpreadsheetXls, CellRecords) {
  // One record for a run of cells: row 0, first column 1, two pairs of format index 15 and packed
  // number, last column 2. In a packed number bit 1 marks an integer and bit 0 a division by 100,
  // so (5 << 2) | 2 is 5 and (150 << 2) | 3 is 1.5.
  std::string mulrk = record(0x00BD, le16(0) + le16(1) + le16(15) + le32((5u << 2) | 2) + le16(15) + le32((150u << 2) | 3) + le16(2));
  // The length 2 counts characters, not bytes: the flag byte 1 selects UTF-16LE, so four bytes
  // follow.
  std::string wide_label = record(0x0204, cell(0, 0) + le16(2) + "\x01"s + "\x2D\x4E\x87\x65"s);
  // Expected text is in column order, not record order: "labels" writes column 1 before column 0.
  // In "formula results" the 0x0207 record carries the text of the formula just before it and is
  // no cell itself, and the last formula, special_result(3, 0), adds neither text nor count, so
  // five formulas give 4. In "far cell" the cell in row 65535 is cut off, leaving the marker and a
  // count of 1.
  const XlsCase cases[] = {
      {"numbers", number(0, 0, 7.0) + number(0, 1, 0.1) + number(0, 2, -0.125) + rk_int(0, 3, -42) + number(0, 4, 45292.5),
       "7 0.1 -0.125 -42 45292.5", "5"},
      {"multiple rk", mulrk, "5 1.5", "2"},
      {"shared strings across continue", label_sst(0, 0, 0) + label_sst(0, 1, 1) + label_sst(0, 2, 2) + label_sst(0, 3, 3),
       "alpha ab中文 rich ext", "4"},
      {"booleans and errors", bool_err(0, 0, 1, false) + bool_err(0, 1, 0, false) + bool_err(0, 2, 0x07, true) +
           bool_err(0, 3, 0x2A, true) + bool_err(0, 4, 0x17, true),
       "TRUE FALSE #ERR:Div0 #ERR:NA #ERR:Ref", "5"},
      {"formula results", formula_result(0, 0, f64(2.5)) + formula_result(0, 1, special_result(0, 0)) +
           record(0x0207, compressed("calc")) + formula_result(0, 2, special_result(1, 1)) +
           formula_result(0, 3, special_result(2, 0x1D)) + formula_result(0, 4, special_result(3, 0)),
       "2.5 calc TRUE #ERR:Name", "4"},
      {"labels", record(0x0204, cell(0, 1) + compressed("plain label")) + wide_label, "中文 plain label", "2"},
      {"far cell", rk_int(0, 0, 1) + rk_int(65535, 255, 2), "1 …(后续行已截断)", "1"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ParseResult result = parse_spreadsheet(write_xls(dir, workbook_stream({{"S", c.cells}})));
    // Ends the whole test on a failed parse, since the next lines dereference the result; the case
    // name tells which row of the table failed.
    ASSERT_TRUE(result) << c.name << ": " << testing::outcome(result);
    EXPECT_EQ(result->plain_text, c.text) << c.name;
    EXPECT_EQ(result->metadata.at("total_cells"), c.total_cells) << c.name;
  }
}

// Pins both sides of the limit: 200 rows come out without a marker, and the 201st is replaced by
// it.
TEST(ParseSpreadsheetXls, RowLimitMarker) {
  TempDir dir;
  ParseResult exact = parse_spreadsheet(write_xls(dir, workbook_stream({{"S", rows_of_numbers(200)}})));
  ParseResult over = parse_spreadsheet(write_xls(dir, workbook_stream({{"S", rows_of_numbers(201)}})));
  ASSERT_TRUE(exact && over);
  EXPECT_TRUE(exact->plain_text.ends_with("199 200"));
  EXPECT_TRUE(over->plain_text.ends_with("199 200 …(后续行已截断)"));
}

TEST(ParseSpreadsheetXls, SheetsNamesAndKind) {
  std::string wide_name = "\x2C\x7B\x8C\x4E"s;  // 第二 in UTF-16LE
  TempDir dir;
  // The middle sheet has no cells. It must still appear in the names, the count and the sections,
  // while adding nothing to the plain text, which stays "1 3".
  auto path = write_xls(dir, workbook_stream({{"First", rk_int(0, 0, 1)}, {wide_name, "", true}, {"Third", rk_int(2, 2, 3)}}));
  ParseResult result = parse_spreadsheet(path);
  ASSERT_TRUE(result) << testing::outcome(result);
  EXPECT_EQ(section_titles(*result), (std::vector<std::string>{"First", "第二", "Third"}));
  EXPECT_EQ(result->metadata.at("sheet_names"), "First,第二,Third");
  EXPECT_EQ(result->metadata.at("sheet_count"), "3");
  EXPECT_EQ(result->plain_text, "1 3");
  // The old binary format reports the same MIME type and kind as xlsx.
  EXPECT_EQ(result->mime, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(result->kind, DocKind::Xlsx);
  EXPECT_EQ(result->title, "book");
}

// Excel 5/95 workbooks: BIFF5 in a "Book" stream, text in the code page.
TEST(ParseSpreadsheetXls, Biff5Workbooks) {
  // The same byte means different letters under different code pages, so each case names its own.
  // In 1252 the byte EF is ï, or C3 AF in UTF-8; in 936 the pair D6 D0 is the one character 中.
  // Sheet names go through the same conversion as cell labels.
  struct Case {
    const char* name;
    unsigned code_page;
    std::string sheet_name, label, text, title;
  } cases[] = {
      {"western", 1252, "Caf\xE9", "na\xEFve", "na\xC3\xAFve 7", "Caf\xC3\xA9"},
      {"cyrillic", 1251, "\xCB\xE8\xF1\xF2", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет 7", "Лист"},
      {"simplified chinese", 936, "\xB1\xED", "\xD6\xD0\xCE\xC4", "中文 7", "表"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The packed number after the label shows that reading goes on correctly past text in the code
    // page.
    std::string cells = label5(0, 0, c.label) + rk_int(0, 1, 7);
    auto path = write_ole(dir, "old.xls", "Book", biff5_workbook_stream({{c.sheet_name, cells}}, c.code_page));
    ParseResult result = parse_spreadsheet(path);
    ASSERT_TRUE(result) << c.name << ": " << testing::outcome(result);
    EXPECT_EQ(result->plain_text, c.text) << c.name;
    EXPECT_EQ(section_titles(*result), std::vector<std::string>{c.title}) << c.name;
  }
}

// A file saved for both Excel 5 and 97 holds an old Book stream beside the
// Workbook stream; the newer one is read, whichever comes first.
TEST(ParseSpreadsheetXls, DualFormPrefersWorkbookStream) {
  TempDir dir;
  std::string old_book = biff5_workbook_stream({{"Old", label5(0, 0, "old")}}, 1252);
  std::string book = workbook_stream({{"New", rk_int(0, 0, 97)}});
  // Both orders are tried, and the two streams differ in cell and sheet name, so the result shows
  // which one was read.
  for (const auto& streams : {std::vector<std::pair<std::string, std::string>>{{"Book", old_book}, {"Workbook", book}},
                              std::vector<std::pair<std::string, std::string>>{{"Workbook", book}, {"Book", old_book}}}) {
    ParseResult result = parse_spreadsheet(write_ole_streams(dir, "dual.xls", streams));
    ASSERT_TRUE(result) << testing::outcome(result);
    EXPECT_EQ(result->plain_text, "97");
    EXPECT_EQ(section_titles(*result), std::vector<std::string>{"New"});
  }
}

TEST(ParseSpreadsheetXls, Failures) {
  TempDir dir;
  // The 0x002F record among the workbook's own records is enough for the refusal; no cell is
  // needed.
  EXPECT_EQ(testing::outcome(parse_spreadsheet(write_xls(dir, workbook_stream({{"S", ""}}, record(0x002F, le16(0)))))),
            "XLS 解析失败: workbook is encrypted");
  EXPECT_EQ(testing::outcome(parse_spreadsheet(write_xls(dir, workbook_stream({{"S", ""}}, "", 0x0400)))),
            "XLS 解析失败: unsupported BIFF version 0x0400; only BIFF5 and BIFF8 (Excel 5 and later) are read");
  EXPECT_EQ(testing::outcome(parse_spreadsheet(write_ole(dir, "other.xls", "Other", "x"))),
            "XLS 解析失败: no Workbook stream in the compound document");
  std::string not_ole = testing::outcome(parse_spreadsheet(dir.write("text.xls", "just text")));
  EXPECT_TRUE(not_ole.starts_with("XLS 解析失败: not an OLE2 compound document: ")) << not_ole;
  // Removes the closing record of the last sheet and three more bytes, so the number record
  // declares more data than is left. The readable sheet "Good" does not save the parse: the error
  // names "Bad" and no partial result is returned.
  std::string cut = workbook_stream({{"Good", rk_int(0, 0, 1)}, {"Bad", number(0, 0, 1.0)}});
  cut.resize(cut.size() - eof().size() - 3);
  std::string truncated = testing::outcome(parse_spreadsheet(write_xls(dir, cut)));
  EXPECT_TRUE(truncated.starts_with("XLS 解析失败: sheet Bad: truncated record at offset ")) << truncated;
  // Index 9 lies beyond the shared strings, of which the cell test uses 0 to 3.
  std::string bad_index = testing::outcome(parse_spreadsheet(write_xls(dir, workbook_stream({{"S", label_sst(0, 0, 9)}}))));
  EXPECT_TRUE(bad_index.starts_with("XLS 解析失败: sheet S: shared string index 9 out of range")) << bad_index;
}

}  // namespace
}  // namespace kw::docparse
