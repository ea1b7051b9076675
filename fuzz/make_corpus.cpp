// Writes the seed and regression corpus of every harness into the given
// folder (fuzz/corpus): small valid files of each format, built with the
// parser tests' fixture builders, and scaled-down forms of hostile inputs
// found before. Run again after changing it; the files are kept in the
// repository so that a fresh clone replays them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"
#include "workbook_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using kw::docparse::testing::repeated;
using kw::docparse::testing::TempDir;
using kw::docparse::testing::ZipEntries;

// Set once in main before the writers run; put() builds its paths from it.
fs::path g_root;

// Creates the harness folder when needed and replaces a file of the same name. Binary mode matters
// because many seeds hold line ends or zero bytes that must not be translated.
void put(const std::string& harness, const std::string& name, const std::string& bytes) {
  fs::create_directories(g_root / harness);
  std::ofstream out(g_root / harness / name, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads the whole file as bytes; the iterators are unformatted, so white space is kept.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The zip builder writes to a path, so the archive goes through a temporary folder. The bytes are
// copied out before that folder goes out of scope.
std::string zip_bytes(const ZipEntries& entries) {
  TempDir dir;
  return slurp(kw::docparse::testing::write_zip(dir, "p.zip", entries));
}

// Right for ASCII only: "A" becomes 41 00. The braces make a string of two characters; with
// parentheses the letter would be taken as a repeat count.
std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Points from the package root to word/document.xml; the docx seeds store it as _rels/.rels.
const char* const kWordRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)";

// The body is inserted as it stands, neither escaped nor balanced, which lets callers pass
// unclosed tags on purpose. The wrapper declares the w prefix that the body uses.
std::string word_document(const std::string& body) {
  return R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" + body +
         "</w:body></w:document>";
}

// Declares both the a and the p prefix, so the inner XML can use them without declarations of its
// own.
std::string slide(const std::string& inner) {
  return R"(<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree>)" +
         inner + "</p:spTree></p:cSld></p:sld>";
}

std::string ods_content(const std::string& tables) {
  return R"(<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)" +
         tables + "</office:spreadsheet></office:body></office:document-content>";
}

std::string sheet_xml(const std::string& rows) {
  return R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" + rows +
         "</sheetData></worksheet>";
}

// The zip_package harness: a format byte, then parts split at "\n@@\n".
std::string package_input(char format, const std::vector<std::string>& parts) {
  // Separators go between parts only. Format 0 with parts "x" and "y" gives a zero byte, then
  // "x\n@@\ny"; a single part has no separator.
  std::string out(1, format);
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n@@\n" : "") + parts[i];
  return out;
}

void json_and_records() {
  // Values at the edges: an escaped surrogate pair, 2^64 - 1 as the largest unsigned 64-bit
  // integer, and 1e400, which is beyond the range of a double.
  put("json_reader", "values.json", R"({"a":[1,-2,3.5e10,"x\u00e9\ud83d\ude00",true,false,null,{}],"b":18446744073709551615,"c":1e400})");
  put("json_reader", "repeated-key.json", R"({"k":1,"k":[2]})");
  put("json_reader", "deep.json", std::string(200, '[') + std::string(200, ']'));
  // Two faults in one text: a high surrogate without its partner, and an object that ends after
  // the comma.
  put("json_reader", "bad.json", R"({"a":"\ud800",)");
  // Holds the smallest signed 64-bit integer and the number one past the largest, next to a
  // negative zero and exponent forms.
  put("json_reader", "numbers.json", "[5.0,-0,0.1,1E+2,-9223372036854775808,9223372036854775808]");
  put("records", "full.json",
      R"({"id":"r1","parent":null,"count":-3,"port":8080,"score":0.5,"weight":1.5,"flag":false,)"
      R"("items":[{"name":"a","size":12},{"name":"b"}],"tags":["x","y"],"limit":10})");
  // Leaves out the fields that have a default, so that the defaults are used: count becomes 7 and
  // flag true in the harness's Request.
  put("records", "defaults.json", R"({"id":"r2","parent":"p","limit":null})");
  put("records", "wrong-types.json", R"({"id":5,"count":"x","port":70000,"items":{}})");
  // Meant for the Upload record; 256 is one more than a byte can hold.
  put("records", "upload.json", R"({"fileName":"f.bin","bytes":[0,1,255,256]})");
  // The same record as a plain array: the ten values stand in the order in which Request lists its
  // ten fields, so a change of that order changes what this seed covers.
  put("records", "array-form.json", R"(["r3",null,1,2,3.0,4.0,true,[],["t"],1])");
  // A float field past the 32-bit range reads as an infinity, written as null.
  put("records", "f32-out-of-range.json", R"({"id":"r4","parent":null,"weight":1e95,"limit":null})");
  // Slightly above the largest float, about 3.40282347e38, yet closer to it than to the next step.
  // The nearest float is therefore still finite, and the record goes on to the round trip.
  put("records", "f32-largest.json", R"({"id":"r5","parent":null,"weight":3.40282356e38,"limit":null})");
}

void text_formats() {
  put("format_txt", "ascii.txt", "first line\nsecond line\r\nthird\n");
  put("format_txt", "gbk.txt", "\xD6\xD0\xCE\xC4\xC4\xDA\xC8\xDD\xB2\xE2\xCA\xD4\n"s);
  put("format_txt", "utf16le-bom.txt", "\xFF\xFE"s + utf16le("marked\n"));
  // The same encoding without the mark: only the zero after each letter hints at it.
  put("format_txt", "regress-utf16le-without-bom.txt", utf16le("first\nsecond\nthird\n"));
  // The s suffix is needed, as a plain literal would end at its leading zero byte. The FF FE pair
  // is not at the start, and the text ends in a UTF-8 lead byte with nothing after it.
  put("format_txt", "binary.txt", "\x00\x01\xFF\xFE\x00\x80\xC3"s);
  // Covers a comma inside quotes, doubled quotes inside a quoted field and an empty last field.
  put("format_csv", "quoted.csv", "name,amount,note\n\"Smith, J\",12.5,\"said \"\"hi\"\"\"\nLee,3,\n");
  put("format_csv", "semicolon.csv", "a;b;c\n1;2;3\n");
  put("format_md", "doc.md", "# Title\n\nText with *emphasis* and [a link](http://x.test).\n\n## Part\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```\ncode\n```\n");
  put("format_html", "page.html",
      "<html lang=en><head><title>T</title><style>p{}</style></head><body><h1>Head</h1><p>text <a href=u>link</a>"
      "<img alt=pic><svg><title>s</title><path d=\"M0\"/></svg><table><tr><td>cell</table></body></html>");
  // 1500 open div tags, none closed, with text at the innermost level. The three seeds below put
  // different openings before them.
  const std::string divs = repeated("<div>", 1500) + "x";
  // By the HTML standard "<!-->" is already a complete, empty comment, so the divs after it are
  // real tags and not comment text.
  put("format_html", "regress-comment-guard.html", "<!-->" + divs);
  // In plain HTML a title or style element holds only text, but not inside svg or math. The divs
  // in this seed and the next one are therefore tags that nest.
  put("format_html", "regress-svg-title-guard.html", "<svg><title>" + divs);
  put("format_html", "regress-math-style-guard.html", "<math><style>" + divs);
  // Each end tag finds no open span, while the stack of open divs grows by one each time.
  put("format_html", "regress-unopened-end-tags.html", repeated("<div></span>", 1500));
  // The object element bounds the search for an open div, so the inner </div> closes nothing and
  // the divs keep nesting.
  put("format_html", "regress-scope-marker.html", repeated("<div><object></div></object>", 1500));
  // The b element is still open when its div ends, so it stays on the list of formatting elements
  // that the HTML standard reopens later.
  put("format_html", "regress-reopened-formatting.html", repeated("<div><b id=k></div>", 1000));
  std::string attributes;
  // Cycles through three forms: a0 has a quoted value, a1 an unquoted one and a2 none.
  for (int i = 0; i < 140; ++i) attributes += " a" + std::to_string(i) + (i % 3 == 0 ? "=\"v\"" : i % 3 == 1 ? "=v" : "");
  // The same 140 attributes on a self-closing svg element, an ordinary element and a script, whose
  // content is raw text.
  put("format_html", "attributes-past-the-count.html",
      "<svg><g" + attributes + "/></svg><p" + attributes + ">x</p><script" + attributes + ">1</script>");
  put("format_pdf", "two-pages.pdf", kw::docparse::testing::make_pdf({{"hello", "world"}, {"second page"}}));
  // Forms drawn by the page and by each other (the operator budget's
  // hostile cases live in the parser's tests: replaying them here under the
  // sanitizers' slow allocator takes minutes).
  put("format_pdf", "nested-forms.pdf",
      kw::docparse::testing::pdf_with_forms(
          "q 1 0 0 1 0 -100 cm /Fm0 Do Q /Fm0 Do",
          {"BT /F1 12 Tf 72 720 Td (outer) Tj ET q 0.5 0 0 0.5 0 0 cm /Fm1 Do Q", "BT /F1 12 Tf 72 600 Td (inner) Tj ET"}));
}

void zip_formats() {
  // A heading, a paragraph with an escaped ampersand, tab and break, and a table with one cell.
  // Used again below for the zip_package seed.
  std::string body = R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t>Head</w:t></w:r></w:p>)"
                     R"(<w:p><w:r><w:t xml:space="preserve">a &amp; b</w:t><w:tab/><w:br/></w:r></w:p>)"
                     R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)";
  put("format_docx", "doc.docx", zip_bytes({{"_rels/.rels", kWordRels}, {"word/document.xml", word_document(body)}}));
  put("format_docx", "regress-many-paragraphs.docx",
      zip_bytes({{"_rels/.rels", kWordRels}, {"word/document.xml", word_document(repeated("<w:p/>", 5000))}}));
  // The paragraphs stay open while the wrapper still closes body and document, so the end tags do
  // not match.
  put("format_docx", "regress-unclosed.docx",
      zip_bytes({{"_rels/.rels", kWordRels}, {"word/document.xml", word_document(repeated("<w:p>", 2000))}}));

  std::string runs = R"(<p:sp><p:txBody><a:p><a:r><a:t>one &lt; two</a:t></a:r></a:p></p:txBody></p:sp>)";
  put("format_pptx", "deck.pptx", zip_bytes({{"ppt/slides/slide1.xml", slide(runs)}, {"ppt/slides/slide2.xml", slide("")}}));
  // Bypasses slide(), so the part has no root element and its prefix is never declared.
  put("format_pptx", "regress-unclosed.pptx", zip_bytes({{"ppt/slides/slide1.xml", repeated("<a:p>", 2000)}}));

  // The parts form a chain: the package relationships lead to the workbook, whose sheet refers to
  // rId1, which the workbook's own relationships resolve to sheet1.xml. A changed id or target
  // must be changed at both ends.
  const char* rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";
  const char* workbook_rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
  const char* workbook =
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
  // Only the sheet rows vary between the xlsx seeds; the other three parts stay the same.
  auto xlsx = [&](const std::string& rows) {
    return zip_bytes({{"_rels/.rels", rels}, {"xl/workbook.xml", workbook}, {"xl/_rels/workbook.xml.rels", workbook_rels},
                      {"xl/worksheets/sheet1.xml", sheet_xml(rows)}});
  };
  put("format_xlsx", "book.xlsx", xlsx(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>x</t></is></c><c r="B1" t="b"><v>1</v></c><c r="C1" t="e"><v>#N/A</v></c></row>)"));
  // 5000 cells that all claim the position A1.
  put("format_xlsx", "regress-repeated-a1.xlsx", xlsx("<row r=\"1\">" + repeated("<c r=\"A1\"><v>1</v></c>", 5000) + "</row>"));
  put("format_xlsx", "regress-unclosed.xlsx", xlsx(repeated("<row>", 2000)));

  using namespace kw::docparse::testing;
  // The first cell refers to shared string 0, "shared" in the package below; the same bytes go
  // unpackaged into the zip_package seed.
  std::string sheet = xlsb::row(0) + xlsb::record(7, xlsb::cell(0) + xlsb::le32(0)) + xlsb::record(5, xlsb::cell(1) + xlsb::f64(1.5));
  put("format_xlsb", "book.xlsb", zip_bytes(xlsb::package({{"S", sheet}}, {"shared"})));

  // The text:s element stands for three spaces, so the second cell reads "a", three spaces, "b".
  std::string tables = R"(<table:table table:name="S"><table:table-row><table:table-cell office:value-type="float" office:value="7"/>)"
                       R"(<table:table-cell office:value-type="string"><text:p>a<text:s text:c="3"/>b</text:p></table:table-cell></table:table-row></table:table>)";
  put("format_ods", "book.ods", zip_bytes({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", ods_content(tables)}}));
  put("format_ods", "regress-unclosed.ods", zip_bytes({{"content.xml", ods_content(repeated("<table:table>", 2000))}}));

  // From here on the seeds hold bare parts after the format byte instead of whole archives: 0
  // docx, 1 pptx, 2 xlsx, 3 ods, 4 xlsb.
  put("zip_package", "docx", package_input(0, {word_document(body)}));
  put("zip_package", "pptx", package_input(1, {slide(runs)}));
  put("zip_package", "xlsx", package_input(2, {sheet_xml(R"(<row r="2"><c r="B2" t="s"><v>1</v></c></row>)")}));
  put("zip_package", "ods", package_input(3, {ods_content(tables)}));
  put("zip_package", "xlsb", package_input(4, {sheet}));
  // The count is 2^32 - 1, so a few hundred bytes of input ask for about 4 GiB of spaces.
  put("zip_package", "regress-ods-text-s-4GiB", package_input(3, {ods_content(
      R"(<table:table table:name="S"><table:table-row><table:table-cell office:value-type="string"><text:p>a<text:s text:c="4294967295"/></text:p></table:table-cell></table:table-row></table:table>)")}));
  put("zip_package", "regress-docx-empty-paragraphs", package_input(0, {word_document(repeated("<w:p/>", 5000))}));
  put("zip_package", "regress-pptx-unclosed", package_input(1, {repeated("<a:p>", 2000)}));
  put("zip_package", "regress-xlsx-repeated-a1", package_input(2, {sheet_xml("<row r=\"1\">" + repeated("<c r=\"A1\"><v>1</v></c>", 5000) + "</row>")}));
}

void legacy_workbooks() {
  using namespace kw::docparse::testing::xls;
  // The 0x0207 record must directly follow the formula in row 1, as it holds that formula's text.
  std::string cells = number(0, 0, 7.0) + rk_int(0, 1, 5) + label_sst(0, 2, 1) + bool_err(1, 0, 0x07, true) +
                      formula_result(1, 1, special_result(0, 0)) + record(0x0207, compressed("calc")) +
                      record(0x0204, cell(1, 2) + compressed("label"));
  std::string biff8 = workbook_stream({{"First", cells}, {"Second", rk_int(3, 3, 1)}});
  std::string biff5 = biff5_workbook_stream({{"Caf\xE9", label5(0, 0, "na\xEFve") + rk_int(0, 1, 7)}}, 1252);
  TempDir dir;
  put("format_xls", "book.xls", slurp(write_xls(dir, biff8)));
  put("format_xls", "regress-biff5.xls", slurp(write_ole(dir, "old.xls", "Book", biff5)));
  // Both generations of the format in one compound file, the older stream first.
  put("format_xls", "regress-dual-streams.xls", slurp(write_ole_streams(dir, "dual.xls", {{"Book", biff5}, {"Workbook", biff8}})));
  // The first byte selects the streams for the ole2_workbook harness. Its s suffix keeps the zero
  // byte, which a plain literal would lose.
  put("ole2_workbook", "biff8", "\x00"s + biff8);
  put("ole2_workbook", "regress-biff5", "\x01"s + biff5);
  // Bit 1 asks for both streams; the harness takes the piece before the separator as Book and the
  // one after it as Workbook.
  put("ole2_workbook", "regress-dual", "\x02"s + biff5 + "\n@@\n" + biff8);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  // Must come before the four writers. They share nothing but this folder, so their own order does
  // not matter.
  g_root = argv[1];
  json_and_records();
  text_formats();
  zip_formats();
  legacy_workbooks();
  return 0;
}
