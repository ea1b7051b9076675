/*
 * Checks parse_spreadsheet end to end on XLSX and ODS files. Most tests assemble the package parts
 * as XML strings, zip them into a TempDir, parse the file, and compare the plain text, sections,
 * metadata or error message; one has the xlsxwriter library produce the workbook instead. The
 * builders paste their arguments into the markup unescaped, which lets tests inject broken or
 * oversized XML, but ordinary text must already be XML-safe. Generated cell values encode their
 * own row and column, so an expected string shows which cells survived the row, column and text
 * limits. Successful results are asserted before they are dereferenced.
 */
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include "test_support.h"
#include "utf8.h"
#include "workbook_reader.h"

namespace kw::docparse {
namespace {

using testing::section_titles;
using testing::TempDir;
using testing::ZipEntries;

// The package's entry point: this relationship leads a reader from the archive root to
// xl/workbook.xml, so its Target must match the entry name that xlsx_package writes.
const char* const kRootRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

// One worksheet for xlsx_package. Both strings go into the XML as they stand, so a name or cell
// text holding & or < has to be escaped by the caller.
struct SheetXml {
  std::string name;
  std::string cells;  // content of <sheetData>
};

// A workbook whose sheets are worksheets/sheetN.xml, plus shared strings.
ZipEntries xlsx_package(const std::vector<SheetXml>& sheets, const std::vector<std::string>& shared = {}) {
  // The workbook part and its relationships grow in the same loop, because a sheet is found only
  // by matching its r:id in one with the Id in the other.
  std::string workbook = R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  ZipEntries entries{{"_rels/.rels", kRootRels}};
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // The one-based number ties the pieces together: the second sheet gets sheetId 2, rId2 and
    // worksheets/sheet2.xml. The failure tests expect these part names in error messages.
    std::string n = std::to_string(i + 1);
    workbook += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet" +
            n + ".xml\"/>";
    entries.push_back({"xl/worksheets/sheet" + n + ".xml",
                       R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
                           sheets[i].cells + "</sheetData></worksheet>"});
  }
  // The Id rIdS cannot collide with the numbered sheet ids, however many sheets there are.
  rels += R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)";
  entries.push_back({"xl/workbook.xml", workbook + "</sheets></workbook>"});
  entries.push_back({"xl/_rels/workbook.xml.rels", rels});
  std::string sst = R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  // An item's index is its position in shared, and that index is what a t="s" cell stores in its v
  // element. The preserve attribute marks leading and trailing spaces as content, which the "   "
  // string in XlsxCellValues needs.
  for (const auto& s : shared) sst += "<si><t xml:space=\"preserve\">" + s + "</t></si>";
  // Keep this entry last: RunsOfEmptySharedStrings swaps in its own table through entries.back().
  entries.push_back({"xl/sharedStrings.xml", sst + "</sst>"});
  return entries;
}

// Builds one row of count cells starting at the one-based column first_col. A cell's value is row
// * 1000 + column, so row 2, column 60 holds 2060; the values stay unambiguous while columns are
// below 1000.
std::string number_row(int row, int first_col, int count) {
  std::string xml = "<row r=\"" + std::to_string(row) + "\">";
  for (int c = first_col; c < first_col + count; ++c) {
    std::string ref;
    // Turns a column number into letters, last letter first. There is no zero digit, hence the n -
    // 1 in both places: 60 gives 59 % 26 = 7, 'H', then n = 59 / 26 = 2 gives 'B', so the result
    // is "BH". Column 26 ends after one step as "Z".
    for (int n = c; n > 0; n = (n - 1) / 26) ref.insert(ref.begin(), static_cast<char>('A' + (n - 1) % 26));
    xml += "<c r=\"" + ref + std::to_string(row) + "\"><v>" + std::to_string(row * 1000 + c) + "</v></c>";
  }
  return xml + "</row>";
}

// Rows 1 to count with a single cell in column A, so the last value is count * 1000 + 1.
std::string rows(int count) {
  std::string xml;
  for (int r = 1; r <= count; ++r) xml += number_row(r, 1, 1);
  return xml;
}

// The expected plain text for consecutive values: both ends are included and single spaces
// separate them, as in the parser's output. It is empty when first is greater than last.
std::string number_sequence(int first, int last) {
  std::string out;
  for (int n = first; n <= last; ++n) out += (n > first ? " " : "") + std::to_string(n);
  return out;
}

// One table entry: the input sheets and shared strings, then the expected results. total_cells is
// text because the metadata map holds strings.
struct XlsxCase {
  const char* name;
  std::vector<SheetXml> sheets;
  std::vector<std::string> shared;
  std::string plain_text;
  std::string total_cells;
};

// The last three cases pin down the column window, which is 50 wide and starts at the sheet's
// first used column, not at column A. With cells in columns 51 and 60 it begins at 51 and both are
// kept. With cells in columns 1 and 51 it covers 1 to 50, so the second is dropped and not
// counted.
TEST(ParseSpreadsheet, XlsxCellValues) {
  // Numbers pass through a double: 7.0 prints as 7, -0 as 0, and 12345678901234567, above 2^53,
  // comes back as 12345678901234568. Cells without an r attribute still take successive places. A
  // string of blanks counts as a cell, which is why the strings case expects 5, yet it leaves no
  // trace in the text. A formula without a stored value is not calculated and does not count.
  // Phonetic text in rPh is left out.
  const XlsxCase cases[] = {
      {"numbers", {{"S", R"(<row r="1"><c r="A1"><v>7</v></c><c r="B1"><v>7.0</v></c><c r="C1"><v>0.1</v></c><c r="D1"><v>-0.125</v></c><c r="E1"><v>1E+20</v></c><c r="F1"><v>-0</v></c><c r="G1"><v>45292.5</v></c><c r="H1"><v>12345678901234567</v></c></row>)"}},
       {}, "7 7 0.1 -0.125 100000000000000000000 0 45292.5 12345678901234568", "8"},
      {"booleans and errors", {{"S", R"(<row r="1"><c t="b"><v>1</v></c><c t="b"><v>0</v></c><c t="e"><v>#DIV/0!</v></c><c t="e"><v>#N/A</v></c><c t="e"><v>#NAME?</v></c><c t="e"><v>#NULL!</v></c><c t="e"><v>#NUM!</v></c><c t="e"><v>#REF!</v></c><c t="e"><v>#VALUE!</v></c><c t="e"><v>#GETTING_DATA</v></c></row>)"}},
       {}, "TRUE FALSE #ERR:Div0 #ERR:NA #ERR:Name #ERR:Null #ERR:Num #ERR:Ref #ERR:Value #ERR:GettingData", "10"},
      {"strings", {{"S", R"(<row r="1"><c t="s"><v>0</v></c><c t="s"><v>1</v></c><c t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r><rPh><t>skip</t></rPh></is></c><c t="str"><f>A1</f><v>formula &amp; text</v></c><c t="d"><v>2024-01-02T00:00:00</v></c></row>)"}},
       {"multi\nline", "   "}, "multi line inline formula & text 2024-01-02T00:00:00", "5"},
      {"empty cells and missing values", {{"S", R"(<row r="1"><c r="A1"/><c r="B1"><f>1+1</f></c><c r="C1"><v>3</v></c></row>)"}},
       {}, "3", "1"},
      {"only empty sheet", {{"Blank", ""}}, {}, "", "0"},
      {"first 50 columns of the range", {{"S", number_row(1, 1, 60)}}, {}, number_sequence(1001, 1050), "50"},
      {"range starts at first used column", {{"S", number_row(1, 51, 1) + number_row(2, 60, 1)}}, {}, "1051 2060", "2"},
      {"cell 51 beyond an empty first 50", {{"S", number_row(1, 1, 1) + number_row(2, 51, 1)}}, {}, "1001", "1"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ParseResult result = parse_spreadsheet(testing::write_zip(dir, "book.xlsx", xlsx_package(c.sheets, c.shared)));
    // A failure here ends the whole test, so later cases do not run; going on would dereference a
    // result that holds no document.
    ASSERT_TRUE(result) << c.name << ": " << testing::outcome(result);
    EXPECT_EQ(result->plain_text, c.plain_text) << c.name;
    EXPECT_EQ(result->metadata.at("total_cells"), c.total_cells) << c.name;
  }
}

// Tests both sides of the 200-row limit: 200 rows pass unmarked, while row 201 is dropped and
// replaced by the marker. total_cells counts the kept cells, not those in the file.
TEST(ParseSpreadsheet, RowLimitAndMarker) {
  TempDir dir;
  ParseResult exact = parse_spreadsheet(testing::write_zip(dir, "a.xlsx", xlsx_package({{"S", rows(200)}})));
  ASSERT_TRUE(exact);
  // Row 200, column 1 holds 200 * 1000 + 1. Ending exactly there also shows that no marker was
  // added.
  EXPECT_TRUE(exact->plain_text.ends_with("200001"));
  EXPECT_EQ(exact->metadata.at("total_cells"), "200");

  ParseResult over = parse_spreadsheet(testing::write_zip(dir, "b.xlsx", xlsx_package({{"S", rows(201)}})));
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->plain_text.ends_with("200001 …(后续行已截断)")) << over->plain_text;
  EXPECT_EQ(over->metadata.at("total_cells"), "200");
}

// Far-apart cells cost two cells, not the rectangle between them.
TEST(ParseSpreadsheet, SparseFarCells) {
  TempDir dir;
  // XFD1048576 is the last cell the format allows, so the rectangle would span 16,384 * 1,048,576
  // positions, about 17 billion. The far cell lies beyond the row limit, which leaves one counted
  // cell and the marker.
  std::string cells = R"(<row r="1"><c r="A1"><v>1</v></c></row><row r="1048576"><c r="XFD1048576"><v>2</v></c></row>)";
  ParseResult result = parse_spreadsheet(testing::write_zip(dir, "far.xlsx", xlsx_package({{"S", cells}})));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->plain_text, "1 …(后续行已截断)");
  EXPECT_EQ(result->metadata.at("total_cells"), "1");
}

// Sheets are inflated chunk by chunk; tags, a comment and a text node
// longer than a chunk all straddle chunk boundaries here. The text keeps
// what a cell can hold, 32,767 characters.
TEST(ParseSpreadsheet, LargeSheetReadAcrossChunks) {
  std::string long_text(1500000, 'x');
  std::string cells = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + long_text + "</t></is></c></row>";
  for (int r = 2; r <= 30000; ++r) {
    cells += number_row(r, 1, 5);
    // Puts comments at irregular distances through the data, at rows 997, 1994 and so on; they
    // must neither end a row nor add text.
    if (r % 997 == 0) cells += "<!-- a comment between rows -->";
  }
  TempDir dir;
  ParseResult result = parse_spreadsheet(testing::write_zip(dir, "large.xlsx", xlsx_package({{"S", cells}})));
  ASSERT_TRUE(result) << testing::outcome(result);
  // Row 1 has one cell and rows 2 to 200 have five each, so 996 cells are kept out of 30,000 rows.
  EXPECT_EQ(result->metadata.at("total_cells"), std::to_string(1 + 199 * 5));
  EXPECT_TRUE(result->plain_text.starts_with(std::string(32767, 'x') + " 2001 2002"));
  EXPECT_TRUE(result->plain_text.ends_with("200005 …(后续行已截断)"));
}

// 200 cells of 32,767 three-byte characters pass a sheet's text budget, and
// three such sheets the workbook's: the text is cut between characters.
TEST(ParseSpreadsheet, TextBudgetsCutLongSheets) {
  // One string of 32767 * 3 = 98,301 bytes, exactly a full cell in characters. Counting bytes
  // instead of characters would cut it to a third.
  std::string cjk;
  for (int i = 0; i < 32767; ++i) cjk += "中";
  std::string cells;
  // The 200 cells all point at shared string 0, so about 19.7 MB of text comes from one stored
  // copy and the test file stays small.
  for (int r = 1; r <= 200; ++r) cells += "<row r=\"" + std::to_string(r) + "\"><c t=\"s\"><v>0</v></c></row>";
  TempDir dir;
  ParseResult one = parse_spreadsheet(testing::write_zip(dir, "one.xlsx", xlsx_package({{"S", cells}}, {cjk})));
  ASSERT_TRUE(one) << testing::outcome(one);
  EXPECT_TRUE(one->plain_text.starts_with(cjk + " " + cjk + " "));
  EXPECT_LE(one->plain_text.size(), kMaxSheetTextBytes + 200);
  // The lower bound guards against cutting far too early: the text must come within four cells,
  // about 393 KB, of the sheet budget.
  EXPECT_GT(one->plain_text.size(), kMaxSheetTextBytes - 4 * cjk.size());
  EXPECT_TRUE(is_valid_utf8(one->plain_text));
  EXPECT_EQ(one->sections.at(0).text, one->plain_text);

  ParseResult three = parse_spreadsheet(
      testing::write_zip(dir, "three.xlsx", xlsx_package({{"A", cells}, {"B", cells}, {"C", cells}}, {cjk})));
  ASSERT_TRUE(three) << testing::outcome(three);
  ASSERT_EQ(three->sections.size(), 3u);
  EXPECT_EQ(three->sections[0].text, one->plain_text);
  // The prefix check allows the second sheet to be cut at the same point as the single sheet or
  // sooner, but its text must not differ before that.
  EXPECT_TRUE(one->plain_text.starts_with(three->sections[1].text));
  std::size_t total = 0;
  for (const auto& section : three->sections) {
    EXPECT_TRUE(is_valid_utf8(section.text));
    total += section.text.size();
  }
  EXPECT_LE(total, kMaxWorkbookTextBytes);
  // The workbook budget has to be used up almost exactly. A few bytes may go unused because a cut
  // cannot split a three-byte character.
  EXPECT_GT(total, kMaxWorkbookTextBytes - 8);
  // The spaces joining the sections come on top of the budget; three sections need two, which fits
  // in the slack of 3.
  EXPECT_LE(three->plain_text.size(), kMaxWorkbookTextBytes + 3);
  // The workbook's cut is marked; a sheet's own is not (its cells keep
  // their places).
  EXPECT_TRUE(three->sections[2].text.ends_with("中…(已截断)"));
  EXPECT_EQ(three->metadata.at("truncated"), "true");
  // The single sheet was shortened by its own budget, yet the key is absent: it reports the
  // workbook's cut alone.
  EXPECT_EQ(one->metadata.count("truncated"), 0u);
}

TEST(ParseSpreadsheet, SheetsSectionsAndMetadata) {
  TempDir dir;
  // The extra dot in the name checks that the title loses just the last extension. The middle
  // sheet is empty, and its name contains a comma.
  auto path = testing::write_zip(dir, "report.2024.xlsx",
                                 xlsx_package({{"A", number_row(1, 1, 2)}, {"B,C", ""}, {"D", number_row(3, 2, 1)}}));
  ParseResult result = parse_spreadsheet(path);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->title, "report.2024");
  EXPECT_EQ(result->mime, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(result->kind, DocKind::Xlsx);
  // An empty sheet keeps its section, so sections line up with the workbook's sheets, but it adds
  // no extra space to the joined plain text.
  const std::vector<DocSection> sections{{0, "A", "1001 1002"}, {0, "B,C", ""}, {0, "D", "3002"}};
  EXPECT_EQ(result->sections, sections);
  EXPECT_EQ(result->plain_text, "1001 1002 3002");
  // Comparing the whole map also catches unexpected keys. sheet_names is a plain comma join, so
  // "B,C" reads like two names there and sheet_count is what gives the number of sheets.
  const std::map<std::string, std::string> metadata{{"sheet_count", "3"}, {"sheet_names", "A,B,C,D"}, {"total_cells", "3"}};
  EXPECT_EQ(result->metadata, metadata);
}

// Goes through parse_document_by_extension, unlike the other tests here, to check that the choice
// of reader accepts xlsm and ignores the case of the extension.
TEST(ParseSpreadsheet, XlsmIsReadLikeXlsx) {
  TempDir dir;
  ParseResult result =
      parse_document_by_extension(testing::write_zip(dir, "macro.XLSM", xlsx_package({{"S", number_row(1, 1, 1)}})));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->plain_text, "1001");
}

// Error texts are compared because they are built in layers: the format, then the sheet and the
// part when known, then the cause.
TEST(ParseSpreadsheet, XlsxFailures) {
  TempDir dir;
  EXPECT_EQ(testing::outcome(parse_spreadsheet(dir.write("a.xlsx", "text"))),
            "XLSX 解析失败: invalid zip archive: Not a zip archive");
  EXPECT_EQ(testing::outcome(parse_spreadsheet(dir.path() / "none.xlsx")),
            "XLSX 解析失败: No such file or directory (os error 2)");
  // The second sheet closes its row while a cell is still open. The readable first sheet does not
  // rescue the parse: one bad sheet fails the whole workbook, and the message names that sheet.
  auto broken = xlsx_package({{"Good", number_row(1, 1, 1)}, {"Bad", "<row><c><v>1</v></row>"}});
  std::string text = testing::outcome(parse_spreadsheet(testing::write_zip(dir, "b.xlsx", broken)));
  EXPECT_TRUE(text.starts_with("XLSX 解析失败: sheet Bad: xl/worksheets/sheet2.xml: expected </c>, found </row>")) << text;
  // The shared string table is empty here, so index 5 has nothing to refer to; the parse fails
  // instead of treating the cell as blank.
  auto missing = xlsx_package({{"S", R"(<row><c t="s"><v>5</v></c></row>)"}});
  EXPECT_EQ(testing::outcome(parse_spreadsheet(testing::write_zip(dir, "c.xlsx", missing))),
            "XLSX 解析失败: sheet S: xl/worksheets/sheet1.xml: shared string index 5 out of range");
}

// Runs of empty shared strings are counted, whatever their markup and the
// space between them, and the strings after them keep their places: a
// cell takes the string of its index, empty or not, and an index past the
// table is refused as before.
TEST(ParseSpreadsheet, RunsOfEmptySharedStrings) {
  TempDir dir;
  // Four spellings of an item without text. The last holds only phonetic text, which does not
  // count as content, so it is empty as well.
  const std::string kItemShapes[] = {"<si/>", "<si></si>", " <si><t/></si>", "\n  <si><t></t><rPh><t>x</t></rPh></si>"};
  std::string sst = R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  // Text i follows i + 1 runs of 100,000 empty items and i earlier texts, so its index is (i + 1)
  // * 100000 + i. For i = 3 that is 400003, which makes the table 400,004 items long.
  for (std::size_t i = 0; i < 4; ++i) sst += testing::repeated(kItemShapes[i], 100000) + "<si><t>text " + std::to_string(i) + "</t></si>";
  auto cell = [](int row, int index) {
    return "<row r=\"" + std::to_string(row) + "\"><c t=\"s\"><v>" + std::to_string(index) + "</v></c></row>";
  };
  // Item 100000 is the first text, 200001 the second, 400003 the last.
  std::string cells = cell(1, 0) + cell(2, 100000) + cell(3, 150000) + cell(4, 200001) + cell(5, 400003);
  auto entries = xlsx_package({{"S", cells}});
  // Replaces the shared string part that xlsx_package wrote with an empty table; this relies on
  // that part being the last entry.
  entries.back().second = sst + "</sst>";
  ParseResult doc = parse_spreadsheet(testing::write_zip(dir, "empty.xlsx", entries));
  ASSERT_TRUE(doc) << testing::outcome(doc);
  EXPECT_EQ(doc->plain_text, "text 0 text 1 text 3");
  // The cells pointing at items 0 and 150000 get empty strings and are not counted, so three of
  // the five remain.
  EXPECT_EQ(doc->metadata.at("total_cells"), "3");
  // Index 400004 equals the table's length, the first value out of range, so an off-by-one in
  // counting the empty runs would show here.
  auto past = xlsx_package({{"S", cell(1, 400004)}});
  past.back().second = sst + "</sst>";
  EXPECT_EQ(testing::outcome(parse_spreadsheet(testing::write_zip(dir, "past.xlsx", past))),
            "XLSX 解析失败: sheet S: xl/worksheets/sheet1.xml: shared string index 400004 out of range");
}

// A workbook written by an independent writer, with a date cell.
TEST(ParseSpreadsheet, WorkbookFromXlsxWriter) {
  TempDir dir;
  auto path = dir.path() / "writer.xlsx";
  lxw_workbook* workbook = workbook_new(path.c_str());
  lxw_worksheet* first = workbook_add_worksheet(workbook, "Data");
  lxw_worksheet* hidden = workbook_add_worksheet(workbook, "Hidden");
  lxw_format* date_format = workbook_add_format(workbook);
  format_set_num_format(date_format, "yyyy-mm-dd");
  // The library numbers rows and columns from zero, so (0, 0) is A1 and (4, 3) is D5.
  worksheet_write_string(first, 0, 0, "name", nullptr);
  worksheet_write_number(first, 0, 1, 3.0, nullptr);
  worksheet_write_boolean(first, 1, 0, 1, nullptr);
  lxw_datetime date = {2024, 1, 1, 0, 0, 0};
  // A date is stored as a serial day number plus a format. The parser returns the number:
  // 2024-01-01 appears as 45292, whatever the yyyy-mm-dd format would display.
  worksheet_write_datetime(first, 1, 1, &date, date_format);
  worksheet_write_string(hidden, 4, 3, "secret", nullptr);
  // Hiding a sheet does not exclude it: its title and text are expected in the result.
  worksheet_hide(hidden);
  // Closing is what writes the file and frees the workbook, so it must succeed before the path is
  // parsed, and the lxw pointers are dead afterwards.
  ASSERT_EQ(workbook_close(workbook), LXW_NO_ERROR);

  ParseResult result = parse_spreadsheet(path);
  ASSERT_TRUE(result) << testing::outcome(result);
  EXPECT_EQ(section_titles(*result), (std::vector<std::string>{"Data", "Hidden"}));
  EXPECT_EQ(result->plain_text, "name 3 TRUE 45292 secret");
  EXPECT_EQ(result->metadata.at("total_cells"), "5");
}

// Wraps table markup in the document element that declares the office, table and text prefixes
// used by the tests.
std::string ods_content(const std::string& tables) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)" +
         tables + "</office:spreadsheet></office:body></office:document-content>";
}

// The mimetype entry mirrors a real package, but the reader does not depend on it: the nesting
// test leaves it out and still gets as far as content.xml.
ZipEntries ods_package(const std::string& tables) {
  return {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", ods_content(tables)}};
}

TEST(ParseSpreadsheet, OdsCellsRepeatsAndSheets) {
  // Seven cells are expected: three from the first row, two from the row repeated twice, and a
  // date and a time. Typed values come from the attributes, so 0.1 needs no text:p. Paragraphs and
  // runs of spaces shrink to single spaces, and the annotation is left out. The 1,048,570 blank
  // rows at the end add neither cells nor a truncation marker, since nothing was cut.
  std::string tables =
      R"(<table:table table:name="First"><table:table-column table:number-columns-repeated="3"/>)"
      R"(<table:table-row><table:table-cell office:value-type="float" office:value="7"><text:p>7</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="percentage" office:value="0.1"/><table:table-cell table:number-columns-repeated="2"/>)"
      R"(<table:table-cell office:value-type="boolean" office:boolean-value="true"/></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="2"><table:table-cell office:value-type="string"><text:p>a<text:s text:c="2"/>b</text:p><text:p>second <text:span>para</text:span></text:p><office:annotation><text:p>note</text:p></office:annotation></table:table-cell></table:table-row>)"
      R"(<table:table-row><table:table-cell office:value-type="date" office:date-value="2024-01-02"/><table:table-cell office:value-type="time" office:time-value="PT12H30M00S"/></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="1048570"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>)"
      R"(</table:table><table:table table:name="Empty"/>)";
  TempDir dir;
  ParseResult result = parse_spreadsheet(testing::write_zip(dir, "book.ods", ods_package(tables)));
  ASSERT_TRUE(result) << testing::outcome(result);
  // ODS files report the same mime type and kind as XLSX, so these two fields do not tell the
  // formats apart.
  EXPECT_EQ(result->mime, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(result->kind, DocKind::Xlsx);
  const std::vector<DocSection> sections{
      {0, "First", "7 0.1 TRUE a b second para a b second para 2024-01-02 PT12H30M00S"}, {0, "Empty", ""}};
  EXPECT_EQ(result->sections, sections);
  EXPECT_EQ(result->metadata.at("total_cells"), "7");
  EXPECT_EQ(result->metadata.at("sheet_names"), "First,Empty");
}

// A value repeated down a million rows is kept as its first 200.
TEST(ParseSpreadsheet, OdsRepeatedValueBlockIsCut) {
  std::string tables =
      R"(<table:table table:name="S"><table:table-row table:number-rows-repeated="1000000">)"
      R"(<table:table-cell office:value-type="float" office:value="1" table:number-columns-repeated="16000"/></table:table-row></table:table>)";
  TempDir dir;
  ParseResult result = parse_spreadsheet(testing::write_zip(dir, "rep.ods", ods_package(tables)));
  ASSERT_TRUE(result);
  // Both limits apply to the repeat counts: 200 rows of 50 columns give 10,000 cells out of the 16
  // billion described.
  EXPECT_EQ(result->metadata.at("total_cells"), "10000");
  EXPECT_TRUE(result->plain_text.ends_with("1 …(后续行已截断)"));
}

// Repeat counts that turn into text stop at what a cell holds: a 247-byte
// file must not ask for a 4 GiB string.
TEST(ParseSpreadsheet, OdsRepeatedSpacesAreCapped) {
  // The count is 2^32 - 1. Both b and c must still appear, so a huge run of spaces does not use up
  // the room for the text after it. The 300 blank rows push "far" to row 302, beyond the row
  // limit, hence the marker.
  std::string tables =
      R"(<table:table table:name="S"><table:table-row><table:table-cell office:value-type="string">)"
      R"(<text:p>a<text:s text:c="4294967295"/>b<text:s text:c="4294967295"/>c</text:p></table:table-cell>)"
      R"(</table:table-row><table:table-row table:number-rows-repeated="300"/><table:table-row>)"
      R"(<table:table-cell office:value-type="string"><text:p>far<text:s text:c="4294967295"/></text:p></table:table-cell>)"
      R"(</table:table-row></table:table>)";
  TempDir dir;
  ParseResult result = parse_spreadsheet(testing::write_zip(dir, "spaces.ods", ods_package(tables)));
  ASSERT_TRUE(result) << testing::outcome(result);
  EXPECT_EQ(result->plain_text, "a b c …(后续行已截断)");
}

// A cell whose text in the file is far longer than a cell shows (here
// 24 MB in pieces, references, tabs and paragraphs) keeps a cell's worth:
// its first 32,767 characters.
TEST(ParseSpreadsheet, OdsLongCellTextIsKeptToACell) {
  // One repetition decodes to the four characters "x&y" and a space for the tab. The closing and
  // opening text:p tags in the middle add a second paragraph that lies wholly past the limit.
  std::string run = testing::repeated("x&amp;y<text:tab/>", 1000000) + "</text:p><text:p>" +
                    testing::repeated("z", 1000000);
  std::string tables = R"(<table:table table:name="S"><table:table-row><table:table-cell office:value-type="string">)"
                       "<text:p>" + run + "</text:p></table:table-cell>"
                       R"(<table:table-cell office:value-type="string"><text:p>next</text:p></table:table-cell>)"
                       "</table:table-row></table:table>";
  TempDir dir;
  ParseResult result = parse_spreadsheet(testing::write_zip(dir, "long.ods", ods_package(tables)));
  ASSERT_TRUE(result) << testing::outcome(result);
  // 32767 / 4 is 8191 whole groups, or 32,764 characters; the last three, "x&y", fill the cell to
  // exactly 32,767.
  std::string cell = testing::repeated("x&y ", 32767 / 4) + "x&y";
  // Finding "next" shows that the reader skips the rest of the long cell and resumes at the
  // following one. The message is cut to 80 bytes to keep a failure readable.
  EXPECT_EQ(result->plain_text, cell + " next") << result->plain_text.substr(0, 80);
}

// Unclosed tags are refused at the reader's nesting limit instead of
// growing its stack through the whole part.
TEST(ParseSpreadsheet, NestingLimitInSheetParts) {
  std::string deep;
  // 5000 open tags are well past the limit of 1024, so the nesting error must come before any
  // complaint about the missing end tags.
  for (int i = 0; i < 5000; ++i) deep += "<x>";
  TempDir dir;
  std::string xlsx = testing::outcome(parse_spreadsheet(
      testing::write_zip(dir, "deep.xlsx", xlsx_package({{"S", "<row r=\"1\">" + deep}}))));
  EXPECT_TRUE(xlsx.starts_with("XLSX 解析失败: sheet S: xl/worksheets/sheet1.xml: elements nested deeper than 1024"))
      << xlsx;
  std::string ods = testing::outcome(parse_spreadsheet(testing::write_zip(
      dir, "deep.ods", {{"content.xml", "<office:document-content><table:table table:name=\"S\">" + deep}})));
  EXPECT_TRUE(ods.starts_with("ODS 解析失败: content.xml: elements nested deeper than 1024")) << ods;
}

// The same position written again and again holds one value, the last.
TEST(ParseSpreadsheet, RepeatedCellPositionReplaces) {
  std::string cells = "<row r=\"1\">";
  // The last value written to A1 is 19999. With B1 that makes two cells, so the overwritten values
  // must not be counted either.
  for (int i = 0; i < 20000; ++i) cells += "<c r=\"A1\"><v>" + std::to_string(i) + "</v></c>";
  cells += "<c r=\"B1\"><v>5</v></c></row>";
  TempDir dir;
  ParseResult result = parse_spreadsheet(testing::write_zip(dir, "dup.xlsx", xlsx_package({{"S", cells}})));
  ASSERT_TRUE(result) << testing::outcome(result);
  EXPECT_EQ(result->plain_text, "19999 5");
  EXPECT_EQ(result->metadata.at("total_cells"), "2");
}

// Covers an archive without content.xml and a content.xml that ends with elements still open.
// Neither may pass as an empty document.
TEST(ParseSpreadsheet, OdsFailures) {
  TempDir dir;
  EXPECT_EQ(testing::outcome(parse_spreadsheet(testing::write_zip(dir, "a.ods", {{"mimetype", "x"}}))),
            "ODS 解析失败: content.xml: entry content.xml not found in archive");
  std::string text = testing::outcome(
      parse_spreadsheet(testing::write_zip(dir, "b.ods", {{"content.xml", "<office:document-content><table:table>"}})));
  EXPECT_TRUE(text.starts_with("ODS 解析失败: content.xml: unexpected end of input")) << text;
}

}  // namespace
}  // namespace kw::docparse
