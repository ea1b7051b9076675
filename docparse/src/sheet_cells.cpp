#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "docparse/text.h"
#include "utf8.h"
#include "workbook_reader.h"
#include "xml_pull.h"

namespace kw::docparse {
namespace {

// A text as the sheet's text will use it. There every run of white space
// becomes one space, so a cell keeps its runs as one (a cell of only white
// space keeps a single space and still counts), and no cell holds more
// than a cell can. A value repeated over a block or written from a long
// shared string is then bounded by what it shows.
void fit_cell_text(CellValue& value) {
  auto* text = std::get_if<std::string>(&value);
  if (!text) return;
  bool had_text = !text->empty();
  std::string fitted = normalize_whitespace(to_valid_utf8(std::move(*text)));
  if (fitted.empty() && had_text) fitted.push_back(' ');
  if (fitted.size() > kMaxCellChars) fitted.resize(first_chars(fitted, kMaxCellChars).size());
  *text = std::move(fitted);
}

std::size_t text_size(const CellValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  return text ? text->size() : 0;
}

// A copy of the value with no more of its text than `room`: a block's text
// is copied once for each of its cells, and most of a long one need not be.
CellValue first_part(const CellValue& value, std::size_t room) {
  if (const auto* text = std::get_if<std::string>(&value)) return std::string(first_bytes(*text, room));
  return value;
}

}  // namespace

std::string bounded_sheet_name(std::string_view raw) {
  std::string name = to_valid_utf8(raw.substr(0, 4 * kMaxSheetNameChars + 3));
  name.resize(first_chars(name, kMaxSheetNameChars).size());
  return name;
}

std::string bounded_sheet_name_attribute(std::string_view raw) {
  return bounded_sheet_name(xml_attribute_value(raw.substr(0, 8 * kMaxSheetNameChars)));
}

std::string too_many_sheets_error() { return fmt::format("the workbook lists more than {} sheets", kMaxSheets); }

void SheetCells::extend_bounds(std::uint32_t row, std::uint32_t last_row, std::uint32_t col) {
  if (!any_) {
    any_ = true;
    first_row_ = row;
    last_row_ = last_row;
    first_col_ = col;
    return;
  }
  first_row_ = std::min(first_row_, row);
  last_row_ = std::max(last_row_, last_row);
  first_col_ = std::min(first_col_, col);
}

bool SheetCells::in_window(std::uint32_t row, std::uint32_t col) const {
  return row - first_row_ < kMaxSheetRows && col - first_col_ < kMaxRowCells;
}

bool SheetCells::may_keep(std::uint32_t row, std::uint32_t col) const {
  if (!any_) return true;
  // The window only moves up or left, so a position before its start may
  // still come inside.
  return (row < first_row_ || row - first_row_ < kMaxSheetRows) && (col < first_col_ || col - first_col_ < kMaxRowCells);
}

SheetCells& SheetCells::operator=(SheetCells&& other) noexcept {
  if (this == &other) return *this;
  if (workbook_) workbook_->cells += cells_.size();
  any_ = other.any_;
  first_row_ = other.first_row_;
  last_row_ = other.last_row_;
  first_col_ = other.first_col_;
  cells_ = std::exchange(other.cells_, {});
  text_bytes_ = std::exchange(other.text_bytes_, 0);
  workbook_ = std::move(other.workbook_);
  return *this;
}

SheetCells::~SheetCells() {
  if (workbook_) workbook_->cells += cells_.size();
}

std::size_t SheetCells::held_room() const { return kMaxSheetTextBytes - text_bytes_; }

std::size_t SheetCells::text_room() const {
  return workbook_ ? std::min(held_room(), workbook_->read_bytes) : held_room();
}

// The part of a text that the budgets let a cell take, charged to the
// workbook's reading.
void SheetCells::take_text(CellValue& value) {
  auto* text = std::get_if<std::string>(&value);
  if (!text) return;
  // Past the budget only a start of the text can be held: fitting the rest
  // of a long text would cost time for nothing.
  if (text->size() > text_room()) text->resize(first_bytes(*text, text_room()).size());
  if (workbook_) workbook_->read_bytes -= text->size();
}

void SheetCells::add(std::uint32_t row, std::uint32_t col, CellValue value) {
  extend_bounds(row, row, col);
  if (!in_window(row, col)) return;
  take_text(value);
  // A text the budget left empty does not replace one written before at
  // the same place, so the first texts to arrive keep theirs.
  if (const auto* text = std::get_if<std::string>(&value); text && text->empty() && cells_.contains({row, col})) return;
  fit_cell_text(value);
  put(row, col, std::move(value), held_room());
  if (cells_.size() >= kPruneAt) prune();
}

bool SheetCells::may_hold() const { return !workbook_ || workbook_->cells > 0; }

std::size_t SheetCells::put(std::uint32_t row, std::uint32_t col, CellValue value, std::size_t room) {
  auto at = cells_.find({row, col});
  if (at != cells_.end()) {
    text_bytes_ -= text_size(at->second);
  } else {
    if (!may_hold()) return 0;
    at = cells_.try_emplace({row, col}).first;
    if (workbook_) --workbook_->cells;
  }
  if (auto* text = std::get_if<std::string>(&value)) text->resize(first_bytes(*text, room).size());
  std::size_t kept = text_size(value);
  at->second = std::move(value);
  text_bytes_ += kept;
  return kept;
}

void SheetCells::add_block(std::uint32_t row, std::uint32_t rows, std::uint32_t col, std::uint32_t cols,
                           const CellValue& given) {
  if (rows == 0 || cols == 0) return;
  extend_bounds(row, row + (rows - 1), col);
  if (!may_keep(row, col)) return;
  // Each copy of the block's text is taken like a cell's own.
  CellValue value = given;
  if (auto* text = std::get_if<std::string>(&value); text && text->size() > text_room()) {
    text->resize(first_bytes(*text, text_room()).size());
  }
  fit_cell_text(value);
  std::uint32_t row_end = std::min<std::uint64_t>(std::uint64_t{row} + rows, std::uint64_t{first_row_} + kMaxSheetRows);
  std::uint32_t col_end = std::min<std::uint64_t>(std::uint64_t{col} + cols, std::uint64_t{first_col_} + kMaxRowCells);
  for (std::uint32_t r = row; r < row_end && may_hold(); ++r) {
    for (std::uint32_t c = col; c < col_end; ++c) {
      std::size_t room = text_room();
      std::size_t kept = put(r, c, first_part(value, room), room);
      if (workbook_) workbook_->read_bytes -= kept;
    }
    if (cells_.size() >= kPruneAt) prune();
  }
}

void SheetCells::prune() {
  std::erase_if(cells_, [this](const auto& cell) {
    if (in_window(cell.first.first, cell.first.second)) return false;
    text_bytes_ -= text_size(cell.second);
    if (workbook_) ++workbook_->cells;
    return true;
  });
}

std::vector<Cell> SheetCells::window_cells() && {
  prune();
  std::vector<Cell> out;
  out.reserve(cells_.size());
  for (auto& [position, value] : cells_) out.push_back({position.first, position.second, std::move(value)});
  return out;
}

void SharedStrings::put_number(std::size_t value) {
  do {
    entries_.push_back(static_cast<std::uint8_t>((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
    value >>= 7;
  } while (value != 0);
}

void SharedStrings::add(std::string_view text) {
  // A cell shows no more of a string than this.
  text = text.substr(0, kCellTextBytes);
  std::size_t index = count_++;
  if (text.empty()) return;
  if (stored_ % kBlock == 0) {
    blocks_.push_back({static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(total_),
                       static_cast<std::uint32_t>(entries_.size())});
  }
  put_number(index - last_stored_);
  put_number(text.size());
  last_stored_ = index;
  ++stored_;
  total_ += text.size();
  while (!text.empty()) {
    // A chunk grows as a string does: a small table holds a small one.
    if (chunks_.empty() || chunks_.back().size() == kChunk) chunks_.emplace_back();
    std::size_t take = std::min(text.size(), kChunk - chunks_.back().size());
    chunks_.back().append(text.substr(0, take));
    text.remove_prefix(take);
  }
}

std::string SharedStrings::cell_text(std::size_t index, std::size_t max_bytes) const {
  auto after = std::upper_bound(blocks_.begin(), blocks_.end(), index,
                                [](std::size_t i, const Block& block) { return i < block.first; });
  if (after == blocks_.begin()) return {};
  const Block& block = *(after - 1);
  std::size_t in_block = std::min(kBlock, stored_ - static_cast<std::size_t>(after - 1 - blocks_.begin()) * kBlock);
  std::size_t at = block.entries;
  auto next_number = [&] {
    std::size_t value = 0;
    for (int shift = 0;; shift += 7) {
      std::uint8_t byte = entries_[at++];
      value |= static_cast<std::size_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) return value;
    }
  };
  std::size_t string_index = block.first, begin = block.text;
  for (std::size_t i = 0; i < in_block; ++i) {
    std::size_t gap = next_number(), length = next_number();
    if (i > 0) string_index += gap;
    if (string_index > index) return {};  // an empty one between two stored
    if (string_index < index) {
      begin += length;
      continue;
    }
    auto byte_at = [this](std::size_t pos) { return static_cast<unsigned char>(chunks_[pos / kChunk][pos % kChunk]); };
    if (length > max_bytes) {
      // Cut between two characters.
      length = max_bytes;
      while (length > 0 && (byte_at(begin + length) & 0xC0) == 0x80) --length;
    }
    std::string out;
    out.reserve(length);
    for (std::size_t pos = begin, end = begin + length; pos < end;) {
      const std::string& chunk = chunks_[pos / kChunk];
      std::size_t take = std::min(end - pos, kChunk - pos % kChunk);
      out.append(chunk, pos % kChunk, take);
      pos += take;
    }
    return out;
  }
  return {};  // an empty one after the block's last stored string
}

CellError biff_error(std::uint8_t code) {
  switch (code) {
    case 0x00: return {"Null"};
    case 0x07: return {"Div0"};
    case 0x0F: return {"Value"};
    case 0x17: return {"Ref"};
    case 0x1D: return {"Name"};
    case 0x24: return {"Num"};
    case 0x2A: return {"NA"};
    case 0x2B: return {"GettingData"};
    default: return {"Unknown"};
  }
}

CellError error_from_text(std::string_view text) {
  if (text == "#NULL!") return {"Null"};
  if (text == "#DIV/0!") return {"Div0"};
  if (text == "#VALUE!") return {"Value"};
  if (text == "#REF!") return {"Ref"};
  if (text == "#NAME?") return {"Name"};
  if (text == "#NUM!") return {"Num"};
  if (text == "#N/A") return {"NA"};
  if (text == "#GETTING_DATA") return {"GettingData"};
  return {std::string(text)};
}

bool parse_cell_reference(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  std::size_t i = 0;
  std::uint64_t c = 0, r = 0;
  for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i) {
    c = c * 26 + static_cast<std::uint64_t>(ref[i] - 'A' + 1);
    if (c > (1u << 20)) return false;
  }
  if (i == 0 || i == ref.size()) return false;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
    r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    if (r > (1u << 24)) return false;
  }
  if (r == 0) return false;
  row = static_cast<std::uint32_t>(r - 1);
  col = static_cast<std::uint32_t>(c - 1);
  return true;
}

}  // namespace kw::docparse
