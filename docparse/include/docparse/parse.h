// Entry points of the document parser library.
//
// Every function is synchronous, keeps no state and may run on any thread
// at the same time as any other. Nothing here throws: every failure is a
// DocParseError value, and no partial result is ever returned.
#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

#include "docparse/document.h"

namespace kw::docparse {

// Chooses the parser by the file name's extension (ASCII case-insensitive)
// and runs it. The file is not touched when the extension is unknown.
ParseResult parse_document_by_extension(const std::filesystem::path& path);

// The same, for a caller that may lose interest while the parse runs: once
// another thread raises `stop` the parse gives up soon (within a block of
// reading, checking, decoding or inflating, or a PDF operator) with an
// error ("parse stopped" in its detail). After the flag is raised the
// result is that error, another failure, or the whole document when the
// parse had already finished; never part of one.
ParseResult parse_document_by_extension(const std::filesystem::path& path, const std::atomic<bool>& stop);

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
