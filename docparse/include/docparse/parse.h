// Entry points of the document parser library.
//
// Every function is synchronous, keeps no state and may run on any thread
// at the same time as any other. Nothing here throws: every failure is a
// DocParseError value, and no partial result is ever returned.
#pragma once

#include <filesystem>
#include <string_view>

#include "docparse/document.h"

namespace kw::docparse {

// Chooses the parser by the file name's extension (ASCII case-insensitive)
// and runs it. The file is not touched when the extension is unknown.
ParseResult parse_document_by_extension(const std::filesystem::path& path);

ParseResult parse_markdown_file(const std::filesystem::path& path);
ParseResult parse_spreadsheet(const std::filesystem::path& path);
ParseResult parse_csv_file(const std::filesystem::path& path);
ParseResult parse_text_file(const std::filesystem::path& path);
ParseResult parse_html_file(const std::filesystem::path& path);
ParseResult parse_pdf_file(const std::filesystem::path& path);
ParseResult parse_image_file(const std::filesystem::path& path);
ParseResult parse_docx_file(const std::filesystem::path& path);
ParseResult parse_pptx_file(const std::filesystem::path& path);

// In-memory forms of the parsers that have one.
ParsedDocument parse_markdown_text(std::string_view text);
ParseResult parse_docx_bytes(std::string_view bytes);

}  // namespace kw::docparse
