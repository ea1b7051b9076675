// Fixture builders for binary workbooks: legacy .xls (BIFF8 records in an
// OLE2 compound document written with libgsf) and .xlsb (BIFF12 records in
// a ZIP package). Record helpers return the record's bytes, so a test
// composes a sheet by concatenating them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace kw::docparse::testing::xls {

std::string le16(unsigned v);
std::string le32(std::uint32_t v);
std::string f64(double v);
std::string record(unsigned type, const std::string& payload);
// Row, column and the default cell format index.
std::string cell(unsigned row, unsigned col);

std::string bof(unsigned version, unsigned kind);
std::string eof();

std::string number(unsigned row, unsigned col, double v);
std::string rk_int(unsigned row, unsigned col, int v);
std::string label_sst(unsigned row, unsigned col, unsigned index);
std::string bool_err(unsigned row, unsigned col, unsigned value, bool is_error);
std::string formula_result(unsigned row, unsigned col, const std::string& result);
// The six result bytes of a FORMULA record that holds no number.
std::string special_result(unsigned kind, unsigned value);
// A BIFF8 string of Latin-1 characters stored one byte each.
std::string compressed(const std::string& ascii);

struct Sheet {
  std::string name;  // compressed (Latin-1) unless wide is set
  std::string cells;
  bool wide = false;
};

// A whole Workbook stream: globals (with extra_globals after BOF), then one
// substream per sheet. Every workbook carries the same shared string table:
// 0 "alpha", 1 "ab中文" (split across a CONTINUE record), 2 "rich" (rich
// text runs), 3 "ext" (extended data).
std::string workbook_stream(const std::vector<Sheet>& sheets, const std::string& extra_globals = "",
                            unsigned version = 0x0600);

// The same in the Excel 5/95 form (BIFF5): 8-bit sheet names and text in
// the given code page, no shared string table.
std::string biff5_workbook_stream(const std::vector<Sheet>& sheets, unsigned code_page);
// A BIFF5 LABEL record: 8-bit text in the workbook's code page.
std::string label5(unsigned row, unsigned col, const std::string& bytes);

std::filesystem::path write_ole(const TempDir& dir, const std::string& name, const std::string& stream_name,
                                const std::string& stream);
// An OLE2 file holding several streams, as (name, bytes) pairs.
std::filesystem::path write_ole_streams(const TempDir& dir, const std::string& name,
                                        const std::vector<std::pair<std::string, std::string>>& streams);
std::filesystem::path write_xls(const TempDir& dir, const std::string& stream, const std::string& name = "book.xls");

}  // namespace kw::docparse::testing::xls

namespace kw::docparse::testing::xlsb {

std::string le32(std::uint32_t v);
std::string f64(double v);
std::string varint(std::uint32_t v);
std::string record(std::uint32_t type, const std::string& payload);
// A length-prefixed UTF-16LE string of ASCII characters.
std::string wide(const std::string& ascii);
std::string row(std::uint32_t r);
std::string cell(std::uint32_t col);

// Package entries of a workbook with (name, record bytes) sheets and a
// shared string table; write it with write_zip.
ZipEntries package(const std::vector<std::pair<std::string, std::string>>& sheets,
                   const std::vector<std::string>& shared);

}  // namespace kw::docparse::testing::xlsb
