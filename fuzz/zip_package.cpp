// Office packages around the input: a valid ZIP whose parts are well
// formed except for those the input replaces, so mutations reach the
// parts' readers instead of the archive reader. The first byte chooses the
// format; the rest, split at "\n@@\n", replaces that format's parts in
// order.
#include <algorithm>
#include <array>
#include <vector>

#include "harness.h"
#include "workbook_fixtures.h"

namespace {

using kw::docparse::testing::ZipEntries;
using kw::docparse::testing::ZipEntryViews;

// Package relationships for docx. The two targets must match the part names that formats() gives
// the document and core parts, or the links lead nowhere.
const char* const kWordRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
    R"(</Relationships>)";
// Shared by docx and pptx, so a change here alters both seeds.
const char* const kCore =
    R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>T</dc:title></cp:coreProperties>)";
// A paragraph styled Heading1, then a one-cell table whose run holds text and a tab, so mutations
// start from headings, tables and inline marks at once.
const char* const kWordDocument =
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>Head</w:t></w:r></w:p>)"
    R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t><w:tab/></w:r></w:p></w:tc></w:tr></w:tbl></w:body></w:document>)";
// Serves as both the slide and its notes page in pptx; the first two input pieces can then make
// them differ.
const char* const kSlide =
    R"(<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>slide</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>)";
// Targets are relative to xl/, so "worksheets/sheet1.xml" means the part xl/worksheets/sheet1.xml.
// The id rId1 must stay the one that kWorkbook's sheet element refers to.
const char* const kWorkbookRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>)";
// In formats() this is the xlsx package's _rels/.rels: it leads to the workbook, not to a sheet.
const char* const kSheetRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";
const char* const kWorkbook =
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
// One row with three kinds of cell: A1 is index 0 into kSharedStrings ("shared"), B1 is the number
// 2.5 and C1 carries its text inline.
const char* const kSheet =
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>2.5</v></c><c r="C1" t="inlineStr"><is><t>x</t></is></c></row></sheetData></worksheet>)";
// Item 0 is the one that kSheet's A1 refers to. Item 1 adds a rich text run and a phonetic run,
// two more shapes for the reader of this part.
const char* const kSharedStrings =
    R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>shared</t></si><si><r><t>rich</t></r><rPh><t>ph</t></rPh></si></sst>)";
// The repeat counts make one cell element stand for 2 rows of 3 columns, six cells, and text:s
// stands for two spaces between a and b.
const char* const kOdsContent =
    R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)"
    R"(<table:table table:name="S"><table:table-row table:number-rows-repeated="2"><table:table-cell office:value-type="string" table:number-columns-repeated="3"><text:p>a<text:s text:c="2"/>b</text:p></table:table-cell></table:table-row></table:table>)"
    R"(</office:spreadsheet></office:body></office:document-content>)";

// One kind of package: the extension ends the written file's name, and the parts are the defaults
// that stay wherever the input has no piece.
struct Format {
  const char* extension;
  ZipEntries parts;  // in the order the input's pieces replace them
};

const std::vector<Format>& formats() {
  using namespace kw::docparse::testing;
  // Built on the first call and kept for the life of the process. Each run makes views into these
  // strings, so they must not be changed or freed afterwards.
  static const std::vector<Format> all = [] {
    std::vector<Format> out{
        {"docx", {{"word/document.xml", kWordDocument}, {"docProps/core.xml", kCore}, {"_rels/.rels", kWordRels}}},
        {"pptx",
         {{"ppt/slides/slide1.xml", kSlide}, {"ppt/notesSlides/notesSlide1.xml", kSlide}, {"docProps/core.xml", kCore}}},
        {"xlsx",
         {{"xl/worksheets/sheet1.xml", kSheet},
          {"xl/sharedStrings.xml", kSharedStrings},
          {"xl/workbook.xml", kWorkbook},
          {"xl/_rels/workbook.xml.rels", kWorkbookRels},
          {"_rels/.rels", kSheetRels}}},
        {"ods", {{"content.xml", kOdsContent}, {"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}}},
    };
    // The xlsb sheet is binary, so it is put together from records: row 0, then cell 0 with a
    // 32-bit zero and cell 1 with the double 1.5.
    std::string sheet = xlsb::row(0) + xlsb::record(7, xlsb::cell(0) + xlsb::le32(0)) +
                        xlsb::record(5, xlsb::cell(1) + xlsb::f64(1.5));
    ZipEntries xlsb_parts = xlsb::package({{"S", sheet}}, {"shared"});
    // The sheet first: it is the part most worth mutating.
    std::stable_partition(xlsb_parts.begin(), xlsb_parts.end(),
                          [](const auto& part) { return part.first.find("worksheets/") != std::string::npos; });
    // Added last, so xlsb has index 4 and the earlier formats keep theirs. Reordering the list
    // changes which format a saved input's first byte selects.
    out.push_back({"xlsb", std::move(xlsb_parts)});
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no format to choose, and size - 1 below would wrap around.
  if (size == 0) return 0;
  // With five formats, a first byte of 7 gives 7 % 5 = 2, which is xlsx.
  const Format& format = formats()[data[0] % formats().size()];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Views of the format's parts and the input's pieces: nothing is copied
  // before the archive is put together.
  ZipEntryViews parts(format.parts.begin(), format.parts.end());
  auto pieces = kw::fuzz::split_pieces(input);
  // Surplus pieces are ignored, and parts without a piece keep their default. Two pieces for docx
  // replace the document and core parts and leave _rels/.rels well formed.
  for (std::size_t i = 0; i < pieces.size() && i < parts.size(); ++i) parts[i].second = pieces[i];
  // Stored, not deflated: the archive reader is not what this harness
  // fuzzes, and deflating the parts took most of each run.
  auto path = kw::docparse::testing::write_stored_zip(kw::fuzz::scratch(), std::string("input.") + format.extension, parts);
  kw::fuzz::check(kw::docparse::parse_document_by_extension(path));
  return 0;
}
