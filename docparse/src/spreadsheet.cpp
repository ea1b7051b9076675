// Spreadsheets (.xlsx, .xlsm, .xlsb, .xls, .ods): one section per sheet
// with the text of the first 200 rows and 50 columns of its used range.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "docparse/parse.h"
#include "docparse/text.h"
#include "guard.h"
#include "path_names.h"
#include "utf8.h"
#include "workbook_reader.h"

namespace kw::docparse {
namespace {

constexpr std::string_view kRowsCutMarker = "…(后续行已截断)";

DocParseError xlsx_error(std::string text) { return DocParseError::of(DocParseErrorKind::Xlsx, std::move(text)); }

// Whole numbers below 1e16 print as integers (3.0 -> "3", -0.0 -> "0");
// anything else as the shortest positional text that reads back the same.
std::string number_text(double value) {
  if (std::isfinite(value) && std::fabs(value) < 1e16 && std::trunc(value) == value) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

struct CellTextVisitor {
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  std::string operator()(double v) const { return number_text(v); }
  std::string operator()(const std::string& v) const { return v; }
  std::string operator()(bool v) const { return v ? "TRUE" : "FALSE"; }
  std::string operator()(const CellError& v) const { return "#ERR:" + v.name; }
};

struct SheetText {
  std::string text;
  std::size_t cells = 0;
};

// With `counted_only`, the cells with text are counted and no text is
// built (the workbook's text is spent: it would be cut away).
SheetText sheet_text(SheetCells cells, bool counted_only) {
  SheetText out;
  if (cells.empty()) return out;
  bool rows_cut = cells.last_row() - cells.first_row() >= kMaxSheetRows;
  std::string raw;
  for (const Cell& cell : std::move(cells).window_cells()) {
    std::string text = std::visit(CellTextVisitor{}, cell.value);
    if (text.empty()) continue;
    ++out.cells;
    if (counted_only) continue;
    raw += text;
    raw += ' ';
  }
  if (counted_only) return out;
  if (rows_cut) raw += kRowsCutMarker;
  out.text = normalize_whitespace(raw);
  return out;
}

WorkbookResult open_workbook(const std::filesystem::path& path) {
  auto ext = lower_extension(path);
  if (ext == "xls") return open_xls_workbook(path);
  if (ext == "xlsb") return open_xlsb_workbook(path);
  if (ext == "ods") return open_ods_workbook(path);
  if (ext == "xlsx" || ext == "xlsm") return open_xlsx_workbook(path);
  return kw::err(fmt::format("unsupported spreadsheet extension {}", ext.value_or("")));
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
  }
  return out;
}

ParseResult parse_workbook(const std::filesystem::path& path) {
  auto workbook = open_workbook(path);
  if (!workbook) return kw::err(xlsx_error(std::move(workbook).error()));
  WorkbookReader& reader = **workbook;
  const auto& names = reader.sheet_names();

  ParsedDocument doc;
  doc.mime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  doc.kind = DocKind::Xlsx;
  doc.title = file_stem_utf8(path);
  std::string document_text;
  std::size_t total_cells = 0;
  TextBudget budget(kMaxWorkbookTextBytes);
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto cells = reader.read_sheet(i);
    if (!cells) return kw::err(xlsx_error(fmt::format("sheet {}: {}", names[i], cells.error())));
    SheetText sheet = sheet_text(std::move(*cells), budget.cut());
    // Each sheet's text is held twice (its section and the document's text).
    std::string kept;
    budget.append(kept, sheet.text);
    total_cells += sheet.cells;
    document_text += kept;
    document_text += ' ';
    doc.sections.push_back({0, names[i], std::move(kept)});
  }
  doc.plain_text = normalize_whitespace(document_text);
  doc.metadata["sheet_count"] = std::to_string(names.size());
  doc.metadata["total_cells"] = std::to_string(total_cells);
  doc.metadata["sheet_names"] = join_names(names);
  if (budget.cut()) doc.metadata["truncated"] = "true";
  return doc;
}

// The workbook formats share one error kind: its text names the format
// read, so that a refused .ods is not called an XLSX file.
std::optional<std::string> refused_format(const std::filesystem::path& path) {
  auto ext = lower_extension(path);
  if (ext == "ods" || ext == "xls" || ext == "xlsb") {
    for (auto& c : *ext) c = static_cast<char>(c - 'a' + 'A');
    return ext;
  }
  return std::nullopt;
}

}  // namespace

ParseResult parse_spreadsheet(const std::filesystem::path& path) {
  auto result = guarded(DocParseErrorKind::Xlsx, [&] { return parse_workbook(path); });
  if (!result && result.error().kind == DocParseErrorKind::Xlsx) result.error().format = refused_format(path);
  return result;
}

}  // namespace kw::docparse
