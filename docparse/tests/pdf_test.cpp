#include <fmt/format.h>
#include <gtest/gtest.h>

#include "docparse/text.h"
#include "pdf_text.h"
#include "test_support.h"

namespace kw::docparse {
namespace {

using testing::make_pdf;
using testing::repeated;
using testing::section_titles;
using testing::TempDir;

struct PdfCase {
  const char* name;
  std::vector<std::vector<std::string>> pages;
  std::vector<std::string> section_titles;
  std::string plain_text;
  std::map<std::string, std::string> metadata;  // without raw_byte_size
};

TEST(ParsePdfFile, PagesSectionsAndMetadata) {
  const PdfCase cases[] = {
      {"one page", {{"Hello PDF", "second line"}}, {"第 1 页"}, "Hello PDF second line",
       {{"page_count", "1"}, {"truncated_page_range", "1-1/1"}}},
      {"two pages", {{"Page one"}, {"Page two"}}, {"第 1 页", "第 2 页"}, "Page one Page two",
       {{"page_count", "2"}, {"truncated_page_range", "1-2/2"}}},
      {"blank middle page keeps its number", {{"First"}, {}, {"Third"}}, {"第 1 页", "第 3 页"}, "First Third",
       {{"page_count", "3"}, {"truncated_page_range", "1-3/3"}}},
      {"no text at all", {{}}, {}, "",
       {{"page_count", "1"}, {"truncated_page_range", "1-1/1"}, {"is_likely_scanned_or_empty", "true"}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string pdf = make_pdf(c.pages);
    ParseResult result = parse_pdf_file(dir.write("doc.pdf", pdf));
    ASSERT_TRUE(result) << c.name << ": " << testing::outcome(result);
    EXPECT_EQ(section_titles(*result), c.section_titles) << c.name;
    EXPECT_EQ(result->plain_text, c.plain_text) << c.name;
    auto metadata = c.metadata;
    metadata["raw_byte_size"] = std::to_string(pdf.size());
    EXPECT_EQ(result->metadata, metadata) << c.name;
    EXPECT_EQ(result->title, "doc");
    EXPECT_EQ(result->mime, "application/pdf");
    EXPECT_EQ(result->kind, DocKind::Pdf);
  }
}

// Each of these files is a few KB and has poppler execute millions of
// operators, draw a form tens of thousands of times or show millions of
// glyphs, mostly where poppler never asks its abort check: reading stops
// at the file's budget, and what was read until then is the text.
TEST(ParsePdfFile, OperatorBudgetCountsEveryOperatorAndGlyph) {
  const struct {
    const char* name;
    std::string page;
    std::vector<std::string> forms;
  } cases[] = {
      {"1.2 M text operators on the page", "BT /F1 12 Tf 72 720 Td " + repeated("(x) Tj ", 1200000) + "ET", {}},
      {"form of 20,000 q/Q drawn 100 times", repeated("/Fm0 Do ", 100), {repeated("q Q ", 10000)}},
      {"form of 20,000 path operators drawn 100 times", repeated("/Fm0 Do ", 100), {repeated("0 0 m ", 20000)}},
      {"small form drawn 100,000 times", repeated("/Fm0 Do ", 100000), {"q Q"}},
      {"path operators between small forms", repeated(repeated("0 0 m ", 19990) + "/Fm0 Do ", 150), {"n"}},
      {"forms nested three deep, each drawn 40 times", repeated("/Fm0 Do ", 40),
       {repeated("/Fm1 Do ", 40), repeated("/Fm2 Do ", 40), "0 0 m 0 0 l"}},
      {"form showing 30,000 glyphs drawn 100 times", repeated("/Fm0 Do ", 100),
       {"BT /F1 1 Tf 72 720 Td (" + std::string(30000, 'x') + ") Tj ET"}},
  };
  for (const auto& c : cases) {
    std::string pdf = testing::pdf_with_forms(c.page, c.forms);
    EXPECT_LT(pdf.size(), 32u * 1024) << c.name;
    PdfWork work;
    auto text = extract_pdf_text(pdf, &work);
    ASSERT_TRUE(text) << c.name << ": " << text.error();
    EXPECT_TRUE(work.cut) << c.name;
    EXPECT_EQ(work.used, work.allowed) << c.name;
  }
}

// A page of millions of operators gives the text shown until the budget
// ran out, cut there with the marker; the document says which pages were
// read of how many, and that it was cut.
TEST(ParsePdfFile, TextUpToTheBudgetIsKept) {
  TempDir dir;
  const struct {
    const char* name;
    std::string operators;
  } cases[] = {
      {"4 M text operators", "BT /F1 12 Tf 72 700 Td " + repeated("(x) Tj ", 4000000) + "ET "},
      {"4 M state operators", repeated("q Q ", 2000000)},
  };
  for (const auto& c : cases) {
    std::string page = "BT /F1 12 Tf 72 720 Td (first words) Tj ET " + c.operators +
                       "BT /F1 12 Tf 72 600 Td (never read) Tj ET";
    ParseResult result = parse_pdf_file(dir.write("long.pdf", testing::pdf_with_forms(page, {})));
    ASSERT_TRUE(result) << c.name << ": " << testing::outcome(result);
    EXPECT_TRUE(result->plain_text.starts_with("first words")) << c.name << ": " << result->plain_text.substr(0, 40);
    EXPECT_TRUE(result->plain_text.ends_with("…(已截断)")) << c.name;
    EXPECT_EQ(result->plain_text.find("never"), std::string::npos) << c.name;
    EXPECT_EQ(section_titles(*result), std::vector<std::string>{"第 1 页"}) << c.name;
    EXPECT_EQ(result->metadata.at("truncated"), "true") << c.name;
    EXPECT_EQ(result->metadata.at("truncated_page_range"), "1-1/1") << c.name;
    EXPECT_EQ(result->metadata.at("page_count"), "1") << c.name;
  }
}

// A form's resources are read again at each draw, each font a read of an
// object: a form listing 100 fonts drawn 20 times costs at least the
// 2,000 reads (and a form of 500 drawn 30,000 times is refused in time:
// docparse_bench), whether the font lies in the file or is packed in an
// object stream (served from poppler's copy of that stream).
TEST(ParsePdfFile, ObjectsReadAtEachDrawAreCounted) {
  for (auto layout : {testing::PdfLayout::Plain, testing::PdfLayout::FontInObjectStream}) {
    PdfWork work;
    auto text = extract_pdf_text(testing::pdf_with_forms(repeated("/Fm0 Do ", 20), {"q Q"}, 100, layout), &work);
    ASSERT_TRUE(text) << static_cast<int>(layout) << ": " << text.error();
    EXPECT_GE(work.used, 20u * 100 * 16) << static_cast<int>(layout);
  }
}

// A page that inflates to one string operand of 24 MB (from 24 KB): the
// string is never read whole, reading stops once lexing it has spent the
// budget; in an encrypted file too, whose streams are decrypted and then
// inflated by the same counted reader.
TEST(ParsePdfFile, AStringOperandOfMegabytesIsNotReadWhole) {
  for (auto layout : {testing::PdfLayout::Plain, testing::PdfLayout::Encrypted}) {
    std::string pdf = testing::pdf_with_forms("BT /F1 12 Tf 72 720 Td (" + std::string(24u << 20, 'x') + ") Tj ET",
                                              {}, 1, layout);
    PdfWork work;
    auto text = extract_pdf_text(pdf, &work);
    ASSERT_TRUE(text) << static_cast<int>(layout) << ": " << text.error();
    EXPECT_TRUE(work.cut) << static_cast<int>(layout);
    EXPECT_GT(work.inflated_bytes, 0u) << static_cast<int>(layout);
    EXPECT_LT(work.inflated_bytes, 12u << 20) << static_cast<int>(layout);
  }
}

// The bound is a count of what the document asks for, not a clock: the
// same document takes the same units on every run, whatever the machine's
// load, and a document of dense text keeps most of its budget free.
TEST(ParsePdfFile, TheBoundIsACountOfTheDocumentsWork) {
  std::vector<std::vector<std::string>> pages;
  for (int p = 0; p < 60; ++p) {
    std::vector<std::string> lines;
    for (int l = 0; l < 45; ++l) lines.push_back(fmt::format("page {} line {} of a long manual of plain text", p, l));
    pages.push_back(std::move(lines));
  }
  std::string pdf = make_pdf(pages);
  PdfWork first, second;
  auto text = extract_pdf_text(pdf, &first);
  ASSERT_TRUE(text) << text.error();
  ASSERT_TRUE(extract_pdf_text(pdf, &second));
  EXPECT_EQ(first.used, second.used);
  EXPECT_EQ(first.allowed, second.allowed);
  EXPECT_LT(first.used * 3, first.allowed) << first.used << " of " << first.allowed;
  EXPECT_NE(text->find("page 59 line 44"), std::string::npos);
}

// Within the operator budget the same operators read as before: text shown
// by the page and by the forms it draws, nested or not, whether the font
// lies in an object stream and whether the file is encrypted.
TEST(ParsePdfFile, FormsAndManyOperatorsWithinTheBudgetRead) {
  const struct {
    const char* name;
    std::string page;
    std::vector<std::string> forms;
    std::string text_start;
  } cases[] = {
      {"100,000 text operators", "BT /F1 12 Tf 72 720 Td (text) Tj " + repeated("(x) Tj ", 100000) + "ET", {},
       "textxxxx"},
      {"form drawn twice", "q 1 0 0 1 0 -100 cm /Fm0 Do Q /Fm0 Do",
       {"BT /F1 12 Tf 72 720 Td (in the form) Tj ET"}, "in the form in the form"},
      {"nested forms", "/Fm0 Do", {"BT /F1 12 Tf 72 720 Td (outer) Tj ET /Fm1 Do", "BT /F1 12 Tf 72 600 Td (inner) Tj ET"},
       "outer inner"},
  };
  for (const auto& c : cases) {
    for (auto layout :
         {testing::PdfLayout::Plain, testing::PdfLayout::FontInObjectStream, testing::PdfLayout::Encrypted}) {
      PdfWork work;
      auto text = extract_pdf_text(testing::pdf_with_forms(c.page, c.forms, 1, layout), &work);
      ASSERT_TRUE(text) << c.name << " " << static_cast<int>(layout) << ": " << text.error();
      EXPECT_EQ(normalize_whitespace(*text).substr(0, c.text_start.size()), c.text_start)
          << c.name << " " << static_cast<int>(layout);
      EXPECT_GT(work.inflated_bytes, 0u) << c.name << " " << static_cast<int>(layout);
    }
  }
}

TEST(ParsePdfFile, UnreadableDocumentsArePdfErrors) {
  TempDir dir;
  const std::pair<const char*, std::string> cases[] = {
      {"text file", "just text, not a PDF"},
      {"empty file", ""},
      {"truncated header", "%PDF-1.4\n1 0 obj\n<<"},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(testing::outcome(parse_pdf_file(dir.write("bad.pdf", bytes))), "PDF 解析失败: not a readable PDF document")
        << name;
  }
  EXPECT_EQ(testing::outcome(parse_pdf_file(dir.path() / "none.pdf")),
            "文件读取失败: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kw::docparse
