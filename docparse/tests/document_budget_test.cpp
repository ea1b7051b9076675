// One document's work and text are bounded whatever its parts say: a part
// named by many sheets is read once, all reads of a package share one
// inflate budget, a workbook lists a bounded number of sheets, names are
// cut, and the text kept is cut at a character boundary with a marker.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "test_support.h"
#include "text_budget.h"
#include "utf8.h"
#include "workbook_reader.h"
#include "zip_archive.h"

namespace kw::docparse {
namespace {

using testing::repeated;
using testing::TempDir;
using testing::ZipEntries;

const char* const kBookRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";
const char* const kSheetRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/></Relationships>)";

// A workbook listing `sheets` (the text inside <sheets>), with two parts.
ZipEntries book(const std::string& sheets, const std::string& part1, const std::string& part2 = "<worksheet/>") {
  return {{"_rels/.rels", kBookRels},
          {"xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets>)" + sheets + "</sheets></workbook>"},
          {"xl/_rels/workbook.xml.rels", kSheetRels},
          {"xl/worksheets/sheet1.xml", part1},
          {"xl/worksheets/sheet2.xml", part2}};
}

std::string sheet(const std::string& name, const std::string& id) {
  return "<sheet name=\"" + name + "\" r:id=\"" + id + "\"/>";
}

std::string one_cell(const std::string& text) {
  return "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + text +
         "</t></is></c></row></sheetData></worksheet>";
}

std::string ods(const std::string& tables) {
  return "<office:document-content><office:body><office:spreadsheet>" + tables +
         "</office:spreadsheet></office:body></office:document-content>";
}

std::string word(const std::string& body) {
  return R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" + body +
         "</w:body></w:document>";
}

ZipEntries docx(const std::string& body) {
  return {{"_rels/.rels",
           R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)"},
          {"word/document.xml", word(body)}};
}

// Every sheet after the first that names the same part: the part is read
// once, and its text is not given again.
TEST(DocumentBudget, APartNamedByManySheetsIsReadOnce) {
  TempDir dir;
  std::string sheets = sheet("First", "rId1") + sheet("Other", "rId2");
  for (int i = 0; i < 3000; ++i) sheets += sheet("S" + std::to_string(i), "rId1");
  ParseResult result = parse_document_by_extension(
      testing::write_zip(dir, "many.xlsx", book(sheets, one_cell("shared text"), one_cell("other text"))));
  ASSERT_TRUE(result) << testing::outcome(result);
  ASSERT_EQ(result->sections.size(), 3002u);
  EXPECT_EQ(result->sections[0].text, "shared text");
  EXPECT_EQ(result->sections[1].text, "other text");
  for (std::size_t i = 2; i < result->sections.size(); ++i) EXPECT_EQ(result->sections[i].text, "") << i;
  EXPECT_EQ(result->plain_text, "shared text other text");
  EXPECT_EQ(result->metadata.at("sheet_count"), "3002");
  EXPECT_EQ(result->metadata.at("total_cells"), "2");
}

// Sheets whose cells all name one shared string, in parts sheet1.xml ...
ZipEntries shared_string_book(const std::string& text, const std::vector<std::string>& sheet_data) {
  std::string sheets, rels;
  ZipEntries entries{{"_rels/.rels", kBookRels}};
  for (std::size_t i = 1; i <= sheet_data.size(); ++i) {
    std::string n = std::to_string(i);
    sheets += sheet("S" + n, "rId" + n);
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
            "relationships/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    entries.push_back({"xl/worksheets/sheet" + n + ".xml", "<worksheet><sheetData>" + sheet_data[i - 1] +
                                                                 "</sheetData></worksheet>"});
  }
  entries.push_back({"xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets>)" + sheets + "</sheets></workbook>"});
  entries.push_back({"xl/_rels/workbook.xml.rels",
                     R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" + rels +
                         R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)"});
  entries.push_back({"xl/sharedStrings.xml", "<sst><si><t>" + text + "</t></si></sst>"});
  return entries;
}

// A string named by every cell costs the text kept, not its length times
// the cells naming it: a cell copies only what its sheet and its workbook
// can still take. One string of 1 Mi characters named by the 10 cells of
// each of 20,000 rows (a few tens of KB) took minutes, as did 20,000 rows
// writing the same 10 places again; the first keeps its sheet's budget of
// text (128 whole cells and the start of one more), the second the texts
// first written at its 10 places.
TEST(DocumentBudget, AStringNamedByEveryCellCostsTheTextKept) {
  TempDir dir;
  const std::string text(1u << 20, 'x');
  const std::string cell(kMaxCellChars, 'x');
  const std::string cells = repeated("<c t=\"s\"><v>0</v></c>", 10);
  const struct {
    const char* name;
    std::string rows;
    std::string sheet_text;
    std::string total_cells;
  } cases[] = {
      {"20,000 rows", repeated("<row>" + cells + "</row>", 20000),
       repeated(cell + " ", 128) + std::string(kMaxSheetTextBytes - 128 * kMaxCellChars, 'x') + " …(后续行已截断)",
       "129"},
      {"20,000 rows at one place", repeated("<row r=\"1\">" + cells + "</row>", 20000), repeated(cell + " ", 9) + cell,
       "10"},
  };
  for (const auto& c : cases) {
    ParseResult result =
        parse_document_by_extension(testing::write_zip(dir, "shared.xlsx", shared_string_book(text, {c.rows})));
    ASSERT_TRUE(result) << c.name << ": " << testing::outcome(result);
    ASSERT_EQ(result->sections.size(), 1u) << c.name;
    EXPECT_EQ(result->sections[0].text.size(), c.sheet_text.size()) << c.name;
    EXPECT_TRUE(result->sections[0].text == c.sheet_text) << c.name;
    EXPECT_EQ(result->metadata.at("total_cells"), c.total_cells) << c.name;
  }
}

// What keeps the case above quick: a cell asks for no more of a shared
// string than its sheet can still hold, and once the sheet is full it asks
// for nothing, so the cells after it copy no text and cost the workbook's
// reading nothing.
TEST(DocumentBudget, ACellCopiesOnlyWhatItsSheetCanStillHoldOfASharedString) {
  SharedStrings strings;
  strings.add(std::string(1u << 20, 'x'));
  for (std::size_t wanted : {std::size_t{0}, std::size_t{1}, std::size_t{100}, kCellTextBytes})
    EXPECT_EQ(strings.cell_text(0, wanted).size(), wanted);
  EXPECT_EQ(strings.cell_text(0).size(), kCellTextBytes);

  auto workbook = new_workbook_budget();
  SheetCells cells(workbook);
  const std::size_t read_before = workbook->read_bytes;
  std::size_t read_when_full = 0;
  for (std::uint32_t row = 0; row < 20000; ++row) {
    for (std::uint32_t col = 0; col < 10; ++col) {
      std::size_t wanted = cells.text_wanted(row, col);
      std::string text = strings.cell_text(0, wanted);
      ASSERT_LE(text.size(), wanted);
      if (wanted == 0 && read_when_full == 0) read_when_full = workbook->read_bytes;
      cells.add(row, col, std::move(text));
    }
  }
  ASSERT_NE(read_when_full, 0u) << "the sheet never filled";
  EXPECT_EQ(workbook->read_bytes, read_when_full);
  // At most a cell's worth for each of the 129 cells that keep text.
  EXPECT_LE(read_before - workbook->read_bytes, 129 * kCellTextBytes);
}

// Sheets take only what the workbook's reading has left, and their cells
// past it no text: twelve sheets of 200 cells of a 32,767-character text
// read four times the workbook's text in the first ten, 128 whole cells
// each and the start of one more, and nothing in the last two; in every
// format whose cells can repeat one text (an OpenDocument file held all its
// tables' texts until the last was read).
TEST(DocumentBudget, LaterSheetsTakeWhatTheWorkbookHasLeft) {
  TempDir dir;
  const std::string text(kMaxCellChars, 'x');
  std::string column = repeated("<row><c t=\"s\"><v>0</v></c></row>", 200);
  std::string table = "<table:table table:name=\"T\"><table:table-row table:number-rows-repeated=\"200\">"
                      "<table:table-cell office:value-type=\"string\"><text:p>" + text +
                      "</text:p></table:table-cell></table:table-row></table:table>";
  static_assert(kMaxWorkbookReadBytes == 10 * kMaxSheetTextBytes);
  const struct {
    const char* name;
    std::filesystem::path file;
  } cases[] = {
      {"xlsx", testing::write_zip(dir, "twelve.xlsx", shared_string_book(text, std::vector<std::string>(12, column)))},
      {"ods", testing::write_zip(dir, "twelve.ods", {{"content.xml", ods(repeated(table, 12))}})},
  };
  for (const auto& c : cases) {
    ParseResult result = parse_document_by_extension(c.file);
    ASSERT_TRUE(result) << c.name << ": " << testing::outcome(result);
    EXPECT_EQ(result->metadata.at("total_cells"), std::to_string(10 * 129)) << c.name;
    EXPECT_EQ(result->metadata.at("truncated"), "true") << c.name;
    EXPECT_LE(result->plain_text.size(), kMaxWorkbookTextBytes + 3) << c.name;
  }
}

// An OpenDocument file holds every table until the last is read, and a
// table can fill its window with one repeated cell: the tables hold the
// cells of 50 windows at most, and the tables after them none.
TEST(DocumentBudget, AnOpenDocumentFileHoldsTheCellsOfFiftyWindows) {
  TempDir dir;
  std::string table = "<table:table table:name=\"T\"><table:table-row table:number-rows-repeated=\"200\">"
                      "<table:table-cell office:value-type=\"float\" office:value=\"7\" "
                      "table:number-columns-repeated=\"50\"/></table:table-row></table:table>";
  ParseResult result =
      parse_document_by_extension(testing::write_zip(dir, "tables.ods", {{"content.xml", ods(repeated(table, 60))}}));
  ASSERT_TRUE(result) << testing::outcome(result);
  EXPECT_EQ(result->metadata.at("total_cells"), std::to_string(kMaxWorkbookCells));
  ASSERT_EQ(result->sections.size(), 60u);
  EXPECT_EQ(result->sections[49].text, repeated("7 ", 9999) + "7");
  EXPECT_EQ(result->sections[50].text, "");
}

// The inflate cap counts every read of an archive together: parts that
// each fit under it do not fit together, read whole or streamed. (A small
// budget here; a package's is the entry cap or 32 times its size.)
TEST(DocumentBudget, AllReadsOfAnArchiveShareOneInflateBudget) {
  TempDir dir;
  std::string part(600u << 10, ' ');
  auto path = testing::write_zip(dir, "two.zip", {{"a", part}, {"b", part}, {"c", "small"}});
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string over = "the document inflates to more than 1048576 bytes in all";

  auto whole = ZipArchive::open_bytes(bytes, 1u << 20);
  ASSERT_TRUE(whole) << whole.error();
  auto first = whole->read("a");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), part.size());
  auto again = whole->read("a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), over);
  auto small = whole->read("c");
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(*small, "small");

  auto streamed = ZipArchive::open_bytes(bytes, 1u << 20);
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_TRUE(streamed->read("a"));
  auto stream = streamed->open_stream("b");
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), over);
}

TEST(DocumentBudget, AWorkbookListsAtMostTheBoundOfSheets) {
  TempDir dir;
  const std::string refused = "XLSX 解析失败: xl/workbook.xml: the workbook lists more than 10000 sheets";
  std::string sheets;
  for (std::size_t i = 0; i < kMaxSheets; ++i) sheets += sheet("S", "rId1");
  ParseResult at_bound = parse_document_by_extension(testing::write_zip(dir, "at.xlsx", book(sheets, "<worksheet/>")));
  ASSERT_TRUE(at_bound) << testing::outcome(at_bound);
  EXPECT_EQ(at_bound->sections.size(), kMaxSheets);
  ParseResult over =
      parse_document_by_extension(testing::write_zip(dir, "over.xlsx", book(sheets + sheet("S", "rId1"), "<worksheet/>")));
  ASSERT_FALSE(over);
  EXPECT_EQ(display_text(over.error()), refused);

  std::string tables = repeated("<table:table table:name=\"T\"/>", kMaxSheets + 1);
  ParseResult ods_over = parse_document_by_extension(testing::write_zip(dir, "over.ods", {{"content.xml", ods(tables)}}));
  ASSERT_FALSE(ods_over);
  EXPECT_EQ(display_text(ods_over.error()), "ODS 解析失败: content.xml: the workbook lists more than 10000 sheets");
}

// A name of megabytes keeps its first characters, whole, in the section
// title and in the list of names alike.
TEST(DocumentBudget, LongSheetAndTableNamesAreCut) {
  TempDir dir;
  std::string cjk = repeated("名", 100000);
  std::string expected = repeated("名", kMaxSheetNameChars);
  struct Case {
    const char* file;
    ZipEntries entries;
  } cases[] = {
      {"name.xlsx", book(sheet(cjk, "rId1"), one_cell("x"))},
      {"name.ods", {{"content.xml", ods("<table:table table:name=\"" + cjk + "\"/>")}}},
  };
  for (const auto& c : cases) {
    ParseResult result = parse_document_by_extension(testing::write_zip(dir, c.file, c.entries));
    ASSERT_TRUE(result) << c.file << ": " << testing::outcome(result);
    ASSERT_EQ(result->sections.size(), 1u) << c.file;
    EXPECT_EQ(result->sections[0].title, expected) << c.file;
    EXPECT_EQ(result->metadata.at("sheet_names"), expected) << c.file;
  }
}

// A run longer than the document's text budget is cut between two
// characters and marked, once; paragraphs past the cut are still counted,
// and headings past it open no sections.
TEST(DocumentBudget, AWordDocumentKeepsABoundedText) {
  TempDir dir;
  std::string run = repeated("中", (kMaxDocumentTextBytes / 3) + 1000);
  std::string heading = R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>H</w:t></w:r></w:p>)";
  std::string body = "<w:p><w:r><w:t>" + run + "</w:t></w:r></w:p>" + repeated(heading, 1000) +
                     "<w:p><w:r><w:t>after</w:t></w:r></w:p>";
  ParseResult result = parse_document_by_extension(testing::write_zip(dir, "run.docx", docx(body)));
  ASSERT_TRUE(result) << testing::outcome(result);
  ASSERT_EQ(result->sections.size(), 1u);
  const std::string& text = result->sections[0].text;
  EXPECT_LE(text.size(), kMaxDocumentTextBytes);
  EXPECT_GT(text.size(), kMaxDocumentTextBytes - 8);
  EXPECT_TRUE(is_valid_utf8(text));
  EXPECT_TRUE(text.ends_with("中…(已截断)"));
  EXPECT_EQ(result->plain_text, text);
  EXPECT_EQ(result->metadata.at("truncated"), "true");
  EXPECT_EQ(result->metadata.at("paragraph_count"), "1002");

  ParseResult whole = parse_document_by_extension(testing::write_zip(dir, "short.docx", docx(heading)));
  ASSERT_TRUE(whole) << testing::outcome(whole);
  EXPECT_EQ(whole->metadata.count("truncated"), 0u);
}

TEST(TextBudget, CutsBetweenCharactersAndMarksOnce) {
  struct Case {
    std::size_t budget;
    std::string input;
    std::string kept;
  } cases[] = {
      {kTextCutMarker.size() + 4, "abcd", "abcd"},
      {kTextCutMarker.size() + 4, "abcde", "abcd…(已截断)"},
      {kTextCutMarker.size() + 4, "ab中", "ab…(已截断)"},
      {kTextCutMarker.size() + 4, "a中文", "a中…(已截断)"},
      {kTextCutMarker.size() + 1, "😀", "…(已截断)"},
  };
  for (const auto& c : cases) {
    TextBudget budget(c.budget);
    std::string out;
    budget.append(out, c.input);
    EXPECT_EQ(out, c.kept) << c.input;
    EXPECT_EQ(budget.cut(), c.kept != c.input) << c.input;
    EXPECT_LE(out.size(), c.budget) << c.input;
    if (!budget.cut()) continue;
    EXPECT_FALSE(budget.append(out, "z")) << c.input;
    EXPECT_EQ(out, c.kept) << c.input;
  }
}

}  // namespace
}  // namespace kw::docparse
