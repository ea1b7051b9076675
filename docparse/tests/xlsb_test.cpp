// .xlsb workbooks are built here from BIFF12 records inside a ZIP package.
#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"

namespace kw::docparse {
namespace {

using namespace std::string_literals;
using testing::TempDir;
using testing::ZipEntries;

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return le32(static_cast<std::uint32_t>(bits)) + le32(static_cast<std::uint32_t>(bits >> 32));
}
std::string varint(std::uint32_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
  return out;
}
std::string record(std::uint32_t type, const std::string& payload) { return varint(type) + varint(payload.size()) + payload; }
std::string wide(const std::string& ascii) {
  std::string out = le32(ascii.size());
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}
std::string row(std::uint32_t r) { return record(0, le32(r) + le32(0) + std::string(17, '\0')); }
std::string cell(std::uint32_t col) { return le32(col) + le32(0); }

const char* const kRootRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.bin"/></Relationships>)";

ZipEntries xlsb_package(const std::vector<std::pair<std::string, std::string>>& sheets,
                        const std::vector<std::string>& shared) {
  std::string workbook;
  std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  ZipEntries entries{{"_rels/.rels", kRootRels}};
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    std::string n = std::to_string(i + 1);
    workbook += record(156, le32(0) + le32(i + 1) + wide("rId" + n) + wide(sheets[i].first));
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet" + n + ".bin\"/>";
    entries.push_back({"xl/worksheets/sheet" + n + ".bin", sheets[i].second});
  }
  rels += R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.bin"/></Relationships>)";
  std::string sst;
  for (const auto& s : shared) sst += record(19, "\0"s + wide(s));
  entries.push_back({"xl/workbook.bin", workbook});
  entries.push_back({"xl/_rels/workbook.bin.rels", rels});
  entries.push_back({"xl/sharedStrings.bin", sst});
  return entries;
}

TEST(ParseSpreadsheetXlsb, CellRecords) {
  std::string cells = row(0) + record(2, cell(0) + le32((42u << 2) | 2)) + record(5, cell(1) + f64(0.1)) +
                      record(6, cell(2) + wide("inline")) + record(7, cell(3) + le32(1)) + record(4, cell(4) + "\1"s) +
                      record(3, cell(5) + "\x07"s) + row(1) + record(8, cell(0) + wide("calc") + "\0\0"s) +
                      record(9, cell(1) + f64(45292.0)) + record(10, cell(2) + "\0"s) + record(11, cell(3) + "\x2A"s) +
                      record(62, cell(4) + "\0"s + wide("rich")) + record(1, cell(5));
  TempDir dir;
  auto path = testing::write_zip(dir, "book.xlsb", xlsb_package({{"Data", cells}, {"Empty", ""}}, {"zero", "one"}));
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
  for (std::uint32_t r = 0; r < 201; ++r) many += row(r) + record(2, cell(0) + le32(((r + 1) << 2) | 2));
  std::string far = row(0) + record(2, cell(0) + le32((1u << 2) | 2)) + row(1048575) + record(2, cell(16383) + le32((2u << 2) | 2));
  TempDir dir;
  ParseResult result = parse_spreadsheet(testing::write_zip(dir, "b.xlsb", xlsb_package({{"Many", many}, {"Far", far}}, {})));
  ASSERT_TRUE(result) << testing::outcome(result);
  EXPECT_TRUE(result->sections[0].text.ends_with("199 200 …(后续行已截断)"));
  EXPECT_EQ(result->sections[1].text, "1 …(后续行已截断)");
  EXPECT_EQ(result->metadata.at("total_cells"), "201");
}

TEST(ParseSpreadsheetXlsb, Failures) {
  TempDir dir;
  std::string truncated = row(0) + record(5, cell(0) + f64(1.0)).substr(0, 6);
  EXPECT_EQ(testing::outcome(parse_spreadsheet(testing::write_zip(dir, "a.xlsb", xlsb_package({{"S", truncated}}, {})))),
            "XLSX 解析失败: sheet S: xl/worksheets/sheet1.bin: truncated record");
  std::string bad_index = row(0) + record(7, cell(0) + le32(3));
  EXPECT_EQ(testing::outcome(parse_spreadsheet(testing::write_zip(dir, "b.xlsb", xlsb_package({{"S", bad_index}}, {"x"})))),
            "XLSX 解析失败: sheet S: xl/worksheets/sheet1.bin: shared string index 3 out of range");
  auto missing = xlsb_package({{"S", ""}}, {});
  std::erase_if(missing, [](const auto& entry) { return entry.first == "xl/worksheets/sheet1.bin"; });
  EXPECT_EQ(testing::outcome(parse_spreadsheet(testing::write_zip(dir, "c.xlsb", missing))),
            "XLSX 解析失败: sheet S: xl/worksheets/sheet1.bin: entry xl/worksheets/sheet1.bin not found in archive");
  EXPECT_EQ(testing::outcome(parse_spreadsheet(dir.write("d.xlsb", "no zip"))),
            "XLSX 解析失败: invalid zip archive: Not a zip archive");
}

}  // namespace
}  // namespace kw::docparse
