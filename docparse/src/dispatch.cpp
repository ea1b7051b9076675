/*
 * Chooses a parser from the path's extension alone, looking it up in a fixed table and returning
 * the chosen function's result unchanged. A path without an extension, or with one the table
 * lacks, gives an unknown-type error. The overload with a stop flag keeps a StopScope alive around
 * the same lookup and turns a ParseStopped that escapes into an error result.
 */
#include <array>
#include <string_view>

#include "docparse/parse.h"
#include "path_names.h"
#include "stop.h"

namespace kw::docparse {
namespace {

using Parser = ParseResult (*)(const std::filesystem::path&);

struct Route {
  std::string_view extension;
  Parser parser;
};

// The count must grow with each added row: a surplus row does not compile, while a count set too
// high leaves entries with an empty extension and a null parser.
constexpr std::array<Route, 20> kRoutes{{
    {"md", parse_markdown_file},   {"markdown", parse_markdown_file},
    {"xls", parse_spreadsheet},    {"ods", parse_spreadsheet},
    {"xlsx", parse_spreadsheet},   {"xlsm", parse_spreadsheet},
    {"xlsb", parse_spreadsheet},   {"csv", parse_csv_file},
    {"txt", parse_text_file},      {"log", parse_text_file},
    {"htm", parse_html_file},      {"html", parse_html_file},
    {"pdf", parse_pdf_file},       {"png", parse_image_file},
    {"jpg", parse_image_file},     {"jpeg", parse_image_file},
    {"tif", parse_image_file},     {"tiff", parse_image_file},
    {"docx", parse_docx_file},     {"pptx", parse_pptx_file},
}};

}  // namespace

ParseResult parse_document_by_extension(const std::filesystem::path& path) {
  auto ext = lower_extension(path);
  if (!ext) return kw::err(DocParseError::unknown_type(std::nullopt));
  for (const Route& route : kRoutes) {
    if (route.extension == *ext) return route.parser(path);
  }
  return kw::err(DocParseError::unknown_type(std::move(*ext)));
}

ParseResult parse_document_by_extension(const std::filesystem::path& path, const std::atomic<bool>& stop) {
  StopScope scope(stop);
  // Every reader stops below guarded(); this catch only keeps the promise
  // that nothing here throws should a stop point ever sit outside one.
  try {
    return parse_document_by_extension(path);
  } catch (const ParseStopped&) {
    return kw::err(stopped_error());
  }
}

}  // namespace kw::docparse
