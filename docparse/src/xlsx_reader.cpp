// SpreadsheetML (.xlsx, .xlsm): workbook.xml lists the sheets, its
// relationships name each sheet's part and the shared strings. Sheets and
// shared strings are the parts that grow with the data: they are inflated
// chunk by chunk into a tag stream, never held whole or as a tree. Dates
// are number cells with a date format; they stay serial numbers, so styles
// are not read.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <unordered_set>

#include "file_io.h"
#include "ooxml_package.h"
#include "utf8.h"
#include "workbook_reader.h"
#include "xml_pull.h"
#include "zip_archive.h"

namespace kw::docparse {
namespace {

struct SheetEntry {
  std::string name;
  std::string part;  // empty when the relationship is missing
};

// Text content of the element just opened, up to its end tag; nested
// phonetic runs (rPh) are left out.
kw::Result<std::string, std::string> element_text(XmlPullReader& reader) {
  std::string out;
  int depth = 1, skip_depth = 0;
  while (depth > 0) {
    auto event = reader.next();
    if (!event) return kw::err(std::move(event).error());
    switch (*event) {
      case XmlEvent::Start:
        ++depth;
        if (!skip_depth && reader.local_name() == "rPh") skip_depth = depth;
        break;
      case XmlEvent::End:
        if (skip_depth == depth) skip_depth = 0;
        --depth;
        break;
      case XmlEvent::Text: {
        if (skip_depth) break;
        if (reader.text().find('&') == std::string_view::npos) {
          append_cell_text(out, reader.text());
          break;
        }
        auto text = xml_unescape(reader.text());
        if (!text) return kw::err(std::move(text).error());
        append_cell_text(out, *text);
        break;
      }
      case XmlEvent::CData:
        if (!skip_depth) append_cell_text(out, reader.text());
        break;
      case XmlEvent::Eof: return kw::err(std::string("unexpected end of input"));
      default: break;
    }
  }
  return out;
}

// The text of an <is> or <si> string item: every <t> in it, phonetic
// runs left out.
kw::Result<std::string, std::string> string_item(XmlPullReader& reader) {
  std::string out;
  int depth = 1;
  while (depth > 0) {
    auto event = reader.next();
    if (!event) return kw::err(std::move(event).error());
    if (*event == XmlEvent::Eof) return kw::err(std::string("unexpected end of input"));
    if (*event == XmlEvent::End) --depth;
    if (*event != XmlEvent::Start) continue;
    ++depth;
    bool is_text = reader.local_name() == "t";
    if (is_text || reader.local_name() == "rPh") {
      auto text = element_text(reader);
      if (!text) return text;
      --depth;
      if (is_text) append_cell_text(out, *text);
    }
  }
  return out;
}

// An empty item's markup, with what stood between it and the item before,
// when it is short enough to look for copies of.
std::optional<std::string> empty_item_markup(const XmlPullReader& reader, std::uint64_t from) {
  constexpr std::size_t kLongestUnit = 256;
  auto raw = reader.read_since(from);
  if (!raw || raw->size() > kLongestUnit) return std::nullopt;
  return std::string(*raw);
}

// Millions of empty items (`<si/>` over and over) are counted, not read one
// by one: after an empty item, the copies of its markup that follow are
// skipped as more empty items.
kw::Result<SharedStrings, std::string> read_shared_strings(XmlPullReader& reader) {
  SharedStrings strings;
  std::uint64_t item_end = reader.offset();
  for (;;) {
    auto event = reader.next();
    if (!event) return kw::err(std::move(event).error());
    if (*event == XmlEvent::Eof) return strings;
    bool item = (*event == XmlEvent::Empty || *event == XmlEvent::Start) && reader.local_name() == "si";
    if (!item) {
      if (*event != XmlEvent::Text) item_end = reader.offset();
      continue;
    }
    std::string text;
    if (*event == XmlEvent::Start) {
      auto read = string_item(reader);
      if (!read) return kw::err(std::move(read).error());
      text = to_valid_utf8(std::move(*read));
    }
    strings.add(text);
    if (text.empty()) {
      if (auto unit = empty_item_markup(reader, item_end)) strings.add_empty(reader.skip_copies(*unit));
    }
    item_end = reader.offset();
  }
}

struct CellParts {
  std::string type;
  std::optional<std::string> value;   // <v>
  std::optional<std::string> inline_text;  // <is>
};

kw::Result<CellParts, std::string> read_cell_body(XmlPullReader& reader, std::string type) {
  CellParts parts{std::move(type), std::nullopt, std::nullopt};
  int depth = 1;
  while (depth > 0) {
    auto event = reader.next();
    if (!event) return kw::err(std::move(event).error());
    if (*event == XmlEvent::Eof) return kw::err(std::string("unexpected end of input"));
    if (*event == XmlEvent::End) --depth;
    if (*event != XmlEvent::Start) continue;
    std::string_view name = reader.local_name();
    if (name == "v") {
      auto text = element_text(reader);
      if (!text) return kw::err(std::move(text).error());
      parts.value = std::move(*text);
    } else if (name == "is") {
      auto text = string_item(reader);
      if (!text) return kw::err(std::move(text).error());
      parts.inline_text = std::move(*text);
    } else {
      ++depth;
    }
  }
  return parts;
}

std::optional<double> parse_number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `wanted`: the bytes of a shared string the cell can use.
kw::Result<std::optional<CellValue>, std::string> cell_value(CellParts& parts, const SharedStrings& shared,
                                                             std::size_t wanted) {
  const std::string& t = parts.type;
  if (t == "inlineStr") {
    if (parts.inline_text) return std::optional<CellValue>(to_valid_utf8(std::move(*parts.inline_text)));
    return std::optional<CellValue>();
  }
  if (!parts.value) return std::optional<CellValue>();
  std::string& v = *parts.value;
  if (t == "s") {
    auto index = parse_number(v);
    if (!index || *index < 0 || *index >= static_cast<double>(shared.size())) {
      return kw::err(fmt::format("shared string index {} out of range", v));
    }
    return std::optional<CellValue>(shared.cell_text(static_cast<std::size_t>(*index), wanted));
  }
  if (t == "str" || t == "d") return std::optional<CellValue>(to_valid_utf8(std::move(v)));
  if (t == "b") return std::optional<CellValue>(v == "1" || v == "true");
  if (t == "e") return std::optional<CellValue>(error_from_text(to_valid_utf8(std::move(v))));
  if (v.empty()) return std::optional<CellValue>();
  auto number = parse_number(v);
  if (!number) return kw::err(fmt::format("invalid number {}", v));
  return std::optional<CellValue>(*number);
}

struct Position {
  std::uint32_t row = 0;
  std::uint32_t next_col = 0;
  bool any_row = false;
};

void start_row(Position& pos, std::string_view attributes) {
  auto r = xml_attribute_local(attributes, "r");
  std::uint32_t number = 0;
  if (r && std::from_chars(r->data(), r->data() + r->size(), number).ec == std::errc() && number > 0) {
    pos.row = number - 1;
  } else if (pos.any_row) {
    ++pos.row;
  }
  pos.any_row = true;
  pos.next_col = 0;
}

kw::Result<SheetCells, std::string> read_sheet_xml(XmlPullReader& reader, const SharedStrings& shared,
                                                   SheetCells cells) {
  Position pos;
  for (;;) {
    auto event = reader.next();
    if (!event) return kw::err(std::move(event).error());
    if (*event == XmlEvent::Eof) return cells;
    if (*event != XmlEvent::Start && *event != XmlEvent::Empty) continue;
    std::string_view name = reader.local_name();
    if (name == "row") {
      start_row(pos, reader.attributes());
      continue;
    }
    if (name != "c") continue;
    // Millions of cells: their two attributes are found in one pass and
    // read in place unless they hold a reference.
    std::optional<std::string_view> ref, type;
    for_each_xml_attribute(reader.attributes(), [&](std::string_view qname, std::string_view raw) {
      std::string_view local = strip_prefix(qname);
      if (local == "r" && !ref) ref = raw;
      if (local == "t" && !type) type = raw;
      return ref && type;
    });
    std::uint32_t row = pos.row, col = pos.next_col;
    if (ref) {
      if (ref->find('&') == std::string_view::npos) parse_cell_reference(*ref, row, col);
      else parse_cell_reference(xml_attribute_value(*ref), row, col);
    }
    pos.next_col = col + 1;
    if (*event == XmlEvent::Empty) continue;
    auto parts = read_cell_body(reader, type ? xml_attribute_value(*type) : std::string("n"));
    if (!parts) return kw::err(std::move(parts).error());
    auto value = cell_value(*parts, shared, cells.text_wanted(row, col));
    if (!value) return kw::err(std::move(value).error());
    if (*value) cells.add(row, col, std::move(**value));
  }
}

// The sheets the workbook lists, each with the part its relationship
// names; the relationships are read once for all of them.
kw::Result<std::vector<SheetEntry>, std::string> read_sheet_list(ByteSource& workbook_xml, std::string_view rels_xml,
                                                                 std::string_view base_dir) {
  std::vector<SheetEntry> sheets;
  std::vector<std::string> ids;
  XmlPullReader reader(workbook_xml);
  for (;;) {
    auto event = reader.next();
    if (!event) return kw::err(std::move(event).error());
    if (*event == XmlEvent::Eof) break;
    if ((*event != XmlEvent::Start && *event != XmlEvent::Empty) || reader.local_name() != "sheet") continue;
    if (sheets.size() == kMaxSheets) return kw::err(too_many_sheets_error());
    std::optional<std::string_view> name, id;
    for_each_xml_attribute(reader.attributes(), [&](std::string_view qname, std::string_view raw) {
      std::string_view local = strip_prefix(qname);
      if (local == "name" && !name) name = raw;
      if (local == "id" && !id) id = raw;
      return name && id;
    });
    sheets.push_back({name ? bounded_sheet_name_attribute(*name) : std::string(), ""});
    ids.push_back(id ? xml_attribute_value(*id) : std::string());
  }
  auto parts = relationship_targets_by_id(rels_xml, ids, base_dir);
  for (std::size_t i = 0; i < sheets.size(); ++i) sheets[i].part = std::move(parts[i]);
  return sheets;
}

class XlsxWorkbook : public WorkbookReader {
 public:
  XlsxWorkbook(ZipArchive archive, std::vector<SheetEntry> sheets, SharedStrings shared)
      : archive_(std::move(archive)), sheets_(std::move(sheets)), shared_(std::move(shared)) {
    for (const auto& sheet : sheets_) names_.push_back(sheet.name);
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  // A part is read once: a later sheet that names it again has no cells
  // (the same text twice says nothing new, and reading it again for every
  // such sheet let a small file cost minutes).
  kw::Result<SheetCells, std::string> read_sheet(std::size_t index) override {
    const SheetEntry& sheet = sheets_[index];
    if (sheet.part.empty()) return kw::err(std::string("sheet part not found in the workbook relationships"));
    if (!parts_read_.insert(sheet.part).second) return SheetCells();
    auto stream = archive_.open_stream(sheet.part);
    if (!stream) return kw::err(fmt::format("{}: {}", sheet.part, stream.error()));
    XmlPullReader reader(**stream);
    auto cells = read_sheet_xml(reader, shared_, SheetCells(budget_));
    if (!cells) return kw::err(fmt::format("{}: {}", sheet.part, cells.error()));
    return cells;
  }

 private:
  ZipArchive archive_;
  std::vector<SheetEntry> sheets_;
  SharedStrings shared_;
  std::vector<std::string> names_;
  std::unordered_set<std::string> parts_read_;
  std::shared_ptr<WorkbookBudget> budget_ = new_workbook_budget();
};

kw::Result<SharedStrings, std::string> load_shared_strings(const ZipArchive& archive,
                                                                      std::string_view rels_xml,
                                                                      std::string_view base_dir) {
  std::string part = relationship_target(rels_xml, "/sharedStrings", base_dir).value_or("xl/sharedStrings.xml");
  if (!archive.locate(part)) return SharedStrings();
  auto stream = archive.open_stream(part);
  if (!stream) return kw::err(fmt::format("{}: {}", part, stream.error()));
  XmlPullReader reader(**stream);
  auto strings = read_shared_strings(reader);
  if (!strings) return kw::err(fmt::format("{}: {}", part, strings.error()));
  return strings;
}

}  // namespace

WorkbookResult open_xlsx_workbook(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return kw::err(*file.error().detail);
  auto archive = ZipArchive::open_file(*file);
  if (!archive) return kw::err(fmt::format("invalid zip archive: {}", archive.error()));
  std::string workbook_part = package_part(*archive, "/officeDocument", "xl/workbook.xml");
  auto workbook = archive->open_stream(workbook_part);
  if (!workbook) return kw::err(fmt::format("{}: {}", workbook_part, workbook.error()));
  std::string_view base_dir = directory_of(workbook_part);
  auto rels = archive->read(rels_path_of(workbook_part));
  std::string rels_xml = rels ? to_valid_utf8(*rels) : std::string();
  auto sheets = read_sheet_list(**workbook, rels_xml, base_dir);
  if (!sheets) return kw::err(fmt::format("{}: {}", workbook_part, sheets.error()));
  auto shared = load_shared_strings(*archive, rels_xml, base_dir);
  if (!shared) return kw::err(std::move(shared).error());
  return std::unique_ptr<WorkbookReader>(
      std::make_unique<XlsxWorkbook>(std::move(*archive), std::move(*sheets), std::move(*shared)));
}

}  // namespace kw::docparse
