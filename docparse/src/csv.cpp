// CSV: comma-delimited, quotes only at a field's start, "" inside quotes
// for one quote, CR / LF / CRLF ending a record, blank lines skipped,
// ragged rows allowed, nothing trimmed. Malformed quoting is read
// leniently, so over decoded (valid UTF-8) text the reader cannot fail.
#include <string_view>
#include <vector>

#include "docparse/parse.h"
#include "docparse/text.h"
#include "charset.h"
#include "file_io.h"
#include "guard.h"
#include "path_names.h"

namespace kw::docparse {
namespace {

constexpr std::size_t kMaxFields = 50;
constexpr std::size_t kMaxDataRows = 200;
constexpr std::string_view kRowsCutMarker = "…(后续行已截断)";

class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // The next record's fields; false at the end of the text.
  bool next(std::vector<std::string>& fields) {
    fields.clear();
    while (pos_ < text_.size() && is_terminator(text_[pos_])) ++pos_;
    if (pos_ >= text_.size()) return false;
    for (;;) {
      fields.push_back(read_field());
      if (pos_ >= text_.size()) return true;
      char c = text_[pos_++];
      if (c == ',') continue;
      if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
      return true;
    }
  }

 private:
  static bool is_terminator(char c) { return c == '\r' || c == '\n'; }

  std::string read_field() {
    std::string field;
    if (text_[pos_] == '"') {
      ++pos_;
      read_quoted(field);
    }
    read_unquoted(field);
    return field;
  }

  void read_quoted(std::string& field) {
    for (;;) {
      std::size_t quote = text_.find('"', pos_);
      if (quote == std::string_view::npos) {
        field.append(text_.substr(pos_));
        pos_ = text_.size();
        return;
      }
      field.append(text_.substr(pos_, quote - pos_));
      pos_ = quote + 1;
      if (pos_ < text_.size() && text_[pos_] == '"') {
        field += '"';
        ++pos_;
        continue;
      }
      return;
    }
  }

  // Up to the next comma or record end; after a closing quote this keeps
  // the stray characters as part of the field.
  void read_unquoted(std::string& field) {
    std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ',' && !is_terminator(text_[pos_])) ++pos_;
    field.append(text_.substr(start, pos_ - start));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

struct CsvText {
  std::string text;
  std::size_t row_count = 0;
  std::size_t col_count = 0;
};

CsvText gather_rows(std::string_view decoded) {
  CsvReader reader(decoded);
  CsvText out;
  std::vector<std::string> fields;
  if (reader.next(fields)) {
    out.col_count = std::min(fields.size(), kMaxFields);
    for (std::size_t i = 0; i < out.col_count; ++i) {
      if (i > 0) out.text += ' ';
      out.text += fields[i];
    }
  }
  out.text += '\n';
  for (std::size_t number = 0; reader.next(fields); ++number) {
    if (number >= kMaxDataRows) {
      out.text += kRowsCutMarker;
      break;
    }
    for (std::size_t i = 0; i < std::min(fields.size(), kMaxFields); ++i) {
      out.text += fields[i];
      out.text += ' ';
    }
    out.text += '\n';
    ++out.row_count;
  }
  return out;
}

ParseResult read_csv_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return kw::err(std::move(bytes).error());
  DecodedText decoded = decode_text_owned(std::move(*bytes));
  CsvText rows = gather_rows(decoded.text);

  ParsedDocument doc;
  doc.mime = "text/csv";
  doc.kind = DocKind::Csv;
  doc.title = file_stem_utf8(path);
  doc.plain_text = normalize_whitespace(rows.text);
  doc.sections.push_back({0, "CSV", doc.plain_text});
  doc.metadata["row_count"] = std::to_string(rows.row_count);
  doc.metadata["col_count"] = std::to_string(rows.col_count);
  doc.metadata["encoding"] = decoded.encoding;
  return doc;
}

}  // namespace

ParseResult parse_csv_file(const std::filesystem::path& path) {
  return guarded(DocParseErrorKind::Csv, [&] { return read_csv_file(path); });
}

}  // namespace kw::docparse
