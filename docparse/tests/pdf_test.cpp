#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "test_support.h"

namespace kw::docparse {
namespace {

using testing::make_pdf;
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

// A deflated page of 600,000 text operators in a few KB asks for far more
// work than its size: past the file's budget it is refused. A page of 1,000
// reads.
TEST(ParsePdfFile, OperatorBudgetGrowsWithTheFile) {
  auto deflated_pdf = [](int shows) {
    std::string content = "BT /F1 12 Tf 72 720 Td (text) Tj ";
    for (int i = 0; i < shows; ++i) content += "(x) Tj ";
    content += "ET";
    uLongf size = compressBound(content.size());
    std::string stream(size, '\0');
    compress2(reinterpret_cast<Bytef*>(stream.data()), &size, reinterpret_cast<const Bytef*>(content.data()),
              content.size(), 9);
    stream.resize(size);
    return testing::pdf_of_objects(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
         fmt::format("<< /Length {} /Filter /FlateDecode >>\nstream\n{}\nendstream", stream.size(), stream),
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  };
  TempDir dir;
  ParseResult small = parse_pdf_file(dir.write("small.pdf", deflated_pdf(1000)));
  ASSERT_TRUE(small) << testing::outcome(small);
  EXPECT_EQ(small->plain_text.substr(0, 8), "textxxxx");
  EXPECT_EQ(testing::outcome(parse_pdf_file(dir.write("many.pdf", deflated_pdf(600000)))),
            "PDF 解析失败: page content has too many operators to read");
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
