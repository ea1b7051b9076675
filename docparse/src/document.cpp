/*
 * Turns document kinds and parse errors into text. An error's message is built from its kind and
 * optional detail, and display_text repairs the finished string once, so the individual cases need
 * not.
 */
#include "docparse/document.h"

#include <fmt/format.h>

#include "common/text.h"
#include "utf8.h"

namespace kw::docparse {
namespace {


// Tells a missing extension from a present one: None without a value, otherwise Some( ) around the
// quoted value.
std::string unknown_type_payload(const std::optional<std::string>& ext) {
  return ext ? "Some(" + text::debug_quote(*ext) + ")" : std::string("None");
}

}  // namespace

std::string_view to_string(DocKind kind) {
  switch (kind) {
    case DocKind::Markdown: return "markdown";
    case DocKind::Docx: return "docx";
    case DocKind::Xlsx: return "xlsx";
    case DocKind::Pdf: return "pdf";
    case DocKind::Csv: return "csv";
    case DocKind::Txt: return "txt";
    case DocKind::Html: return "html";
    case DocKind::Pptx: return "pptx";
    case DocKind::Image: return "image";
    case DocKind::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn about a kind without a case.
  return "unknown";
}

namespace {

std::string display_text_of(const DocParseError& error) {
  // A missing detail becomes an empty view, and the message then ends after its colon.
  std::string_view detail = error.detail ? std::string_view(*error.detail) : std::string_view();
  switch (error.kind) {
    case DocParseErrorKind::Io: return fmt::format("文件读取失败: {}", detail);
    case DocParseErrorKind::UnknownType:
      return fmt::format("未识别的文件类型(根据扩展名推断失败): {}", unknown_type_payload(error.detail));
    case DocParseErrorKind::Markdown: return fmt::format("Markdown 解析失败: {}", detail);
    case DocParseErrorKind::Docx: return fmt::format("DOCX 解析失败: {}", detail);
    // The error may name its own format; without one the prefix is XLSX.
    case DocParseErrorKind::Xlsx: return fmt::format("{} 解析失败: {}", error.format.value_or("XLSX"), detail);
    case DocParseErrorKind::Pdf: return fmt::format("PDF 解析失败: {}", detail);
    case DocParseErrorKind::Csv: return fmt::format("CSV 解析失败: {}", detail);
    case DocParseErrorKind::Pptx: return fmt::format("PPTX 解析失败: {}", detail);
  }
  return std::string(detail);
}

}  // namespace

// Payloads can quote the file (a tag name, an entry name); the text shown
// is valid UTF-8 whatever they hold.
std::string display_text(const DocParseError& error) { return to_valid_utf8(display_text_of(error)); }

}  // namespace kw::docparse
