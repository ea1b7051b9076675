// The spreadsheet reader behind parse_spreadsheet: one implementation per
// file format, each yielding sheet names and, per sheet, its cells.
//
// Cells are kept sparse. A sheet remembers the bounds of every cell that
// holds a value (the used range), but stores only the cells that can
// reach the text: the first 200 rows and 50 columns of that range. Because
// the range's first row and column only ever move up or left as cells
// arrive, a cell outside the window when it arrives stays outside, so
// memory is bounded by the window whatever the sheet's extent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "text_budget.h"

namespace kw::docparse {

inline constexpr std::uint32_t kMaxSheetRows = 200;
inline constexpr std::uint32_t kMaxRowCells = 50;
// What one cell holds at most; repeat counts that become text stop there.
inline constexpr std::size_t kMaxCellChars = 32767;

// An error value; `name` is "Div0", "NA", ... or, for a kind without a
// name of ours, the text as stored.
struct CellError {
  std::string name;
};

using CellValue = std::variant<std::int64_t, double, std::string, bool, CellError>;

struct Cell {
  std::uint32_t row;
  std::uint32_t col;
  CellValue value;
};

// Text a sheet holds at most, and text a workbook gives at most: a window
// of cells at their longest would hold a gigabyte. Cells past the budget
// keep their position but lose their text (those arriving first keep theirs,
// so a sheet written in row order is cut at its end).
inline constexpr std::size_t kMaxSheetTextBytes = 4u << 20;
inline constexpr std::size_t kMaxWorkbookTextBytes = kMaxDocumentTextBytes;
// Bytes of cell text a workbook's cells read at most, all its sheets
// together (see SheetCells): a cell may read four bytes for each character
// it keeps, so a workbook's text always fits.
inline constexpr std::size_t kMaxWorkbookReadBytes = 4 * kMaxWorkbookTextBytes;
// Cells a workbook's sheets hold at most at one time: the windows of 50
// sheets. An OpenDocument file repeats one cell over a sheet's window in a
// few bytes and holds every table until the last is read (3,000 such
// tables in 400 KB held 30 M cells); a cell past it is not held (it still
// counts for its sheet's range). Readers of one sheet at a time give a
// sheet's cells back once it is read.
inline constexpr std::size_t kMaxWorkbookCells = 50 * kMaxSheetRows * kMaxRowCells;

// What a workbook's sheets may still read and hold, shared by them.
struct WorkbookBudget {
  std::size_t read_bytes = kMaxWorkbookReadBytes;
  std::size_t cells = kMaxWorkbookCells;
};

// Sheets a workbook may list: each costs a section and its name, so a
// small file listing millions would answer slowly and in gigabytes. A
// workbook that lists more is refused.
inline constexpr std::size_t kMaxSheets = 10000;
// Characters of a sheet's name that are kept (real names have a few dozen).
inline constexpr std::size_t kMaxSheetNameChars = 255;

// A sheet name as the workbook stores it, made valid and cut to
// kMaxSheetNameChars.
std::string bounded_sheet_name(std::string_view raw);
// The same for a raw XML attribute value; only its start is unescaped.
std::string bounded_sheet_name_attribute(std::string_view raw);
// The error once a workbook lists more than kMaxSheets sheets.
std::string too_many_sheets_error();

// Bytes of a text that surely hold more than a cell's characters: a cell
// that takes a longer shared string needs only this much of it.
inline constexpr std::size_t kCellTextBytes = 4 * (kMaxCellChars + 1);

// Appends what a cell can still show of `text`: a cell read piece by piece
// never holds more than kCellTextBytes, however long its text in the file.
inline void append_cell_text(std::string& out, std::string_view text) {
  out.append(text.substr(0, kCellTextBytes - std::min(kCellTextBytes, out.size())));
}

// A workbook's shared string table as one block of text and a few bytes
// for each string that has text: millions of short strings cost a few bytes
// each, not a string object each, and empty ones only count (a small part
// can hold tens of millions of `<si/>`).
class SharedStrings {
 public:
  // Keeps at most kCellTextBytes of the text.
  void add(std::string_view text);
  // Adds `count` empty strings.
  void add_empty(std::size_t count) { count_ += count; }
  std::size_t size() const { return count_; }
  // Strings that hold text (the others are only counted).
  std::size_t stored() const { return stored_; }
  // The first `max_bytes` (at most kCellTextBytes) of string `index`,
  // which must be below size(): a cell copies no more of a long string than
  // its sheet can still hold, so that a string named by every cell costs
  // the text kept, not its length times the cells.
  std::string cell_text(std::size_t index, std::size_t max_bytes = kCellTextBytes) const;

 private:
  // Each stored string takes its distance from the previous stored one and
  // its length, seven bits a byte; every kBlock-th stored string records
  // its index and where its text and entry start, so a look-up finds its
  // block by index and decodes at most kBlock entries.
  static constexpr std::size_t kChunk = 1 << 20;
  static constexpr std::size_t kBlock = 32;
  struct Block {
    std::uint32_t first;    // index of the block's first string
    std::uint32_t text;     // a part inflates to far less than 4 GiB
    std::uint32_t entries;
  };
  void put_number(std::size_t value);
  std::vector<std::string> chunks_;  // all but the last hold kChunk bytes
  std::deque<std::uint8_t> entries_;
  std::deque<Block> blocks_;
  std::size_t count_ = 0, stored_ = 0, last_stored_ = 0;
  std::uint64_t total_ = 0;
};

class SheetCells {
 public:
  SheetCells() = default;
  // A sheet of a workbook whose cells together read at most `read_bytes`
  // of their texts (never given back: once it is spent, cells keep no text
  // and reading them costs no copies of one, so the work of a workbook's
  // texts is bounded by the text it gives, however often its cells name a
  // long string or write one place again), and hold at most `cells`.
  explicit SheetCells(std::shared_ptr<WorkbookBudget> workbook) : workbook_(std::move(workbook)) {}
  SheetCells(SheetCells&& other) noexcept { *this = std::move(other); }
  SheetCells& operator=(SheetCells&& other) noexcept;
  // Gives the cells it holds back to the workbook.
  ~SheetCells();

  void add(std::uint32_t row, std::uint32_t col, CellValue value);
  // The same value in a block of rows x cols cells.
  void add_block(std::uint32_t row, std::uint32_t rows, std::uint32_t col, std::uint32_t cols, const CellValue& value);

  // False when a cell at this position surely stays outside the window, so
  // a reader may skip building its value (it still adds it for the bounds).
  bool may_keep(std::uint32_t row, std::uint32_t col) const;
  // Bytes of cell text a cell can still take.
  std::size_t text_room() const;
  // What a reader needs of a text for a cell at this position: nothing when
  // it surely stays outside the window, else what the sheet can still hold
  // (at most kCellTextBytes).
  std::size_t text_wanted(std::uint32_t row, std::uint32_t col) const {
    return may_keep(row, col) ? std::min(text_room(), kCellTextBytes) : 0;
  }

  bool empty() const { return !any_; }
  // Values held now; bounded by the window, not by what was added.
  std::size_t held() const { return cells_.size(); }
  std::uint32_t first_row() const { return first_row_; }
  std::uint32_t last_row() const { return last_row_; }
  // Cells inside the window, ordered by row, then column.
  std::vector<Cell> window_cells() &&;

 private:
  void extend_bounds(std::uint32_t row, std::uint32_t last_row, std::uint32_t col);
  // Holds a fitted value at a position inside the window, its text cut to
  // `room` bytes. Answers the bytes of text it holds now.
  std::size_t put(std::uint32_t row, std::uint32_t col, CellValue value, std::size_t room);
  std::size_t held_room() const;
  // Whether the workbook may hold one more cell.
  bool may_hold() const;
  void take_text(CellValue& value);
  bool in_window(std::uint32_t row, std::uint32_t col) const;
  void prune();

  bool any_ = false;
  std::uint32_t first_row_ = 0, last_row_ = 0, first_col_ = 0;
  // By (row, column): a position written again replaces its value, as a
  // reader's grid would, so repeats cost no memory.
  std::map<std::pair<std::uint32_t, std::uint32_t>, CellValue> cells_;
  std::size_t text_bytes_ = 0;  // of the texts in cells_
  std::shared_ptr<WorkbookBudget> workbook_;
  static constexpr std::size_t kPruneAt = 4 * kMaxSheetRows * kMaxRowCells;
};

// A new workbook's budget, for its sheets to share.
inline std::shared_ptr<WorkbookBudget> new_workbook_budget() { return std::make_shared<WorkbookBudget>(); }

class WorkbookReader {
 public:
  virtual ~WorkbookReader() = default;
  virtual const std::vector<std::string>& sheet_names() const = 0;
  virtual kw::Result<SheetCells, std::string> read_sheet(std::size_t index) = 0;
};

using WorkbookResult = kw::Result<std::unique_ptr<WorkbookReader>, std::string>;

WorkbookResult open_xlsx_workbook(const std::filesystem::path& path);
WorkbookResult open_ods_workbook(const std::filesystem::path& path);
WorkbookResult open_xls_workbook(const std::filesystem::path& path);
WorkbookResult open_xlsb_workbook(const std::filesystem::path& path);

// The kind name of a BIFF error code, shared by the two binary formats.
CellError biff_error(std::uint8_t code);

// The kind name of an error text such as "#DIV/0!".
CellError error_from_text(std::string_view text);

// "AB12" -> row 11, column 27 (both from 0).
bool parse_cell_reference(std::string_view ref, std::uint32_t& row, std::uint32_t& col);

}  // namespace kw::docparse
