// Legacy .xls workbooks are built here record by record (BIFF8) and stored
// in an OLE2 compound document with libgsf's writer.
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"

namespace kw::docparse {
namespace {

using namespace std::string_literals;
using testing::section_titles;
using testing::TempDir;

std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return le32(static_cast<std::uint32_t>(bits)) + le32(static_cast<std::uint32_t>(bits >> 32));
}
std::string record(unsigned type, const std::string& payload) { return le16(type) + le16(payload.size()) + payload; }
std::string cell(unsigned row, unsigned col) { return le16(row) + le16(col) + le16(15); }

std::string bof(unsigned version, unsigned kind) { return record(0x0809, le16(version) + le16(kind) + std::string(12, '\0')); }
const std::string kEof = record(0x000A, "");

std::string number(unsigned row, unsigned col, double v) { return record(0x0203, cell(row, col) + f64(v)); }
std::string rk_int(unsigned row, unsigned col, int v) {
  return record(0x027E, cell(row, col) + le32((static_cast<std::uint32_t>(v) << 2) | 2));
}
std::string label_sst(unsigned row, unsigned col, unsigned index) { return record(0x00FD, cell(row, col) + le32(index)); }
std::string bool_err(unsigned row, unsigned col, unsigned value, bool is_error) {
  return record(0x0205, cell(row, col) + std::string{static_cast<char>(value), static_cast<char>(is_error)});
}
std::string formula_result(unsigned row, unsigned col, const std::string& result) {
  return record(0x0006, cell(row, col) + result + le16(0) + le32(0) + le16(0));
}
std::string special_result(unsigned kind, unsigned value) {
  return std::string{static_cast<char>(kind), '\0', static_cast<char>(value), '\0', '\0', '\0'} + "\xFF\xFF"s;
}
std::string compressed(const std::string& ascii) { return le16(ascii.size()) + '\0' + ascii; }

struct Sheet {
  std::string name;  // compressed (Latin-1) unless wide is set
  std::string cells;
  bool wide = false;
};

std::string bound_sheet(const Sheet& sheet, std::uint32_t offset) {
  std::string name = sheet.wide ? std::string{static_cast<char>(sheet.name.size() / 2), '\1'} + sheet.name
                                : std::string{static_cast<char>(sheet.name.size()), '\0'} + sheet.name;
  return record(0x0085, le32(offset) + le16(0) + name);
}

// The shared string table: "alpha", then "ab中文" whose characters run on
// into a CONTINUE record as two-byte characters, then a rich and an
// extended string.
std::string shared_strings() {
  std::string sst = le32(4) + le32(4) + compressed("alpha") + le16(4) + '\0' + "ab";
  std::string cont = "\x01\x2D\x4E\x87\x65"s;
  cont += le16(4) + "\x08"s + le16(1) + "rich" + le32(0);
  cont += le16(3) + "\x04"s + le32(4) + "ext" + le32(0);
  return record(0x00FC, sst) + record(0x003C, cont);
}

std::string workbook_stream(const std::vector<Sheet>& sheets, const std::string& extra_globals = "",
                            unsigned version = 0x0600) {
  auto globals = [&](const std::vector<std::uint32_t>& offsets) {
    std::string out = bof(version, 0x0005) + extra_globals;
    for (std::size_t i = 0; i < sheets.size(); ++i) out += bound_sheet(sheets[i], offsets[i]);
    return out + shared_strings() + kEof;
  };
  std::vector<std::uint32_t> offsets(sheets.size(), 0);
  std::uint32_t pos = static_cast<std::uint32_t>(globals(offsets).size());
  std::string body;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    offsets[i] = pos + static_cast<std::uint32_t>(body.size());
    body += bof(0x0600, 0x0010) + sheets[i].cells + kEof;
  }
  return globals(offsets) + body;
}

std::filesystem::path write_ole(const TempDir& dir, const std::string& name, const std::string& stream_name,
                                const std::string& stream) {
  auto path = dir.path() / name;
  GsfOutput* output = gsf_output_stdio_new(path.c_str(), nullptr);
  GsfOutfile* ole = gsf_outfile_msole_new(output);
  GsfOutput* child = gsf_outfile_new_child(ole, stream_name.c_str(), FALSE);
  gsf_output_write(child, stream.size(), reinterpret_cast<const guint8*>(stream.data()));
  gsf_output_close(child);
  g_object_unref(child);
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  g_object_unref(output);
  return path;
}

std::filesystem::path write_xls(const TempDir& dir, const std::string& stream) {
  return write_ole(dir, "book.xls", "Workbook", stream);
}

std::string rows_of_numbers(unsigned count) {
  std::string out;
  for (unsigned r = 0; r < count; ++r) out += rk_int(r, 0, static_cast<int>(r + 1));
  return out;
}

struct XlsCase {
  const char* name;
  std::string cells;
  std::string text;
  std::string total_cells;
};

TEST(ParseSpreadsheetXls, CellRecords) {
  std::string mulrk = record(0x00BD, le16(0) + le16(1) + le16(15) + le32((5u << 2) | 2) + le16(15) + le32((150u << 2) | 3) + le16(2));
  std::string wide_label = record(0x0204, cell(0, 0) + le16(2) + "\x01"s + "\x2D\x4E\x87\x65"s);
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
    ASSERT_TRUE(result) << c.name << ": " << testing::outcome(result);
    EXPECT_EQ(result->plain_text, c.text) << c.name;
    EXPECT_EQ(result->metadata.at("total_cells"), c.total_cells) << c.name;
  }
}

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
  auto path = write_xls(dir, workbook_stream({{"First", rk_int(0, 0, 1)}, {wide_name, "", true}, {"Third", rk_int(2, 2, 3)}}));
  ParseResult result = parse_spreadsheet(path);
  ASSERT_TRUE(result) << testing::outcome(result);
  EXPECT_EQ(section_titles(*result), (std::vector<std::string>{"First", "第二", "Third"}));
  EXPECT_EQ(result->metadata.at("sheet_names"), "First,第二,Third");
  EXPECT_EQ(result->metadata.at("sheet_count"), "3");
  EXPECT_EQ(result->plain_text, "1 3");
  EXPECT_EQ(result->mime, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(result->kind, DocKind::Xlsx);
  EXPECT_EQ(result->title, "book");
}

TEST(ParseSpreadsheetXls, Failures) {
  TempDir dir;
  EXPECT_EQ(testing::outcome(parse_spreadsheet(write_xls(dir, workbook_stream({{"S", ""}}, record(0x002F, le16(0)))))),
            "XLSX 解析失败: workbook is encrypted");
  EXPECT_EQ(testing::outcome(parse_spreadsheet(write_xls(dir, workbook_stream({{"S", ""}}, "", 0x0500)))),
            "XLSX 解析失败: unsupported BIFF version 0x0500; only BIFF8 (Excel 97 and later) is read");
  EXPECT_EQ(testing::outcome(parse_spreadsheet(write_ole(dir, "other.xls", "Other", "x"))),
            "XLSX 解析失败: no Workbook stream in the compound document");
  std::string not_ole = testing::outcome(parse_spreadsheet(dir.write("text.xls", "just text")));
  EXPECT_TRUE(not_ole.starts_with("XLSX 解析失败: not an OLE2 compound document: ")) << not_ole;
  std::string cut = workbook_stream({{"Good", rk_int(0, 0, 1)}, {"Bad", number(0, 0, 1.0)}});
  cut.resize(cut.size() - kEof.size() - 3);
  std::string truncated = testing::outcome(parse_spreadsheet(write_xls(dir, cut)));
  EXPECT_TRUE(truncated.starts_with("XLSX 解析失败: sheet Bad: truncated record at offset ")) << truncated;
  std::string bad_index = testing::outcome(parse_spreadsheet(write_xls(dir, workbook_stream({{"S", label_sst(0, 0, 9)}}))));
  EXPECT_TRUE(bad_index.starts_with("XLSX 解析失败: sheet S: shared string index 9 out of range")) << bad_index;
}

}  // namespace
}  // namespace kw::docparse
