#include "docparse/document.h"

#include <fmt/format.h>

namespace kw::docparse {
namespace {

// The diagnostic form of a text: quoted, with quotes, backslashes and
// control characters escaped so the extension cannot break the message.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string unknown_type_payload(const std::optional<std::string>& ext) {
  return ext ? "Some(" + quoted(*ext) + ")" : std::string("None");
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
  return "unknown";
}

std::string display_text(const DocParseError& error) {
  std::string_view detail = error.detail ? std::string_view(*error.detail) : std::string_view();
  switch (error.kind) {
    case DocParseErrorKind::Io: return fmt::format("文件读取失败: {}", detail);
    case DocParseErrorKind::UnknownType:
      return fmt::format("未识别的文件类型(根据扩展名推断失败): {}", unknown_type_payload(error.detail));
    case DocParseErrorKind::Markdown: return fmt::format("Markdown 解析失败: {}", detail);
    case DocParseErrorKind::Docx: return fmt::format("DOCX 解析失败: {}", detail);
    case DocParseErrorKind::Xlsx: return fmt::format("XLSX 解析失败: {}", detail);
    case DocParseErrorKind::Pdf: return fmt::format("PDF 解析失败: {}", detail);
    case DocParseErrorKind::Csv: return fmt::format("CSV 解析失败: {}", detail);
    case DocParseErrorKind::Pptx: return fmt::format("PPTX 解析失败: {}", detail);
  }
  return std::string(detail);
}

}  // namespace kw::docparse
