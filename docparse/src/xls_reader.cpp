// Legacy Excel workbooks (.xls): the "Workbook" stream of an OLE2
// compound document (opened with libgsf) holds BIFF8 records: a 16-bit
// type, a 16-bit length and the payload. Excel 5/95 files hold BIFF5 in a
// "Book" stream instead: the same cell records, but text is 8-bit in the
// workbook's code page and there is no shared string table. A file saved
// for both holds both streams; the Workbook stream is the one read. The globals substream lists the
// sheets (with the stream offset of each sheet's substream) and the shared
// string table; each sheet substream holds its cell records.
//
// Strings of the shared string table run on into CONTINUE records; where
// a string's characters cross into the next record, that record starts
// with a fresh flags byte that says whether the characters continue as
// one or two bytes each.
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-input.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "binary_reader.h"
#include "charset.h"
#include "file_io.h"
#include "utf8.h"
#include "workbook_reader.h"
#include "zip_archive.h"

namespace kw::docparse {
namespace {

enum BiffRecord : std::uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kCodePage = 0x0042,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kRString = 0x00D6,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kBof = 0x0809,
};

constexpr std::uint16_t kBiff8Version = 0x0600;
constexpr std::uint16_t kBiff5Version = 0x0500;
constexpr unsigned kDefaultCodePage = 1252;

struct GObjectDeleter {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GsfPtr = std::unique_ptr<T, GObjectDeleter>;

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string text(std::string_view fallback) const { return error ? error->message : std::string(fallback); }
};

struct BiffRecordView {
  std::uint16_t type;
  std::size_t offset;
  std::string_view payload;
};

class BiffStream {
 public:
  BiffStream(std::string_view bytes, std::size_t offset) : bytes_(bytes), pos_(offset) {}

  // False at the end of the stream; `error` is set when a record is cut off.
  bool next(BiffRecordView& record, std::string& error) {
    if (pos_ + 4 > bytes_.size()) return false;
    ByteReader header(bytes_.substr(pos_, 4));
    std::uint16_t type = header.u16(), length = header.u16();
    if (bytes_.size() - pos_ - 4 < length) {
      error = fmt::format("truncated record at offset {}", pos_);
      return false;
    }
    record = {type, pos_, bytes_.substr(pos_ + 4, length)};
    pos_ += 4 + std::size_t{length};
    return true;
  }
  // The record that follows, without consuming it.
  std::uint16_t peek_type() const {
    if (pos_ + 2 > bytes_.size()) return 0;
    return ByteReader(bytes_.substr(pos_, 2)).u16();
  }

 private:
  std::string_view bytes_;
  std::size_t pos_;
};

// Characters of a BIFF8 string: one byte each (code points up to U+00FF)
// or UTF-16LE.
std::string biff_chars(std::string_view raw, bool two_byte) {
  if (two_byte) return utf16le_to_utf8(raw);
  std::string out;
  for (char c : raw) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

// Reads across the SST record and its CONTINUE records as one sequence.
class ContinuedReader {
 public:
  explicit ContinuedReader(std::vector<std::string_view> segments) : segments_(std::move(segments)) {}

  bool ok() const { return ok_; }
  bool at_end() {
    skip_empty();
    return segment_ >= segments_.size();
  }
  std::uint64_t number(int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(byte()) << (8 * i);
    return value;
  }
  void skip(std::uint64_t n) {
    for (; n > 0 && ok_; --n) byte();
  }
  std::string chars(std::size_t count, bool two_byte) {
    std::string out;
    while (count > 0 && ok_) {
      if (pos_ >= current().size()) {
        if (!advance()) break;
        two_byte = byte() & 0x01;
      }
      std::size_t width = two_byte ? 2 : 1;
      std::size_t take = std::min(count, (current().size() - pos_) / width);
      if (take == 0) {
        ok_ = false;
        break;
      }
      out += biff_chars(current().substr(pos_, take * width), two_byte);
      pos_ += take * width;
      count -= take;
    }
    return out;
  }

 private:
  std::string_view current() const { return segment_ < segments_.size() ? segments_[segment_] : std::string_view(); }
  void skip_empty() {
    while (segment_ < segments_.size() && pos_ >= segments_[segment_].size()) advance();
  }
  bool advance() {
    ++segment_;
    pos_ = 0;
    if (segment_ >= segments_.size()) ok_ = false;
    return ok_;
  }
  std::uint8_t byte() {
    skip_empty();
    if (segment_ >= segments_.size()) {
      ok_ = false;
      return 0;
    }
    return static_cast<std::uint8_t>(segments_[segment_][pos_++]);
  }

  std::vector<std::string_view> segments_;
  std::size_t segment_ = 0, pos_ = 0;
  bool ok_ = true;
};

kw::Result<std::vector<std::string>, std::string> read_sst(std::vector<std::string_view> segments) {
  ContinuedReader in(std::move(segments));
  in.skip(4);
  auto unique = in.number(4);
  std::vector<std::string> strings;
  while (strings.size() < unique && !in.at_end()) {
    auto count = static_cast<std::size_t>(in.number(2));
    std::uint8_t flags = static_cast<std::uint8_t>(in.number(1));
    std::uint64_t runs = (flags & 0x08) ? in.number(2) : 0;
    std::uint64_t ext = (flags & 0x04) ? in.number(4) : 0;
    std::string text = in.chars(count, flags & 0x01);
    in.skip(runs * 4 + ext);
    if (!in.ok()) return kw::err(std::string("truncated shared string table"));
    strings.push_back(std::move(text));
  }
  return strings;
}

// XLUnicodeString: a 16-bit count, flags, characters (no run-on).
std::optional<std::string> unicode_string(ByteReader& in, bool short_count) {
  std::size_t count = short_count ? in.u8() : in.u16();
  std::uint8_t flags = in.u8();
  if (flags & 0x08) in.skip(2);
  if (flags & 0x04) in.skip(4);
  bool two_byte = flags & 0x01;
  std::string_view raw = in.bytes(std::min(count * (two_byte ? 2 : 1), in.remaining()));
  if (!in.ok()) return std::nullopt;
  return biff_chars(raw, two_byte);
}

struct SheetEntry {
  std::string name;
  std::uint32_t offset;
};

// BIFF5 text: a count (8 or 16 bits) and that many bytes in the code page.
std::optional<std::string> code_page_string(ByteReader& in, bool short_count, const CodePageDecoder& decoder) {
  std::size_t count = short_count ? in.u8() : in.u16();
  std::string_view raw = in.bytes(std::min(count, in.remaining()));
  if (!in.ok()) return std::nullopt;
  return decoder.decode(raw);
}

struct Globals {
  std::vector<SheetEntry> sheets;
  std::vector<std::string> shared;
  // Set for BIFF5, whose text is 8-bit in the workbook's code page.
  std::optional<CodePageDecoder> code_page;
};

kw::Result<std::uint16_t, std::string> check_bof(const BiffRecordView& record) {
  if (record.type != kBof) return kw::err(std::string("not a BIFF5 or BIFF8 workbook stream"));
  ByteReader in(record.payload);
  std::uint16_t version = in.u16();
  if (!in.ok() || (version != kBiff8Version && version != kBiff5Version)) {
    return kw::err(fmt::format("unsupported BIFF version 0x{:04X}; only BIFF5 and BIFF8 (Excel 5 and later) are read",
                               version));
  }
  return version;
}

kw::Result<Globals, std::string> read_globals(std::string_view stream) {
  BiffStream records(stream, 0);
  BiffRecordView record{};
  std::string error;
  if (!records.next(record, error)) return kw::err(error.empty() ? std::string("empty workbook stream") : error);
  auto version = check_bof(record);
  if (!version) return kw::err(std::move(version).error());
  bool biff5 = *version == kBiff5Version;
  unsigned code_page = kDefaultCodePage;
  std::vector<std::string_view> raw_names;  // BIFF5: decoded once the code page is known
  Globals globals;
  while (records.next(record, error) && record.type != kEof) {
    if (record.type == kFilePass) return kw::err(std::string("workbook is encrypted"));
    if (record.type == kCodePage) {
      ByteReader in(record.payload);
      code_page = in.u16();
    } else if (record.type == kBoundSheet) {
      if (globals.sheets.size() == kMaxSheets) return kw::err(too_many_sheets_error());
      ByteReader in(record.payload);
      std::uint32_t offset = in.u32();
      in.skip(2);
      std::optional<std::string> name;
      if (biff5) {
        std::size_t count = in.u8();
        raw_names.push_back(in.bytes(std::min(count, in.remaining())));
        if (in.ok()) name.emplace();
      } else {
        name = unicode_string(in, true);
      }
      if (!name) return kw::err(fmt::format("malformed sheet record at offset {}", record.offset));
      globals.sheets.push_back({std::move(*name), offset});
    } else if (record.type == kSst && !biff5) {
      std::vector<std::string_view> segments{record.payload};
      while (records.peek_type() == kContinue && records.next(record, error)) segments.push_back(record.payload);
      auto shared = read_sst(std::move(segments));
      if (!shared) return kw::err(std::move(shared).error());
      globals.shared = std::move(*shared);
    }
  }
  if (!error.empty()) return kw::err(std::move(error));
  if (biff5) {
    globals.code_page.emplace(code_page);
    for (std::size_t i = 0; i < raw_names.size(); ++i) globals.sheets[i].name = globals.code_page->decode(raw_names[i]);
  }
  return globals;
}

class SheetWalk {
 public:
  SheetWalk(const std::vector<std::string>& shared, const CodePageDecoder* code_page, SheetCells cells)
      : shared_(shared), code_page_(code_page), cells_(std::move(cells)) {}

  kw::Result<SheetCells, std::string> run(std::string_view stream, std::size_t offset) {
    if (offset >= stream.size()) return kw::err(fmt::format("sheet stream offset {} out of range", offset));
    BiffStream records(stream, offset);
    BiffRecordView record{};
    std::string error;
    int depth = 0;
    while (records.next(record, error)) {
      if (record.type == kBof) ++depth;
      if (record.type == kEof && --depth <= 0) break;
      if (depth == 1) {
        auto status = cell_record(record);
        if (!status) return kw::err(std::move(status).error());
      }
    }
    if (!error.empty()) return kw::err(std::move(error));
    return std::move(cells_);
  }

 private:
  kw::Status cell_record(const BiffRecordView& record) {
    ByteReader in(record.payload);
    if (record.type == kMulRk) return multiple_rk(in, record.offset);
    if (record.type == kString) return formula_string(in, record.offset);
    std::uint16_t row = in.u16(), col = in.u16();
    in.skip(2);
    std::optional<CellValue> value;
    switch (record.type) {
      case kNumber: value = in.f64(); break;
      case kRk: value = rk_value(in.u32()); break;
      case kLabelSst: {
        std::uint32_t index = in.u32();
        if (in.ok() && index >= shared_.size()) {
          return kw::err(fmt::format("shared string index {} out of range at offset {}", index, record.offset));
        }
        if (in.ok()) value = std::string(first_bytes(shared_[index], cells_.text_wanted(row, col)));
        break;
      }
      case kLabel:
      case kRString:
        if (auto text = cell_string(in)) value = std::move(*text);
        break;
      case kBoolErr: {
        std::uint8_t v = in.u8(), is_error = in.u8();
        value = is_error ? CellValue(biff_error(v)) : CellValue(v != 0);
        break;
      }
      case kFormula: return formula(in, row, col, record.offset);
      default: return {};
    }
    if (!in.ok()) return kw::err(fmt::format("truncated cell record at offset {}", record.offset));
    if (value) cells_.add(row, col, std::move(*value));
    return {};
  }

  kw::Status multiple_rk(ByteReader& in, std::size_t offset) {
    std::uint16_t row = in.u16(), col = in.u16();
    if (!in.ok() || in.remaining() < 2) return kw::err(fmt::format("truncated cell record at offset {}", offset));
    std::size_t count = (in.remaining() - 2) / 6;
    for (std::size_t i = 0; i < count; ++i) {
      in.skip(2);
      cells_.add(row, static_cast<std::uint32_t>(col + i), rk_value(in.u32()));
    }
    return {};
  }

  // A formula's cached result; a text result follows in a STRING record.
  kw::Status formula(ByteReader& in, std::uint16_t row, std::uint16_t col, std::size_t offset) {
    std::string_view result = in.bytes(8);
    if (!in.ok()) return kw::err(fmt::format("truncated cell record at offset {}", offset));
    ByteReader value(result);
    if (static_cast<unsigned char>(result[6]) != 0xFF || static_cast<unsigned char>(result[7]) != 0xFF) {
      cells_.add(row, col, value.f64());
      return {};
    }
    std::uint8_t kind = value.u8();
    value.skip(1);
    std::uint8_t payload = value.u8();
    if (kind == 0) pending_string_ = {row, col};
    if (kind == 1) cells_.add(row, col, payload != 0);
    if (kind == 2) cells_.add(row, col, biff_error(payload));
    if (kind == 3) cells_.add(row, col, std::string());
    return {};
  }

  kw::Status formula_string(ByteReader& in, std::size_t offset) {
    if (!pending_string_) return {};
    auto text = cell_string(in);
    if (!text) return kw::err(fmt::format("truncated string record at offset {}", offset));
    cells_.add(pending_string_->first, pending_string_->second, std::move(*text));
    pending_string_.reset();
    return {};
  }

  std::optional<std::string> cell_string(ByteReader& in) const {
    return code_page_ ? code_page_string(in, false, *code_page_) : unicode_string(in, false);
  }

  const std::vector<std::string>& shared_;
  const CodePageDecoder* code_page_;
  SheetCells cells_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> pending_string_;
};

class XlsWorkbook : public WorkbookReader {
 public:
  XlsWorkbook(std::string stream, Globals globals) : stream_(std::move(stream)), globals_(std::move(globals)) {
    for (const auto& sheet : globals_.sheets) names_.push_back(sheet.name);
  }
  const std::vector<std::string>& sheet_names() const override { return names_; }
  kw::Result<SheetCells, std::string> read_sheet(std::size_t index) override {
    const CodePageDecoder* code_page = globals_.code_page ? &*globals_.code_page : nullptr;
    return SheetWalk(globals_.shared, code_page, SheetCells(budget_)).run(stream_, globals_.sheets[index].offset);
  }

 private:
  std::string stream_;
  Globals globals_;
  std::vector<std::string> names_;
  std::shared_ptr<WorkbookBudget> budget_ = new_workbook_budget();
};

std::string upper(std::string_view name) {
  std::string out;
  for (char c : name) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return out;
}

kw::Result<std::string, std::string> read_stream(GsfInput* input) {
  gsf_off_t size = gsf_input_size(input);
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxInflatedEntryBytes) {
    return kw::err(fmt::format("workbook stream larger than {} bytes", kMaxInflatedEntryBytes));
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (size > 0 && !gsf_input_read(input, bytes.size(), reinterpret_cast<guint8*>(bytes.data()))) {
    return kw::err(std::string("cannot read the workbook stream"));
  }
  return bytes;
}

kw::Result<std::string, std::string> workbook_stream(const std::filesystem::path& path) {
  // Opened here rather than by name in the library, so that a pipe or a
  // folder is refused before anything waits on it.
  auto file = open_for_reading(path);
  if (!file) return kw::err(*file.error().detail);
  FILE* stream = ::fdopen(file->get(), "rb");
  if (!stream) return kw::err(os_error_text(errno));
  file->release();
  GsfPtr<GsfInput> input(gsf_input_stdio_new_FILE(path.c_str(), stream, FALSE));
  if (!input) {
    std::fclose(stream);
    return kw::err(std::string("cannot open file"));
  }
  ErrorHolder ole_error;
  GsfPtr<GsfInfile> ole(gsf_infile_msole_new(input.get(), &ole_error.error));
  if (!ole) return kw::err(fmt::format("not an OLE2 compound document: {}", ole_error.text("unknown format")));
  int children = gsf_infile_num_children(ole.get());
  for (std::string_view wanted : {"WORKBOOK", "BOOK"}) {
    for (int i = 0; i < children; ++i) {
      const char* name = gsf_infile_name_by_index(ole.get(), i);
      if (!name || upper(name) != wanted) continue;
      GsfPtr<GsfInput> stream(gsf_infile_child_by_index(ole.get(), i));
      if (stream) return read_stream(stream.get());
    }
  }
  return kw::err(std::string("no Workbook stream in the compound document"));
}

}  // namespace

WorkbookResult open_xls_workbook(const std::filesystem::path& path) {
  auto stream = workbook_stream(path);
  if (!stream) return kw::err(std::move(stream).error());
  auto globals = read_globals(*stream);
  if (!globals) return kw::err(std::move(globals).error());
  return std::unique_ptr<WorkbookReader>(std::make_unique<XlsWorkbook>(std::move(*stream), std::move(*globals)));
}

}  // namespace kw::docparse
