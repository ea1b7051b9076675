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
// glyphs, mostly where poppler never asks its abort check: past the file's
// budget each is refused, by its count alone (no processor-time limit).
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
    auto text = extract_pdf_text(pdf, PdfCpuAllowance::unlimited());
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error(), "page content has too many operators to read") << c.name;
  }
}

// A form whose resources list 500 fonts loads them all at each draw: no
// count sees that work, the processor-time allowance ends it.
TEST(ParsePdfFile, WorkNoCountSeesEndsWithTheProcessorTime) {
  TempDir dir;
  std::string pdf = testing::pdf_with_forms(repeated("/Fm0 Do ", 30000), {"q Q"}, 500);
  EXPECT_LT(pdf.size(), 32u * 1024);
  EXPECT_EQ(testing::outcome(parse_pdf_file(dir.write("fonts.pdf", pdf))),
            "PDF 解析失败: page content has too many operators to read");
}

// Within the operator budget the same operators read as before: text shown
// by the page and by the forms it draws, nested or not.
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
    auto text = extract_pdf_text(testing::pdf_with_forms(c.page, c.forms), PdfCpuAllowance::unlimited());
    ASSERT_TRUE(text) << c.name << ": " << text.error();
    EXPECT_EQ(normalize_whitespace(*text).substr(0, c.text_start.size()), c.text_start) << c.name;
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
