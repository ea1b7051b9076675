// Excel binary workbooks (.xlsb): a ZIP package like .xlsx whose parts
// hold BIFF12 records: a variable-length type (7 bits a byte, up to two
// bytes) and a variable-length size (up to four bytes), then the payload.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <unordered_set>

#include "binary_reader.h"
#include "file_io.h"
#include "ooxml_package.h"
#include "utf8.h"
#include "workbook_reader.h"
#include "zip_archive.h"

namespace kw::docparse {
namespace {

enum RecordType : std::uint32_t {
  kRowHeader = 0,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellString = 6,
  kCellSharedString = 7,
  kFormulaString = 8,
  kFormulaNumber = 9,
  kFormulaBool = 10,
  kFormulaError = 11,
  kSharedStringItem = 19,
  kCellRichString = 62,
  kBundleSheet = 156,
};

struct Record {
  std::uint32_t type;
  std::string_view payload;
};

// Records read from a part as it inflates: only the record at hand (and
// a chunk around it) is held, however large the part.
class RecordStream {
 public:
  explicit RecordStream(ByteSource& source) : source_(source) {}

  // False at the end; `truncated` is set when the last record is cut off,
  // `error` when the part could not be read.
  bool next(Record& record) {
    if (!ensure(1)) return false;
    std::uint32_t type = 0, size = 0;
    if (!varint(type, 2) || !varint(size, 4) || !ensure(size)) {
      truncated_ = error_.empty();
      return false;
    }
    record = {type, std::string_view(buffer_).substr(pos_, size)};
    pos_ += size;
    return true;
  }
  bool truncated() const { return truncated_; }
  const std::string& error() const { return error_; }

 private:
  // At least `n` bytes after pos_, reading more when needed.
  bool ensure(std::size_t n) {
    if (buffer_.size() - pos_ >= n) return true;
    buffer_.erase(0, pos_);
    pos_ = 0;
    while (buffer_.size() < n && !exhausted_) {
      auto got = steps_.append(source_, buffer_);
      if (!got) error_ = std::move(got).error();
      if (!got || *got == 0) {
        exhausted_ = true;
        break;
      }
    }
    return buffer_.size() >= n;
  }

  bool varint(std::uint32_t& value, int max_bytes) {
    value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (!ensure(1)) return false;
      auto b = static_cast<unsigned char>(buffer_[pos_++]);
      value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return true;
  }

  ByteSource& source_;
  std::string buffer_;
  ReadSteps steps_;
  std::size_t pos_ = 0;
  bool exhausted_ = false, truncated_ = false;
  std::string error_;
};

// The failure of a record stream that ended early, if any.
std::optional<std::string> stream_failure(const RecordStream& stream) {
  if (!stream.error().empty()) return stream.error();
  if (stream.truncated()) return std::string("truncated record");
  return std::nullopt;
}

// XLWideString: a count of UTF-16 code units, then the units.
std::optional<std::string> wide_string(ByteReader& in) {
  std::uint32_t count = in.u32();
  if (!in.ok() || count > in.remaining() / 2) return std::nullopt;
  return utf16le_to_utf8(in.bytes(std::size_t{count} * 2));
}

std::optional<std::string> nullable_wide_string(ByteReader& in) {
  ByteReader probe = in;
  if (probe.u32() == 0xFFFFFFFFu) {
    in.skip(4);
    return std::string();
  }
  return wide_string(in);
}

struct SheetEntry {
  std::string name;
  std::string part;
};

kw::Result<std::vector<SheetEntry>, std::string> read_sheet_list(ByteSource& workbook, std::string_view rels,
                                                                 std::string_view base_dir) {
  std::vector<SheetEntry> sheets;
  std::vector<std::string> ids;
  RecordStream stream(workbook);
  for (Record record; stream.next(record);) {
    if (record.type != kBundleSheet) continue;
    if (sheets.size() == kMaxSheets) return kw::err(too_many_sheets_error());
    ByteReader in(record.payload);
    in.skip(8);
    auto rel_id = nullable_wide_string(in);
    auto name = wide_string(in);
    if (!rel_id || !name) return kw::err(std::string("malformed sheet record"));
    sheets.push_back({bounded_sheet_name(*name), ""});
    ids.push_back(std::move(*rel_id));
  }
  if (auto failure = stream_failure(stream)) return kw::err(std::move(*failure));
  auto parts = relationship_targets_by_id(rels, ids, base_dir);
  for (std::size_t i = 0; i < sheets.size(); ++i) sheets[i].part = std::move(parts[i]);
  return sheets;
}

kw::Result<SharedStrings, std::string> read_shared_strings(ByteSource& bytes) {
  SharedStrings strings;
  RecordStream stream(bytes);
  for (Record record; stream.next(record);) {
    if (record.type != kSharedStringItem) continue;
    ByteReader in(record.payload);
    in.skip(1);
    auto text = wide_string(in);
    if (!text) return kw::err(std::string("malformed shared string record"));
    strings.add(*text);
  }
  if (auto failure = stream_failure(stream)) return kw::err(std::move(*failure));
  return strings;
}

bool is_cell_record(std::uint32_t type) {
  return (type >= kCellRk && type <= kFormulaError) || type == kCellRichString;
}

// `wanted`: the bytes of a shared string the cell can use.
kw::Status cell_value(std::uint32_t type, ByteReader& in, const SharedStrings& shared, std::size_t wanted,
                      std::optional<CellValue>& value) {
  switch (type) {
    case kCellRk: value = rk_value(in.u32()); break;
    case kCellError:
    case kFormulaError: value = biff_error(in.u8()); break;
    case kCellBool:
    case kFormulaBool: value = in.u8() != 0; break;
    case kCellReal:
    case kFormulaNumber: value = in.f64(); break;
    case kCellRichString: in.skip(1); [[fallthrough]];
    case kCellString:
    case kFormulaString: {
      auto text = wide_string(in);
      if (!text) return kw::err(std::string("malformed string cell"));
      value = std::move(*text);
      break;
    }
    case kCellSharedString: {
      std::uint32_t index = in.u32();
      if (in.ok() && index >= shared.size()) return kw::err(fmt::format("shared string index {} out of range", index));
      if (in.ok()) value = shared.cell_text(index, wanted);
      break;
    }
    default: break;
  }
  return {};
}

kw::Result<SheetCells, std::string> read_sheet_records(ByteSource& bytes, const SharedStrings& shared,
                                                       SheetCells cells) {
  RecordStream stream(bytes);
  std::uint32_t row = 0;
  for (Record record; stream.next(record);) {
    ByteReader in(record.payload);
    if (record.type == kRowHeader) {
      row = in.u32();
      continue;
    }
    if (!is_cell_record(record.type)) continue;
    std::uint32_t col = in.u32();
    in.skip(4);
    std::optional<CellValue> value;
    if (auto status = cell_value(record.type, in, shared, cells.text_wanted(row, col), value); !status)
      return kw::err(std::move(status).error());
    if (!in.ok()) return kw::err(fmt::format("truncated cell record of type {}", record.type));
    if (value) cells.add(row, col, std::move(*value));
  }
  if (auto failure = stream_failure(stream)) return kw::err(std::move(*failure));
  return cells;
}

class XlsbWorkbook : public WorkbookReader {
 public:
  XlsbWorkbook(ZipArchive archive, std::vector<SheetEntry> sheets, SharedStrings shared)
      : archive_(std::move(archive)), sheets_(std::move(sheets)), shared_(std::move(shared)) {
    for (const auto& sheet : sheets_) names_.push_back(sheet.name);
  }
  const std::vector<std::string>& sheet_names() const override { return names_; }

  // A part is read once, as in the XML workbook reader.
  kw::Result<SheetCells, std::string> read_sheet(std::size_t index) override {
    const SheetEntry& sheet = sheets_[index];
    if (sheet.part.empty()) return kw::err(std::string("sheet part not found in the workbook relationships"));
    if (!parts_read_.insert(sheet.part).second) return SheetCells();
    auto bytes = archive_.open_stream(sheet.part);
    if (!bytes) return kw::err(fmt::format("{}: {}", sheet.part, bytes.error()));
    auto cells = read_sheet_records(**bytes, shared_, SheetCells(budget_));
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

kw::Result<SharedStrings, std::string> load_shared_strings(const ZipArchive& archive, std::string_view rels,
                                                           std::string_view base_dir) {
  std::string part = relationship_target(rels, "/sharedStrings", base_dir).value_or("xl/sharedStrings.bin");
  if (!archive.locate(part)) return SharedStrings();
  auto bytes = archive.open_stream(part);
  if (!bytes) return kw::err(fmt::format("{}: {}", part, bytes.error()));
  auto strings = read_shared_strings(**bytes);
  if (!strings) return kw::err(fmt::format("{}: {}", part, strings.error()));
  return strings;
}

}  // namespace

WorkbookResult open_xlsb_workbook(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return kw::err(*file.error().detail);
  auto archive = ZipArchive::open_file(*file);
  if (!archive) return kw::err(fmt::format("invalid zip archive: {}", archive.error()));
  std::string workbook_part = package_part(*archive, "/officeDocument", "xl/workbook.bin");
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
      std::make_unique<XlsbWorkbook>(std::move(*archive), std::move(*sheets), std::move(*shared)));
}

}  // namespace kw::docparse
