// doc_parse_path end to end through `kestrelwin --headless`: one session
// parses a small real file of every extension the parser accepts, each
// built here around a known word, and passes a parser refusal through as
// its own text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "json/reader.h"
#include "json/writer.h"
#include "startup/subprocess.h"
#include "test_support.h"
#include "workbook_fixtures.h"

namespace kw::commands {
namespace {

namespace fs = std::filesystem;
namespace fixtures = docparse::testing;
namespace xls = docparse::testing::xls;
namespace xlsb = docparse::testing::xlsb;

using Builder = std::function<fs::path(const fixtures::TempDir&, const std::string& name)>;

// Returns a closure that owns the content and writes it only when called, so the case table can be
// built before there is a folder to write into. The content may hold NUL bytes if the string was
// made with an explicit length.
Builder bytes(std::string content) {
  return [content = std::move(content)](const fixtures::TempDir& dir, const std::string& name) {
    return dir.write(name, content);
  };
}

// Same delayed writing as bytes(), but the entries are packed into a zip archive under the
// requested name.
Builder zip(fixtures::ZipEntries entries) {
  return [entries = std::move(entries)](const fixtures::TempDir& dir, const std::string& name) {
    return fixtures::write_zip(dir, name, entries);
  };
}

// Here cells is a run of already encoded records, not text. It becomes the body of the workbook's
// only sheet.
Builder xls_workbook(std::string sheet, std::string cells) {
  return [sheet = std::move(sheet), cells = std::move(cells)](const fixtures::TempDir& dir, const std::string& name) {
    return xls::write_xls(dir, xls::workbook_stream({{sheet, cells}}), name);
  };
}

// The two namespaces are easy to mix up: this one belongs to the relationship files themselves,
// while kOfficeRel is the r: prefix in the workbook and the stem of each relationship's Type.
const char* const kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
const char* const kOfficeRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

std::string relationships(const std::string& items) {
  return fmt::format(R"(<Relationships xmlns="{}">{}</Relationships>)", kRelsNs, items);
}

// Values are pasted in without XML escaping, so ids, types and targets must not contain quotes,
// ampersands or angle brackets.
std::string relationship(const std::string& id, const std::string& type, const std::string& target) {
  return fmt::format(R"(<Relationship Id="{}" Type="{}" Target="{}"/>)", id, type, target);
}

// A one-sheet workbook whose cell holds an inline string.
fixtures::ZipEntries xlsx_package(const std::string& sheet, const std::string& word) {
  // The parts form a chain: the root relationships name xl/workbook.xml, its sheet refers to rId1,
  // and the workbook's own relationships resolve that to worksheets/sheet1.xml, relative to xl.
  // The two rId1 entries are unrelated, since ids are local to their file. Cell B1 holds the
  // number 42, which brings total_cells to 2.
  return {
      {"_rels/.rels", relationships(relationship("rId1", std::string(kOfficeRel) + "/officeDocument", "xl/workbook.xml"))},
      {"xl/workbook.xml",
       fmt::format(R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="{}">)"
                   R"(<sheets><sheet name="{}" sheetId="1" r:id="rId1"/></sheets></workbook>)",
                   kOfficeRel, sheet)},
      {"xl/_rels/workbook.xml.rels",
       relationships(relationship("rId1", std::string(kOfficeRel) + "/worksheet", "worksheets/sheet1.xml"))},
      {"xl/worksheets/sheet1.xml",
       R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1">)"
       R"(<c r="A1" t="inlineStr"><is><t>)" + word + R"(</t></is></c><c r="B1"><v>42</v></c></row></sheetData></worksheet>)"},
  };
}

// One table with one row and one string cell. The sheet name and the word are inserted as raw XML,
// so they have to be plain text.
fixtures::ZipEntries ods_package(const std::string& sheet, const std::string& word) {
  return {
      {"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
      {"content.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content)"
       R"( xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")"
       R"( xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0")"
       R"( xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)"
       R"(<table:table table:name=")" + sheet + R"("><table:table-row>)"
       R"(<table:table-cell office:value-type="string"><text:p>)" + word + R"(</text:p></table:table-cell>)"
       R"(</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>)"},
  };
}

fixtures::ZipEntries docx_package(const std::string& heading, const std::string& word) {
  // With an empty style the whole w:pPr element is left out, giving a body paragraph instead of
  // one with an empty style name.
  auto para = [](const std::string& style, const std::string& text) {
    return "<w:p>" + (style.empty() ? "" : R"(<w:pPr><w:pStyle w:val=")" + style + R"("/></w:pPr>)") +
           "<w:r><w:t>" + text + "</w:t></w:r></w:p>";
  };
  // Two paragraphs are written, one styled Heading1 and one plain, and the case expects
  // paragraph_count 2, so headings count as paragraphs.
  return {
      {"_rels/.rels",
       relationships(relationship("rId1", std::string(kOfficeRel) + "/officeDocument", "word/document.xml"))},
      {"word/document.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><w:document)"
       R"( xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
           para("Heading1", heading) + para("", word) + "<w:sectPr/></w:body></w:document>"},
  };
}

// The package is a single slide with no presentation part or relationships, yet the case expects
// it to parse with slide_count 1. A parser change that starts to require those parts would fail
// here.
fixtures::ZipEntries pptx_package(const std::string& word) {
  return {
      {"ppt/slides/slide1.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sld)"
       R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
       R"( xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody>)"
       R"(<a:p><a:r><a:t>)" + word + R"(</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>)"},
  };
}

// The lang attribute and the single h1 are what the metadata checks look for. The title repeats
// the word Wings but must not raise heading_count above 1.
const std::string kHtml =
    R"(<!DOCTYPE html><html lang="en"><head><title>Wings</title></head>)"
    R"(<body><h1>Wings</h1><p>The kestrelhtml hovers.</p></body></html>)";

// The image parser reads only the file's size; each file still opens with
// its format's signature.
const std::string kPng = "\x89PNG\r\n\x1A\n";
const std::string kJpeg = "\xFF\xD8\xFF\xE0";
// The length is explicit because the signature ends in a NUL: built from the bare literal, the
// string would stop at 3 bytes and byte_size would not be 4.
const std::string kTiff{"II*\0", 4};

// Shared by every spreadsheet row except csv: xls, ods, xlsm and xlsb files are all expected to
// report the xlsx kind and this type.
const char* const kSheetMime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Members after build have defaults, so a row can stop early or name just the ones it needs. A
// non-empty refusal makes expect_answer ignore kind, mime, word and metadata.
struct Case {
  std::string ext;
  Builder build;
  std::string kind{};
  std::string mime{};
  std::string word{};                             // expected in plain_text
  std::map<std::string, std::string> metadata{};  // expected among the metadata
  std::string refusal{};                          // the whole error text when the parse must fail
};

std::vector<Case> every_extension() {
  // One heading and one fenced block, matching the two counts of 1 expected below.
  const std::string markdown = "# Heron\n\nThe kestrelmd hovers.\n\n```\ncode\n```\n";
  // Each text format carries a word of its own, so finding it shows that this file's content was
  // read; images have none because no text is expected from them. The counts follow from the
  // content: the csv header is not a row, so two lines give row_count 1, and a final newline adds
  // no line, so the txt file has 2. Metadata lists only the keys worth checking, not the full set.
  return {
      {"md", bytes(markdown), "markdown", "text/markdown", "kestrelmd", {{"heading_count", "1"}, {"code_block_count", "1"}}},
      {"markdown", bytes(markdown), "markdown", "text/markdown", "kestrelmd", {{"heading_count", "1"}}},
      // 0x0204 is a LABEL cell, which carries its string itself rather than in the shared table.
      {"xls", xls_workbook("Birds", xls::record(0x0204, xls::cell(0, 0) + xls::compressed("kestrelxls"))), "xlsx",
       kSheetMime, "kestrelxls", {{"sheet_names", "Birds"}, {"total_cells", "1"}}},
      {"ods", zip(ods_package("Birds", "kestrelods")), "xlsx", kSheetMime, "kestrelods", {{"sheet_names", "Birds"}}},
      {"xlsx", zip(xlsx_package("Birds", "kestrelxlsx")), "xlsx", kSheetMime, "kestrelxlsx",
       {{"sheet_names", "Birds"}, {"total_cells", "2"}}},
      {"xlsm", zip(xlsx_package("Macros", "kestrelxlsm")), "xlsx", kSheetMime, "kestrelxlsm", {{"sheet_names", "Macros"}}},
      {"xlsb", zip(xlsb::package({{"Birds", xlsb::row(0) + xlsb::record(6, xlsb::cell(0) + xlsb::wide("kestrelxlsb"))}}, {})),
       "xlsx", kSheetMime, "kestrelxlsb", {{"sheet_names", "Birds"}, {"total_cells", "1"}}},
      {"csv", bytes("bird,word\nfalcon,kestrelcsv\n"), "csv", "text/csv", "kestrelcsv",
       {{"row_count", "1"}, {"col_count", "2"}}},
      {"txt", bytes("first line\nthe kestreltxt line\n"), "txt", "text/plain", "kestreltxt", {{"line_count", "2"}}},
      {"log", bytes("12:00 start\n12:01 kestrellog\n"), "txt", "text/plain", "kestrellog", {{"line_count", "2"}}},
      {"htm", bytes(kHtml), "html", "text/html", "kestrelhtml", {{"lang", "en"}, {"heading_count", "1"}}},
      {"html", bytes(kHtml), "html", "text/html", "kestrelhtml", {{"lang", "en"}}},
      {"pdf", bytes(fixtures::make_pdf({{"The kestrelpdf hovers."}})), "pdf", "application/pdf", "kestrelpdf",
       {{"page_count", "1"}}},
      {"png", bytes(kPng), "image", "image/png", "", {{"image_format", "png"}, {"requires_ocr", "true"}, {"byte_size", "8"}}},
      {"jpg", bytes(kJpeg), "image", "image/jpeg", "", {{"image_format", "jpeg"}, {"byte_size", "4"}}},
      {"jpeg", bytes(kJpeg), "image", "image/jpeg", "", {{"image_format", "jpeg"}}},
      {"tif", bytes(kTiff), "image", "image/tiff", "", {{"image_format", "tiff"}, {"byte_size", "4"}}},
      {"tiff", bytes(kTiff), "image", "image/tiff", "", {{"image_format", "tiff"}}},
      {"docx", zip(docx_package("Heron", "kestreldocx")), "docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "kestreldocx",
       {{"paragraph_count", "2"}}},
      {"pptx", zip(pptx_package("kestrelpptx")), "pptx",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation", "kestrelpptx",
       {{"slide_count", "1"}, {"has_notes", "false"}}},
      {.ext = "doc", .build = bytes("not parsed"), .refusal = R"(未识别的文件类型(根据扩展名推断失败): Some("doc"))"},
  };
}

// One headless host on a private data folder; answers are read in request order.
class HeadlessSession {
 public:
  // Both variables point at the test's own folder, so the host finds its data home there whether
  // it looks at XDG_DATA_HOME or falls back to HOME.
  explicit HeadlessSession(const fs::path& data_home)
      : child_(kw::testing::Child::exec({KW_KESTRELWIN_PATH, "--headless"},
                                        {"XDG_DATA_HOME=" + data_home.string(), "HOME=" + data_home.string()})) {}

  // The answer object of one doc_parse_path request; null when the host
  // gave no readable answer.
  json::Value parse_path(const fs::path& path) {
    int id = ++last_id_;
    // Doubled braces are fmt's escape for literal ones. The path placeholder has no quotes around
    // it because to_text supplies them along with the escaping; the first request starts
    // {"id":1,"cmd":"doc_parse_path".
    child_.write_line(fmt::format(R"({{"id":{},"cmd":"doc_parse_path","args":{{"path":{}}}}})", id,
                                  json::to_text(json::Value(path.string()))));
    // Reads until an answer turns up. Only one request is open at a time, so the first line that
    // is not an event has to belong to it.
    for (;;) {
      std::string line = child_.read_line();
      // An empty line is taken as the end of the host's output. Returning here keeps the test from
      // waiting on a host that has gone.
      if (line.empty()) return {};
      auto answer = json::parse(line);
      if (!answer) {
        // Records the failure without stopping the test, so the remaining extensions still get
        // their turn.
        ADD_FAILURE() << "unreadable answer line: " << line << " (" << answer.error().text() << ")";
        return {};
      }
      // Events may be written between a request and its answer. They are skipped before the id
      // check, which they would otherwise fail.
      if (answer->get("event")) continue;
      const json::Value* answered = answer->get("id");
      // A wrong id is reported but the answer is still returned, so the caller's checks show what
      // it contained.
      EXPECT_TRUE(answered && answered->is_integer() && answered->as_int() == id) << line;
      return *answer;
    }
  }

  // Returns the child's exit code and fills diagnostics, which the test prints if the code is not
  // 0.
  int finish(std::string& diagnostics) { return child_.finish(diagnostics); }

 private:
  kw::testing::Child child_;
  // Raised before use, so the first request has id 1 and no id repeats within a session.
  int last_id_ = 0;
};

// A missing key or a value that is not a string yields a marker naming the key. Comparisons then
// fail with a readable message instead of dereferencing null.
std::string text_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.get(key);
  return v && v->is_string() ? v->as_string() : "<missing " + std::string(key) + ">";
}

// The ASSERTs here return from this function alone, so one bad answer does not keep the test from
// going on to the next extension.
void expect_answer(const Case& c, const json::Value& answer) {
  if (!c.refusal.empty()) {
    EXPECT_EQ(text_of(answer, "err"), c.refusal) << json::to_text(answer);
    // A refusal must carry err and nothing else: an ok member beside it would mean the host
    // answered both ways.
    EXPECT_EQ(answer.get("ok"), nullptr);
    return;
  }
  const json::Value* ok = answer.get("ok");
  // Has to be fatal, because everything below dereferences ok.
  ASSERT_TRUE(ok && ok->is_object()) << json::to_text(answer);
  EXPECT_EQ(text_of(*ok, "kind"), c.kind);
  EXPECT_EQ(text_of(*ok, "mime"), c.mime);
  std::string plain = text_of(*ok, "plain_text");
  if (!c.word.empty()) {
    EXPECT_NE(plain.find(c.word), std::string::npos) << plain;
  }
  // Only the shape is checked, since what counts as a section differs between formats.
  const json::Value* sections = ok->get("sections");
  EXPECT_TRUE(sections && sections->is_array());
  const json::Value* metadata = ok->get("metadata");
  ASSERT_TRUE(metadata && metadata->is_object());
  // Extra metadata keys are allowed. Values are compared as strings, so a count sent as the number
  // 1 instead of "1" would show up as missing.
  for (const auto& [key, value] : c.metadata) EXPECT_EQ(text_of(*metadata, key), value) << key;
}

TEST(DocParseHeadless, EveryExtensionInOneSession) {
  fixtures::TempDir dir;
  // The data folder lies inside dir, and session is declared after it, so the host is torn down
  // before the folder is removed.
  HeadlessSession session(dir.path() / "data");
  for (const Case& c : every_extension()) {
    SCOPED_TRACE(c.ext);
    // The name mixes Chinese characters and a space, so each request also tests that such a path
    // survives the JSON line and the host's file access.
    fs::path file = c.build(dir, "样本 sample." + c.ext);
    expect_answer(c, session.parse_path(file));
  }
  std::string diagnostics;
  // The refused doc file is the last case, so an exit code of 0 also shows that a refusal leaves
  // the host able to shut down normally.
  EXPECT_EQ(session.finish(diagnostics), 0) << diagnostics;
}

}  // namespace
}  // namespace kw::commands
