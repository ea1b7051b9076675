// OpenDocument spreadsheets (.ods): every sheet is a table:table in
// content.xml. Rows and cells carry repeat counts (a row repeated a
// million times is common for trailing empty rows), so a repeated value is
// stored as a block and only its part inside the window is kept.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "file_io.h"
#include "utf8.h"
#include "workbook_reader.h"
#include "xml_pull.h"
#include "zip_archive.h"

namespace kw::docparse {
namespace {

struct OdsSheet {
  std::string name;
  SheetCells cells;
};

// An absent, unreadable, zero or overflowing count becomes 1, so a caller always moves on by at
// least one row or column. Only leading digits have to parse: "3x" gives 3.
std::uint32_t repeat_count(std::string_view attributes, std::string_view qname) {
  auto value = xml_attribute(attributes, qname);
  std::uint32_t n = 1;
  if (!value || std::from_chars(value->data(), value->data() + value->size(), n).ec != std::errc() || n == 0) return 1;
  return n;
}

// A run of spaces, no longer than the room left in the cell (at least one).
std::size_t repeated_spaces(std::string_view attributes, std::size_t cell_size) {
  // The count comes from the file, so it is capped before a string of that length is built: with
  // 10 bytes in the cell, a count of a million gives at most kMaxCellChars - 10 spaces.
  std::size_t room = cell_size < kMaxCellChars ? kMaxCellChars - cell_size : 1;
  return std::min<std::size_t>(repeat_count(attributes, "text:c"), room);
}

std::string table_name(std::string_view attributes) {
  std::optional<std::string_view> raw;
  for_each_xml_attribute(attributes, [&](std::string_view qname, std::string_view value) {
    if (qname == "table:name") raw = value;
    return raw.has_value();
  });
  // A table without the attribute is kept under an empty name instead of failing the workbook.
  return raw ? bounded_sheet_name_attribute(*raw) : std::string();
}

std::optional<double> to_double(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text has to be a number, so "12abc" gives no value here, where repeat_count would
  // take the 12.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// The text of a cell: its paragraphs joined by line feeds, with the
// space, tab and line-break elements written out and annotations left out,
// kept to what a cell shows (a small file may hold a cell of hundreds of
// megabytes). Without `build` the cell is only read past.
kw::Result<std::string, std::string> cell_paragraphs(XmlPullReader& reader, bool build) {
  std::string out;
  // The cell's own start tag is already read, so depth begins at 1 and the loop ends on the cell's
  // end tag. skip_depth and paragraph_depth hold the depth at which the annotation or paragraph
  // opened, 0 meaning none. In a cell holding a paragraph with a span, the paragraph opens at 2
  // and the span at 3, so the span's end leaves the paragraph open.
  int depth = 1, paragraphs = 0, skip_depth = 0, paragraph_depth = 0;
  while (depth > 0) {
    auto event = reader.next();
    if (!event) return kw::err(std::move(event).error());
    if (*event == XmlEvent::Eof) return kw::err(std::string("unexpected end of input"));
    std::string_view name = reader.name();
    if (*event == XmlEvent::Start) {
      ++depth;
      // Tested only after depth has been raised, so that start and end tags stay balanced inside
      // skipped content too.
      if (skip_depth || !build) continue;
      if (name == "office:annotation") {
        skip_depth = depth;
      } else if (name == "text:p" && !paragraph_depth) {
        if (paragraphs++ > 0) append_cell_text(out, "\n");
        paragraph_depth = depth;
      }
    } else if (*event == XmlEvent::End) {
      // Compared before depth drops, because the stored values were taken after it had been
      // raised.
      if (skip_depth == depth) skip_depth = 0;
      if (paragraph_depth == depth) paragraph_depth = 0;
      --depth;
    } else if (skip_depth || !build) {
      continue;
    } else if (*event == XmlEvent::Empty && paragraph_depth) {
      if (name == "text:s") append_cell_text(out, std::string(repeated_spaces(reader.attributes(), out.size()), ' '));
      if (name == "text:tab") append_cell_text(out, "\t");
      if (name == "text:line-break") append_cell_text(out, "\n");
    } else if (*event == XmlEvent::Empty && name == "text:p" && !paragraph_depth) {
      // An empty paragraph gets no end event but still counts as a line: "a", an empty one and "b"
      // give "a\n\nb".
      if (paragraphs++ > 0) append_cell_text(out, "\n");
    } else if (*event == XmlEvent::Text && paragraph_depth && out.size() < kCellTextBytes) {
      // Once the cell holds kCellTextBytes, further text is not even unescaped, which spares the
      // work and means a bad entity there raises no error.
      auto text = xml_unescape(reader.text());
      if (!text) return kw::err(std::move(text).error());
      append_cell_text(out, *text);
    }
  }
  return out;
}

// No value means that read_cell falls back to the cell's text, provided a type is declared. That
// covers strings without a string-value attribute and numbers that do not parse. Dates and times
// stay strings as the file writes them.
std::optional<CellValue> typed_value(std::string_view attributes) {
  auto type = xml_attribute(attributes, "office:value-type");
  if (!type) return std::nullopt;
  if (*type == "float" || *type == "percentage" || *type == "currency") {
    if (auto v = to_double(xml_attribute(attributes, "office:value"))) return CellValue(*v);
    return std::nullopt;
  }
  if (*type == "boolean") {
    auto v = xml_attribute(attributes, "office:boolean-value");
    return CellValue(v == "true" || v == "1");
  }
  if (*type == "date") return CellValue(to_valid_utf8(xml_attribute(attributes, "office:date-value").value_or("")));
  if (*type == "time") return CellValue(to_valid_utf8(xml_attribute(attributes, "office:time-value").value_or("")));
  if (auto v = xml_attribute(attributes, "office:string-value")) return CellValue(to_valid_utf8(*v));
  return std::nullopt;
}

// Walks content.xml once, with row_ and col_ as the position of the next cell in the newest sheet.
// Only rows and cells at table depth 1 count; a table nested deeper is tracked just so that its
// end tag does not close the sheet.
class ContentWalk {
 public:
  kw::Result<std::vector<OdsSheet>, std::string> run(ByteSource& content) {
    XmlPullReader reader(content);
    for (;;) {
      auto event = reader.next();
      if (!event) return kw::err(std::move(event).error());
      if (*event == XmlEvent::Eof) return std::move(sheets_);
      if (*event == XmlEvent::Start || *event == XmlEvent::Empty) {
        auto status = open_element(reader, *event == XmlEvent::Empty);
        if (!status) return kw::err(std::move(status).error());
      } else if (*event == XmlEvent::End) {
        close_element(reader.name());
      }
    }
  }

 private:
  kw::Status open_element(XmlPullReader& reader, bool empty) {
    std::string_view name = reader.name();
    if (name == "table:table" && table_depth_ == 0) {
      if (sheets_.size() == kMaxSheets) return kw::err(too_many_sheets_error());
      sheets_.push_back({table_name(reader.attributes()), SheetCells(budget_)});
      row_ = 0;
      // An empty table element has no end event to bring the depth back down, so it must not raise
      // it.
      table_depth_ = empty ? 0 : 1;
      return {};
    }
    if (table_depth_ == 0) return {};
    if (name == "table:table") {
      if (!empty) ++table_depth_;
      return {};
    }
    if (table_depth_ != 1) return {};
    if (name == "table:table-row") {
      row_repeat_ = repeat_count(reader.attributes(), "table:number-rows-repeated");
      col_ = 0;
      // A row with content advances row_ at its end tag, since its cells still need the starting
      // row. An empty one has no end tag and advances here: at row 2 with a repeat of 3, the next
      // row is 5.
      if (empty) row_ += row_repeat_;
      return {};
    }
    if (name == "table:table-cell" || name == "table:covered-table-cell") return read_cell(reader, empty);
    return {};
  }

  void close_element(std::string_view name) {
    if (table_depth_ == 0) return;
    if (name == "table:table") {
      --table_depth_;
    } else if (name == "table:table-row" && table_depth_ == 1) {
      row_ += row_repeat_;
    }
  }

  kw::Status read_cell(XmlPullReader& reader, bool empty) {
    // All attributes are taken before cell_paragraphs moves the reader past this cell.
    std::uint32_t cols = repeat_count(reader.attributes(), "table:number-columns-repeated");
    std::optional<CellValue> value = typed_value(reader.attributes());
    bool has_type = xml_attribute(reader.attributes(), "office:value-type").has_value();
    if (!empty) {
      // This also consumes the cell's end tag, and it must run even when no text is wanted, or the
      // cell's children would reach open_element.
      auto text = cell_paragraphs(reader, sheets_.back().cells.text_wanted(row_, col_) > 0);
      if (!text) return kw::err(std::move(text).error());
      // Text in a cell that declares no type is dropped.
      if (!value && has_type) value = CellValue(to_valid_utf8(*text));
    }
    if (value) sheets_.back().cells.add_block(row_, row_repeat_, col_, cols, *value);
    // Cells without a value store nothing but still take up their columns: three repeats from
    // column 5 put the next cell at column 8.
    col_ += cols;
    return {};
  }

  std::vector<OdsSheet> sheets_;
  // The tables are all read before the first is handed out: together they
  // read no more text than a workbook may.
  std::shared_ptr<WorkbookBudget> budget_ = new_workbook_budget();
  int table_depth_ = 0;
  std::uint32_t row_ = 0, row_repeat_ = 1, col_ = 0;
};

class OdsWorkbook : public WorkbookReader {
 public:
  explicit OdsWorkbook(std::vector<OdsSheet> sheets) : sheets_(std::move(sheets)) {
    for (const auto& sheet : sheets_) names_.push_back(sheet.name);
  }
  const std::vector<std::string>& sheet_names() const override { return names_; }
  kw::Result<SheetCells, std::string> read_sheet(std::size_t index) override {
    // Moves the cells out, so each sheet can be read once; the index must be below the number of
    // names.
    return std::move(sheets_[index].cells);
  }

 private:
  std::vector<OdsSheet> sheets_;
  std::vector<std::string> names_;
};

}  // namespace

WorkbookResult open_ods_workbook(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return kw::err(*file.error().detail);
  auto archive = ZipArchive::open_file(*file);
  if (!archive) return kw::err(fmt::format("invalid zip archive: {}", archive.error()));
  auto content = archive->open_stream("content.xml");
  if (!content) return kw::err(fmt::format("content.xml: {}", content.error()));
  // Every sheet is read into memory here, so an error in any of them fails the open, and the
  // archive is no longer needed afterwards.
  auto sheets = ContentWalk().run(**content);
  if (!sheets) return kw::err(fmt::format("content.xml: {}", sheets.error()));
  return std::unique_ptr<WorkbookReader>(std::make_unique<OdsWorkbook>(std::move(*sheets)));
}

}  // namespace kw::docparse
