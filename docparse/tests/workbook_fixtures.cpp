/*
 * Composes binary workbooks from small functions that each return bytes, so that a sheet is a
 * plain concatenation of records. In the xls half, the records go into a Sheet, the stream
 * builders add globals and sheet offsets, and write_xls or write_ole wraps the stream in an OLE2
 * file. The xlsb half has its own record framing, with variable-length type and size, and ends in
 * package, whose entries the caller writes as a ZIP. Numbers are little-endian in both.
 */
#include "workbook_fixtures.h"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>

#include <cstring>

namespace kw::docparse::testing::xls {

using namespace std::string_literals;

// Keeps the low 16 bits and drops the rest without an error: 0x0809 becomes 09 08.
std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
// Copies the bit pattern and writes the low half first, so the result does not depend on the
// host's byte order. 1.0 gives six zero bytes, then F0 3F.
std::string f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return le32(static_cast<std::uint32_t>(bits)) + le32(static_cast<std::uint32_t>(bits >> 32));
}
// The size field has 16 bits, so a payload over 65535 bytes would get a wrong length; longer data
// must be split over records by the caller.
std::string record(unsigned type, const std::string& payload) { return le16(type) + le16(payload.size()) + payload; }
std::string cell(unsigned row, unsigned col) { return le16(row) + le16(col) + le16(15); }

std::string bof(unsigned version, unsigned kind) { return record(0x0809, le16(version) + le16(kind) + std::string(12, '\0')); }
std::string eof() { return record(0x000A, ""); }

std::string number(unsigned row, unsigned col, double v) { return record(0x0203, cell(row, col) + f64(v)); }
// The value sits above two flag bits, of which bit 1 marks an integer: 5 becomes (5 << 2) | 2 =
// 22. Only 30 bits remain, so v must lie between -2^29 and 2^29 - 1.
std::string rk_int(unsigned row, unsigned col, int v) {
  return record(0x027E, cell(row, col) + le32((static_cast<std::uint32_t>(v) << 2) | 2));
}
std::string label_sst(unsigned row, unsigned col, unsigned index) { return record(0x00FD, cell(row, col) + le32(index)); }
std::string bool_err(unsigned row, unsigned col, unsigned value, bool is_error) {
  return record(0x0205, cell(row, col) + std::string{static_cast<char>(value), static_cast<char>(is_error)});
}
// result must be eight bytes, as f64 and special_result return, because the fields after it have
// fixed places. The last field is the length of the formula's tokens, here none.
std::string formula_result(unsigned row, unsigned col, const std::string& result) {
  return record(0x0006, cell(row, col) + result + le16(0) + le32(0) + le16(0));
}
// The closing FF FF takes the place of a double's top bytes and marks the result as not a number.
// kind is byte 0 and value byte 2.
std::string special_result(unsigned kind, unsigned value) {
  return std::string{static_cast<char>(kind), '\0', static_cast<char>(value), '\0', '\0', '\0'} + "\xFF\xFF"s;
}
// Character count, a flag byte 0 for one byte per character, then the text: "ab" gives 02 00 00 61
// 62.
std::string compressed(const std::string& ascii) { return le16(ascii.size()) + '\0' + ascii; }

namespace {

// The count is in characters, so a wide name's bytes are halved: three UTF-16 characters in six
// bytes give 03 01. The count has one byte, and the record's length does not depend on offset,
// which assemble relies on.
std::string bound_sheet(const Sheet& sheet, std::uint32_t offset) {
  std::string name = sheet.wide ? std::string{static_cast<char>(sheet.name.size() / 2), '\1'} + sheet.name
                                : std::string{static_cast<char>(sheet.name.size()), '\0'} + sheet.name;
  return record(0x0085, le32(offset) + le16(0) + name);
}

std::string shared_strings() {
  // The last string announces four characters but only two fit before the record ends.
  std::string sst = le32(4) + le32(4) + compressed("alpha") + le16(4) + '\0' + "ab";
  // A continued string starts with a new flag byte, here 1, so its last two characters are UTF-16
  // although the first two were single bytes.
  std::string cont = "\x01\x2D\x4E\x87\x65"s;
  // Flag 8 puts a count of formatting runs before the text and four bytes per run after it.
  cont += le16(4) + "\x08"s + le16(1) + "rich" + le32(0);
  // Flag 4 puts the size of the extended data before the text and the data, here four bytes, after
  // it.
  cont += le16(3) + "\x04"s + le32(4) + "ext" + le32(0);
  return record(0x00FC, sst) + record(0x003C, cont);
}

}  // namespace

namespace {

// Globals (built by `globals` from the sheets' stream offsets), then one
// substream per sheet.
template <class Globals>
std::string assemble(const std::vector<Sheet>& sheets, unsigned version, Globals globals) {
  // The globals hold the sheets' offsets, yet their own length decides those offsets. So they are
  // built once with zeros to measure them and again with the real values; globals must return the
  // same length both times.
  std::vector<std::uint32_t> offsets(sheets.size(), 0);
  std::uint32_t pos = static_cast<std::uint32_t>(globals(offsets).size());
  std::string body;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // Counted from the start of the stream. A sheet without cells takes 20 bytes of BOF and 4 of
    // EOF, so the next one starts 24 bytes later.
    offsets[i] = pos + static_cast<std::uint32_t>(body.size());
    body += bof(version, 0x0010) + sheets[i].cells + eof();
  }
  return globals(offsets) + body;
}

}  // namespace

std::string workbook_stream(const std::vector<Sheet>& sheets, const std::string& extra_globals, unsigned version) {
  // The sheets say 0x0600 whatever version is; version reaches only the BOF of the globals.
  return assemble(sheets, 0x0600, [&](const std::vector<std::uint32_t>& offsets) {
    std::string out = bof(version, 0x0005) + extra_globals;
    for (std::size_t i = 0; i < sheets.size(); ++i) out += bound_sheet(sheets[i], offsets[i]);
    return out + shared_strings() + eof();
  });
}

std::string biff5_workbook_stream(const std::vector<Sheet>& sheets, unsigned code_page) {
  return assemble(sheets, 0x0500, [&](const std::vector<std::uint32_t>& offsets) {
    std::string out = bof(0x0500, 0x0005) + record(0x0042, le16(code_page));
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      // Here the name has a one-byte length and no flag byte, unlike in bound_sheet.
      out += record(0x0085, le32(offsets[i]) + le16(0) + static_cast<char>(sheets[i].name.size()) + sheets[i].name);
    }
    return out + eof();
  });
}

std::string label5(unsigned row, unsigned col, const std::string& bytes) {
  return record(0x0204, cell(row, col) + le16(bytes.size()) + bytes);
}

std::filesystem::path write_ole(const TempDir& dir, const std::string& name, const std::string& stream_name,
                                const std::string& stream) {
  return write_ole_streams(dir, name, {{stream_name, stream}});
}

std::filesystem::path write_ole_streams(const TempDir& dir, const std::string& name,
                                        const std::vector<std::pair<std::string, std::string>>& streams) {
  auto path = dir.path() / name;
  GsfOutput* output = gsf_output_stdio_new(path.c_str(), nullptr);
  GsfOutfile* ole = gsf_outfile_msole_new(output);
  // A child is closed before the next one is opened, and all of them before the container, which
  // completes the compound file when it is closed. Only then are the objects released.
  for (const auto& [stream_name, stream] : streams) {
    GsfOutput* child = gsf_outfile_new_child(ole, stream_name.c_str(), FALSE);
    gsf_output_write(child, stream.size(), reinterpret_cast<const guint8*>(stream.data()));
    gsf_output_close(child);
    g_object_unref(child);
  }
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  g_object_unref(output);
  return path;
}

std::filesystem::path write_xls(const TempDir& dir, const std::string& stream, const std::string& name) {
  return write_ole(dir, name, "Workbook", stream);
}

}  // namespace kw::docparse::testing::xls

namespace kw::docparse::testing::xlsb {

using namespace std::string_literals;

std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return le32(static_cast<std::uint32_t>(bits)) + le32(static_cast<std::uint32_t>(bits >> 32));
}
// Seven bits per byte, lowest first, with the high bit set while more follow: 156 gives 9C 01. The
// do loop makes 0 one zero byte instead of nothing.
std::string varint(std::uint32_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
  return out;
}
std::string record(std::uint32_t type, const std::string& payload) { return varint(type) + varint(payload.size()) + payload; }
// The length counts characters, not bytes: "ab" gives 02 00 00 00 61 00 62 00. Only ASCII input
// becomes valid UTF-16 this way.
std::string wide(const std::string& ascii) {
  std::string out = le32(ascii.size());
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}
// Cells carry a column but no row, so a sheet needs this record before the cells of row r.
std::string row(std::uint32_t r) { return record(0, le32(r) + le32(0) + std::string(17, '\0')); }
std::string cell(std::uint32_t col) { return le32(col) + le32(0); }

namespace {

const char* const kRootRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.bin"/></Relationships>)";

}  // namespace

// Sheet i is numbered i + 1 in three places that must agree: the relationship id in its workbook
// record, the same id in the relationships part, and the name of its own part. Sheet names go only
// into the binary record, so they need no XML escaping.
ZipEntries package(const std::vector<std::pair<std::string, std::string>>& sheets, const std::vector<std::string>& shared) {
  std::string workbook;
  std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  ZipEntries entries{{"_rels/.rels", kRootRels}};
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    std::string n = std::to_string(i + 1);
    workbook += record(156, le32(0) + le32(i + 1) + wide("rId" + n) + wide(sheets[i].first));
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet" + n + ".bin\"/>";
    entries.push_back({"xl/worksheets/sheet" + n + ".bin", sheets[i].second});
  }
  // The id ends in a letter, so it cannot collide with a sheet's number.
  rels += R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.bin"/></Relationships>)";
  std::string sst;
  // A flag byte precedes each string. Without the s suffix the literal would be an empty C string
  // and the byte would be lost.
  for (const auto& s : shared) sst += record(19, "\0"s + wide(s));
  entries.push_back({"xl/workbook.bin", workbook});
  entries.push_back({"xl/_rels/workbook.bin.rels", rels});
  entries.push_back({"xl/sharedStrings.bin", sst});
  return entries;
}

}  // namespace kw::docparse::testing::xlsb
