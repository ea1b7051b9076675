/*
 * Covers the way from a path to a result or an error text: the file's extension picks a parser,
 * and a failure is turned into its display text. The outcome helper reduces a result to "ok" or
 * that text, so one table can hold both kinds of case. The last tests check the helpers that
 * collapse white space and join section texts.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace kw::docparse {
namespace {

using testing::outcome;
using testing::TempDir;

struct DisplayCase {
  const char* name;
  DocParseError error;
  const char* expected;
};

TEST(DocParseError, DisplayTexts) {
  // A missing extension shows as None and an empty one as Some(""), so the two stay distinct.
  // Quotes and backslashes in an extension are escaped. A byte that is not valid UTF-8, such as FF
  // in the last payload, is shown as U+FFFD (EF BF BD).
  const DisplayCase cases[] = {
      {"io", DocParseError::io("No such file or directory (os error 2)"),
       "文件读取失败: No such file or directory (os error 2)"},
      {"unknown without extension", DocParseError::unknown_type(std::nullopt),
       "未识别的文件类型(根据扩展名推断失败): None"},
      {"unknown extension", DocParseError::unknown_type("doc"), "未识别的文件类型(根据扩展名推断失败): Some(\"doc\")"},
      {"empty extension", DocParseError::unknown_type(""), "未识别的文件类型(根据扩展名推断失败): Some(\"\")"},
      {"quote and backslash escaped", DocParseError::unknown_type("a\"b\\c"),
       "未识别的文件类型(根据扩展名推断失败): Some(\"a\\\"b\\\\c\")"},
      {"markdown", DocParseError::of(DocParseErrorKind::Markdown, "x"), "Markdown 解析失败: x"},
      {"docx", DocParseError::of(DocParseErrorKind::Docx, "x"), "DOCX 解析失败: x"},
      {"xlsx", DocParseError::of(DocParseErrorKind::Xlsx, "x"), "XLSX 解析失败: x"},
      {"pdf", DocParseError::of(DocParseErrorKind::Pdf, "x"), "PDF 解析失败: x"},
      {"csv", DocParseError::of(DocParseErrorKind::Csv, "x"), "CSV 解析失败: x"},
      {"pptx", DocParseError::of(DocParseErrorKind::Pptx, "x"), "PPTX 解析失败: x"},
      {"payload quoting malformed bytes", DocParseError::of(DocParseErrorKind::Xlsx, "expected </a\xFF>"),
       "XLSX 解析失败: expected </a\xEF\xBF\xBD>"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_text(c.error), c.expected) << c.name;
}

// These names are compared exactly, so changing the case or spelling of one fails here.
TEST(DocKind, LowerCaseNames) {
  const std::pair<DocKind, const char*> cases[] = {
      {DocKind::Markdown, "markdown"}, {DocKind::Docx, "docx"}, {DocKind::Xlsx, "xlsx"},
      {DocKind::Pdf, "pdf"},           {DocKind::Csv, "csv"},   {DocKind::Txt, "txt"},
      {DocKind::Html, "html"},         {DocKind::Pptx, "pptx"}, {DocKind::Image, "image"},
      {DocKind::Unknown, "unknown"},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(to_string(kind), name);
}

struct RouteCase {
  const char* file_name;
  bool create;
  const char* expected_outcome;  // "ok" or the display text
  // Compared only when the parse succeeds; the Unknown in failing rows is a filler.
  DocKind kind;
};

// Files are created empty; an empty file is enough for every parser that
// accepts it, and shows which parser a name reaches.
TEST(ParseDocumentByExtension, ChoosesParserByExtension) {
  TempDir dir;
  // Letter case does not matter, and the error quotes the extension in lower case. A name that is
  // only a leading dot and letters, such as .md, has no extension, while memo. has an empty one.
  // missing.xyz reports an unknown type rather than a read failure, so the extension is judged
  // before the file is. The empty images pass, so their content is not checked.
  const RouteCase cases[] = {
      {"notes.txt", true, "ok", DocKind::Txt},
      {"notes.TXT", true, "ok", DocKind::Txt},
      {"server.log", true, "ok", DocKind::Txt},
      {"readme.md", true, "ok", DocKind::Markdown},
      {"readme.Markdown", true, "ok", DocKind::Markdown},
      {"data.csv", true, "ok", DocKind::Csv},
      {"page.htm", true, "ok", DocKind::Html},
      {"page.HTML", true, "ok", DocKind::Html},
      {"photo.JPG", true, "ok", DocKind::Image},
      {"scan.tiff", true, "ok", DocKind::Image},
      {"README", true, "未识别的文件类型(根据扩展名推断失败): None", DocKind::Unknown},
      {".md", true, "未识别的文件类型(根据扩展名推断失败): None", DocKind::Unknown},
      {"archive.tar.gz", true, "未识别的文件类型(根据扩展名推断失败): Some(\"gz\")", DocKind::Unknown},
      {"memo.", true, "未识别的文件类型(根据扩展名推断失败): Some(\"\")", DocKind::Unknown},
      {"Report.DOC", true, "未识别的文件类型(根据扩展名推断失败): Some(\"doc\")", DocKind::Unknown},
      {"slides.ppt", true, "未识别的文件类型(根据扩展名推断失败): Some(\"ppt\")", DocKind::Unknown},
      {"data.json", true, "未识别的文件类型(根据扩展名推断失败): Some(\"json\")", DocKind::Unknown},
      {"missing.xyz", false, "未识别的文件类型(根据扩展名推断失败): Some(\"xyz\")", DocKind::Unknown},
      {"missing.txt", false, "文件读取失败: No such file or directory (os error 2)", DocKind::Unknown},
      {"fake.pdf", true, "PDF 解析失败: not a readable PDF document", DocKind::Unknown},
  };
  for (const auto& c : cases) {
    auto path = dir.path() / c.file_name;
    // Rows with create false leave the path absent, to show which error comes first.
    if (c.create) dir.write(c.file_name, "");
    ParseResult result = parse_document_by_extension(path);
    EXPECT_EQ(outcome(result), c.expected_outcome) << c.file_name;
    if (result) {
      EXPECT_EQ(result->kind, c.kind) << c.file_name;
    }
  }
}

// FF cannot occur in UTF-8, so the extension has no text to quote and the error reads as if there
// were none.
TEST(ParseDocumentByExtension, NonUtf8ExtensionIsUnknownWithoutPayload) {
  ParseResult result = parse_document_by_extension(std::filesystem::path("/nonexistent/file.\xff"));
  EXPECT_EQ(outcome(result), "未识别的文件类型(根据扩展名推断失败): None");
}

TEST(ParseDocumentByExtension, FolderNamedLikeTextFileIsIoError) {
  TempDir dir;
  // On Linux a directory can be opened for reading and fails only when read, with error 21, so the
  // text differs from that of a missing file.
  std::filesystem::create_directory(dir.path() / "folder.txt");
  EXPECT_EQ(outcome(parse_document_by_extension(dir.path() / "folder.txt")),
            "文件读取失败: Is a directory (os error 21)");
}

TEST(NormalizeWhitespace, CollapsesUnicodeWhiteSpace) {
  // White space here is wider than ASCII: U+0085, U+00A0, U+2003, U+205F, U+2029 and U+3000 count.
  // U+200B and U+FEFF do not, as Unicode gives them no White_Space property, and they stay in
  // place.
  const std::pair<const char*, const char*> cases[] = {
      {"  \na\t\u3000b\n", "a b"},
      {"", ""},
      {"\n\n\n", ""},
      {"a\u00a0\u2003\u205fb", "a b"},
      {"a\u200bb\ufeff", "a\u200bb\ufeff"},
      {"x\r\n\r\ny", "x y"},
      {"\u0085lead and trail\u2029", "lead and trail"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_whitespace(input), expected) << input;
}

TEST(JoinSectionTexts, TitleThenTextWithSingleSpaces) {
  std::vector<DocSection> sections{
      {0, std::nullopt, "intro"}, {1, "Head", "body"}, {2, "", "more"}, {2, "Empty", ""}};
  // An absent or empty title adds neither text nor a space, so body is followed by a single space
  // and more. An empty text still gets the space after its title, which leaves the one at the end.
  EXPECT_EQ(join_section_texts(sections), "intro Head body more Empty ");
}

}  // namespace
}  // namespace kw::docparse
