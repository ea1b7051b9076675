// The parsed form of one document and the one error of the parser library.
//
// Invariants every parser keeps:
//   1. Every text in a ParsedDocument is valid UTF-8.
//   2. plain_text and every section text have passed normalize_whitespace:
//      one line, no leading/trailing space, no two spaces in a row.
//   3. Metadata keys are lower-case snake_case; values are decimal counts,
//      "true"/"false" flags or texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kw::docparse {

// Order matters: it is the kind's index.
enum class DocKind : std::uint8_t { Markdown, Docx, Xlsx, Pdf, Csv, Txt, Html, Pptx, Image, Unknown };

// Lower-case name ("markdown", "docx", ...).
std::string_view to_string(DocKind kind);

struct DocSection {
  std::uint8_t level = 0;  // 1..6 for a part opened by a heading, else 0
  std::optional<std::string> title;
  std::string text;

  bool operator==(const DocSection&) const = default;
};

struct ParsedDocument {
  std::string mime;
  DocKind kind = DocKind::Unknown;
  std::optional<std::string> title;
  std::string plain_text;
  std::vector<DocSection> sections;
  std::map<std::string, std::string> metadata;  // ordered by key bytes
};

enum class DocParseErrorKind : std::uint8_t { Io, UnknownType, Markdown, Docx, Xlsx, Pdf, Csv, Pptx };

struct DocParseError {
  DocParseErrorKind kind = DocParseErrorKind::Io;
  // The variant's payload. Only UnknownType can lack one (no extension).
  std::optional<std::string> detail;
  // For Xlsx, the workbook format that was read ("ODS", "XLS", "XLSB"),
  // named in the text in place of XLSX; none for .xlsx and .xlsm.
  std::optional<std::string> format;

  static DocParseError io(std::string cause) { return {DocParseErrorKind::Io, std::move(cause), std::nullopt}; }
  static DocParseError unknown_type(std::optional<std::string> ext) {
    return {DocParseErrorKind::UnknownType, std::move(ext), std::nullopt};
  }
  static DocParseError of(DocParseErrorKind kind, std::string text) { return {kind, std::move(text), std::nullopt}; }
};

// The user-facing text: the variant's fixed prefix followed by its payload.
std::string display_text(const DocParseError& error);

using ParseResult = kw::Result<ParsedDocument, DocParseError>;

}  // namespace kw::docparse
